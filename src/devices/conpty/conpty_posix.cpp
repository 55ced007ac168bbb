// Linux: the console on a pseudo-terminal, its processes in a PID namespace
// of their own (or under a subreaper where namespaces are refused).
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <thread>

#include "common/os.h"
#include "common/stream.h"
#include "common/sync.h"
#include "devices/conpty/conpty_internal.h"

extern char** environ;

namespace tavo::devices::conpty::internal {

namespace {

// A descriptor closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Error errnoErr(int e) { return Error::FromErrno(e); }

bool pidAlive(std::int64_t pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// ---- Starting the processes ------------------------------------------------------
//
// Everything a child needs is made before the clone: between clone and exec
// only async-signal-safe calls run, because the agent has other threads whose
// locks the copy may hold.

// Where a child failed before its exec, reported on the error pipe.
enum Stage : int { kStageSwitch = 1, kStageExec = 2, kStageFork = 3, kStageTerminal = 4 };

struct Report {
  int stage;
  int err;
};

struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr: stay
  int slave = -1;
  int errWrite = -1;
  int syncRead = -1;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  std::size_t ngroups = 0;
  bool namespaced = false;
  // The shell's stack, in the first process's copy of memory.
  char* shellStackTop = nullptr;
};

[[noreturn]] void fail(const ChildPlan& p, Stage stage, int err) {
  const Report r{stage, err};
  [[maybe_unused]] auto n = ::write(p.errWrite, &r, sizeof r);
  ::_exit(127);
}

// The console's first program, on the terminal.
int shellMain(void* arg) {
  const auto& p = *static_cast<const ChildPlan*>(arg);
  // The agent's ignored signals and blocked mask must not reach the shell.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setsid() < 0 || ::ioctl(p.slave, TIOCSCTTY, 0) != 0) fail(p, kStageTerminal, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(p.slave, fd) < 0) fail(p, kStageTerminal, errno);
  }
  // No descriptor of the agent (its connections, its files) may reach the
  // console, whether or not whoever opened it asked for that.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);

  if (p.switchUser) {
    if (::setgroups(p.ngroups, p.groups) != 0 || ::setgid(p.gid) != 0 || ::setuid(p.uid) != 0) {
      fail(p, kStageSwitch, errno);
    }
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    if (::getresuid(&ru, &eu, &su) != 0 || ru != p.uid || eu != p.uid || su != p.uid ||
        ::getresgid(&rg, &eg, &sg) != 0 || rg != p.gid || eg != p.gid || sg != p.gid) {
      fail(p, kStageSwitch, EPERM);
    }
    // The switch must be for good.
    if (p.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) fail(p, kStageSwitch, EPERM);
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) {
    // As login does for a home that is not there.
    [[maybe_unused]] int r = ::chdir("/");
  }
  ::execve(p.path, p.argv, p.envp);
  fail(p, kStageExec, errno);
}

// Ends every child of this process, and the children they leave to it,
// until none is left. Only system calls: /proc is read with getdents64.
void killDescendants() {
  const pid_t self = ::getpid();
  for (;;) {
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      alignas(8) char buf[8192];
      for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
          struct Dirent {
            ino64_t ino;
            off64_t off;
            unsigned short reclen;
            unsigned char type;
            char name[1];
          };
          const auto* d = reinterpret_cast<const Dirent*>(buf + off);
          off += d->reclen;
          pid_t pid = 0;
          const char* name = d->name;
          const std::size_t len = ::strlen(name);
          if (std::from_chars(name, name + len, pid).ptr != name + len || pid <= 0) continue;
          char path[64] = "/proc/";
          std::memcpy(path + 6, name, std::min<std::size_t>(len, 40));
          std::memcpy(path + 6 + std::min<std::size_t>(len, 40), "/stat", 6);
          const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          char stat[512];
          const ssize_t got = ::read(fd, stat, sizeof stat - 1);
          ::close(fd);
          if (got <= 0) continue;
          stat[got] = 0;
          // "pid (comm) state ppid ...": comm may hold anything, so the
          // fields start after its last ")".
          const char* close = ::strrchr(stat, ')');
          if (close == nullptr || close[1] == 0 || close[2] == 0) continue;
          const char* ppidAt = close + 4;
          if (ppidAt >= stat + got) continue;
          pid_t ppid = 0;
          std::from_chars(ppidAt, stat + got, ppid);
          if (ppid == self) ::kill(pid, SIGKILL);
        }
      }
      ::close(dir);
    }
    // A child's own children come to this process before the child can be
    // reaped, so the next round finds them.
    if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) return;
  }
}

