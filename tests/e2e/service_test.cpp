// `tavo-agent run` started the way systemd starts the service: in a cgroup of
// its own whose path ends in /tavo-agent.service, with INVOCATION_ID, a
// notify socket that the test reads in systemd's place, and the journal's
// stream as its standard error. It tells systemd it is ready, backs up when
// the appliance asks, tells it it is stopping and exits 0 on SIGTERM, and
// exits 1 when nothing is configured.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <variant>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "e2e/agent_e2e.h"
#include "support/agents.h"
#include "support/appliance.h"
#include "support/tempdir.h"

namespace tavo {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Appliance;

// A cgroup made for the test below its own, ".../tavo-e2e-<...>/tavo-agent.service"
// in the unified hierarchy, as systemd makes one for the unit; removed with
// whatever is left in it.
class UnitCgroup {
 public:
  // The cgroup, or why none can be made here.
  static std::variant<std::unique_ptr<UnitCgroup>, std::string> Make() {
    std::string mount;
    auto info = os::ReadFile("/proc/self/mountinfo");
    if (!info) return "no /proc/self/mountinfo";
    for (const std::string& line : Split(*info, "\n")) {
      // "... <mount point> <options> ... - <type> <source> <super options>"
      const auto dash = line.find(" - ");
      if (dash == std::string::npos || !HasPrefix(line.substr(dash + 3), "cgroup2 ")) continue;
      const auto fields = Split(line.substr(0, dash), " ");
      if (fields.size() >= 5) mount = fields[4];
      break;
    }
    if (mount.empty()) return "no cgroup v2 hierarchy is mounted";
    std::string own;
    auto cgroup = os::ReadFile("/proc/self/cgroup");
    if (!cgroup) return "no /proc/self/cgroup";
    for (const std::string& line : Split(*cgroup, "\n")) {
      if (HasPrefix(line, "0::")) own = line.substr(3);
    }
    if (own.empty()) return "this process has no cgroup v2 path";
    std::random_device random;
    auto u = std::make_unique<UnitCgroup>();
    u->parent_ = fs::path(mount + own) / fmt::format("tavo-e2e-{}-{:08x}", ::getpid(), random());
    std::error_code ec;
    if (!fs::create_directory(u->parent_, ec)) {
      return fmt::format("cannot make a cgroup {}: {}", u->parent_.string(), ec.message());
    }
    u->dir_ = u->parent_ / "tavo-agent.service";
    if (!fs::create_directory(u->dir_, ec)) {
      return fmt::format("cannot make a cgroup {}: {}", u->dir_.string(), ec.message());
    }
    // Moving a process there must work too: try it with a short-lived one.
    auto probe = Start(Context::Background(), {.program = "/bin/sh",
                                               .args = {"-c", "echo $$ >\"$1\"", "sh", u->Procs()},
                                               .stdoutTo = Output::kDiscard,
                                               .stderrTo = Output::kCapture});
    if (!probe) return probe.error().Text();
    auto st = probe->Wait();
    if (!st || !st->Success()) {
      return fmt::format("cannot move a process into {}: {}", u->dir_.string(),
                         TrimSpace(probe->CapturedStderr()));
    }
    return u;
  }

  ~UnitCgroup() {
    for (const fs::path& d : {dir_, parent_}) {
      if (d.empty()) continue;
      for (int i = 0; i < 50 && ::rmdir(d.c_str()) != 0 && errno == EBUSY; ++i) {
        // Something is still in it: nothing of a test may outlive it.
        for (const std::string& pid : Split(readFile(d / "cgroup.procs"), "\n")) {
          if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        }
        std::this_thread::sleep_for(100ms);
      }
    }
  }

  std::string Procs() const { return (dir_ / "cgroup.procs").string(); }
  const fs::path& Dir() const { return dir_; }

 private:
  fs::path parent_, dir_;
};

// systemd's end of the notify protocol: a datagram socket that also learns
// who sent each datagram.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    const int on = 1;
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  struct Message {
    std::string text;
    pid_t sender = 0;
  };
  // The next datagram; an empty text when none came within `limit`.
  Message Receive(std::chrono::milliseconds limit = 30s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n <= 0) return {};
    Message m{std::string(buf, static_cast<std::size_t>(n)), 0};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        m.sender = cred.pid;
      }
    }
    return m;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

