// Linux: real consoles on real pseudo-terminals.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "common/os.h"
#include "common/process.h"
#include "common/stream.h"
#include "common/strings.h"
#include "common/sync.h"
#include "devices/conpty/conpty_internal.h"
#include "support/consoles.h"
#include "support/matchers.h"

namespace tavo::devices::conpty::internal {
namespace {

using ::tavo::testsupport::ErrorIs;
using ::tavo::testsupport::LeaveProcesses;
using ::tavo::testsupport::SleepsWith;
using ::tavo::testsupport::UniqueNumber;
using ::tavo::testsupport::IsOk;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Collects everything a console prints, on a thread of its own like the
// tunnel's reading task.
class Screen {
 public:
  explicit Screen(std::shared_ptr<Console> c) : console_(std::move(c)) {
    thread_ = std::thread([this] {
      std::vector<char> buf(8192);
      for (;;) {
        auto n = console_->Read(buf);
        std::lock_guard l(mu_);
        if (!n) {
          end_ = n.error();
          cv_.notify_all();
          return;
        }
        text_.append(buf.data(), *n);
        cv_.notify_all();
      }
    });
  }
  ~Screen() {
    (void)console_->Close();
    thread_.join();
  }

  // Whether `needle` shows up (after `from`) within the time.
  bool WaitFor(std::string_view needle, std::chrono::seconds limit = 10s, std::size_t from = 0) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return text_.find(needle, from) != std::string::npos; });
  }
  // Whether the console's output ended within the time.
  bool WaitEnd(std::chrono::seconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return bool(end_); });
  }
  Error End() {
    std::lock_guard l(mu_);
    return end_;
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  std::size_t Size() {
    std::lock_guard l(mu_);
    return text_.size();
  }
  void Type(std::string_view s) { ASSERT_THAT(console_->Write(s).err(), IsOk()); }

  Console& console() { return *console_; }

 private:
  std::shared_ptr<Console> console_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  Error end_;
};

Options testOptions(Containment containment) {
  Options o = processOptions();
  o.containment = containment;
  o.log = [](const std::string&) {};
  return o;
}

