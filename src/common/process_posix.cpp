// POSIX child processes: posix_spawn, pipes, poll, waitpid and kill (Linux pidfds when available).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/os.h"
#include "common/process.h"
#include "common/sync.h"
#include "common/strings.h"

extern char** environ;

namespace tavo {

namespace {

std::error_code codeOf(int e) { return {e, std::generic_category()}; }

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
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends do not leak into other children; the read end, ours,
// never blocks. 0 or the errno.
int makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  int flags = ::fcntl(fds[0], F_GETFL);
  if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

// Go's and the C library's signal descriptions, lower-cased like Go prints
// them ("killed", "terminated"); sigdescr_np is not translated by the locale.
std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (!d) return fmt::format("signal {}", sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Error findExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::Errno("stat", path);
  if (S_ISDIR(st.st_mode)) return Error::FromErrno(EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return Error::FromErrno(errno);
  return {};
}

// While the child lives without a pidfd to wake us, this is how often a
// poll looks whether it has ended.
constexpr int kExitPollMillis = 200;
// After the child has ended, at most this much is still read from a pipe
// that a surviving descendant keeps writing to.
constexpr std::size_t kDrainLimit = 1 << 20;

}  // namespace

std::string ExitStatus::String() const {
  std::string s =
      signal != 0 ? "signal: " + signalText(signal) : fmt::format("exit status {}", code);
  if (coreDumped) s += " (core dumped)";
  return s;
}

struct Process::Impl {
  // Kill may run on any thread; the lock keeps it from signalling a pid that
  // has been reaped and may belong to a stranger by now.
  Mutex mu;
  pid_t pid = -1;  // set once at the start, before another thread sees it
  bool reaped TAVO_GUARDED_BY(mu) = false;

  // The rest belongs to the thread that reads and waits.
  Fd pidfd;  // readable once the child has ended; absent on old kernels
  Fd out;    // standard output, and standard error when merged
  Fd err;    // standard error captured on its own
  Output outMode = Output::kDiscard;
  detail::LineBuffer lines;
  detail::Capture outCap, errCap;
  bool discardOut = false;  // set by Wait: unread standard output goes nowhere
  bool exited = false;
  std::optional<Result<ExitStatus>> status;
  std::array<char, 65536> buf;

  // Last, so it is unregistered before anything its callback reaches goes.
  std::optional<OnCancel> onCancel;

  ~Impl() {
    onCancel.reset();
    if (pid > 0 && !status) {
      kill();
      out.reset();
      err.reset();
      (void)reap();
    }
  }

  void kill() {
    MutexLock l(mu);
    if (pid <= 0 || reaped) return;
    // The child leads its own group: the group takes descendants with it.
    // The child itself as well, in case it left the group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  void deliver(bool fromOut, std::string_view data) {
    if (!fromOut) {
      errCap.Write(data);
    } else if (outMode == Output::kCapture) {
      outCap.Write(data);
    } else if (!discardOut) {
      lines.Append(data);
    }
  }

  // Reads what `fd` holds now (all of it, up to kDrainLimit, when
  // `drain`); closes it at its end.
  void readFrom(Fd& fd, bool fromOut, bool drain) {
    std::size_t total = 0;
    while (fd) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        deliver(fromOut, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::size_t>(n);
        if (!drain || total >= kDrainLimit) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      fd.reset();  // end of the stream, or a broken pipe: nothing more comes
    }
  }

  // Whether the child has ended, without reaping it.
  bool checkExited() {
    if (exited) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    // ECHILD: something else reaped it; reap reports that.
    exited = (r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD);
    return exited;
  }

  // One round of moving output: waits until a pipe has data or the child
  // ends. Once it has ended, its output is all in the pipes: take it and
  // close them rather than wait for descendants that may hold them open.
  void pump() {
    if (!out && !err && !pidfd) {
      // Nothing to watch: block until the child ends, still without reaping.
      siginfo_t info;
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
             errno == EINTR) {
      }
      exited = true;
      return;
    }
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    short* outReady = nullptr;
    short* errReady = nullptr;
    if (out) {
      fds[n] = {out.get(), POLLIN, 0};
      outReady = &fds[n++].revents;
    }
    if (err) {
      fds[n] = {err.get(), POLLIN, 0};
      errReady = &fds[n++].revents;
    }
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (::poll(fds.data(), n, pidfd ? -1 : kExitPollMillis) > 0) {
      if (outReady && *outReady) readFrom(out, true, false);
      if (errReady && *errReady) readFrom(err, false, false);
    }
    if (checkExited()) {
      readFrom(out, true, true);
      readFrom(err, false, true);
      out.reset();
      err.reset();
      pidfd.reset();
    }
  }

