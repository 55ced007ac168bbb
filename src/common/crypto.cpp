/*
 * Implements the OpenSSL-backed pieces the header declares: base64 and PEM text coding, digests,
 * random bytes, certificate and private key parsing, key pair assembly and certificate request
 * creation. PEM decoding scans text for begin markers, hands each one to parseBlock, and feeds the
 * block body to Base64Decode. The certificate and key parsers build on DecodePEM and DecodeAllPEM,
 * then pass the DER to OpenSSL. Parsed objects go into shared_ptr owners that use the deleters
 * defined first, so copies share one OpenSSL object. Most OpenSSL calls are bracketed by
 * ERR_clear_error or OpenSSLReason, so errors from one call are not reported by a later one.
 */
#include "common/crypto.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "common/os.h"
#include "common/strings.h"

namespace tavo::crypto {

void X509Free::operator()(X509* p) const noexcept { X509_free(p); }
void PKeyFree::operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
void StoreFree::operator()(X509_STORE* p) const noexcept { X509_STORE_free(p); }

// ERR_get_error pops the oldest queued code, and the rest of the queue is then dropped so
// leftovers cannot appear in a later report. When no reason string is registered,
// ERR_error_string_n writes the fully formatted code into the 256-byte buffer, truncating it if
// needed.
std::string OpenSSLReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// ---- Base64 ----------------------------------------------------------------

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet. 'A'..'Z' map to 0..25, 'a'..'z' to 26..51, digits to 52..61, '+' to 62 and
// '/' to 63. Any other byte, including '=', gives -1, which the caller treats as illegal.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// Each full group of three bytes becomes a 24-bit value, cut into four 6-bit indexes. For "foob",
// "foo" gives "Zm9v", then the single "b" gives two characters plus "==". The reserve is the exact
// output size: the byte count rounded up to whole groups of three, times four.
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // left is 1 or 2 here. With one byte the third character is also '=', because its 6 bits would
  // hold only the zero fill.
  if (const std::size_t left = bytes.size() - i; left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += left == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// White space is stripped first, so PEM line breaks are accepted anywhere, and what remains must
// form whole groups of four. '=' is accepted only in the third or fourth place of the final group.
// Each group yields three bytes, less one per pad: "Zg==" has pad 2 and gives one byte. Empty or
// all-blank input decodes to an empty string.
Result<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!isSpace(c)) clean += c;
  }
  if (clean.size() % 4 != 0)
    return Error::New("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = base64Value(c);
      // pad > 0 here means a real character follows a '=' in the final group, as in "Zg=g", which
      // is refused.
      if (v[k] < 0 || pad > 0) {
        return Error::New(fmt::format("illegal base64 data at input byte {}", i + k));
      }
    }
    const unsigned n = static_cast<unsigned>(v[0]) << 18 | static_cast<unsigned>(v[1]) << 12 |
                       static_cast<unsigned>(v[2]) << 6 | static_cast<unsigned>(v[3]);
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// ---- PEM -------------------------------------------------------------------

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The line at the start of `s` without its line end and trailing blanks, and
// what follows the line end.
std::pair<std::string_view, std::string_view> getLine(std::string_view s) {
  // Without a line feed the whole input is the line and rest is empty, which lets a final end
  // marker lack its line feed. Trimming '\r' makes CRLF text read like LF text.
  std::size_t eol = s.find('\n');
  std::string_view rest = eol == s.npos ? std::string_view() : s.substr(eol + 1);
  std::string_view line = eol == s.npos ? s : s.substr(0, eol);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

// Used on header names and values, so "Proc-Type:  4,ENCRYPTED" stores the name "Proc-Type" and
// the value "4,ENCRYPTED".
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Parses one block that starts at `s` (which begins with kBegin).
std::optional<PEMBlock> parseBlock(std::string_view s, std::string_view* after) {
  // The type is whatever lies between "-----BEGIN " and the closing dashes, so "-----BEGIN RSA
  // PRIVATE KEY-----" gives "RSA PRIVATE KEY". A first line that does not end in dashes makes the
  // block malformed.
  auto [typeLine, body] = getLine(s.substr(kBegin.size()));
  if (!typeLine.ends_with(kDashes)) return std::nullopt;
  PEMBlock block;
  block.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

  // Optional "Key: value" header lines, ended by the first line without a colon.
  std::string_view rest = body;
  for (;;) {
    // Running out of text before the end marker means the block is unterminated.
    if (rest.empty()) return std::nullopt;
    auto [line, next] = getLine(rest);
    const std::size_t colon = line.find(':');
    // The colon-less line that ends the headers is not consumed. It is either the blank separator
    // or the first body line, and in both cases it becomes part of the body, where Base64Decode
    // ignores blanks.
    if (colon == line.npos) break;
    // A repeated header name keeps only its last value.
    block.headers[std::string(trim(line.substr(0, colon)))] =
        std::string(trim(line.substr(colon + 1)));
    rest = next;
  }

  // The end marker must repeat the begin type exactly. "-----BEGIN A-----" closed by "-----END
  // B-----" finds no marker, and the block is refused.
  const std::string endMarker = fmt::format("{}{}{}", kEnd, block.type, kDashes);
  std::size_t endAt;
  if (rest.starts_with(endMarker)) {
    endAt = 0;  // an empty body
  } else {
    // Searching for the marker after a line feed makes it count only at the start of a line. endAt
    // then points just past that line feed, so the body keeps its final line feed for Base64Decode
    // to drop.
    const std::size_t found = rest.find("\n" + endMarker);
    if (found == rest.npos) return std::nullopt;
    endAt = found + 1;
  }
  // Nothing but blanks may follow the end marker on its line.
  auto [trailer, following] = getLine(rest.substr(endAt + endMarker.size()));
  // A marker followed by more text on its line, such as "-----END A-----x", is refused here.
  if (!trailer.empty()) return std::nullopt;
  // A body that is not valid base64 makes the whole block malformed, so the caller skips it
  // instead of reporting an error.
  auto bytes = Base64Decode(rest.substr(0, endAt));
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);
  *after = following;
  return block;
}

}  // namespace

