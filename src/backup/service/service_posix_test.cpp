// Linux: the unit file, the notify protocol, running under systemd, and
// registration against a stand-in systemctl that records its calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "backup/service/service.h"
#include "backup/service/service_internal.h"
#include "backup/service/systemd_internal.h"
#include "support/log_capture.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "support/tempdir.h"
#include "support/matchers.h"

namespace tavo::service {
namespace {

using testsupport::IsOk;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::LogCapture;
using ::testing::Not;

namespace fs = std::filesystem;

using testsupport::TempDir;

using internal::CheckInstallPlace;
using internal::checkInstallPlace;
using internal::ConnectSystemd;
using internal::environmentLine;
using internal::execPath;
using internal::inUnitCgroup;
using internal::journalStreamIs;
using internal::kAcceptShutdown;
using internal::kAcceptStop;
using internal::notification;
using internal::Notify;
using internal::Registration;
using internal::statusLine;
using internal::summary;
using internal::systemdVersion;
using internal::UnitFile;
using internal::UnitOptions;
using internal::waitStopped;

// The whole file as one string, empty when it cannot be opened.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates `p`.
void writeAll(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

// Splits on line feeds. A final line feed adds no empty line, so the lines of the "calls" file
// compare directly with the expected commands.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- the unit file ---------------------------------------------------------------

TEST(UnitFile, Content) {
  // The parts every unit shares. The cases join head, restart rules and tail, with RestartSteps
  // added from systemd 254 on and the Environment line placed between ExecStart and User.
  const std::string head =
      "# TAVO device agent (tavo-agent), written by its installer: changes are lost at the "
      "next install.\n"
      "[Unit]\n"
      "Description=TAVO Kalix client agent.\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=/usr/local/bin/tavo-agent run\n";
  const std::string restart =
      "User=root\n"
      "Restart=on-abnormal\n"
      "RestartSec=10s\n";
  const std::string tail =
      "TimeoutStopSec=60s\n"
      "KillMode=mixed\n"
      "LockPersonality=yes\n"
      "RestrictRealtime=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  // Appear only from systemd 254 on: the 253 case has no steps and the 254 case does.
  const std::string steps = "RestartSteps=2\nRestartMaxDelaySec=60s\n";
  struct Case {
    std::string name;
    UnitOptions opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"default base folder, systemd unknown", {}, head + restart + tail},
      {"systemd 253", {.programData = "", .systemdVersion = 253}, head + restart + tail},
      {"systemd 254 grows the delay",
       {.programData = "", .systemdVersion = 254},
       head + restart + steps + tail},
      {"ProgramData carried",
       {.programData = "/srv/program data", .systemdVersion = 252},
       head + "Environment=\"ProgramData=/srv/program data\"\n" + restart + tail},
  };
  // Options left at their defaults stand for an unknown systemd and no ProgramData.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unit = UnitFile("/usr/local/bin/tavo-agent", c.opts);
    ASSERT_TRUE(unit) << unit.error().Text();
    EXPECT_EQ(*unit, c.want);
  }
  // Restarts are never given up on.
  EXPECT_THAT(*UnitFile("/usr/local/bin/tavo-agent"), Not(HasSubstr("StartLimitBurst")));
}

// The value is written in double quotes with "%" doubled, and double quotes and backslashes
// escaped, while "$" and ";" stay. A line feed, carriage return, DEL, relative path or empty value
// is refused, since a line feed would otherwise start a directive of its own, such as
// ExecStartPre.
TEST(UnitFile, EnvironmentLine) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"plain", "/srv/pd", "Environment=\"ProgramData=/srv/pd\""},
      {"blank", "/srv/p d", "Environment=\"ProgramData=/srv/p d\""},
      {"specifier, dollar, semicolon", "/srv/50%$x;y", "Environment=\"ProgramData=/srv/50%%$x;y\""},
      {"quotes and backslash", "/srv/\"a'\\b", "Environment=\"ProgramData=/srv/\\\"a'\\\\b\""},
      {"line feed starts no line of its own", "/srv/x\nExecStartPre=/tmp/evil", ""},
      {"carriage return", "/srv/x\r", ""},
      {"delete", "/srv/x\x7f", ""},
      {"relative", "srv/pd", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = environmentLine("ProgramData", c.value);
    if (c.want.empty()) {
      // When the expectation fails, the line actually built is printed.
      ASSERT_FALSE(got) << *got;
      EXPECT_THAT(got.error().Text(), HasSubstr("cannot be written into a unit file"));
      // An empty ProgramData means the default base folder, and no line.
      if (!c.value.empty()) {
        EXPECT_FALSE(
            UnitFile("/usr/local/bin/tavo-agent", {.programData = c.value, .systemdVersion = 0}));
      }
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The number after "systemd " on the first line of "--version" output. Another program's name, a
// word instead of a number, or no output gives 0, the unknown version.
TEST(UnitFile, SystemdVersion) {
  struct Case {
    std::string name, output;
    int want;
  };
  const std::vector<Case> cases = {
      {"Debian 12", "systemd 252 (252.38-1~deb12u1)\n+PAM +AUDIT\n", 252},
      {"newer", "systemd 256 (256.7-3)\n", 256},
      {"bare", "systemd 254", 254},
      {"another program", "notsystemd 300\n", 0},
      {"no number", "systemd two\n", 0},
      {"nothing", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemdVersion(c.output), c.want);
  }
}

// execPath quotes a path containing a blank or semicolon and doubles "%". Unlike environmentLine
// it refuses double quotes, single quotes and backslashes, along with control characters and
// relative or empty paths.
TEST(UnitFile, ProgramPaths) {
  struct Case {
    std::string name;
    std::string program;
    std::string want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"plain", "/opt/tavo/tavo-agent", "/opt/tavo/tavo-agent"},
      {"blank", "/opt/my tavo/tavo-agent", "\"/opt/my tavo/tavo-agent\""},
      {"specifier and dollar", "/opt/50%$x/a", "/opt/50%%$x/a"},
      {"semicolon", "/opt/a;b", "\"/opt/a;b\""},
      {"double quote", "/o\"p", ""},
      {"single quote", "/o'p", ""},
      {"backslash", "/o\\p", ""},
      {"line feed", "/opt/a\nb", ""},
      {"delete", "/opt/a\x7f", ""},
      {"relative", "tavo-agent", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = execPath(c.program);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr("cannot be written into a unit file"));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// systemd itself reads the unit, also for a program path and a ProgramData
// folder that need quoting, with what this machine's systemd supports.
TEST(UnitFile, SystemdAcceptsIt) {
  // Skipped where systemd-analyze is missing. The machine's systemd version decides which restart
  // rules the unit gets, so verify sees what it supports.
  auto analyze = LookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  auto version = Start(Context::Background(), {.program = *analyze,
                                               .args = {"--version"},
                                               .stdoutTo = Output::kCapture,
                                               .stderrTo = Output::kStdout});
  ASSERT_TRUE(version);
  ASSERT_TRUE(version->Wait());
  const int systemd = systemdVersion(version->CapturedStdout());
  ASSERT_GT(systemd, 0) << version->CapturedStdout();
  for (const std::string folder : {"bin", "my 50% $HOME; \"tavo\" \\x"}) {
    SCOPED_TRACE(folder);
    TempDir tmp;
    fs::create_directories(fs::path(tmp.path()) / folder);
    const fs::path program = fs::path(tmp.path()) / folder / "tavo-agent";
    // A real executable, so verify finds the ExecStart program.
    fs::copy_file("/bin/true", program);
    // A folder holding a double quote cannot be an ExecStart path, so /usr/bin/true is used there
    // instead, while ProgramData still carries that folder.
    const bool quotable = folder.find('"') == std::string::npos;
    auto unit = UnitFile(
        quotable ? program.string() : "/usr/bin/true",
        {.programData = (fs::path(tmp.path()) / folder).string(), .systemdVersion = systemd});
    ASSERT_THAT(unit, IsOk());
    writeAll(fs::path(tmp.path()) / "tavo-agent.service", *unit);
    auto p = Start(Context::Background(), {.program = *analyze,
                                           .args = {"verify", tmp / "tavo-agent.service"},
                                           .stdoutTo = Output::kCapture,
                                           .stderrTo = Output::kStdout});
    ASSERT_THAT(p, IsOk());
    auto status = p->Wait();
    ASSERT_THAT(status, IsOk());
    EXPECT_TRUE(status->Success()) << p->CapturedStdout();
    // Unknown keys and bad values are only warned about.
    EXPECT_EQ(p->CapturedStdout(), "") << *unit;
  }
}

// ---- notify -------------------------------------------------------------------------

TEST(Notify, Texts) {
  // A waitHint in milliseconds becomes EXTEND_TIMEOUT_USEC in microseconds, so 30000 becomes
  // 30000000. A non-empty note replaces the STATUS text, and StartPending sends nothing.
  struct Case {
    std::string name;
    Status status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"start pending", {State::StartPending, 0, 0, {}}, ""},
      {"running",
       {State::Running, kAcceptStop | kAcceptShutdown, 0, {}},
       "READY=1\nSTATUS=running"},
      {"stopping with a hint",
       {State::StopPending, 0, 30000, {}},
       "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000"},
      {"stopping", {State::StopPending, 0, 0, {}}, "STOPPING=1\nSTATUS=stopping"},
      {"running, something held up",
       {State::Running, kAcceptStop | kAcceptShutdown, 0, "backups wait; x is wrong"},
       "READY=1\nSTATUS=backups wait; x is wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notification(c.status), c.want);
  }
}

// A datagram socket that plays systemd's side.
class NotifySocket {
 public:
  // Binds the name the way Notify addresses it: a path, or "@" for an abstract name. It aborts on
  // failure, because no test can go on without the socket.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
  }
  ~NotifySocket() { ::close(fd_); }

  // The next datagram; empty when none came within the time.
  std::string Receive(int timeoutMs = 20000) {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to the timeout, 20 seconds by default, for one datagram.
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(Notify, SendsOneDatagram) {
  TempDir tmp;
  const std::string path = tmp / "notify";
  // The process ID keeps test runs in parallel processes from binding the same abstract name.
  const std::string abstract = "@tavo-service-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    EXPECT_FALSE(Notify(name, "READY=1"));
    EXPECT_EQ(sock.Receive(), "READY=1");
  }
  // An empty socket is no error, a relative one is refused, and a missing path gives a not-exist
  // error.
  EXPECT_FALSE(Notify("", "READY=1"));
  EXPECT_TRUE(Notify("relative", "READY=1"));
  EXPECT_TRUE(IsNotExist(Notify(tmp / "gone", "READY=1")));
}

// A held-up summary names files that other accounts may have named: on the
// notify socket it stays one assignment (a line feed in a reason only
// separates like the summary's own).
TEST(Notify, StatusLineIsOneAssignment) {
  config::Seal held;
  held.Sealed = true;
  held.Blocked = config::UseBackups;
  // The first reason holds a line feed followed by an assignment, and the second holds a tab. In
  // the status line the line feed turns into "; " like the summary's own line breaks, and the tab
  // becomes "\x09", so only READY and STATUS reach systemd.
  held.Why = {"\"/b/x\nMAINPID=1\" belongs to uid 1000", "second\treason"};
  const std::string note = statusLine(summary(held, "/b"));
  EXPECT_EQ(note,
            "In /b something is held up — backups wait, everything else runs. Tried again every "
            "30s.; \"/b/x; MAINPID=1\" belongs to uid 1000; second\\x09reason");
  const auto assignments = lines(notification({State::Running, kAcceptStop, 0, note}));
  ASSERT_EQ(assignments.size(), 2u);
  EXPECT_EQ(assignments[0], "READY=1");
  EXPECT_EQ(assignments[1], "STATUS=" + note);
  EXPECT_EQ(statusLine(""), "");
}

// "device:inode" must match both numbers in decimal. A missing colon, non-digits, empty parts or a
// number too long to fit is refused.
TEST(Journal, StreamVariable) {
  struct Case {
    std::string name, variable;
    bool want;
  };
  const std::vector<Case> cases = {
      {"same stream", "8:12345", true},
      {"another inode", "8:12346", false},
      {"another device", "9:12345", false},
      {"no colon", "812345", false},
      {"not numbers", "8:x", false},
      {"empty parts", ":", false},
      {"empty", "", false},
      {"too long", "8:123456789012345678901", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(journalStreamIs(c.variable, 8, 12345), c.want);
  }
}

// JOURNAL_STREAM counts only while it still names the standard error stream:
// a child whose standard error was redirected inherits a stale one.
TEST(Journal, StderrIsJournal) {
  // Builds JOURNAL_STREAM from this process's own standard error, then sets one that differs by
  // one inode, then unsets it. The test restores the variable's previous value.
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string saved = os::Getenv("JOURNAL_STREAM");
  os::Setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino));
  EXPECT_TRUE(StderrIsJournal());
  os::Setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino + 1));
  EXPECT_FALSE(StderrIsJournal());
  os::Unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StderrIsJournal());
  if (!saved.empty()) os::Setenv("JOURNAL_STREAM", saved);
}