std::shared_ptr<Console> mustStart(const Options& o, int cols = 0, int rows = 0,
                                   const std::string& cmd = "", bool asUser = false,
                                   std::optional<std::int64_t> session = std::nullopt) {
  auto c = start(cols, rows, asUser, session, cmd, o);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return c ? *c : nullptr;
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class ConsolePaths : public ::testing::TestWithParam<Containment> {};

INSTANTIATE_TEST_SUITE_P(Both, ConsolePaths,
                         ::testing::Values(Containment::kNamespace, Containment::kSubreaper),
                         [](const auto& info) {
                           return info.param == Containment::kNamespace ? "Namespace"
                                                                        : "Subreaper";
                         });

TEST_P(ConsolePaths, RunsTypedCommandsOnATerminal) {
  auto c = mustStart(testOptions(GetParam()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Namespaced(), GetParam() == Containment::kNamespace);
  Screen s(c);
  // The marker is computed, so the echo of the typed line never matches.
  s.Type("echo hi-$((40+2)); test -t 0 && test -t 1 && echo tty-$((1+1))\n");
  EXPECT_TRUE(s.WaitFor("hi-42")) << s.Text();
  EXPECT_TRUE(s.WaitFor("tty-2")) << s.Text();
  s.Type("echo \"$TERM\"-$((3+3))\n");
  EXPECT_TRUE(s.WaitFor("xterm-256color-6")) << s.Text();
}

TEST_P(ConsolePaths, NothingSurvivesClose) {
  const std::string token = UniqueNumber();
  auto c = mustStart(testOptions(GetParam()), 0, 0, "/bin/sh");
  ASSERT_TRUE(c);
  {
    Screen s(c);
    s.Type(LeaveProcesses(token) + "\n");
    ASSERT_TRUE(eventually([&] { return SleepsWith(token).size() == 4; }))
        << s.Text() << "\n" << SleepsWith(token).size();
    EXPECT_THAT(c->Close(), IsOk());
    EXPECT_TRUE(s.WaitEnd());
  }
  // Close waits for the first process, which goes only after everything.
  EXPECT_THAT(SleepsWith(token), IsEmpty());
}

TEST_P(ConsolePaths, NothingSurvivesTheShellsExit) {
  const std::string token = UniqueNumber();
  auto c = mustStart(testOptions(GetParam()), 0, 0, "/bin/sh");
  ASSERT_TRUE(c);
  Screen s(c);
  s.Type(LeaveProcesses(token) + "\n");
  ASSERT_TRUE(eventually([&] { return SleepsWith(token).size() == 4; })) << s.Text();
  s.Type("exit\n");
  // The shell's end is the console's: its output ends, and its processes go.
  EXPECT_TRUE(s.WaitEnd());
  EXPECT_THAT(s.End(), ErrorIs(ErrEOF));
  EXPECT_TRUE(eventually([&] { return SleepsWith(token).empty(); }));
}

// The owner of a console is killed outright: nothing of the console may
// stay. "nocap" is a process that may not make PID namespaces, so its
// console falls back to the subreaper by itself and says so. The owner's
// whole process group may be killed at once too (as a supervisor ends a
// program it started, or a terminal's Ctrl-\\ does): the console's first
// process is not in that group, so it still ends what the console started.
TEST(Console, NothingSurvivesTheOwnersSIGKILL) {
  struct Case {
    std::string mode;
    bool group;
    std::string wantNamespaced;
    bool wantFallbackLine;
  };
  for (const Case& c : std::vector<Case>{{"namespace", false, "namespaced=1", false},
                                         {"subreaper", false, "namespaced=0", false},
                                         {"nocap", false, "namespaced=0", true},
                                         {"namespace", true, "namespaced=1", false},
                                         {"subreaper", true, "namespaced=0", false}}) {
    SCOPED_TRACE(c.mode + (c.group ? ", its group" : ""));
    const std::string token = UniqueNumber();
    auto helper = tavo::Start(Context::Background(),
                              {.program = TAVO_CONPTY_HELPER,
                               .args = {c.mode, LeaveProcesses(token)},
                               .stdoutTo = Output::kPipe});
    ASSERT_TRUE(helper.has_value()) << helper.error().Text();
    std::string said;
    for (;;) {
      auto line = helper->ReadLine(4096);
      ASSERT_TRUE(line.has_value() && line->has_value()) << said;
      if (**line == "ready") break;
      said += **line + "\n";
    }
    EXPECT_THAT(said, HasSubstr(c.wantNamespaced));
    if (c.wantFallbackLine) {
      EXPECT_THAT(said, HasSubstr("conpty: spazio dei PID non disponibile (operation not permitted)"));
    } else {
      EXPECT_THAT(said, Not(HasSubstr("conpty: spazio")));
    }
    ASSERT_TRUE(eventually([&] { return SleepsWith(token).size() == 4; }));
    // The helper leads a process group of its own.
    const auto pid = static_cast<pid_t>(helper->Pid());
    ASSERT_EQ(::kill(c.group ? -pid : pid, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return SleepsWith(token).empty(); }))
        << SleepsWith(token).size() << " left";
    (void)helper->Wait();
  }
}

TEST(Console, SizeAndResize) {
  struct Case {
    std::string name;
    int cols, rows;
    std::string want;  // what stty size says: rows, then columns
  };
  const std::vector<Case> cases = {
      {"defaults", 0, -3, "25 80"},
      {"rows default", 120, 0, "25 120"},
      {"as asked", 132, 50, "50 132"},
  };
  const Options o = testOptions(Containment::kNamespace);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(mustStart(o, c.cols, c.rows, "/bin/sh"));
    s.Type("stty size; echo size-$((1+1))\n");
    EXPECT_TRUE(s.WaitFor(c.want + "\r\nsize-2")) << s.Text();
  }
  Screen s(mustStart(o, 80, 25, "/bin/sh"));
  // A full-screen program hears of a new size (SIGWINCH) and redraws.
  s.Type("trap 'echo winch-$((2+2)); stty size' WINCH; echo armed-$((1+1))\n");
  ASSERT_TRUE(s.WaitFor("armed-2")) << s.Text();
  const std::size_t mark = s.Size();
  EXPECT_THAT(s.console().Resize(100, 40), IsOk());
  s.Type("\n");  // dash runs a trap when it next gets to the prompt
  EXPECT_TRUE(s.WaitFor("winch-4", 10s, mark)) << s.Text();
  EXPECT_TRUE(s.WaitFor("40 100", 10s, mark)) << s.Text();
  // Sizes of 0 or less are ignored.
  for (auto [cols, rows] : {std::pair{0, 40}, {120, -1}}) {
    EXPECT_THAT(s.console().Resize(cols, rows), IsOk());
  }
  s.Type("stty size; echo again-$((1+1))\n");
  EXPECT_TRUE(s.WaitFor("40 100\r\nagain-2", 10s, mark)) << s.Text();
}

