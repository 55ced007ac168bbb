// Linux test helpers for the modules that protect the agent's files: small
// file helpers, and a probe that runs in a child process as another account.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace tavo::testsupport {

// Whether the file system of `path` keeps root-only ("trusted.") attributes.
inline bool KeepsTrustedAttributes(const std::string& path) {
  const char v = '1';
  if (::setxattr(path.c_str(), "trusted.tavo.probe", &v, 1, 0) != 0) return false;
  ::removexattr(path.c_str(), "trusted.tavo.probe");
  return true;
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

// Runs `probe` in a child process and returns its result (0..255), or -1
// when the child did not end normally. The probe must only use what was set
// up before the fork.
inline int RunChild(const std::function<int()>& probe) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(probe());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The same in a child that has become the account `uid` (group `uid` too).
inline int RunAs(uid_t uid, const std::function<int()>& probe) {
  return RunChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 254;
    return probe();
  });
}

}  // namespace tavo::testsupport