// The console's first process: it starts the shell and stays to reap what
// the shell leaves behind. In a PID namespace it is the namespace's init,
// whose end ends every process in it; otherwise it is a subreaper that ends
// the whole tree itself. Either way it dies with the agent.
int firstMain(void* arg) {
  const auto& p = *static_cast<const ChildPlan*>(arg);
  ::prctl(PR_SET_PDEATHSIG, p.namespaced ? SIGKILL : SIGTERM);
  // The agent may have died before the line above: then the byte never comes.
  char go = 0;
  if (::read(p.syncRead, &go, 1) != 1) ::_exit(127);
  if (!p.namespaced) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Out of the agent's process group: a kill aimed at the agent's group (a
  // supervisor ending it, a terminal's Ctrl-\) must not take this process
  // down before it has ended the console's; the agent's death reaches it
  // through the signal above.
  ::setpgid(0, 0);
  // This copy of the agent never runs a program, so its descriptors would
  // stay open as long as the console: a connection the agent closes would
  // not end while a console runs. Only the terminal and the error pipe stay.
  const int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul >= 0) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd != nul) ::dup2(nul, fd);
    }
  }
  const unsigned a = static_cast<unsigned>(std::min(p.slave, p.errWrite));
  const unsigned b = static_cast<unsigned>(std::max(p.slave, p.errWrite));
  if (a > 3) ::syscall(SYS_close_range, 3U, a - 1, 0U);
  if (b > a + 1) ::syscall(SYS_close_range, a + 1, b - 1, 0U);
  ::syscall(SYS_close_range, b + 1, ~0U, 0U);

  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);

  const pid_t shell = ::clone(shellMain, p.shellStackTop, SIGCHLD, arg);
  if (shell < 0) fail(p, kStageFork, errno);
  ::close(p.errWrite);
  ::close(p.slave);

  sigset_t wake;
  ::sigemptyset(&wake);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT}) ::sigaddset(&wake, sig);
  bool shellEnded = false;
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&wake, &info);
    if (sig < 0) continue;
    if (sig == SIGCHLD) {
      for (pid_t w; (w = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
        if (w == shell) shellEnded = true;
      }
      if (!shellEnded) continue;
    }
    if (!p.namespaced) killDescendants();
    ::_exit(0);
  }
}

// Starts run on one thread that lives as long as the process: a first
// process's death signal follows the thread that made it, not the process.
class Launcher {
 public:
  static Launcher& get() {
    static Launcher* l = new Launcher;  // never destroyed: the thread outlives main
    return *l;
  }

  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    jobs_.Push([task] { (*task)(); });
    return result.get();
  }

 private:
  Launcher() {
    std::thread([this] {
      while (auto job = jobs_.Pop()) (*job)();
    }).detach();
  }
  Queue<std::function<void()>> jobs_;
};

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// ---- The console -----------------------------------------------------------------

class PtyConsole final : public Console {
 public:
  PtyConsole(Fd master, Fd wakeRead, Fd wakeWrite, pid_t pid, bool namespaced)
      : master_(std::move(master)),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        pid_(pid),
        namespaced_(namespaced) {}

  ~PtyConsole() override { (void)Close(); }