// Begin markers count only at the start of the input or just after a line feed, and ++at steps
// over that line feed. After a malformed block the search resumes past its begin marker, so a
// later block can still be found, even one whose begin line sat inside the bad block's body. rest
// is written only on success or at the end, so callers may pass a pointer to their own view.
std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest) {
  std::string_view scan = data;
  for (;;) {
    std::size_t at;
    if (scan.starts_with(kBegin)) {
      at = 0;
    } else {
      at = scan.find(std::string("\n").append(kBegin));
      if (at == scan.npos) break;
      ++at;
    }
    std::string_view after;
    if (auto block = parseBlock(scan.substr(at), &after)) {
      if (rest != nullptr) *rest = after;
      return block;
    }
    // Malformed: go on searching after this begin marker.
    scan = scan.substr(at + kBegin.size());
  }
  if (rest != nullptr) *rest = data;
  return std::nullopt;
}

// Passing &data as rest reads and advances the same view. data is a by-value copy taken at each
// call, so each call starts after the previous block, and the loop stops at the first call that
// finds none.
std::vector<PEMBlock> DecodeAllPEM(std::string_view data) {
  std::vector<PEMBlock> blocks;
  while (auto block = DecodePEM(data, &data)) blocks.push_back(std::move(*block));
  return blocks;
}

// Headers come out in map order after Proc-Type, followed by the blank line that separates them
// from the body. append(b64, i, 64) clamps at the end: 50 bytes become 68 base64 characters,
// written as lines of 64 and 4. Empty bytes give no body lines, which parseBlock reads back as an
// empty body.
std::string EncodePEM(const PEMBlock& block) {
  std::string out = fmt::format("{}{}{}\n", kBegin, block.type, kDashes);
  if (!block.headers.empty()) {
    // Proc-Type comes first, as readers of encrypted keys expect.
    if (auto it = block.headers.find("Proc-Type"); it != block.headers.end()) {
      out += fmt::format("Proc-Type: {}\n", it->second);
    }
    for (const auto& [k, v] : block.headers) {
      if (k != "Proc-Type") out += fmt::format("{}: {}\n", k, v);
    }
    out += '\n';
  }
  const std::string b64 = Base64Encode(block.bytes);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("{}{}{}\n", kEnd, block.type, kDashes);
  return out;
}

