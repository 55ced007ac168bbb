// Linux test helpers for the modules that protect the agent's files: small
// file helpers, and probes that run in a child process: as another account,
// in a mount namespace of its own, or under a limit on its memory.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::testsupport {

// Whether the file system of `path` keeps root-only ("trusted.") attributes.
inline bool KeepsTrustedAttributes(const std::string& path) {
  const char v = '1';
  if (::setxattr(path.c_str(), "trusted.tavo.probe", &v, 1, 0) != 0) return false;
  ::removexattr(path.c_str(), "trusted.tavo.probe");
  return true;
}

// Built with AddressSanitizer, whose shadow memory rules out limits on the
// address space.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Limits the address space of the calling process (a child) to what it
// uses now and `room` bytes more.
inline bool LimitAddressSpace(std::size_t room) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) return false;
  const std::size_t used = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const rlimit r{used + room, used + room};
  return ::setrlimit(RLIMIT_AS, &r) == 0;
}

// The number of descriptors the calling process has open.
inline int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

inline void WriteText(const std::string& path, std::string_view data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

inline mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

// Runs `probe` in a child process and returns its result (0..255; 255 when
// it threw), or -1 when the child did not end normally. The probe must only use what was set
// up before the fork.
inline int RunChild(const std::function<int()>& probe) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Nothing may escape into the child's copy of the test run.
    try {
      ::_exit(probe());
    } catch (...) {
      ::_exit(255);
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// RunChild in a mount namespace of the child's own, with "/" and everything
// below made private: what the probe mounts is seen by no one else and goes
// away with the child. kNoMountNamespace when the system allows none here.
inline constexpr int kNoMountNamespace = 253;
inline int RunInMountNamespace(const std::function<int()>& probe) {
  return RunChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return kNoMountNamespace;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoMountNamespace;
    return probe();
  });
}

// Binds the file or folder `from` onto `onto` (in a private namespace).
inline bool Bind(const std::string& from, const std::string& onto) {
  return ::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The same in a child that has become the account `uid` (group `uid` too).
inline int RunAs(uid_t uid, const std::function<int()>& probe) {
  return RunChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 254;
    return probe();
  });
}

// What changes in folders while it watches them: the metadata, names and
// content of their entries and of themselves, as inotify reports them.
class ChangeWatch {
 public:
  ChangeWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~ChangeWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  bool Add(const std::string& folder) {
    if (fd_ < 0) return false;
    const int wd = ::inotify_add_watch(
        fd_, folder.c_str(),
        IN_ATTRIB | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
            IN_DELETE_SELF | IN_MOVE_SELF);
    if (wd < 0) return false;
    if (static_cast<std::size_t>(wd) >= folders_.size()) folders_.resize(wd + 1);
    folders_[wd] = folder;
    return true;
  }

  // The changes since the last call, one "<path> <kind>" line each.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        std::string path = static_cast<std::size_t>(e->wd) < folders_.size() ? folders_[e->wd] : "?";
        if (e->len > 0) path += "/" + std::string(e->name);
        std::string kind;
        for (const auto& [bit, word] :
             {std::pair{IN_ATTRIB, "attributes"}, {IN_MODIFY, "content"}, {IN_CREATE, "created"},
              {IN_DELETE, "deleted"}, {IN_MOVED_FROM, "moved away"}, {IN_MOVED_TO, "moved in"},
              {IN_DELETE_SELF, "deleted"}, {IN_MOVE_SELF, "moved"}}) {
          if (e->mask & bit) kind += std::string(kind.empty() ? "" : ",") + word;
        }
        if (!kind.empty()) out.push_back(path + " " + kind);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  std::vector<std::string> folders_;
};

}  // namespace tavo::testsupport