// A tunnel task may start a console and end before it: the console stays.
TEST(Console, OutlivesTheThreadThatStartedIt) {
  std::shared_ptr<Console> c;
  std::thread([&] { c = mustStart(testOptions(Containment::kNamespace), 0, 0, "/bin/sh"); }).join();
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(100ms);
  Screen s(c);
  s.Type("echo alive-$((1+1))\n");
  EXPECT_TRUE(s.WaitFor("alive-2")) << s.Text();
}

TEST(Console, AfterClose) {
  auto c = mustStart(testOptions(Containment::kNamespace), 0, 0, "/bin/sh");
  ASSERT_TRUE(c);
  char none[1];
  EXPECT_EQ(c->Read(std::span<char>(none, 0)), std::size_t{0});
  EXPECT_THAT(c->Close(), IsOk());
  EXPECT_THAT(c->Close(), IsOk());
  EXPECT_THAT(c->Resize(100, 40), IsOk());
  char buf[16];
  EXPECT_THAT(c->Read(buf).err(), ErrorIs(ErrEOF));
  auto w = c->Write("echo\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().Text(), HasSubstr("conpty: WriteFile: "));
  EXPECT_EQ(c->Write(""), std::size_t{0});
}

TEST(Console, ManyMegabytesArriveWholeAndInOrder) {
  Screen s(mustStart(testOptions(Containment::kNamespace), 0, 0, "/bin/sh"));
  constexpr int kLines = 600000;  // about 4.5 MiB with the terminal's line ends
  s.Type(fmt::format("echo start-$((1+1)); seq 1 {}; echo end-$((1+1))\n", kLines));
  ASSERT_TRUE(s.WaitFor("end-2", 120s)) << s.Size();
  std::string text = s.Text();
  std::erase(text, '\r');
  const auto lines = Split(text, "\n");
  // The prompt may share the marker's line.
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return HasSuffix(l, "start-2"); });
  ASSERT_NE(it, lines.end()) << text.substr(0, 200);
  ++it;
  int want = 1;
  for (; it != lines.end() && *it != "end-2"; ++it, ++want) {
    ASSERT_EQ(*it, std::to_string(want));
  }
  EXPECT_EQ(want, kLines + 1);
}

