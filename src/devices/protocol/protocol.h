// The binary messages of the authentication handshake on the control
// channel, and the record that describes this agent to the server. Pure
// byte work: the control channel sends what is built here and hands over
// what arrives. Integers on the wire are unsigned and big-endian; every
// message starts with a 16-bit command number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavo::devices::protocol {

// Command numbers.
inline constexpr std::uint16_t kAuthRequest = 1;  // both ways: certificate hash and nonce
inline constexpr std::uint16_t kAuthVerify = 2;   // both ways: certificate and signature
inline constexpr std::uint16_t kAuthInfo = 3;     // agent to server: AuthInfo
inline constexpr std::uint16_t kServerID = 5;     // agent to server: the expected ServerID
inline constexpr std::uint16_t kCoreHash = 11;    // server asks, agent answers
inline constexpr std::uint16_t kCoreOk = 16;      // server to agent: handshake complete

// ServerIDs, MeshIDs, certificate hashes and nonces are all 48 bytes.
inline constexpr std::size_t kIDSize = 48;

// The smallest authRequest from the server: command, a hash the agent does
// not use, and the server's nonce.
inline constexpr std::size_t kAuthRequestSize = 2 + kIDSize + kIDSize;

// The agent's self-description, fields in wire order.
struct AuthInfo {
  std::uint32_t InfoVersion = 0;   // layout version of this record: 1
  std::uint32_t AgentID = 0;       // agent kind
  std::uint32_t AgentVersion = 0;  // the build code
  std::uint32_t PlatformType = 0;
  std::string MeshID;  // exactly 48 bytes
  std::uint32_t Capabilities = 0;
  std::string Hostname;  // UTF-8, at most 65,535 bytes

  friend bool operator==(const AuthInfo&, const AuthInfo&) = default;
};

// The 2-byte header of a message with this command.
std::string Cmd(std::uint16_t cmd);
// The 4-byte header of the core hash reply: the command, then a 16-bit 0.
std::string CmdReq(std::uint16_t cmd);

// serverId (50 bytes): the ServerID the agent expects the server to prove.
Result<std::string> BuildServerID(std::string_view serverID);
// authRequest (98 bytes): H, the SHA-384 of the server's TLS certificate,
// then Na, the agent's nonce.
Result<std::string> BuildAuthRequest(std::string_view h, std::string_view na);
// authVerify: the certificate's length on 16 bits, the certificate DER, then
// the signature.
Result<std::string> BuildAuthVerify(std::string_view certDER, std::string_view signature);
// authInfo (72 bytes + the host name).
Result<std::string> BuildAuthInfo(const AuthInfo& info);

// 48 zero bytes: the core hash that says there is no core to push.
inline constexpr char kZeroHash[kIDSize] = {};
inline constexpr std::string_view Sentinel{kZeroHash, kIDSize};
// The core hash reply (52 bytes): CmdReq(cmd), then the 48-byte hash.
Result<std::string> BuildHashReply(std::uint16_t cmd, std::string_view hash);

// The server's nonce Ns (a copy of bytes 50-97) from its authRequest; none
// when the message is shorter than 98 bytes or carries another command.
// Bytes past the 98th are ignored.
std::optional<std::string> ParseAuthRequest(std::string_view msg);

// The parts of an authVerify: views into the message.
struct AuthVerify {
  std::string_view Cert;
  std::string_view Signature;
};
// None when the message has fewer than 4 bytes, fewer than 4 + L, or carries
// another command.
std::optional<AuthVerify> ParseAuthVerify(std::string_view msg);

// A message is JSON when it came as a text message (opcode 1), or when it is
// not empty and begins with "{".
bool IsJSONFrame(std::uint8_t opcode, std::string_view msg);
// The command number of a message of at least 2 bytes that does not begin
// with "{"; none otherwise.
std::optional<std::uint16_t> CommandOf(std::string_view msg);

}  // namespace tavo::devices::protocol