class ServiceE2E : public AgentE2E {
 protected:
  ServiceE2E() : AgentE2E("tavo-e2e-service") {}

  void SetUp() override {
    auto made = UnitCgroup::Make();
    if (auto* why = std::get_if<std::string>(&made)) {
      GTEST_SKIP() << "no cgroup can be made for the service here: " << *why;
    }
    cgroup_ = std::move(std::get<std::unique_ptr<UnitCgroup>>(made));
    makeFolders();
    notify_ = std::make_unique<NotifySocket>((dir() / "notify").string());
    ASSERT_TRUE(notify_->ok()) << "cannot bind " << notify_->path();
  }

  void TearDown() override {
    AgentE2E::TearDown();  // the agent ends before its cgroup goes
    cgroup_.reset();
  }

  // Starts `tavo-agent run` as systemd starts the unit: the shell moves itself
  // into the unit's cgroup, points JOURNAL_STREAM at its standard error (the
  // journal's stream, here a pipe the test reads) and becomes the agent.
  void startService() {
    std::vector<std::string> vars = env();
    std::random_device random;
    SetEnvEntry(vars, "INVOCATION_ID",
                fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random()));
    SetEnvEntry(vars, "NOTIFY_SOCKET", notify_->path());
    auto p = Start(Context::Background(),
                   {.program = "/bin/sh",
                    .args = {"-c",
                             "echo $$ >\"$1\" || exit 99\n"
                             "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) || exit 99\n"
                             "export JOURNAL_STREAM\n"
                             "exec \"$2\" run",
                             "sh", cgroup_->Procs(), TAVO_AGENT_BIN},
                    .env = std::move(vars),
                    .stdoutTo = Output::kCapture,
                    .stderrTo = Output::kCapture});
    ASSERT_TRUE(p) << p.error().Text();
    agent_.emplace(std::move(*p));
  }

  // The agent's notification, sent by the agent itself (NotifyAccess=main).
  std::string notification() {
    const auto m = notify_->Receive();
    EXPECT_EQ(m.sender, static_cast<pid_t>(agent_->Pid())) << m.text;
    return m.text;
  }

  // Every line of the standard error stream as the journal reads it: a
  // priority, and no stamp of the agent's own.
  void expectJournalLines(const std::string& text) {
    for (const std::string& line : Split(TrimSpace(text), "\n")) {
      SCOPED_TRACE(line);
      ASSERT_GE(line.size(), 4u);
      EXPECT_TRUE(line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>');
      const std::string rest = line.substr(3);
      const bool stamped = rest.size() >= 20 && rest[4] == '/' && rest[7] == '/' &&
                           rest[13] == ':' && rest[16] == ':';
      EXPECT_FALSE(stamped);
    }
  }

  std::unique_ptr<UnitCgroup> cgroup_;
  std::unique_ptr<NotifySocket> notify_;
};

