// Certificates and keys from the appliance: the enrolment bundle, a renewed
// certificate, a peer's certificate. The first byte picks: 0, a certificate's
// DER; 1, a private key's DER; else a PEM text with certificates and a key.
// Whatever parses must answer every question asked of it, and a certificate's
// DER must read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/crypto.h"

namespace {

namespace crypto = tavo::crypto;

void ask(const crypto::Certificate& c) {
  (void)c.NotBefore();
  (void)c.NotAfter();
  (void)c.CommonName();
  const std::string serial = c.SerialHex();
  if (serial.empty() || (serial.size() > 1 && serial[0] == '0')) std::abort();
  const std::string der = c.DER();
  auto again = crypto::Certificate::ParseDER(der);
  if (!again || again->DER() != der || again->SerialHex() != serial ||
      again->NotAfter() != c.NotAfter()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto c = crypto::Certificate::ParseDER(text)) ask(*c);
      break;
    case 1:
      if (auto k = crypto::PrivateKey::ParseDER(text)) (void)crypto::MarshalPKCS1PrivateKey(*k);
      break;
    case 2:
      for (const crypto::Certificate& c : crypto::ParseCertificates(text)) ask(c);
      if (auto pair = crypto::X509KeyPair(text, text)) ask(pair->Leaf());
      break;
  }
  return 0;
}
