// What only the tests, the fuzz target and the relay tunnel reach: the
// decoded server command, the JSON steps of an established channel, the
// relay path, and Connect with a context and its own tunnel runner.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "devices/client/client.h"

namespace tavo::devices::client::internal {

// Every JSON message from the server, decoded; keys match in any letter case.
struct tunnelCommand {
  std::string Action;
  std::string Type;
  std::string Value;  // for a tunnel: the relay URL
  std::int64_t Consent = 0;
  std::string Username;
  std::string Realname;
  std::string Session;
  std::optional<std::map<std::string, nlohmann::json>> SOptions;
};
Error DecodeJSON(const nlohmann::json& j, tunnelCommand& c);

// The command in a message; an error for anything that is not a JSON object
// with values of the right types.
tavo::Result<tunnelCommand> decodeCommand(std::string_view msg);

// Sends one value as compact JSON in one binary message.
using SendFunc = std::function<Error(const nlohmann::json& value)>;
// Opens the relay and runs one tunnel session, in a task of its own.
using TunnelFunc =
    std::function<Error(const Config& cfg, const tunnelCommand& cmd, const std::string& h)>;

// The pieces of an established channel the JSON steps use.
struct Channel {
  const Config& cfg;
  SendFunc send;
  // SHA-384 of the server's TLS certificate.
  std::string h;
  TunnelFunc openTunnel;
};

// After CoreOk: coreinfo, then netinfo, as far as the Reporter has them.
void announce(const Channel& ch);
// The answer to the server's "sysinfo" request.
void answerSysInfo(const Channel& ch);
// One JSON message from the verified server.
void onControlJSON(const Channel& ch, std::string_view msg);

// The request path of the relay WebSocket for a tunnel request's value;
// the relay connection always goes to `addr`.
tavo::Result<std::string> relayPathFrom(std::string_view addr, std::string_view value);
// The host parts of both, ports dropped, equal in any letter case.
bool sameHost(std::string_view a, std::string_view b);

// A URL taken apart as the relay path needs it.
struct URL {
  std::string Scheme;
  std::string Opaque;
  std::string Host;  // with its port
  std::string Path;  // unescaped
  std::string RawPath;
  std::string RawQuery;

  // The path in escaped form.
  std::string EscapedPath() const;
};
tavo::Result<URL> parseURL(std::string_view raw);

// Opens the relay for a tunnel request on the control channel's own address,
// checks that the relay shows the certificate whose SHA-384 is `h`, and runs
// the session over it; every end of the session is an error.
Error openTunnel(const Config& cfg, const tunnelCommand& cmd, const std::string& h);

// What the server sends on one connection, message by message: the
// handshake's state (the server's nonce, whether it is proven, whether our
// identity went out) and, once it is proven, its JSON.
class Session {
 public:
  // Sends one binary message.
  using SendBytes = std::function<Error(std::string_view msg)>;

  // `h` is the SHA-384 of the server's TLS certificate, `na` our nonce;
  // `clearDeadline` lifts the handshake's time limit at CoreOk.
  Session(const Config& cfg, std::string h, std::string na, TunnelFunc tunnel, SendBytes send,
          std::function<void()> clearDeadline);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Nothing while the connection goes on; otherwise how it ends: an error,
  // or none when an authenticate-only run reached CoreOk.
  std::optional<Error> onMessage(std::uint8_t opcode, std::string_view msg);

  Result res;

 private:
  const Config& cfg_;
  std::string h_;
  std::string na_;
  std::optional<std::string> ns_;
  bool identitySent_ = false;
  SendBytes send_;
  std::function<void()> clearDeadline_;
  Channel ch_;
};

// Runs `task` in a tunnel task of its own, counted until it ends (EndTunnels).
void startTunnelTask(std::function<void()> task);
// The context every relay connection is made in: EndTunnels ends it.
Context tunnelContext();
// The tunnel tasks running now.
std::size_t runningTunnelTasks();

// Connect, ending when `ctx` does, with tunnel requests run by `tunnel`.
std::pair<std::optional<Result>, Error> connect(const Context& ctx, Config cfg,
                                                TunnelFunc tunnel);

// RSA PKCS #1 v1.5 with SHA-384 over a 48-byte digest, as both sides sign.
tavo::Result<std::string> signDigest(const crypto::PrivateKey& key, std::string_view digest);
// The server's authVerify checked against the expected ServerID, H and the
// two nonces: no error when the server is proven.
Error verifyServer(std::string_view certDER, std::string_view signature,
                   std::string_view expectedServerID, std::string_view h, std::string_view na,
                   std::string_view ns);

}  // namespace tavo::devices::client::internal