TEST(Console, KeepsTheAgentsDescriptorsToItself) {
  // A descriptor opened without close-on-exec, as a library might.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  auto c = mustStart(testOptions(Containment::kNamespace), 0, 0, "/bin/sh");
  ASSERT_TRUE(c);
  // Nor does the first process, which never runs a program, hold any of
  // them (a connection the agent closes must end): only the standard three.
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", c->Pid()))) {
    EXPECT_LE(std::stoi(e.path().filename()), 2) << e.path();
  }
  Screen s(c);
  s.Type(fmt::format("if [ -e /dev/fd/{} ]; then echo fd-$((1)); else echo nofd-$((2)); fi\n", fd));
  EXPECT_TRUE(s.WaitFor("nofd-2")) << s.Text();
  EXPECT_EQ(s.Text().find("fd-1"), std::string::npos);
  ::close(fd);
}

TEST(Console, AgentsEnvironmentAndFolder) {
  Options o = testOptions(Containment::kNamespace);
  o.environ = [] { return std::vector<std::string>{"TAVO_MARK=agent", "TERM=dumb", "PATH=/usr/bin:/bin"}; };
  Screen s(mustStart(o, 0, 0, "/bin/sh"));
  s.Type("echo \"$TAVO_MARK:$TERM:$(pwd)\"-$((1+1)); id -u\n");
  EXPECT_TRUE(s.WaitFor("agent:xterm-256color:" + std::filesystem::current_path().string() + "-2"))
      << s.Text();
}

TEST(Console, AProgramThatCannotRun) {
  auto c = spawn({"/nonexistent/shell", {"shell"}, {}, "", std::nullopt}, 80, 25,
                 Containment::kNamespace, nullptr);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            "conpty: CreateProcess: /nonexistent/shell: no such file or directory");
}

// A user the test makes, removed with its home afterwards.
class TestUser {
 public:
  TestUser() : name_("tavoc" + UniqueNumber().substr(0, 6)) {
    auto p = tavo::Start(Context::Background(),
                         {.program = "useradd", .args = {"-m", "-s", "/bin/sh", name_}});
    ok_ = p && p->Wait() && p->Wait()->Success();
  }
  ~TestUser() {
    if (!ok_) return;
    auto p = tavo::Start(Context::Background(), {.program = "userdel", .args = {"-r", name_}});
    if (p) (void)p->Wait();
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(Console, AsTheSessionsUser) {
  TestUser user;
  ASSERT_TRUE(user.ok());
  auto account = lookupAccount(user.name());
  ASSERT_TRUE(account.has_value()) << account.error().Text();
  Options o = testOptions(Containment::kNamespace);
  o.environ = [] { return std::vector<std::string>{"TAVO_MARK=agent"}; };
  o.sessions = [&] {
    return Result<std::vector<LoginSession>>(std::vector<LoginSession>{
        {"3", "root", false, true}, {"7", user.name(), true, true}});
  };
  for (std::optional<std::int64_t> session : {std::optional<std::int64_t>{}, {7}}) {
    SCOPED_TRACE(session ? "session 7" : "first interactive");
    Screen s(mustStart(o, 0, 0, "", true, session));
    s.Type(
        "echo \"$(id -un):$(id -u):$(pwd):$HOME:$USER:$LOGNAME:$SHELL:$TERM:[$TAVO_MARK]\"-$((1+1))"
        "; stat -c tty-%U $(tty); grep CapEff /proc/self/status\n");
    EXPECT_TRUE(s.WaitFor(fmt::format("{0}:{1}:{2}:{2}:{0}:{0}:/bin/sh:xterm-256color:[]-2",
                                      user.name(), account->uid, account->home)))
        << s.Text();
    EXPECT_TRUE(s.WaitFor("tty-" + user.name())) << s.Text();
    // No capability left: the switch cannot be undone.
    EXPECT_TRUE(s.WaitFor("CapEff:\t0000000000000000")) << s.Text();
  }
}

TEST(Console, MachineSessionsReadWithoutError) {
  // Whatever this machine has (often nothing in a container), it reads.
  EXPECT_TRUE(machineSessions().has_value());
}

}  // namespace
}  // namespace tavo::devices::conpty::internal