  Result<ExitStatus> reap() {
    MutexLock l(mu);
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    if (r < 0) return Error::Errno("wait", std::to_string(pid));
    ExitStatus s;
    if (WIFEXITED(st)) {
      s.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      s.code = -1;
      s.signal = WTERMSIG(st);
      s.coreDumped = WCOREDUMP(st);
    }
    return s;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::int64_t Process::Pid() const { return impl_->pid; }

Result<std::optional<std::string>> Process::ReadLine(std::size_t maxLine) {
  Impl& s = *impl_;
  if (s.outMode != Output::kPipe) return Error::New("read: standard output is not piped");
  for (;;) {
    bool eof = !s.out;
    auto line = s.lines.Next(maxLine, eof);
    if (!line || *line || eof) return line;
    s.pump();
  }
}

Result<ExitStatus> Process::Wait() {
  Impl& s = *impl_;
  if (s.status) return *s.status;
  s.discardOut = true;
  while (!s.exited) s.pump();
  s.status = s.reap();
  // Not under the lock: a running callback takes it to kill.
  s.onCancel.reset();
  return *s.status;
}

void Process::Kill() { impl_->kill(); }

std::string Process::CapturedStdout() const { return std::string(impl_->outCap.Data()); }
std::string Process::CapturedStderr() const { return std::string(impl_->errCap.Data()); }

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Error e = findExecutable(file)) return Errorf("exec: {}: {}", Quote(file), e);
    return file;
  }
  for (const std::string& dir : Split(os::Getenv("PATH"), ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = dir.back() == '/' ? dir + file : dir + "/" + file;
    if (!findExecutable(path)) return path;
  }
  return Errorf("exec: {}: {}", Quote(file), ErrNotFound);
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Process> Start(const Context& ctx, ProcessSpec spec) {
  if (Error e = detail::CheckSpec(spec)) return e;
  if (Error e = ctx.Err()) return e;

  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return found.error();
    path = std::move(*found);
  } else if (!spec.dir.empty() && path[0] != '/') {
    // A relative path names a file from our folder, not the child's.
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (!ec) path = abs.string();
  }
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) return Error::Errno("chdir", spec.dir);
    if (!S_ISDIR(st.st_mode)) return Error::Path("chdir", spec.dir, codeOf(ENOTDIR));
  }
  auto startError = [&](int e) { return Error::Path("start", spec.program, codeOf(e)); };

  auto impl = std::make_unique<Process::Impl>();
  impl->outMode = spec.stdoutTo;
  impl->outCap = detail::Capture(spec.captureLimit);
  impl->errCap = detail::Capture(spec.captureLimit);

  SpawnSetup su;
  // Descendants form a group of their own that a kill takes down whole; the
  // child starts with default signal handling and nothing blocked, whatever
  // this process ignores or blocks.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&su.attr, 0);
  posix_spawnattr_setsigmask(&su.attr, &none);
  posix_spawnattr_setsigdefault(&su.attr, &all);
  posix_spawnattr_setflags(&su.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_addopen(&su.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Fd outWrite, errWrite;
  if (spec.stdoutTo == Output::kDiscard) {
    posix_spawn_file_actions_addopen(&su.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    if (int e = makePipe(impl->out, outWrite)) return startError(e);
    posix_spawn_file_actions_adddup2(&su.actions, outWrite.get(), STDOUT_FILENO);
  }
  switch (spec.stderrTo) {
    case Output::kStdout:
      posix_spawn_file_actions_adddup2(&su.actions, STDOUT_FILENO, STDERR_FILENO);
      break;
    case Output::kCapture:
      if (int e = makePipe(impl->err, errWrite)) return startError(e);
      posix_spawn_file_actions_adddup2(&su.actions, errWrite.get(), STDERR_FILENO);
      break;
    default:
      posix_spawn_file_actions_addopen(&su.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&su.actions, spec.dir.c_str());
  // Descriptors that other threads opened without O_CLOEXEC stay with us.
  posix_spawn_file_actions_addclosefrom_np(&su.actions, STDERR_FILENO + 1);

  std::vector<std::string> argStrings;
  argStrings.reserve(spec.args.size() + 1);
  argStrings.push_back(spec.program);
  for (auto& a : spec.args) argStrings.push_back(std::move(a));
  std::vector<std::string> envStrings = spec.env ? std::move(*spec.env) : Environ();
  auto argv = cStrings(argStrings);
  auto envp = cStrings(envStrings);

  pid_t pid;
  if (int e = ::posix_spawn(&pid, path.c_str(), &su.actions, &su.attr, argv.data(), envp.data())) {
    return startError(e);
  }
  impl->pid = pid;
#ifdef SYS_pidfd_open
  // Lets a poll see the child's end; without it, pump looks periodically.
  if (long fd = ::syscall(SYS_pidfd_open, pid, 0); fd >= 0) impl->pidfd.reset(static_cast<int>(fd));
#endif
  // Only the child writes to these now; our copies would hide its end.
  outWrite.reset();
  errWrite.reset();
  Process::Impl* raw = impl.get();
  impl->onCancel.emplace(ctx, [raw] { raw->kill(); });
  return Process(std::move(impl));
}

}  // namespace tavo