  bool Namespaced() const override { return namespaced_; }
  std::int64_t Pid() const override { return pid_; }

  Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    for (;;) {
      if (closed_.load()) return ErrEOF;
      const ssize_t n = ::read(master_.get(), buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!waitFor(POLLIN)) return ErrEOF;
        continue;
      }
      // EIO: every process holding the terminal has gone.
      return ErrEOF;
    }
  }

  Result<std::size_t> Write(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return Errorf("conpty: WriteFile: {}", errnoErr(EBADF));
      const ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!waitFor(POLLOUT)) return Errorf("conpty: WriteFile: {}", errnoErr(EBADF));
        continue;
      }
      return Errorf("conpty: WriteFile: {}", errnoErr(n < 0 ? errno : EIO));
    }
    return done;
  }

  Error Resize(int cols, int rows) override {
    if (cols <= 0 || rows <= 0) return {};
    MutexLock l(mu_);
    if (closed_.load()) return {};
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(std::min(cols, 0xffff));
    ws.ws_row = static_cast<unsigned short>(std::min(rows, 0xffff));
    // The terminal tells the foreground programs (SIGWINCH), so they redraw.
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) {
      return Errorf("conpty: TIOCSWINSZ: {}", errnoErr(errno));
    }
    return {};
  }

  Error Close() override {
    MutexLock l(mu_);
    if (closed_.exchange(true)) return {};
    const char one = 1;
    [[maybe_unused]] auto w = ::write(wakeWrite_.get(), &one, 1);
    // The first process takes everything with it: the namespace's init by
    // dying, the subreaper by ending the tree before it goes. Waiting for it
    // waits for them all.
    ::kill(pid_, namespaced_ ? SIGKILL : SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The descriptors stay until the last user of the console lets it go,
    // so a Read or Write still running never meets a reused number.
    return {};
  }

 private:
  // Waits until the terminal is ready for `events`; false once closed.
  bool waitFor(short events) {
    pollfd fds[2] = {{master_.get(), events, 0}, {wakeRead_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    return !(fds[1].revents & POLLIN) && !closed_.load();
  }

  Mutex mu_;
  std::atomic<bool> closed_{false};
  Fd master_;
  Fd wakeRead_;
  Fd wakeWrite_;
  const pid_t pid_;
  const bool namespaced_;
};

// The terminal pair; the slave belongs to the user when one is given.
Error openTerminal(Fd& master, Fd& slave, int cols, int rows, const std::optional<Account>& user) {
  master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master.get() < 0) return Errorf("conpty: posix_openpt: {}", errnoErr(errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return Errorf("conpty: unlockpt: {}", errnoErr(errno));
  }
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) {
    return Errorf("conpty: ptsname: {}", errnoErr(errno));
  }
  slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (slave.get() < 0) return Errorf("conpty: open {}: {}", name, errnoErr(errno));
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(std::min(cols, 0xffff));
  ws.ws_row = static_cast<unsigned short>(std::min(rows, 0xffff));
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) {
    return Errorf("conpty: TIOCSWINSZ: {}", errnoErr(errno));
  }
  if (user) {
    // As a login leaves it: the user's, readable by nobody else, writable by
    // the tty group for write(1).
    gid_t tty = static_cast<gid_t>(-1);
    group g{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r("tty", &g, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      tty = found->gr_gid;
    }
    if (::fchown(slave.get(), user->uid, tty) != 0 ||
        ::fchmod(slave.get(), tty == static_cast<gid_t>(-1) ? 0600 : 0620) != 0) {
      return Errorf("conpty: chown {}: {}", name, errnoErr(errno));
    }
  }
  if (::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return Errorf("conpty: fcntl: {}", errnoErr(errno));
  }
  return {};
}

Result<std::shared_ptr<Console>> spawnHere(const Launch& launch, int cols, int rows,
                                           Containment containment,
                                           const std::function<void(const std::string&)>& log) {
  const bool asUser = launch.user.has_value();
  const auto procErr = [asUser](const Error& err) {
    return asUser ? Errorf("conpty: CreateProcessAsUser: {}", err)
                  : Errorf("conpty: CreateProcess: {}", err);
  };
  if (hasNul(launch.path) || hasNul(launch.dir) ||
      std::any_of(launch.argv.begin(), launch.argv.end(), hasNul) ||
      std::any_of(launch.env.begin(), launch.env.end(), hasNul)) {
    return procErr(Error::New("la riga di comando contiene un carattere NUL"));
  }

  Fd master, slave;
  if (Error err = openTerminal(master, slave, cols, rows, launch.user)) return err;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return procErr(errnoErr(errno));
  Fd errRead(p[0]), errWrite(p[1]);
  // The children keep these two above the standard streams, whatever this
  // process has open there.
  for (Fd* fd : {&slave, &errWrite}) {
    if (fd->get() > 2) continue;
    const int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return procErr(errnoErr(errno));
    fd->reset(moved);
  }
  if (::pipe2(p, O_CLOEXEC) != 0) return procErr(errnoErr(errno));
  Fd syncRead(p[0]), syncWrite(p[1]);
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return procErr(errnoErr(errno));
  Fd wakeRead(p[0]), wakeWrite(p[1]);

  auto argv = cStrings(launch.argv);
  auto envp = cStrings(launch.env);
  std::vector<gid_t> groups;
  ChildPlan plan;
  plan.path = launch.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = launch.dir.empty() ? nullptr : launch.dir.c_str();
  plan.slave = slave.get();
  plan.errWrite = errWrite.get();
  plan.syncRead = syncRead.get();
  if (launch.user) {
    plan.switchUser = true;
    plan.uid = launch.user->uid;
    plan.gid = launch.user->gid;
    groups.assign(launch.user->groups.begin(), launch.user->groups.end());
    if (std::find(groups.begin(), groups.end(), plan.gid) == groups.end()) {
      groups.push_back(plan.gid);
    }
    plan.groups = groups.data();
    plan.ngroups = groups.size();
  }
  constexpr std::size_t kStack = 256 * 1024;
  std::vector<char> firstStack(kStack), shellStack(kStack);
  plan.shellStackTop = shellStack.data() + kStack;

  pid_t pid = -1;
  if (containment == Containment::kNamespace) {
    plan.namespaced = true;
    pid = ::clone(firstMain, firstStack.data() + kStack, CLONE_NEWPID | SIGCHLD, &plan);
    if (pid < 0) {
      const int e = errno;
      if (log) {
        log(fmt::format("conpty: spazio dei PID non disponibile ({}): la console usa un "
                        "sottomietitore che ne termina i processi alla chiusura",
                        errnoErr(e)));
      }
    }
  }
  if (pid < 0) {
    plan.namespaced = false;
    pid = ::clone(firstMain, firstStack.data() + kStack, SIGCHLD, &plan);
    if (pid < 0) return procErr(errnoErr(errno));
  }
  const auto reap = [pid, &plan] {
    ::kill(pid, plan.namespaced ? SIGKILL : SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  slave.reset();
  errWrite.reset();
  syncRead.reset();
  const char go = 1;
  if (::write(syncWrite.get(), &go, 1) != 1) {
    const int e = errno;
    reap();
    return procErr(errnoErr(e));
  }
  syncWrite.reset();
  // The error pipe closes unread when the exec succeeded.
  Report r{};
  ssize_t n;
  while ((n = ::read(errRead.get(), &r, sizeof r)) < 0 && errno == EINTR) {
  }
  if (n != 0) {
    reap();
    if (n != static_cast<ssize_t>(sizeof r)) return procErr(errnoErr(EIO));
    Error why = errnoErr(r.err);
    if (r.stage == kStageSwitch) why = Errorf("cambio di utente: {}", why);
    if (r.stage == kStageTerminal) why = Errorf("terminale: {}", why);
    if (r.stage == kStageExec) why = Errorf("{}: {}", launch.path, why);
    return procErr(why);
  }
  return std::shared_ptr<Console>(std::make_shared<PtyConsole>(
      std::move(master), std::move(wakeRead), std::move(wakeWrite), pid, plan.namespaced));
}

}  // namespace

Result<std::shared_ptr<Console>> spawn(const Launch& launch, int cols, int rows,
                                       Containment containment,
                                       const std::function<void(const std::string&)>& log) {
  return Launcher::get().run(
      [&] { return spawnHere(launch, cols, rows, containment, log); });
}

// ---- The machine's sessions and accounts -------------------------------------------

std::vector<LoginSession> utmpSessions(std::string_view bytes,
                                       const std::function<bool(std::int64_t)>& alive) {
  std::vector<LoginSession> out;
  constexpr std::size_t kRecord = sizeof(struct utmpx);
  for (std::size_t off = 0; bytes.size() - off >= kRecord; off += kRecord) {
    struct utmpx u;
    std::memcpy(&u, bytes.data() + off, kRecord);
    if (u.ut_type != USER_PROCESS) continue;
    // ut_user fills its field without a NUL when the name is that long.
    std::string user(u.ut_user, strnlen(u.ut_user, sizeof u.ut_user));
    if (user.empty()) continue;
    const std::int64_t id = u.ut_session != 0 ? u.ut_session : u.ut_pid;
    // utmp knows no background sessions: every live one is in use.
    const bool live = u.ut_pid > 0 && alive(u.ut_pid);
    out.push_back({std::to_string(id), std::move(user), live, live});
  }
  return out;
}

Result<std::vector<LoginSession>> machineSessions() {
  constexpr const char* kLogind = "/run/systemd/sessions";
  if (os::Exists("/run/systemd/seats") || os::Exists(kLogind)) {
    auto entries = os::ReadDir(kLogind);
    if (!entries) return entries.error();
    std::vector<LoginSession> out;
    for (const auto& e : *entries) {
      if (e.Name.find('.') != std::string::npos) continue;  // ".ref" files, temporaries
      auto text = os::ReadFile(os::JoinPath(kLogind, e.Name));
      if (!text) continue;  // ended while we looked
      if (auto s = logindSession(e.Name, *text, pidAlive)) out.push_back(std::move(*s));
    }
    // In the order of their numbers, the way logind hands them out.
    std::sort(out.begin(), out.end(), [](const LoginSession& a, const LoginSession& b) {
      return a.id.size() != b.id.size() ? a.id.size() < b.id.size() : a.id < b.id;
    });
    return out;
  }
  for (const char* path : {"/run/utmp", "/var/run/utmp"}) {
    if (auto data = os::ReadFile(path)) return utmpSessions(*data, pidAlive);
  }
  return std::vector<LoginSession>{};
}

namespace {

Result<Account> accountFrom(const passwd& pw) {
  Account a;
  a.name = pw.pw_name;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  a.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  int n = 64;
  std::vector<gid_t> groups(n);
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) groups.resize(n);
  groups.resize(n);
  a.groups.assign(groups.begin(), groups.end());
  return a;
}

template <typename Lookup>
Result<Account> lookupWith(Lookup fn, const std::string& what) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  while ((rc = fn(&pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return Errorf("account {}: {}", what, errnoErr(rc));
  if (found == nullptr) return Errorf("account {}: {}", what, errnoErr(ENOENT));
  return accountFrom(pw);
}

}  // namespace

Result<Account> lookupAccount(const std::string& name) {
  return lookupWith(
      [&](passwd* pw, char* buf, std::size_t len, passwd** found) {
        return ::getpwnam_r(name.c_str(), pw, buf, len, found);
      },
      name);
}

Result<Account> selfAccount() {
  const uid_t uid = ::geteuid();
  auto a = lookupWith(
      [&](passwd* pw, char* buf, std::size_t len, passwd** found) {
        return ::getpwuid_r(uid, pw, buf, len, found);
      },
      std::to_string(uid));
  if (a) return a;
  // An account missing from the database still has a console.
  Account self;
  self.uid = uid;
  self.gid = ::getegid();
  return self;
}

std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace tavo::devices::conpty::internal
