// What only the tests reach: the decisions of a start (which session, which
// account, what the process gets), the session table's parsers and the
// platform start with its containment chosen by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "devices/conpty/conpty.h"
#include "devices/tunnel/tunnel.h"

namespace tavo::devices::conpty::internal {

inline constexpr int kDefaultCols = 80;
inline constexpr int kDefaultRows = 25;
// The terminal the console emulates, for programs that draw on it.
inline constexpr std::string_view kTerm = "xterm-256color";
// Used when the account names no shell.
inline constexpr std::string_view kFallbackShell = "/bin/sh";
// The search paths a login gives, as Debian's login.defs has them.
inline constexpr std::string_view kUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";
inline constexpr std::string_view kRootPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One login session of the machine.
struct LoginSession {
  // Its number ("2"); logind also has names such as "c1".
  std::string id;
  std::string user;
  // In the foreground of its seat, or not on a seat at all.
  bool active = false;
  // Its leading process still runs.
  bool alive = false;

  bool operator==(const LoginSession&) const = default;
};

// An account of the password database, with its supplementary groups.
struct Account {
  std::string name;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
  std::string shell;
  std::vector<std::uint32_t> groups;

  bool operator==(const Account&) const = default;
};

using SessionSource = std::function<Result<std::vector<LoginSession>>()>;
using AccountLookup = std::function<Result<Account>(const std::string& name)>;

// How a console's processes are kept from outliving it.
enum class Containment {
  kNamespace,  // a PID namespace of its own, falling back to kSubreaper
  kSubreaper,  // a first process that adopts and kills every descendant
};

struct Options {
  SessionSource sessions;
  AccountLookup lookup;
  // The agent's own account.
  std::function<Result<Account>()> self;
  // The agent's environment, "KEY=value".
  std::function<std::vector<std::string>()> environ;
  Containment containment = Containment::kNamespace;
  std::function<void(const std::string& line)> log;
};

// The machine's own.
Options processOptions();

// What the console's first program is started with.
struct Launch {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  // Empty: the agent's own working folder.
  std::string dir;
  // The account to switch to; absent: stay the agent's.
  std::optional<Account> user;

  bool operator==(const Launch&) const = default;
};

// The account of the session the console runs in: the numbered one when it
// is given, else the first active one with a live user whose account can be
// had.
Result<Account> sessionUser(std::optional<std::int64_t> sessionID,
                            const std::vector<LoginSession>& sessions, const AccountLookup& lookup);

// The program, arguments, environment and folder of a console for
// `account`: a command line runs through /bin/sh -c; without one, the
// account's shell (a login shell for a user). asUser gives the user's own
// environment and home, else the agent's environment with the terminal set.
Launch launchFor(const std::string& commandLine, const Account& account, bool asUser,
                 const std::vector<std::string>& agentEnv);

// A running console.
class Console : public tunnel::Shell {
 public:
  // The console runs in a PID namespace of its own (not the fallback).
  virtual bool Namespaced() const = 0;
  // The console's first process, as the agent sees it.
  virtual std::int64_t Pid() const = 0;
};

Result<std::shared_ptr<Console>> start(int cols, int rows, bool asUser,
                                       std::optional<std::int64_t> sessionID,
                                       const std::string& commandLine, const Options& opts);

// ---- Parsers of the session table ---------------------------------------------

// A logind session record (/run/systemd/sessions/<id>); nullopt for one
// without a user. `alive` tells whether a process id runs.
std::optional<LoginSession> logindSession(std::string_view id, std::string_view text,
                                          const std::function<bool(std::int64_t)>& alive);

#ifndef _WIN32
// The user sessions of a utmp file (records as this platform's utmpx lays
// them out), numbered by their session id.
std::vector<LoginSession> utmpSessions(std::string_view bytes,
                                       const std::function<bool(std::int64_t)>& alive);
#endif

#ifdef _WIN32
// ---- Windows (conpty_win.cpp) ---------------------------------------------------

// What runs when the request names no command line.
inline constexpr std::string_view kDefaultCommandLine = "C:\\Windows\\System32\\cmd.exe";
// A console size as one 32-bit COORD: columns low, rows high.
std::uint32_t packCoord(int cols, int rows);
// A terminal-services session as the enumeration lists it.
struct SessionState {
  std::uint32_t id = 0;
  bool active = false;  // WTSActive
};
// The first active session whose user token `token` can have, with that
// token; ErrNoSession when none.
Result<std::pair<std::uint32_t, void*>> firstInteractiveSession(
    const std::vector<SessionState>& sessions, const std::function<Result<void*>(std::uint32_t)>& token);
#endif

// ---- Platform ------------------------------------------------------------------

// The machine's login sessions: logind's where it runs, else utmp's.
Result<std::vector<LoginSession>> machineSessions();
Result<Account> lookupAccount(const std::string& name);
Result<Account> selfAccount();
std::vector<std::string> processEnviron();

// Starts the launch on a new terminal.
Result<std::shared_ptr<Console>> spawn(const Launch& launch, int cols, int rows,
                                       Containment containment,
                                       const std::function<void(const std::string&)>& log);

}  // namespace tavo::devices::conpty::internal
