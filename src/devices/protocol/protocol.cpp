/*
 * Builds and reads the byte strings of the authentication handshake. Each builder first checks
 * that fixed fields are exactly 48 bytes and that length-prefixed fields fit in 16 bits, and
 * returns an Error rather than a message whose later fields would be shifted. It then writes the
 * big-endian command number through Cmd or CmdReq and appends the fields in wire order. Each
 * parser checks the command and the length before it reads anything, and gives nullopt when either
 * is wrong. No state is kept between calls.
 */
#include "devices/protocol/protocol.h"

#include <limits>

namespace tavo::devices::protocol {

namespace {

// The high byte goes first: 0x012C becomes the bytes 0x01, 0x2C.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// The shifts are 24, 16, 8 and 0, so 1001 (0x3E9) becomes 00 00 03 E9.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Each char is cast to unsigned char before the shift, so a byte of 0x80 or more is not
// sign-extended. The caller must make sure that msg holds at least at + 2 bytes.
std::uint16_t get16(std::string_view msg, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(msg[at]) << 8 |
                                    static_cast<unsigned char>(msg[at + 1]));
}

// This is the largest length that a 16-bit length field can state, so it caps the certificate and
// the host name.
constexpr std::size_t kMaxField = std::numeric_limits<std::uint16_t>::max();

}  // namespace

std::string Cmd(std::uint16_t cmd) {
  std::string out;
  put16(out, cmd);
  return out;
}

// The command is followed by a 16-bit zero, which makes a 4-byte header.
std::string CmdReq(std::uint16_t cmd) {
  std::string out = Cmd(cmd);
  put16(out, 0);
  return out;
}

Result<std::string> BuildServerID(std::string_view serverID) {
  // The result is 2 + 48 = 50 bytes.
  if (serverID.size() != kIDSize) return Error::New("protocol: serverId deve essere 48 byte");
  std::string out = Cmd(kServerID);
  out += serverID;
  return out;
}

Result<std::string> BuildAuthRequest(std::string_view h, std::string_view na) {
  // Both are fixed-size fields: a wrong size would shift what the server reads.
  if (h.size() != kIDSize) return Error::New("protocol: H deve essere 48 byte");
  if (na.size() != kIDSize) return Error::New("protocol: nonce deve essere 48 byte");
  std::string out = Cmd(kAuthRequest);
  // out already holds the 2-byte command, so reserving the full 98 bytes means the two appends
  // below never reallocate.
  out.reserve(kAuthRequestSize);
  out += h;
  out += na;
  return out;
}

Result<std::string> BuildAuthVerify(std::string_view certDER, std::string_view signature) {
  // The length field has 16 bits; a longer certificate cannot be described.
  if (certDER.size() > kMaxField) return Error::New("protocol: certificato troppo lungo");
  std::string out = Cmd(kAuthVerify);
  // 4 is the command plus the length field. The signature has no length of its own: it is whatever
  // follows the certificate, so it must come last.
  out.reserve(4 + certDER.size() + signature.size());
  put16(out, static_cast<std::uint16_t>(certDER.size()));
  out += certDER;
  out += signature;
  return out;
}

Result<std::string> BuildAuthInfo(const AuthInfo& info) {
  if (info.MeshID.size() != kIDSize) return Error::New("protocol: meshId deve essere 48 byte");
  // This check runs after the MeshID check, so a message with both faults reports the MeshID.
  if (info.Hostname.size() > kMaxField) return Error::New("protocol: hostname troppo lungo");
  std::string out = Cmd(kAuthInfo);
  // 72 = 2 (command) + 4 × 4 (four integers) + 48 (MeshID) + 4 (capabilities) + 2 (length).
  out.reserve(72 + info.Hostname.size());
  put32(out, info.InfoVersion);
  put32(out, info.AgentID);
  put32(out, info.AgentVersion);
  put32(out, info.PlatformType);
  out += info.MeshID;
  put32(out, info.Capabilities);
  // The length counts bytes, not characters.
  put16(out, static_cast<std::uint16_t>(info.Hostname.size()));
  out += info.Hostname;
  return out;
}

Result<std::string> BuildHashReply(std::uint16_t cmd, std::string_view hash) {
  if (hash.size() != kIDSize) return Error::New("protocol: hash deve essere 48 byte");
  std::string out = CmdReq(cmd);
  out += hash;
  return out;
}

std::optional<std::string> ParseAuthRequest(std::string_view msg) {
  // The size test comes before get16, so the read never goes out of range. Bytes past the 98th are
  // not looked at.
  if (msg.size() < kAuthRequestSize || get16(msg, 0) != kAuthRequest) return std::nullopt;
  // Bytes 50–97 are copied into a new string, so the nonce outlives msg.
  return std::string(msg.substr(2 + kIDSize, kIDSize));
}

std::optional<AuthVerify> ParseAuthVerify(std::string_view msg) {
  // Requiring at least 4 bytes keeps msg.size() - 4 from wrapping below zero on the next test.
  if (msg.size() < 4 || get16(msg, 0) != kAuthVerify) return std::nullopt;
  const std::size_t l = get16(msg, 2);
  // For example, with L = 5 and only "abcd" after the header, 4 < 5, so nullopt is returned.
  if (msg.size() - 4 < l) return std::nullopt;
  // Both parts are views into msg, and they are valid only while the caller's buffer is alive.
  return AuthVerify{msg.substr(4, l), msg.substr(4 + l)};
}

bool IsJSONFrame(std::uint8_t opcode, std::string_view msg) {
  // A text frame counts as JSON whatever it holds. A binary frame counts as JSON only if its first
  // byte is '{'.
  return opcode == 1 || (!msg.empty() && msg[0] == '{');
}

std::optional<std::uint16_t> CommandOf(std::string_view msg) {
  // The opcode is not consulted here. Only a leading '{' or a length under 2 stops a command from
  // being read.
  if (msg.size() < 2 || msg[0] == '{') return std::nullopt;
  return get16(msg, 0);
}

}  // namespace tavo::devices::protocol
