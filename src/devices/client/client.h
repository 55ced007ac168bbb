// The control channel: the device agent's one long-lived connection to the
// appliance's management server. TLS to the agent listener, a WebSocket on
// the agent endpoint, the binary handshake in which the agent proves the
// server before it reveals who it is, then JSON both ways: the machine's
// inventory, answers to pings and inventory requests, and a task of its own
// for every tunnel request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "devices/protocol/protocol.h"
#include "devices/tunnel/tunnel.h"

namespace tavo::devices::client {

// Where the inventory comes from; each function may be absent.
struct Reporter {
  std::function<nlohmann::json()> CoreInfo;
  std::function<tavo::Result<nlohmann::json>()> NetInfo;
  std::function<nlohmann::json()> SysInfo;
};

// What serves tunnel requests.
struct TunnelHandler {
  // ORed into every tunnel request's consent bits.
  std::int64_t LocalConsent = 0;
  tunnel::ShellFactory Shell;
  tunnel::FileFactory Files;
  tunnel::Consenter Ask;
  tunnel::NotifyFunc Notify;
  // The tunnel protocols allowed.
  std::vector<int> Allowed;
};

using LogFunc = std::function<void(const std::string& line)>;

struct Config {
  // "host:port" of the server's agent listener.
  std::string Addr;
  // The WebSocket request path; empty means "/agent.ashx".
  std::string Path;
  // The ServerID the server must prove: exactly 48 bytes.
  std::string ExpectedServerID;
  // The node identity.
  std::optional<crypto::PrivateKey> Key;
  std::string CertDER;
  protocol::AuthInfo Info;
  // From the start of the connection to the end of the handshake; zero
  // means 30 seconds.
  std::chrono::nanoseconds Timeout{0};
  // Absent: Connect only authenticates and returns at the first CoreOk.
  std::shared_ptr<const TunnelHandler> Tunnels;
  std::shared_ptr<const Reporter> Report;
  // Every log line of the channel, without a line ending; may be absent.
  LogFunc Log;
};

// How far a connection got.
struct Result {
  std::string NodeID;
  bool ServerVerified = false;
  bool CoreOk = false;

  bool operator==(const Result&) const = default;
};

// The default agent endpoint.
inline constexpr std::string_view kDefaultPath = "/agent.ashx";
// The handshake's time limit when the configuration gives none.
inline constexpr std::chrono::seconds kDefaultTimeout{30};

// Runs one connection for its whole life. The Result is there once the node
// ID is known (also together with an error); an error means the connection
// ended badly, while the normal end of an established connection (the server
// or the network went away after CoreOk) returns no error. Tunnel tasks are
// not waited for.
std::pair<std::optional<Result>, Error> Connect(Config cfg);

// Ends the tunnel tasks still running: their relay connections are closed
// and they are waited for, up to `limit`. True when none is left. The
// program calls it before it exits, so that no task still uses the TLS
// library while the library's clean-up at exit runs.
bool EndTunnels(std::chrono::milliseconds limit);

}  // namespace tavo::devices::client