// ---- Digests ---------------------------------------------------------------

namespace {
// EVP_MAX_MD_SIZE bounds every digest, and len reports the actual size: 32 for SHA-256, 20 for
// SHA-1, 48 for SHA-384. On failure the result is empty, so callers can tell it from a digest by
// its length.
std::string digest(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // Only an allocation failure gets here; no digest can be given.
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}
}  // namespace

std::string SHA256(std::string_view data) { return digest(data, EVP_sha256()); }
std::string SHA1(std::string_view data) { return digest(data, EVP_sha1()); }
std::string SHA384(std::string_view data) { return digest(data, EVP_sha384()); }

Error RandomBytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int; draw large requests in pieces.
  while (!out.empty()) {
    // 1 << 30 keeps each count well inside int, so a 3 GiB span is drawn as three pieces of 1 GiB.
    // An empty span skips the loop and succeeds without calling RAND_bytes.
    const std::size_t n = std::min<std::size_t>(out.size(), 1 << 30);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return Error::New(fmt::format("random source: {}", OpenSSLReason()));
    }
    out = out.subspan(n);
  }
  return {};
}

std::string SHA256Hex(std::string_view data) { return Hex(SHA256(data)); }

// ---- Certificates ----------------------------------------------------------

namespace {

std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  // A null time, or one OpenSSL cannot convert, gives the default time_point, which is the clock's
  // epoch.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // Days from the civil date (proleptic Gregorian), without the local zone.
  const int y = tm.tm_year + 1900 - (tm.tm_mon < 2 ? 1 : 0);
  const int m = tm.tm_mon + 1;
  // Years start in March, so the leap day falls at the end of a year. Worked example for
  // 1970-01-01: y is 1969, m is 1, era 4, yoe 369, doy (153 * 10 + 2) / 5 = 306, doe 135080, and
  // days 4 * 146097 + 135080 - 719468 = 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + tm.tm_mday - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
  const long long secs = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // The clock's range ends in 2262; a certificate may name the year 9999
  // (often written for "no end"), which stays the latest instant there is
  // instead of overflowing into the past.
  using Clock = std::chrono::system_clock;
  // kLimit is the most whole seconds the clock's duration can hold. Times at or beyond it, in
  // either direction, saturate to max or min, so converting seconds to the clock's ticks cannot
  // overflow.
  constexpr long long kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  if (secs >= kLimit) return Clock::time_point::max();
  if (secs <= -kLimit) return Clock::time_point::min();
  return Clock::time_point(std::chrono::seconds(secs));
}

}  // namespace

// The queue is cleared first so that OpenSSLReason reports this parse and not an earlier failure,
// and the length must fit d2i's long. d2i_X509 advances p past what it read, and stopping short of
// the end means extra bytes, which are refused. cert takes ownership before that check, so the
// rejected object is still freed.
Result<Certificate> Certificate::ParseDER(std::string_view der) {
  ERR_clear_error();
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Error::New("certificate too large");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return Error::New(fmt::format("x509: {}", OpenSSLReason()));
  std::shared_ptr<X509> cert(raw, X509Free());
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("x509: trailing data");
  }
  return Certificate(std::move(cert));
}

Result<Certificate> Certificate::ParsePEM(std::string_view pem) {
  std::string_view rest = pem;
  // Only the first CERTIFICATE block is tried. If its DER fails to parse, that error is returned
  // without looking at later blocks. Blocks of other types are skipped.
  while (auto block = DecodePEM(rest, &rest)) {
    if (block->type == "CERTIFICATE") return ParseDER(block->bytes);
  }
  return Error::New("no certificate found in the PEM data");
}

// With out null, i2d_X509 allocates the buffer itself. The buffer is copied, then released with
// OPENSSL_free. A failed encoding yields an empty string.
std::string Certificate::DER() const {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert_.get(), &out);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

std::chrono::system_clock::time_point Certificate::NotBefore() const {
  return asn1Time(X509_get0_notBefore(cert_.get()));
}

std::chrono::system_clock::time_point Certificate::NotAfter() const {
  return asn1Time(X509_get0_notAfter(cert_.get()));
}

