// Linux: the Debian package as the release, dpkg as the installer, started
// in a transient systemd unit or a session of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "backup/update/update_internal.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"

namespace tavo::update {

using namespace internal;

namespace {

// How long systemd-run may take to queue the installer's unit.
constexpr std::chrono::seconds kLauncherLimit{60};

// A launcher (systemd-run --no-block) queues the installer and ends: its
// exit status tells whether the start succeeded.
Error runLauncher(const Launch& l) {
  std::vector<std::string> env = Environ();
  for (const std::string& e : l.env) {
    const auto eq = e.find('=');
    SetEnvEntry(env, e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLauncherLimit);
  ProcessSpec spec;
  spec.program = l.argv.front();
  spec.args.assign(l.argv.begin() + 1, l.argv.end());
  spec.env = std::move(env);
  spec.stdoutTo = Output::kCapture;
  spec.stderrTo = Output::kStdout;
  spec.captureLimit = 4096;
  auto p = Start(ctx, std::move(spec));
  if (!p) {
    cancel();
    return p.error();
  }
  auto status = p->Wait();
  cancel();
  if (!status) return status.error();
  if (status->Success()) return {};
  const std::string said = TrimSpace(p->CapturedStdout());
  if (said.empty()) return Errorf("{}: {}", l.argv.front(), status->String());
  return Errorf("{}: {}: {}", l.argv.front(), status->String(), said);
}

// Starts the installer and leaves it: a thread of its own reaps it whenever
// it ends, so no one waits for it and it never lingers as a zombie.
Error spawnAndLeave(const Launch& l) {
  std::vector<std::string> env = Environ();
  for (const std::string& e : l.env) {
    const auto eq = e.find('=');
    SetEnvEntry(env, e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  std::vector<char*> argv;
  for (const std::string& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Error::FromErrno(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Error::FromErrno(rc);
  }
  // Nothing to read: the installer asks no questions.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (l.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // Out of the terminal's reach at least: an interrupt of the agent at a
    // console does not reach its process group.
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errorf("start {}: {}", l.argv.front(), Error::FromErrno(rc).Text());
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

Target PlatformTarget() { return {"tavo-agent-linux", ".deb"}; }

Error PlatformInstall(const std::string& installerPath, const Entry&) {
  auto dpkg = LookPath("dpkg");
  if (!dpkg) return dpkg.error();
  std::string systemdRun;
  if (underSystemd()) {
    if (auto found = LookPath("systemd-run")) systemdRun = *found;
  }
  auto [first, second] = installLaunches(*dpkg, systemdRun, installerPath);
  return startEither(first, second);
}

namespace internal {

Error start(const Launch& l) {
  if (l.argv.empty()) return Error::New("start: no program");
  return l.launcher ? runLauncher(l) : spawnAndLeave(l);
}

bool underSystemd() {
  // What sd_booted() checks.
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

Error makeDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Path("mkdir", dir, std::error_code(ENOTDIR, std::generic_category()));
  }
  const std::string parent = os::DirName(dir);
  if (!parent.empty() && parent != dir) {
    if (Error err = makeDir(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::Errno("mkdir", dir);
  return {};
}

}  // namespace internal

}  // namespace tavo::update
