// What only the tests reach: the options and their parser, the writers the
// program prints through, and the run with everything it touches injected.
#pragma once

#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "devices/sysinfo/sysinfo.h"
#include "devices/tunnel/tunnel.h"

namespace tavo::devices::cli::internal {

struct Options {
  std::string addr;
  std::string log;
  std::string serverid;
  std::string meshid;
  std::string state;
  std::string hostname;
  bool version = false;
  std::uint64_t agentid = 0;
  std::int64_t localconsent = 0;
  std::string shell;
  bool inventory = false;

  bool operator==(const Options&) const = default;
};

// Returned by parseOptions for -h and -help.
inline const Error ErrHelp = Error::New("help requested");

// Single dash or double dash; "-name value" or "-name=value", switches
// alone or "-name=true|false". Options end at "--" or at the first argument
// that is not one; no such argument is expected.
Result<Options> parseOptions(std::span<const std::string> args);

// The option list, as -h prints it.
std::string usage();

// Where the program's messages go. Each Write is one message: one entry of
// the log, never mixed with another thread's.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view text) = 0;
};

// The stamping writer over another: every write becomes one entry, the
// text after the UTC time ("2025/01/31 14:25:01 ") and ended by a line feed.
class Stamped final : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Stamped(std::shared_ptr<Writer> out, Clock now);
  Error Write(std::string_view text) override;

 private:
  Mutex mu_;
  std::shared_ptr<Writer> out_ TAVO_GUARDED_BY(mu_);
  Clock now_;
};

// A message as it may reach the terminal or the log: everything unprintable
// escaped, so that no text of a server can start a line or move the cursor.
// The final line feed of the message stays.
std::string printable(std::string_view msg);
// The same for a block of lines of our own (the inventory's JSON): each line
// escaped on its own, the line feeds between them kept.
std::string printableBlock(std::string_view block);

// The file-session factory: each session prints "  sessione file aperta"
// and gets a file driver whose log lines print as "  [files] " and the line.
tunnel::FileFactory fileSessions(std::function<void(std::string_view msg)> print);

// ---- The console ------------------------------------------------------------------

// Starts a console (conpty::Start): columns, rows, as the session's user,
// the session, the command line (empty: the account's shell).
using ConsoleStart = std::function<Result<std::shared_ptr<tunnel::Shell>>(
    int cols, int rows, bool asUser, std::optional<std::int64_t> sessionID,
    const std::string& commandLine)>;
// Prints one message on the output writer.
using PrintFunc = std::function<void(const std::string& msg)>;

// The console as the tunnel sees it: each call passed on, the first reads
// and writes and every failure printed. Typed bytes are never printed.
class NoisyShell final : public tunnel::Shell {
 public:
  NoisyShell(std::shared_ptr<tunnel::Shell> inner, PrintFunc print)
      : inner_(std::move(inner)), print_(std::move(print)) {}
  Error Close() override;
  Result<std::size_t> Read(std::span<char> buf) override;
  Error Resize(int cols, int rows) override;
  Result<std::size_t> Write(std::string_view data) override;

 private:
  std::shared_ptr<tunnel::Shell> inner_;
  PrintFunc print_;
  std::int64_t reads_ = 0;  // the reading task's alone
  std::atomic<std::int64_t> writes_{0};
};

// The tunnel's shell factory: says what was asked, starts the console with
// the -shell text and wraps it in a NoisyShell.
tunnel::ShellFactory shellFactory(PrintFunc print, std::string commandLine, ConsoleStart start);

// Everything the program touches, so tests can run it in process.
struct Env {
  std::shared_ptr<Writer> stdoutW;
  std::shared_ptr<Writer> stderrW;
  // The machine's host name.
  std::function<Result<std::string>()> hostname;
  // Opens the -log file for appending; Close ends it.
  std::function<Result<std::shared_ptr<Writer>>(const std::string& path)> openLog;
  std::function<sysinfo::Machine()> collect;
  std::function<Result<nlohmann::json>()> netinfo;
  Stamped::Clock now;
  std::int64_t pid = 0;
  // Absent: conpty::Start.
  ConsoleStart startConsole;
  // The handshake's time limit.
  std::chrono::nanoseconds timeout{std::chrono::seconds(20)};
};

// The process's own: standard output and error, the log file, the machine.
Env processEnv();

int run(std::span<const std::string> args, const Env& env);

// Platform pieces.
std::shared_ptr<Writer> stdoutWriter();
std::shared_ptr<Writer> stderrWriter();
Result<std::string> machineHostname();
// Opens (creating it 0600) a regular file for appending; a link or anything
// but a regular file is refused.
Result<std::shared_ptr<Writer>> openAppend(const std::string& path);

}  // namespace tavo::devices::cli::internal