// The serial goes through a BIGNUM so that BN_bn2hex can give signed hexadecimal text. Leading
// zeros are removed after the sign, so "-00ff" ends as "-ff" and all-zero text ends as "0".
std::string Certificate::SerialHex() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert_.get());
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) {
    ERR_clear_error();
    return {};
  }
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  if (hex == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string s = ToLower(hex);
  OPENSSL_free(hex);
  const bool negative = !s.empty() && s[0] == '-';
  std::string digits = negative ? s.substr(1) : s;
  const std::size_t nz = digits.find_first_not_of('0');
  digits = nz == digits.npos ? "0" : digits.substr(nz);
  return negative ? "-" + digits : digits;
}

// Only the first common-name entry is read, because the search starts after index -1. The entry's
// ASN.1 string is converted to UTF-8 in a buffer OpenSSL allocates, and that buffer is freed once
// it has been copied.
std::string Certificate::CommonName() const {
  const X509_NAME* name = X509_get_subject_name(cert_.get());
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    ERR_clear_error();
    return {};
  }
  std::string cn(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return cn;
}

// Blocks with any headers are skipped along with other types, so a block carrying headers is never
// included. A certificate whose DER fails to parse is dropped silently, whereas X509KeyPair fails
// on it.
std::vector<Certificate> ParseCertificates(std::string_view pem) {
  std::vector<Certificate> certs;
  for (const PEMBlock& block : DecodeAllPEM(pem)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    if (auto cert = Certificate::ParseDER(block.bytes)) certs.push_back(std::move(*cert));
  }
  return certs;
}

// ---- Private keys ----------------------------------------------------------

Result<PrivateKey> PrivateKey::ParseDER(std::string_view der) {
  // The length must fit the long that the d2i functions take.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Error::New("private key too large");
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const long len = static_cast<long>(der.size());
  // PKCS #1 RSA, then PKCS #8 (any algorithm), then SEC 1 EC.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt clears errors queued by the attempt before it, and restarts p at the first byte
    // because a d2i call may move p.
    ERR_clear_error();
    const unsigned char* p = start;
    EVP_PKEY* key = nullptr;
    switch (attempt) {
      case 0:
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
        break;
      case 1: {
        // The PKCS #8 wrapper is decoded first and the key is built from it. The wrapper is freed
        // whether or not EVP_PKCS82PKEY succeeds.
        PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
        if (info != nullptr) {
          key = EVP_PKCS82PKEY(info);
          PKCS8_PRIV_KEY_INFO_free(info);
        }
        break;
      }
      default:
        key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
        break;
    }
    if (key != nullptr) {
      // The queue is cleared again in case the successful attempt left entries behind.
      ERR_clear_error();
      return PrivateKey(std::shared_ptr<EVP_PKEY>(key, PKeyFree()));
    }
  }
  ERR_clear_error();
  return Error::New("failed to parse private key");
}

Result<PrivateKey> PrivateKey::GenerateRSA(int bits) {
  ERR_clear_error();
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return Error::New(fmt::format("generating an RSA key: {}", OpenSSLReason()));
  return PrivateKey(std::shared_ptr<EVP_PKEY>(key, PKeyFree()));
}

Result<PrivateKey> PrivateKey::ParsePEM(std::string_view pem) {
  std::string_view rest = pem;
  bool sawCertificate = false;
  // The first key-typed block decides the result: its parse error is returned without trying later
  // blocks. sawCertificate only picks the message when no key block exists, so a certificate given
  // in place of a key can be told apart from text with nothing usable.
  while (auto block = DecodePEM(rest, &rest)) {
    if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
      return ParseDER(block->bytes);
    }
    sawCertificate = sawCertificate || block->type == "CERTIFICATE";
  }
  if (sawCertificate)
    return Error::New("found a certificate rather than a private key in the PEM data");
  return Error::New("no private key found in the PEM data");
}

// ---- Key pairs -------------------------------------------------------------