// One line of /proc/self/cgroup must end in exactly the unit's name, either the unified "0::" line
// or the systemd hierarchy line. A longer name that merely ends the same way does not count.
TEST(IsService, OwnUnitCgroupOnly) {
  struct Case {
    std::string name;
    std::string cgroup;
    bool want;
  };
  const std::vector<Case> cases = {
      {"unified", "0::/system.slice/tavo-agent.service\n", true},
      {"hybrid", "12:pids:/system.slice\n1:name=systemd:/system.slice/tavo-agent.service\n0::/\n",
       true},
      {"another service", "0::/system.slice/cron.service\n", false},
      {"a similar name", "0::/system.slice/my-tavo-agent.service\n", false},
      {"a user session", "0::/user.slice/user-0.slice/session-3.scope\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inUnitCgroup(c.cgroup, "tavo-agent.service"), c.want);
  }
}

// ---- running as the service -------------------------------------------------------

// A handler whose seal is clean; the run loop runs until stopped when
// agent.json is there, and remote assistance is never configured.
Handler quietHandler(bool enrolled) {
  // Every member that would touch the machine is replaced, so RunService runs here without a base
  // folder, log or event log.
  Handler h;
  h.BaseDir = "/srv/base";
  h.ConfigFile = "/srv/base/agent.json";
  h.AgentLog = "/srv/base/agent.log";
  h.NewReporter = [] {
    Reporter r;
    r.base = "/srv/base";
    // The reporter's console lines are swallowed.
    r.console = [](std::string_view) {};
    return r;
  };
  h.SealBaseDir = [](const std::vector<std::string>&) {
    config::Seal s;
    s.Sealed = true;
    return s;
  };
  h.LogSeal = [](const config::Seal&) {};
  h.StartLog = [](const std::string&) {};
  // Without enrolment, loading fails with "no such file", so there is nothing to run.
  h.Load = [enrolled]() -> Result<config::Config> {
    if (enrolled) return config::Config{};
    return Error::FromCode("open", std::make_error_code(std::errc::no_such_file_or_directory));
  };
  h.ApplianceHost = [](std::string_view, std::string_view) { return std::string(); };
  // Supervision is over at once: the returned Done is already closed.
  h.Supervise = [](const Context&, const std::string&, const std::string&, const std::string&,
                   std::function<void(const std::string&)>) {
    auto done = std::make_shared<Done>();
    done->Close();
    return done;
  };
  // Waits on a Done that is never closed, so it returns only when the service cancels its context.
  h.Run = [](const Context& ctx, const config::Config&) -> Error {
    Done().Wait(ctx);
    return {};
  };
  return h;
}

// RunService runs on its own thread, and SIGTERM is sent to the whole process. The handler is
// installed before Execute reports READY, so waiting for READY=1 guarantees the signal is caught.
// The stop notification asks for 30 s more (kStopWait), and afterwards SIGTERM's default
// disposition is back.
TEST(RunService, ReadyThenStopOnSigterm) {
  TempDir tmp;
  LogCapture capture;
  const std::string name = tmp / "notify";
  NotifySocket sock(name);
  os::Setenv("NOTIFY_SOCKET", name);
  Handler h = quietHandler(true);
  auto result = std::async(std::launch::async, [&h] { return RunService(h); });
  EXPECT_EQ(sock.Receive(), "READY=1\nSTATUS=running");
  // Nothing the service starts may speak for it.
  EXPECT_EQ(os::Getenv("NOTIFY_SOCKET"), "");
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(sock.Receive(), "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000");
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  // The default disposition is back.
  struct sigaction now {};
  ::sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(RunService, NothingToRunEndsWithExitCodeOne) {
  TempDir tmp;
  LogCapture capture;
  const std::string name = tmp / "notify";
  NotifySocket sock(name);
  os::Setenv("NOTIFY_SOCKET", name);
  Handler h = quietHandler(false);
  // Runs on this thread. Its datagrams stay queued on the socket until they are received below.
  Error err = RunService(h);
  EXPECT_EQ(err.Text(), "the service stopped with exit code 1");
  EXPECT_EQ(sock.Receive(), "READY=1\nSTATUS=running");
  // This stop carries no timeout extension.
  EXPECT_EQ(sock.Receive(), "STOPPING=1\nSTATUS=stopping");
}

// ---- where the program is installed from -------------------------------------------

TEST(InstallPlace, OnlyRootCanChangeWhatTheServiceRuns) {
  // Each case builds a tree under a fresh temporary folder in which only the owner can write,
  // changes one thing, and checks that the first path found is reported with its reason. An empty
  // wantPath means the program is accepted.
  struct Case {
    std::string name;
    std::function<void(const fs::path& top)> change;  // on a safe tree
    std::string wantPath;                             // relative to top; empty: accepted
    std::string wantWhy;
  };
  const std::vector<Case> cases = {
      {"safe", [](const fs::path&) {}, "", ""},
      {"program writable by group",
       [](const fs::path& t) {
         fs::permissions(t / "opt/tavo/tavo-agent", fs::perms::group_write, fs::perm_options::add);
       },
       "opt/tavo/tavo-agent", "writable by group"},
      {"program owned by another account",
       [](const fs::path& t) {
         ASSERT_EQ(::chown((t / "opt/tavo/tavo-agent").c_str(), 65534, 0), 0);
       },
       "opt/tavo/tavo-agent", "owned by uid 65534"},
      {"folder writable by others",
       [](const fs::path& t) { fs::permissions(t / "opt", fs::perms::all); }, "opt",
       "writable by group and others"},
      {"sticky folder writable by others",
       [](const fs::path& t) {
         // The sticky bit still lets others create files, so the folder is refused like any other
         // world-writable folder.
         fs::permissions(t / "opt/tavo", fs::perms::all | fs::perms::sticky_bit);
       },
       "opt/tavo", "writable by group and others"},
      {"folder owned by another account",
       [](const fs::path& t) { ASSERT_EQ(::chown((t / "opt").c_str(), 1000, 1000), 0); }, "opt",
       "owned by uid 1000"},
      {"tavo-devices beside it writable by others",
       [](const fs::path& t) {
         writeAll(t / "opt/tavo/tavo-devices", "x");
         fs::permissions(t / "opt/tavo/tavo-devices", fs::perms::others_write,
                         fs::perm_options::add);
       },
       "opt/tavo/tavo-devices", "writable by others"},
      {"restic beside it, a link to a file another account can replace",
       [](const fs::path& t) {
         // The link itself lies in the safe folder, but its target's folder belongs to uid 1000,
         // and that folder is reported.
         fs::create_directories(t / "home/anna");
         writeAll(t / "home/anna/restic", "x");
         ASSERT_EQ(::chown((t / "home/anna").c_str(), 1000, 1000), 0);
         fs::create_symlink(t / "home/anna/restic", t / "opt/tavo/restic");
       },
       "home/anna", "owned by uid 1000"},
      {"restic beside it, a link to a safe file",
       [](const fs::path& t) {
         fs::create_directories(t / "usr/bin");
         writeAll(t / "usr/bin/restic", "x");
         fs::create_symlink(t / "usr/bin/restic", t / "opt/tavo/restic");
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Made canonical so that `top / wantPath` matches the resolved path in the error text.
    const fs::path top = fs::canonical(tmp.path());
    // Only the owner may write here or in "opt", so the untouched tree counts as safe even though
    // it lies below the shared temporary folder.
    fs::permissions(top, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(top / "opt/tavo");
    fs::permissions(top / "opt", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const fs::path program = top / "opt/tavo/tavo-agent";
    fs::copy_file("/bin/true", program);
    c.change(top);
    Error err = checkInstallPlace(program.string(), top.string());
    if (c.wantPath.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_EQ(err.Text(),
              fmt::format("refusing to register the service for {}: {} is {}, so another account "
                          "could change what the service runs as root. Put tavo-agent (and "
                          "tavo-devices and restic beside it) in a folder only root can change, "
                          "such as /usr/local/bin or /opt/tavo, or install the package, and run "
                          "it from there",
                          Quote(program.string()), Quote((top / c.wantPath).string()), c.wantWhy));
  }
}

// Up to the root folder: a program below the shared temporary folder is refused.
TEST(InstallPlace, TemporaryFolderRefused) {
  TempDir tmp;
  const fs::path program = fs::path(tmp.path()) / "tavo-agent";
  fs::copy_file("/bin/true", program);
  // Depends on the temporary folder's parent being writable by others; the assertion stops the
  // test when it is not.
  const fs::path shared = fs::canonical(fs::path(tmp.path()).parent_path());
  ASSERT_TRUE((fs::status(shared).permissions() & fs::perms::others_write) != fs::perms::none)
      << shared << " is not shared";
  EXPECT_THAT(CheckInstallPlace(program.string()).Text(),
              HasSubstr(Quote(shared.string()) + " is writable by"));
}

// ---- registration against a stand-in systemctl ----------------------------------

// Records every call in "calls" and answers from files beside it:
// "<unit>.load" holds the LoadState (else not-found), "<unit>.active" the
// ActiveState of successive queries (the last line stays; else inactive),
// "version" the answer to --version, and "fail-<verb>" makes that verb fail.
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
if [ -f "$d/fail-$1" ]; then echo "Failed to $1: stand-in says no" >&2; exit 1; fi
if [ "$1" = --version ] && [ -f "$d/version" ]; then cat "$d/version"; fi
if [ "$1" = show ]; then
  if [ "$2" = --property=LoadState ]; then
    if [ -f "$d/$4.load" ]; then cat "$d/$4.load"; else echo not-found; fi
  else
    f="$d/$4.active"
    if [ -f "$f" ]; then
      head -n 1 "$f"
      if [ "$(wc -l < "$f")" -gt 1 ]; then tail -n +2 "$f" > "$f.next"; mv "$f.next" "$f"; fi
    else
      echo inactive
    fi
  fi
fi
exit 0
)sh";

struct Machine {
  TempDir tmp;
  fs::path ctl = fs::path(tmp.path()) / "ctl";
  fs::path units = fs::path(tmp.path()) / "units";
  fs::path run = fs::path(tmp.path()) / "run-systemd";
  std::string programData;  // the installer's ProgramData; empty: not set
  std::vector<SteadyClock::duration> slept;
  std::vector<std::vector<std::string>> sealNames;
  std::vector<std::string> placesChecked;
  Error placeErr;
  config::Seal seal;
  Registration reg;

  Machine() {
    fs::create_directories(ctl);
    fs::create_directories(units);
    fs::create_directories(run);
    fs::create_directories(fs::path(tmp.path()) / "base");
    writeAll(ctl / "systemctl", kStandIn);
    // owner_all makes the script executable, so it can run as systemctl.
    fs::permissions(ctl / "systemctl", fs::perms::owner_all);
    seal.Sealed = true;
    reg.Connect = [this] {
      return ConnectSystemd(
          {units.string(), (ctl / "systemctl").string(), run.string(), programData});
    };
    // Nothing exists at this path, which is why CheckPlace is replaced as well.
    reg.Executable = []() -> Result<std::string> { return std::string("/opt/tavo/tavo-agent"); };
    reg.CheckPlace = [this](const std::string& program) {
      placesChecked.push_back(program);
      return placeErr;
    };
    reg.SealBaseDir = [this](const std::vector<std::string>& names) {
      sealNames.push_back(names);
      return seal;
    };
    reg.LogSeal = [](const config::Seal&) {};
    reg.Sleep = [this](SteadyClock::duration d) { slept.push_back(d); };
    reg.BaseDir = tmp / "base";
    reg.ConfigFile = (fs::path(tmp.path()) / "base" / "agent.json").string();
  }

  void set(const std::string& file, std::string_view text) { writeAll(ctl / file, text); }
  std::vector<std::string> calls() { return lines(readAll(ctl / "calls")); }
  fs::path unitFile() { return units / "tavo-agent.service"; }
};

// What a fresh install asks systemctl, in order: whether the unit exists, which systemd runs, then
// reload, enable, reset-failed and start. Only then does it look for the legacy tavo-devices unit.
// A unit that is not found is neither stopped nor queried.
const std::vector<std::string> kFreshInstall = {
    "show --property=LoadState --value tavo-agent.service",
    "--version",
    "daemon-reload",
    "enable tavo-agent.service",
    "reset-failed tavo-agent.service",
    "start tavo-agent.service",
    "show --property=LoadState --value tavo-devices.service",
};

TEST(Install, Fresh) {
  Machine m;
  LogCapture capture;
  // With agent.json present, the folder sealed is "state" alone.
  writeAll(fs::path(m.tmp.path()) / "base" / "agent.json", "{}");
  ASSERT_FALSE(m.reg.Install());
  EXPECT_THAT(m.calls(), ElementsAreArray(kFreshInstall));
  EXPECT_EQ(readAll(m.unitFile()), *UnitFile("/opt/tavo/tavo-agent"));
  // 0644, set by fchmod whatever the umask.
  EXPECT_EQ(fs::status(m.unitFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_THAT(m.sealNames, ElementsAre(ElementsAre("state")));
  EXPECT_THAT(m.placesChecked, ElementsAre("/opt/tavo/tavo-agent"));
  EXPECT_THAT(m.slept, IsEmpty());
  EXPECT_THAT(capture.Lines(), IsEmpty());
  // Nothing but the unit is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(m.units), fs::directory_iterator()), 1);
}

// The unit carries the installer's ProgramData, so the service uses the base
// folder the installation sealed, and the restart rules of the running systemd.
TEST(Install, UnitForThisInstallation) {
  // The installer's ProgramData reaches the unit as an Environment line, and systemd 255 brings
  // RestartSteps.
  Machine m;
  LogCapture capture;
  m.programData = "/srv/my data";
  m.set("version", "systemd 255 (255.4-1)\n+PAM\n");
  ASSERT_FALSE(m.reg.Install());
  const std::string unit = readAll(m.unitFile());
  EXPECT_EQ(unit, *UnitFile("/opt/tavo/tavo-agent",
                            {.programData = "/srv/my data", .systemdVersion = 255}));
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=\"ProgramData=/srv/my data\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestartSteps=2\n"));

  // A ProgramData that cannot be written into a unit registers nothing, and
  // leaves the service that is there alone.
  Machine bad;
  // A relative ProgramData fails CanCreate before systemctl is run at all, so no "calls" file
  // exists and the old unit and service stay as they were.
  bad.programData = "relative/folder";
  writeAll(bad.unitFile(), "old");
  bad.set("tavo-agent.service.load", "loaded\n");
  EXPECT_THAT(bad.reg.Install().Text(), HasSubstr("not an absolute path"));
  EXPECT_FALSE(fs::exists(bad.ctl / "calls"));
  EXPECT_EQ(readAll(bad.unitFile()), "old");
}

// A program that other accounts could change is refused before systemd is asked anything.
TEST(Install, RefusedFromAnUnsafePlace) {
  // The place check's error is returned as it is, before systemctl is asked and before the base
  // folder is sealed.
  Machine m;
  m.placeErr = Error::New("refusing to register the service for it");
  EXPECT_EQ(m.reg.Install().Text(), "refusing to register the service for it");
  EXPECT_FALSE(fs::exists(m.ctl / "calls"));
  EXPECT_THAT(m.sealNames, IsEmpty());
}

TEST(Install, OverAnExistingInstallation) {
  Machine m;
  LogCapture capture;
  writeAll(m.unitFile(), "old");
  m.set("tavo-agent.service.load", "loaded\n");
  // Successive ActiveState queries answer active, then deactivating, then inactive.
  m.set("tavo-agent.service.active", "active\ndeactivating\ninactive\n");
  ASSERT_FALSE(m.reg.Install());
  std::vector<std::string> want = {
      "show --property=LoadState --value tavo-agent.service",
      "stop --no-block tavo-agent.service",
      "show --property=ActiveState --value tavo-agent.service",
      "show --property=ActiveState --value tavo-agent.service",
      "show --property=ActiveState --value tavo-agent.service",
      "disable tavo-agent.service",
      "daemon-reload",
      "reset-failed tavo-agent.service",
  };
  // The unit's LoadState was already asked, so the fresh sequence is appended from its second
  // command.
  want.insert(want.end(), kFreshInstall.begin() + 1, kFreshInstall.end());
  EXPECT_THAT(m.calls(), ElementsAreArray(want));
  // Three queries and three pauses, in the lengths the stop wait uses.
  EXPECT_THAT(m.slept, ElementsAre(300ms, 300ms, 1s));
  EXPECT_EQ(readAll(m.unitFile()), *UnitFile("/opt/tavo/tavo-agent"));
}

TEST(Install, Failures) {
  struct Case {
    std::string name;
    // Each entry is "file=content" for Machine::set.
    std::vector<std::string> files;  // stand-in files to create, "name=content"
    bool noSystemd = false;
    bool noProgram = false;
    bool unsealed = false;
    std::string wantErr;  // empty: success
    std::string wantLog;  // a line the log must hold, if any
    bool wantStarted = true;
  };
  // Registration failing means nothing is started. A failing start is still one start call, and
  // its error is returned. A legacy service that cannot be removed, or an old service that cannot
  // be removed, does not stop the install; the legacy one only leaves a warning, and so does a
  // base folder that is not sealed.
  const std::vector<Case> cases = {
      {"no systemd",
       {},
       true,
       false,
       false,
       "systemd is not running on this machine (RUN does not exist), so the \"tavo-agent\" "
       "service can be neither installed nor removed: run \"tavo-agent run\" under this "
       "machine's own supervisor instead",
       "",
       false},
      {"program path unknown", {}, false, true, false, "readlink /proc/self/exe: gone", "", false},
      {"registration fails",
       {"fail-enable=x"},
       false,
       false,
       false,
       "systemctl enable tavo-agent.service: exit status 1: Failed to enable: stand-in says no",
       "",
       false},
      {"start fails",
       {"fail-start=x"},
       false,
       false,
       false,
       "systemctl start tavo-agent.service: exit status 1: Failed to start: stand-in says no",
       "",
       true},
      {"legacy service cannot be removed",
       {"tavo-devices.service.load=loaded", "fail-disable=x"},
       false,
       false,
       false,
       "",
       "warning: could not remove the legacy tavo-devices service: systemctl disable "
       "tavo-devices.service: exit status 1: Failed to disable: stand-in says no"},
      {"old service cannot be removed",
       {"tavo-agent.service.load=loaded", "fail-disable=x"},
       false,
       false,
       false,
       "",
       ""},
      {"folder not sealed",
       {},
       false,
       false,
       true,
       "",
       "warning: BASE is not fully sealed yet: the service holds up what it must, and says so "
       "in the event log, until it is"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    LogCapture capture;
    for (const std::string& f : c.files) {
      const auto eq = f.find('=');
      m.set(f.substr(0, eq), f.substr(eq + 1));
    }
    if (c.noSystemd) fs::remove(m.run);
    if (c.noProgram) {
      m.reg.Executable = []() -> Result<std::string> {
        return Error::New("readlink /proc/self/exe: gone");
      };
    }
    if (c.unsealed) {
      m.seal.Sealed = false;
      m.seal.Err = Error::New("broken");
    }
    // Puts this machine's runtime folder and base folder in place of RUN and BASE, replacing the
    // first occurrence of each.
    auto expand = [&](std::string s) {
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"RUN", m.run.string()}, {"BASE", m.reg.BaseDir}}) {
        if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
      }
      return s;
    };
    Error err = m.reg.Install();
    EXPECT_EQ(err.Text(), expand(c.wantErr));
    if (!c.wantLog.empty()) {
      EXPECT_EQ(capture.CountExact(expand(c.wantLog)), 1);
    }
    const auto calls = m.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start tavo-agent.service"),
              c.wantStarted ? 1 : 0);
    // Without systemd, or without a program path, systemctl is never run.
    if (c.noSystemd || c.noProgram) {
      EXPECT_THAT(calls, IsEmpty());
    }
  }
}

TEST(Uninstall, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> wantCalls;
    std::string wantErr;
  };
  // The legacy service is always dealt with first, then the agent's own.
  const std::string agentLoad = "show --property=LoadState --value tavo-agent.service";
  const std::string devicesLoad = "show --property=LoadState --value tavo-devices.service";
  // When the legacy removal fails, the agent's own unit is still looked up, but the legacy error
  // becomes the result. A failing disable stops the removal before the unit file is deleted.
  const std::vector<Case> cases = {
      {"never installed", {}, {devicesLoad, agentLoad}, ""},
      {"installed",
       {"tavo-agent.service.load=loaded", "tavo-agent.service.active=deactivating\ninactive\n"},
       {devicesLoad, agentLoad, "stop --no-block tavo-agent.service",
        "show --property=ActiveState --value tavo-agent.service",
        "show --property=ActiveState --value tavo-agent.service", "disable tavo-agent.service",
        "daemon-reload", "reset-failed tavo-agent.service"},
       ""},
      {"installed with the legacy service",
       {"tavo-agent.service.load=loaded", "tavo-devices.service.load=loaded"},
       {devicesLoad, "stop --no-block tavo-devices.service",
        "show --property=ActiveState --value tavo-devices.service", "disable tavo-devices.service",
        "daemon-reload", "reset-failed tavo-devices.service", agentLoad,
        "stop --no-block tavo-agent.service",
        "show --property=ActiveState --value tavo-agent.service", "disable tavo-agent.service",
        "daemon-reload", "reset-failed tavo-agent.service"},
       ""},
      {"removal fails",
       {"tavo-agent.service.load=loaded", "fail-disable=x"},
       {devicesLoad, agentLoad, "stop --no-block tavo-agent.service",
        "show --property=ActiveState --value tavo-agent.service", "disable tavo-agent.service"},
       "systemctl disable tavo-agent.service: exit status 1: Failed to disable: stand-in says no"},
      {"legacy removal fails, its error is the result",
       {"tavo-devices.service.load=loaded", "fail-stop=x", "tavo-devices.service.active=failed",
        "fail-daemon-reload=x"},
       {devicesLoad, "stop --no-block tavo-devices.service",
        "show --property=ActiveState --value tavo-devices.service", "disable tavo-devices.service",
        "daemon-reload", agentLoad},
       "systemctl daemon-reload: exit status 1: Failed to daemon-reload: stand-in says no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    writeAll(m.unitFile(), "old");
    for (const std::string& f : c.files) {
      const auto eq = f.find('=');
      m.set(f.substr(0, eq), f.substr(eq + 1));
    }
    EXPECT_EQ(m.reg.Uninstall().Text(), c.wantErr);
    EXPECT_THAT(m.calls(), ElementsAreArray(c.wantCalls));
    // The unit file is gone only when disable was reached and nothing failed.
    const bool removed =
        std::count(c.wantCalls.begin(), c.wantCalls.end(), "disable tavo-agent.service") > 0 &&
        c.wantErr.empty();
    EXPECT_EQ(fs::exists(m.unitFile()), !removed);
  }
}

// Both removals report that systemd is missing, instead of failing on systemctl.
TEST(Uninstall, WithoutSystemdSaysSo) {
  Machine m;
  fs::remove(m.run);
  EXPECT_THAT(m.reg.Uninstall().Text(), HasSubstr("systemd is not running on this machine"));
  EXPECT_THAT(m.reg.RemoveLegacyFleetService().Text(),
              HasSubstr("systemd is not running on this machine"));
}

TEST(WaitStopped, AgainstSystemctlGivesUpAfterFortyQueries) {
  Machine m;
  // A unit that stays "deactivating" is queried forty times, with a pause for each query, and then
  // given up on without an error.
  m.set("tavo-agent.service.active", "deactivating\n");
  auto scm = m.reg.Connect();
  ASSERT_THAT(scm, IsOk());
  waitStopped(**scm, "tavo-agent", m.reg.Sleep);
  EXPECT_EQ(m.calls().size(), 40u);
  EXPECT_EQ(m.slept.size(), 40u);
}

TEST(WaitStopped, StopsWhenTheQueryFails) {
  Machine m;
  m.set("tavo-agent.service.active", "deactivating\n");
  // The first query fails, so there is exactly one call and no pause.
  m.set("fail-show", "x");
  auto scm = m.reg.Connect();
  ASSERT_THAT(scm, IsOk());
  waitStopped(**scm, "tavo-agent", m.reg.Sleep);
  EXPECT_EQ(m.calls().size(), 1u);
  EXPECT_THAT(m.slept, IsEmpty());
}

}  // namespace
}  // namespace tavo::service