TEST_F(ServiceE2E, ReadyBacksUpAndStopsOnSigterm) {
  auto a = Appliance::Start();
  ASSERT_TRUE(a) << a.error().Text();
  appliance_ = std::move(*a);
  const fs::path sample = dir() / "sample";
  ASSERT_TRUE(fs::create_directories(sample));
  ASSERT_FALSE(testsupport::WriteFile((sample / "a.txt").string(), "backed up by the service\n"));
  ASSERT_FALSE(appliance_->SetState({{"backupPaths", {sample.string()}}}));

  auto install =
      Start(Context::Background(),
            {.program = TAVO_AGENT_BIN,
             .args = installArgs(sample),
             .env = env(),
             .stdoutTo = Output::kCapture,
             .stderrTo = Output::kStdout});
  ASSERT_TRUE(install) << install.error().Text();
  auto installed = install->Wait();
  ASSERT_TRUE(installed && installed->Success()) << install->CapturedStdout();

  startService();
  ASSERT_EQ(notification(), "READY=1\nSTATUS=running") << agent_->CapturedStderr();
  // The agent runs in the unit's cgroup, where systemd would look for it.
  EXPECT_NE(readFile(cgroup_->Dir() / "cgroup.procs").find(std::to_string(agent_->Pid())),
            std::string::npos);

  // A backup the appliance asks for, through the service's run loop.
  ASSERT_TRUE(appliance_->Call("POST", "/control/commands",
                               json{{"id", "service-backup"}, {"command", "run-now"}}));
  const json commands = waitFor("/control/commands", 90s, [](const json& j) {
    return !j["results"].empty() && j["results"].back()["id"] == "service-backup";
  });
  ASSERT_FALSE(commands["results"].empty());
  EXPECT_EQ(commands["results"].back()["status"], "done") << commands.dump();
  auto jobs = appliance_->Call("GET", "/control/jobs");
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["end"]["status"], "ok") << jobs->dump();
  EXPECT_EQ((*jobs)[0]["end"]["stats"]["files_new"], 1);

  ASSERT_EQ(::kill(static_cast<pid_t>(agent_->Pid()), SIGTERM), 0);
  EXPECT_EQ(notification(), "STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC=30000000");
  auto stopped = agent_->Wait();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->code, 0) << stopped->String() << "\n" << agent_->CapturedStderr();

  // The journal got each line once, with its priority and without a stamp;
  // the log file keeps its stamps.
  const std::string journal = agent_->CapturedStderr();
  expectJournalLines(journal);
  EXPECT_NE(journal.find("<6>tavo-agent started (client "), std::string::npos) << journal;
  EXPECT_TRUE(HasSuffix(TrimSpace(journal), "<6>tavo-agent stopped")) << journal;
  const auto logLines = Split(TrimSpace(readFile(base() / "agent.log")), "\n");
  ASSERT_FALSE(logLines.empty());
  EXPECT_TRUE(HasSuffix(logLines.back(), " tavo-agent stopped")) << logLines.back();
  EXPECT_EQ(logLines.back().size(), std::string("2025/01/31 14:25:01 tavo-agent stopped").size());
}

// Remote assistance under the service: the device agent runs beside the run
// loop, in the service's cgroup, and ends with the service.
TEST_F(ServiceE2E, RunsTheDeviceAgentAndEndsIt) {
  auto a = Appliance::Start();
  ASSERT_TRUE(a) << a.error().Text();
  appliance_ = std::move(*a);
  auto server = testsupport::agents::Info(*appliance_);
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_FALSE(appliance_->SetState({{"devices", server->devices}}));
  auto install =
      Start(Context::Background(),
            {.program = TAVO_AGENT_BIN,
             .args = installArgs(dir()),
             .env = env(),
             .stdoutTo = Output::kCapture,
             .stderrTo = Output::kStdout});
  ASSERT_TRUE(install) << install.error().Text();
  auto installed = install->Wait();
  ASSERT_TRUE(installed && installed->Success()) << install->CapturedStdout();

  startService();
  ASSERT_EQ(notification(), "READY=1\nSTATUS=running") << agent_->CapturedStderr();
  auto nodes = testsupport::agents::WaitNodes(
      *appliance_, [](const json& n) { return n.size() == 1 && n[0]["connected"] == true; },
      60s);
  ASSERT_TRUE(nodes) << nodes.error().Text() << "\n" << readFile(base() / "agent.log");
  const std::string state = (base() / "devices").string();
  const auto children = processesWith({"tavo-devices", "-state", state});
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(readFile(cgroup_->Dir() / "cgroup.procs").find(std::to_string(children[0])),
            std::string::npos);

  ASSERT_EQ(::kill(static_cast<pid_t>(agent_->Pid()), SIGTERM), 0);
  auto stopped = agent_->Wait();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->code, 0) << stopped->String() << "\n" << agent_->CapturedStderr();
  EXPECT_TRUE(processesWith({"tavo-devices", "-state", state}).empty());
  EXPECT_TRUE(testsupport::agents::WaitNodes(*appliance_, [](const json& n) {
    return n[0]["connected"] == false;
  }));
}

TEST_F(ServiceE2E, NothingConfiguredExitsOne) {
  startService();
  ASSERT_EQ(notification(), "READY=1\nSTATUS=running") << agent_->CapturedStderr();
  EXPECT_EQ(notification(), "STOPPING=1\nSTATUS=stopping");
  auto stopped = agent_->Wait();
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(stopped->code, 1) << stopped->String();
  const std::string journal = agent_->CapturedStderr();
  expectJournalLines(journal);
  EXPECT_TRUE(HasSuffix(journal, "<3>error: the service stopped with exit code 1\n")) << journal;
}

}  // namespace
}  // namespace tavo
