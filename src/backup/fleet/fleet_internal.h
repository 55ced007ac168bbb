// What only the remote-assistance files and their tests reach: the settings'
// checks and paths, the plan, the child and its runner, and the supervisor's
// restart loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/fleet/fleet.h"
#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"

namespace tavo::fleet::internal {

using fleet::ErrNotConfigured;
using fleet::Plan;
using fleet::Read;

// The device agent's program, found beside the backup agent's.
#ifdef _WIN32
inline constexpr std::string_view kProgramName = "tavo-devices.exe";
#else
inline constexpr std::string_view kProgramName = "tavo-devices";
#endif

// devices.json's content: two-blank indentation, no line feed at the end.
std::string Encode(const Settings& s);

// "invalid <name>: <n> characters instead of 96", or "<name> is not
// hexadecimal: <why>".
Error validHash(std::string_view name, std::string_view value);
// localhost, localhost.localdomain, 127.0.0.0/8 and ::1 (brackets allowed).
bool isLoopback(std::string_view host);

std::string ExePath(std::string_view installDir);
std::string SettingsPath(std::string_view baseDir);
// The device agent's own state folder.
std::string StateDir(std::string_view baseDir);
std::string LogPath(std::string_view baseDir);

// ---- the child --------------------------------------------------------------

// Blocks until the child has ended; its outcome, or nothing when it ended
// cleanly without output.
using WaitFunc = std::function<Error()>;
// Ends the child; any number of calls.
using StopFunc = std::function<void()>;

struct Child {
  WaitFunc Wait;
  StopFunc Stop;
};

// How the supervisor starts the child.
class Runner {
 public:
  virtual ~Runner() = default;
  // The child, started with or without its -log argument. `ctx` does not
  // stop the child: Stop does.
  virtual Result<Child> Start(const Context& ctx, bool withLog) = 0;
};

// The child as a real process: no standard input, standard output and
// error into one tailBuffer.
class ExecRunner final : public Runner {
 public:
  std::string Path;
  std::vector<std::string> Args;
  // None: the child inherits this process's environment.
  std::optional<std::vector<std::string>> Env;

  Result<Child> Start(const Context& ctx, bool withLog) override;
};

// `args` less every "-log" with the argument after it (a last "-log" stays).
std::vector<std::string> withoutLog(std::span<const std::string> args);

// The last bytes of the child's output, for the reason it exited.
class TailBuffer {
 public:
  static constexpr std::size_t kSize = 4096;

  // Keeps the last kSize bytes of everything written; reports all as written.
  std::size_t Write(std::string_view p);
  // The lines, joined by " | ".
  std::string String() const;
  // The last line, or empty.
  std::string LastLine() const;
  // The held bytes split at line feeds, each trimmed, empty ones dropped.
  std::vector<std::string> lines() const;

 private:
  mutable Mutex mu_;
  std::string buf_ TAVO_GUARDED_BY(mu_);
};

// ---- the supervisor ---------------------------------------------------------

using ClockFunc = std::function<SteadyClock::time_point()>;
// Sleeps for the duration or until the context ends.
using SleepFunc = std::function<void(const Context&, SteadyClock::duration)>;

// How long a stopped child is waited for.
inline constexpr std::chrono::seconds kStopLimit{10};

// The outcome of a child that was stopped.
inline const Error errStopped = Error::New("stopped");

struct Supervisor {
  std::shared_ptr<internal::Runner> Runner{};
  // The child's log, prepared before each start; empty: none.
  std::string ClientLog{};
  // Receives the supervisor's messages; none discards them.
  LogFunc Log{};
  // None: the steady clock.
  ClockFunc Now{};
  // None: tavo::Sleep.
  SleepFunc Sleep{};
  // How long a stopped child is waited for; tests shorten it.
  SteadyClock::duration stopLimit = kStopLimit;

  // Starts the child and restarts it whenever it exits, until ctx ends.
  void Run(const Context& ctx);
  // Rotates and makes safe the child's log; false when it cannot be made
  // safe, and the child starts without it.
  bool prepareClientLog();
  // The child's outcome, or errStopped once ctx has ended (the child is
  // stopped and waited for up to stopLimit).
  Error await(const Context& ctx, const WaitFunc& wait, const StopFunc& stop);

 private:
  void say(const std::string& msg) const;
};

}  // namespace tavo::fleet::internal
