// One relay tunnel session: a remote operator reaches this machine through
// the management server's relay. The session waits for the relay to pair it
// with the operator, negotiates the protocol and the terminal options, asks
// the machine's user for consent when the consent bits say so, starts a
// console or a file driver, shows a notice when asked to, and pumps data
// both ways until either side ends.
//
// The session knows its connection, its console and its file driver only
// through the interfaces below; the control channel supplies the relay
// connection, the console and file modules supply the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavo::devices::tunnel {

// One WebSocket message from the relay.
struct Frame {
  bool Text = false;  // a text message; binary (or any other opcode) otherwise
  std::string Data;
};

// The relay connection.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Error Close() = 0;
  // The next message; an error once the connection is gone.
  virtual tavo::Result<Frame> Read() = 0;
  virtual Error WriteBinary(std::string_view data) = 0;
  virtual Error WriteText(std::string_view data) = 0;
};

// A console. Read runs in one task, Write and Resize in another; Close may
// run from a third while they are blocked, and more than once.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual Error Close() = 0;
  // Bytes the console rendered; ErrEOF once it has ended or been closed.
  // An empty buffer returns 0.
  virtual tavo::Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Error Resize(int cols, int rows) = 0;
  // Keyboard input.
  virtual tavo::Result<std::size_t> Write(std::string_view data) = 0;
};

// Where a file driver sends its answers.
class Out {
 public:
  virtual ~Out() = default;
  // Sends the value as compact JSON.
  virtual Error JSON(const nlohmann::json& value) = 0;
  // Sends one data block of a download.
  virtual Error Block(bool last, std::string_view data) = 0;
};

// A file session's driver: every message of the session that is not the
// tunnel's own goes to Frame, used by one task only.
class FileDriver {
 public:
  virtual ~FileDriver() = default;
  virtual Error Close() = 0;
  // An error only when sending an answer failed; it ends the session.
  virtual Error Frame(std::string_view msg, Out& out) = 0;
};

struct ShellRequest {
  int Protocol = 0;
  int Cols = 0;
  int Rows = 0;
  // The login session to run in; absent: chosen by the console.
  std::optional<std::int64_t> SessionID;
  // Run as the session's user rather than as the agent's account.
  bool AsUser = false;
};

struct ConsentRequest {
  int Protocol = 0;
  std::optional<std::int64_t> SessionID;
  std::string Title;
  std::string Body;
  std::chrono::seconds Timeout{0};
};

// "accepted" lets a session go on; "unavailable" is the session's own when
// there is nobody to ask; anything else is a refusal, passed on as it is.
using Outcome = std::string;
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kUnavailable = "unavailable";

using ShellFactory =
    std::function<tavo::Result<std::shared_ptr<Shell>>(const ShellRequest& request)>;
using FileFactory = std::function<tavo::Result<std::shared_ptr<FileDriver>>()>;
// May block up to the request's timeout.
using Consenter = std::function<Outcome(const ConsentRequest& request)>;
using NotifyFunc = std::function<void(const std::string& title, const std::string& text)>;
using LogFunc = std::function<void(const std::string& line)>;

struct Config {
  // Required.
  std::shared_ptr<tunnel::Conn> Conn;
  // The request's consent bits ORed with the agent's own.
  std::int64_t Consent = 0;
  // The request's session options.
  std::optional<std::map<std::string, nlohmann::json>> SOptions;
  std::string Username;
  std::string Realname;
  // Empty: 1 and 8, and 5 when Files is there.
  std::vector<int> Allowed;
  ShellFactory Shell;
  FileFactory Files;
  Consenter Ask;
  NotifyFunc Notify;
  LogFunc Log;
};

// Runs the whole session; the relay connection is closed on every way out.
// Every end of a started session is an error.
Error Run(Config cfg);

}  // namespace tavo::devices::tunnel
