// Linux helpers for the tests of real consoles: the processes a console
// leaves behind, and a terminal window for the operator's tool.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::testsupport {

// A number no other run uses, to mark the processes of one test.
inline std::string UniqueNumber() {
  std::random_device rd;
  return std::to_string(100000000 + rd() % 800000000);
}

// The sleeps whose length holds `token` (not the shells that started them).
inline std::vector<std::int64_t> SleepsWith(const std::string& token) {
  std::vector<std::int64_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = os::ReadFile((e.path() / "cmdline").string());
    if (!cmd) continue;
    std::replace(cmd->begin(), cmd->end(), '\0', ' ');
    if (HasPrefix(*cmd, "sleep ") && cmd->find(token) != std::string::npos) {
      out.push_back(std::stoll(name));
    }
  }
  return out;
}

// The processes whose parent is `pid`.
inline std::vector<std::int64_t> ChildrenOf(std::int64_t pid) {
  std::vector<std::int64_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = os::ReadFile((e.path() / "stat").string());
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold anything.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    if (std::stoll(stat->substr(close + 4)) == pid) out.push_back(std::stoll(name));
  }
  return out;
}

// Commands that leave a background job, a nohup'ed one, a setsid daemon and
// a double-forked one behind, each a sleep whose length holds the token.
inline std::string LeaveProcesses(const std::string& token) {
  return fmt::format(
      "sleep 1{0} & nohup sleep 2{0} >/dev/null 2>&1 & setsid sleep 3{0} & "
      "( setsid sh -c 'sleep 4{0} & exit' & ) ; echo started",
      token);
}

// A terminal window: a pseudo-terminal whose other side a program (the
// operator's tool) runs on. Everything the program writes is collected.
class Terminal {
 public:
  Terminal(int cols, int rows) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
      return;
    }
    path_ = name;
    // Held here too, so the window stays open between programs.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    Resize(cols, rows);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard l(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);  // the last holder: the reader meets the end
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return slave_ >= 0; }
  // The path a program opens as its terminal.
  const std::string& path() const { return path_; }

  // Keys pressed in the window.
  void Type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The window's size changes; `program` is told as a window system tells it.
  void Resize(int cols, int rows, std::int64_t program = 0) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
    if (program > 0) ::kill(static_cast<pid_t>(program), SIGWINCH);
  }
  // Whether the program on the terminal has put it in raw mode.
  bool Raw() const {
    termios t{};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0;
  }

  // Whether `needle` shows up after `from` within the time.
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds limit = std::chrono::seconds(20), std::size_t from = 0) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit,
                        [&] { return text_.find(needle, from) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }
  std::size_t Size() {
    std::lock_guard l(mu_);
    return text_.size();
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace tavo::testsupport
