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
#include "backup/service/systemd.h"
#include "support/log_capture.h"
#include "common/os.h"
#include "common/process.h"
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

namespace fs = std::filesystem;

using testsupport::TempDir;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- the unit file ---------------------------------------------------------------

TEST(UnitFile, Content) {
  auto unit = UnitFile("/usr/local/bin/tavo-agent");
  ASSERT_TRUE(unit) << unit.error().Text();
  EXPECT_EQ(*unit,
            "# TAVO device agent (tavo-agent), written by its installer: changes are lost at the "
            "next install.\n"
            "[Unit]\n"
            "Description=TAVO Kalix client agent.\n"
            "After=network.target\n"
            "StartLimitIntervalSec=1d\n"
            "StartLimitBurst=4\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=/usr/local/bin/tavo-agent run\n"
            "User=root\n"
            "Restart=on-abnormal\n"
            "RestartSec=10s\n"
            "TimeoutStopSec=60s\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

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

// systemd itself reads the unit, also for a program path that needs quoting.
TEST(UnitFile, SystemdAcceptsIt) {
  auto analyze = LookPath("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  for (const std::string folder : {"bin", "my 50% $HOME; tavo"}) {
    SCOPED_TRACE(folder);
    TempDir tmp;
    fs::create_directories(fs::path(tmp.path()) / folder);
    const fs::path program = fs::path(tmp.path()) / folder / "tavo-agent";
    fs::copy_file("/bin/true", program);
    auto unit = UnitFile(program.string());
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
    EXPECT_EQ(p->CapturedStdout(), "");
  }
}

// ---- notify -------------------------------------------------------------------------

TEST(Notify, Texts) {
  struct Case {
    std::string name;
    Status status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"start pending", {State::StartPending, 0, 0}, ""},
      {"running", {State::Running, kAcceptStop | kAcceptShutdown, 0}, "READY=1\nSTATUS=running"},
      {"stopping with a hint",
       {State::StopPending, 0, 30000},
       "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000"},
      {"stopping", {State::StopPending, 0, 0}, "STOPPING=1\nSTATUS=stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notification(c.status), c.want);
  }
}

// A datagram socket that plays systemd's side.
class NotifySocket {
 public:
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
  const std::string abstract = "@tavo-service-test-" + std::to_string(::getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    NotifySocket sock(name);
    EXPECT_FALSE(Notify(name, "READY=1"));
    EXPECT_EQ(sock.Receive(), "READY=1");
  }
  EXPECT_FALSE(Notify("", "READY=1"));
  EXPECT_TRUE(Notify("relative", "READY=1"));
  EXPECT_TRUE(IsNotExist(Notify(tmp / "gone", "READY=1")));
}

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
  Handler h;
  h.BaseDir = "/srv/base";
  h.ConfigFile = "/srv/base/agent.json";
  h.AgentLog = "/srv/base/agent.log";
  h.NewReporter = [] {
    Reporter r;
    r.base = "/srv/base";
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
  h.Load = [enrolled]() -> Result<config::Config> {
    if (enrolled) return config::Config{};
    return Error::FromCode("open", std::make_error_code(std::errc::no_such_file_or_directory));
  };
  h.ApplianceHost = [](std::string_view, std::string_view) { return std::string(); };
  h.Supervise = [](const Context&, const std::string&, const std::string&, const std::string&,
                   std::function<void(const std::string&)>) {
    auto done = std::make_shared<Done>();
    done->Close();
    return done;
  };
  h.Run = [](const Context& ctx, const config::Config&) -> Error {
    Done().Wait(ctx);
    return {};
  };
  return h;
}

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
  Error err = RunService(h);
  EXPECT_EQ(err.Text(), "the service stopped with exit code 1");
  EXPECT_EQ(sock.Receive(), "READY=1\nSTATUS=running");
  EXPECT_EQ(sock.Receive(), "STOPPING=1\nSTATUS=stopping");
}

// ---- registration against a stand-in systemctl ----------------------------------

// Records every call in "calls" and answers from files beside it:
// "<unit>.load" holds the LoadState (else not-found), "<unit>.active" the
// ActiveState of successive queries (the last line stays; else inactive),
// and "fail-<verb>" makes that verb fail.
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
if [ -f "$d/fail-$1" ]; then echo "Failed to $1: stand-in says no" >&2; exit 1; fi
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
  std::vector<SteadyClock::duration> slept;
  std::vector<std::vector<std::string>> sealNames;
  config::Seal seal;
  Registration reg;

  Machine() {
    fs::create_directories(ctl);
    fs::create_directories(units);
    fs::create_directories(run);
    fs::create_directories(fs::path(tmp.path()) / "base");
    writeAll(ctl / "systemctl", kStandIn);
    fs::permissions(ctl / "systemctl", fs::perms::owner_all);
    seal.Sealed = true;
    reg.Connect = [this] {
      return ConnectSystemd({units.string(), (ctl / "systemctl").string(), run.string()});
    };
    reg.Executable = []() -> Result<std::string> { return std::string("/opt/tavo/tavo-agent"); };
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

const std::vector<std::string> kFreshInstall = {
    "show --property=LoadState --value tavo-agent.service",
    "daemon-reload",
    "enable tavo-agent.service",
    "reset-failed tavo-agent.service",
    "start tavo-agent.service",
    "show --property=LoadState --value tavo-devices.service",
};

TEST(Install, Fresh) {
  Machine m;
  LogCapture capture;
  writeAll(fs::path(m.tmp.path()) / "base" / "agent.json", "{}");
  ASSERT_FALSE(m.reg.Install());
  EXPECT_THAT(m.calls(), ElementsAreArray(kFreshInstall));
  EXPECT_EQ(readAll(m.unitFile()), *UnitFile("/opt/tavo/tavo-agent"));
  EXPECT_EQ(fs::status(m.unitFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_THAT(m.sealNames, ElementsAre(ElementsAre("state")));
  EXPECT_THAT(m.slept, IsEmpty());
  EXPECT_THAT(capture.Lines(), IsEmpty());
  // Nothing but the unit is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(m.units), fs::directory_iterator()), 1);
}

TEST(Install, OverAnExistingInstallation) {
  Machine m;
  LogCapture capture;
  writeAll(m.unitFile(), "old");
  m.set("tavo-agent.service.load", "loaded\n");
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
  want.insert(want.end(), kFreshInstall.begin() + 1, kFreshInstall.end());
  EXPECT_THAT(m.calls(), ElementsAreArray(want));
  EXPECT_THAT(m.slept, ElementsAre(300ms, 300ms, 1s));
  EXPECT_EQ(readAll(m.unitFile()), *UnitFile("/opt/tavo/tavo-agent"));
}

TEST(Install, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // stand-in files to create, "name=content"
    bool noSystemd = false;
    bool noProgram = false;
    bool unsealed = false;
    std::string wantErr;  // empty: success
    std::string wantLog;  // a line the log must hold, if any
    bool wantStarted = true;
  };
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
  const std::string agentLoad = "show --property=LoadState --value tavo-agent.service";
  const std::string devicesLoad = "show --property=LoadState --value tavo-devices.service";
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
    const bool removed =
        std::count(c.wantCalls.begin(), c.wantCalls.end(), "disable tavo-agent.service") > 0 &&
        c.wantErr.empty();
    EXPECT_EQ(fs::exists(m.unitFile()), !removed);
  }
}

TEST(Uninstall, WithoutSystemdSaysSo) {
  Machine m;
  fs::remove(m.run);
  EXPECT_THAT(m.reg.Uninstall().Text(), HasSubstr("systemd is not running on this machine"));
  EXPECT_THAT(m.reg.RemoveLegacyFleetService().Text(),
              HasSubstr("systemd is not running on this machine"));
}

TEST(WaitStopped, AgainstSystemctlGivesUpAfterFortyQueries) {
  Machine m;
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
  m.set("fail-show", "x");
  auto scm = m.reg.Connect();
  ASSERT_THAT(scm, IsOk());
  waitStopped(**scm, "tavo-agent", m.reg.Sleep);
  EXPECT_EQ(m.calls().size(), 1u);
  EXPECT_THAT(m.slept, IsEmpty());
}

}  // namespace
}  // namespace tavo::service
