// The device agent's readers of the server's binary handshake messages: the
// whole input is one message. What a parser accepts must come back byte for
// byte through the matching builder, and the JSON/command split must agree
// with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/protocol/protocol.h"

namespace protocol = tavo::devices::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);

  const auto cmd = protocol::CommandOf(msg);
  if (cmd) {
    if (size < 2 || msg[0] == '{' || *cmd != (data[0] << 8 | data[1])) std::abort();
    if (protocol::IsJSONFrame(2, msg)) std::abort();
  } else if (size >= 2 && msg[0] != '{') {
    std::abort();
  }
  if (!protocol::IsJSONFrame(1, msg)) std::abort();

  if (auto ns = protocol::ParseAuthRequest(msg)) {
    if (cmd != protocol::kAuthRequest || ns->size() != protocol::kIDSize) std::abort();
    auto again = protocol::BuildAuthRequest(msg.substr(2, protocol::kIDSize), *ns);
    if (!again || *again != msg.substr(0, protocol::kAuthRequestSize)) std::abort();
  }

  if (auto v = protocol::ParseAuthVerify(msg)) {
    if (cmd != protocol::kAuthVerify) std::abort();
    auto again = protocol::BuildAuthVerify(v->Cert, v->Signature);
    if (!again || *again != msg) std::abort();
  }
  return 0;
}