Result<KeyPair> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  std::vector<Certificate> chain;
  bool sawKey = false;
  // Every CERTIFICATE block joins the chain in order, and one that fails to parse fails the whole
  // pair. Key blocks are only noted, for the message about a likely swap. Other block types are
  // ignored, which lets one text hold both the chain and the key.
  for (const PEMBlock& block : DecodeAllPEM(certPEM)) {
    if (block.type == "CERTIFICATE") {
      auto cert = Certificate::ParseDER(block.bytes);
      if (!cert) return Errorf("parsing certificate: {}", cert.error());
      chain.push_back(std::move(*cert));
    } else if (block.type.ends_with("PRIVATE KEY")) {
      sawKey = true;
    }
  }
  if (chain.empty()) {
    if (sawKey)
      return Error::New("found a private key but no certificate in the certificate's PEM data");
    return Error::New("no certificate found in the PEM data");
  }
  // The key is read only once a chain exists, so a missing certificate is reported before any key
  // problem.
  auto key = PrivateKey::ParsePEM(keyPEM);
  if (!key) return key.error();
  ERR_clear_error();
  // The key is checked against the leaf only. Further chain certificates are not compared with it.
  if (X509_check_private_key(chain.front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Error::New("private key does not match the certificate");
  }
  return KeyPair{std::move(chain), std::move(*key)};
}

Result<KeyPair> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  // The certificate file is read first, and its read error is returned before the key file is
  // read.
  auto certPEM = os::ReadFile(certFile);
  if (!certPEM) return certPEM.error();
  auto keyPEM = os::ReadFile(keyFile);
  if (!keyPEM) return keyPEM.error();
  return X509KeyPair(*certPEM, *keyPEM);
}

StorePtr NewTrustStore(const std::vector<Certificate>& roots) {
  StorePtr store(X509_STORE_new());
  // A null store from X509_STORE_new is returned as is, so callers must check it.
  if (!store) return store;
  for (const Certificate& c : roots) {
    // A duplicate is refused with an error that means nothing here.
    X509_STORE_add_cert(store.get(), c.get());
  }
  // Dropping the queue removes the errors left by refused duplicates, so they are not blamed on a
  // later call.
  ERR_clear_error();
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// ---- Keys and requests made here -------------------------------------------

namespace {

// The DER of an OpenSSL object through its i2d function.
template <class T>
Result<std::string> toDER(int (*i2d)(const T*, unsigned char**), const T* obj,
                          std::string_view what) {
  // With out null, i2d allocates a buffer of exactly the returned length. A length of zero or less
  // counts as failure and takes its reason from the queue.
  unsigned char* out = nullptr;
  const int len = i2d(obj, &out);
  if (len <= 0) return Error::New(fmt::format("encoding {}: {}", what, OpenSSLReason()));
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

// Owns the request while it is being built, so every early return frees it.
struct ReqFree {
  void operator()(X509_REQ* p) const noexcept { X509_REQ_free(p); }
};

}  // namespace

Result<std::string> MarshalPKCS1PrivateKey(const PrivateKey& key) {
  ERR_clear_error();
  // The null check comes first so that EVP_PKEY_get_base_id is never given a null key. Any key
  // whose base type is not RSA is refused.
  if (key.get() == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error::New("not an RSA private key");
  }
  // For RSA keys the type's own format is PKCS #1.
  return toDER(i2d_PrivateKey, key.get(), "the private key");
}

Result<std::string> CreateCertificateRequest(const PrivateKey& key, std::string_view commonName) {
  ERR_clear_error();
  // The name's length must fit the int that X509_NAME_add_entry_by_NID takes.
  if (commonName.size() > static_cast<std::size_t>(INT_MAX)) {
    return Error::New("common name too long");
  }
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // A failed allocation and a failed version setting share one message, whose reason comes from
  // the queue.
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return Error::New(fmt::format("certificate request: {}", OpenSSLReason()));
  }
  // The name goes in as a UTF8String as given: the name table's bound of 64
  // characters for common names would refuse long host names.
  if (!commonName.empty() &&
      X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName,
                                 V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1) {
    return Error::New(fmt::format("certificate request subject: {}", OpenSSLReason()));
  }
  // The public half of key goes into the request before signing. Signing comes last because the
  // signature covers the subject and the key already set. X509_REQ_sign returns the signature
  // size, so any value above zero means success.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    return Error::New(fmt::format("certificate request key: {}", OpenSSLReason()));
  }
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    return Error::New(fmt::format("signing the certificate request: {}", OpenSSLReason()));
  }
  return toDER(i2d_X509_REQ, req.get(), "the certificate request");
}

}  // namespace tavo::crypto
