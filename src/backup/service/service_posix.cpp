// Linux: systemd as the service manager, syslog as the event log, SIGTERM as
// the stop request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "backup/service/service.h"
#include "backup/service/service_internal.h"
#include "backup/service/systemd_internal.h"
#include "common/log.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"

namespace tavo::service {

using internal::inUnitCgroup;
using internal::journalStreamIs;
using internal::kName;
using internal::Manager;
using internal::notification;
using internal::Notify;
using internal::Systemd;
using internal::systemdVersion;
using internal::UnitFile;
using internal::unitName;

// ---- syslog -------------------------------------------------------------------

namespace {

// Opens syslog once, on construction, with the program's name as its tag, the process ID on each
// line and the daemon facility, and closes it again on destruction.
class SyslogEventLog final : public EventLog {
 public:
  SyslogEventLog() { ::openlog("tavo-agent", LOG_PID, LOG_DAEMON); }
  ~SyslogEventLog() override { ::closelog(); }

  // The event ID has no place in syslog and is dropped. Error maps to LOG_ERR, Warning to
  // LOG_WARNING, and every other kind to LOG_INFO.
  void Report(Kind kind, std::uint32_t, std::string_view text) override {
    int priority = LOG_INFO;
    if (kind == Kind::Error) priority = LOG_ERR;
    if (kind == Kind::Warning) priority = LOG_WARNING;
    // A string_view need not end in a NUL, so the text is copied first. Passing it through "%s"
    // keeps a percent sign in a file name from being read as a format directive.
    const std::string msg(text);
    ::syslog(priority, "%s", msg.c_str());
  }
};

}  // namespace

// syslog needs no registration and cannot fail to open: lines are dropped
// when no logging daemon listens.
std::unique_ptr<EventLog> internal::openEventLog() { return std::make_unique<SyslogEventLog>(); }

// ---- systemctl ----------------------------------------------------------------

namespace {

// Writes `text` to a temporary file beside `path`, such as "tavo-agent.service.tmp-4242" for
// process 4242, then renames it over `path`. A reader therefore sees either the old unit or the
// whole new one. O_EXCL and O_NOFOLLOW make open fail, rather than write through, when something
// already has the temporary name, a symbolic link included.
Error writeUnit(const std::string& path, const std::string& text) {
  const std::string tmp = fmt::format("{}.tmp-{}", path, os::ProcessID());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::Errno("open", tmp);
  Error err;
  // The mode given to open is cut down by the umask, and fchmod sets exactly rw-r--r--, which the
  // Install.Fresh test checks.
  if (::fchmod(fd, 0644) != 0) err = Error::Errno("chmod", tmp);
  for (std::size_t done = 0; !err && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal before it wrote anything is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::Errno("write", tmp);
      break;
    }
    // A short write moves the offset forward, and the rest is written on the next pass.
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = Error::Errno("sync", tmp);
  // The descriptor is always closed, but a close error counts only when nothing failed before it,
  // so the first error is the one reported.
  if (::close(fd) != 0 && !err) err = Error::Errno("close", tmp);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::Errno("rename", path);
  // Any failure removes the temporary file, so only the unit itself is ever left in the unit
  // folder.
  if (err) ::unlink(tmp.c_str());
  return err;
}

// The Manager on systemd: each method runs systemctl through ctl on "<name>.service". `where_`
// supplies the unit folder and the installer's ProgramData.
class SystemdManager final : public Manager {
 public:
  SystemdManager(Systemd where, std::string systemctl)
      : where_(std::move(where)), systemctl_(std::move(systemctl)) {}

  // systemd reports "not-found" for a unit it has never heard of. Any other LoadState counts as
  // present.
  Result<bool> Exists(std::string_view name) override {
    auto out = ctl({"show", "--property=LoadState", "--value", unitName(name)});
    if (!out) return out.error();
    return TrimSpace(*out) != "not-found";
  }

  // --no-block returns as soon as the stop job is queued, and waitStopped then polls Query until
  // the unit is down.
  Error Stop(std::string_view name) override {
    return ctl({"stop", "--no-block", unitName(name)}).err();
  }

  // Maps ActiveState onto the Windows states. An unknown value is an error, and an error ends
  // waitStopped's polling.
  Result<State> Query(std::string_view name) override {
    auto out = ctl({"show", "--property=ActiveState", "--value", unitName(name)});
    if (!out) return out.error();
    const std::string state = TrimSpace(*out);
    if (state == "inactive" || state == "failed") return State::Stopped;
    if (state == "activating") return State::StartPending;
    if (state == "deactivating") return State::StopPending;
    if (state == "active" || state == "reloading" || state == "refreshing") return State::Running;
    return Errorf("{}: unknown state {}", unitName(name), Quote(state));
  }

  // Disables first, which removes the enablement links, then deletes the unit file, where a file
  // that is already gone is fine, then reloads so systemd drops the unit. The result of
  // reset-failed is ignored, since the unit may already be unknown.
  Error Delete(std::string_view name) override {
    const std::string unit = unitName(name);
    if (Error err = ctl({"disable", unit}).err()) return err;
    const std::string path = os::JoinPath(where_.UnitDir, unit);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::Errno("remove", path);
    if (Error err = ctl({"daemon-reload"}).err()) return err;
    // Forgets a failed state and the start count of the unit that is gone.
    (void)ctl({"reset-failed", unit});
    return {};
  }

  // Builds the unit text only to see whether the program path and ProgramData can be written into
  // a unit. Nothing is written, and systemctl is not run.
  Error CanCreate(std::string_view program) override {
    return UnitFile(program, {.programData = where_.ProgramData, .systemdVersion = 0}).err();
  }

  // A failing "--version" gives version 0, which leaves out what newer versions add, such as
  // RestartSteps from 254 on. The order is write, daemon-reload, enable, reset-failed. A failure
  // after the write leaves the new unit file in place.
  Error Create(std::string_view program) override {
    // An unknown version only leaves out what newer versions add.
    auto version = ctl({"--version"});
    auto text = UnitFile(program, {.programData = where_.ProgramData,
                                   .systemdVersion = version ? systemdVersion(*version) : 0});
    if (!text) return text.error();
    const std::string unit = unitName(kName);
    if (Error err = writeUnit(os::JoinPath(where_.UnitDir, unit), *text)) return err;
    if (Error err = ctl({"daemon-reload"}).err()) return err;
    if (Error err = ctl({"enable", unit}).err()) return err;
    (void)ctl({"reset-failed", unit});
    return {};
  }

  // The restart rules are part of the unit file.
  Error SetRecovery() override { return {}; }
  // syslog knows no sources to register.
  Error AddEventSource() override { return {}; }
  Error RemoveEventSource() override { return {}; }

  // Without --no-block, systemctl returns only when the start job has finished.
  Error Start(std::string_view name) override { return ctl({"start", unitName(name)}).err(); }

 private:
  // systemctl's standard output, or an error with what it said.
  Result<std::string> ctl(std::vector<std::string> args) {
    // The command text is built before `args` is moved away, and it appears only in error
    // messages.
    const std::string cmd = "systemctl " + Join(args, " ");
    // Runs outside any cancellable context. Each output stream is captured up to 64 KiB.
    auto p = tavo::Start(Context::Background(), {.program = systemctl_,
                                                 .args = std::move(args),
                                                 .stdoutTo = Output::kCapture,
                                                 .stderrTo = Output::kCapture,
                                                 .captureLimit = 64 << 10});
    if (!p) return Errorf("{}: {}", cmd, p.error());
    auto status = p->Wait();
    if (!status) return Errorf("{}: {}", cmd, status.error());
    if (!status->Success()) {
      const std::string said = TrimSpace(p->CapturedStderr());
      // Gives, for example, "systemctl start tavo-agent.service: exit status 1", followed by ":
      // <what it wrote on stderr>" when systemctl said something.
      if (said.empty()) return Errorf("{}: {}", cmd, status->String());
      return Errorf("{}: {}: {}", cmd, status->String(), said);
    }
    return p->CapturedStdout();
  }

  Systemd where_;
  std::string systemctl_;
};

}  // namespace

// Treats a missing systemd runtime folder as "systemd is not running" and names that folder in the
// error. Only then does it look up systemctl on the PATH.
Result<std::unique_ptr<Manager>> internal::ConnectSystemd(const Systemd& where) {
  struct stat st {};
  if (::stat(where.RunDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf(
        "systemd is not running on this machine ({} does not exist), so the {} service can be "
        "neither installed nor removed: run \"tavo-agent run\" under this machine's own "
        "supervisor instead",
        where.RunDir, Quote(kName));
  }
  auto systemctl = LookPath(where.Systemctl);
  if (!systemctl) return systemctl.error();
  return std::unique_ptr<Manager>(std::make_unique<SystemdManager>(where, *systemctl));
}

// Connects using the real locations, that is, the Systemd defaults.
Result<std::unique_ptr<Manager>> internal::Connect() { return ConnectSystemd(Systemd{}); }

// ---- Where the program may be installed from ------------------------------------

namespace {

// Why other accounts could change `path`, as its lstat shows; empty when only root can.
std::string othersCanChange(const struct stat& st) {
  // Works on lstat data, so a symbolic link is reported as such. A non-root owner is named by its
  // uid. Otherwise the group and other write bits decide, and the sticky bit does not excuse them.
  // For example, a folder with mode 0777 is "writable by group and others".
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (st.st_uid != 0) return fmt::format("owned by uid {}", st.st_uid);
  const bool group = (st.st_mode & S_IWGRP) != 0;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  if (group && others) return "writable by group and others";
  if (group) return "writable by group";
  if (others) return "writable by others";
  return {};
}

// The file and every folder above it, up to `top`, by their real paths.
Error checkChain(const std::string& program, const std::string& file,
                 const std::filesystem::path& top) {
  // canonical resolves every symbolic link, so the chain checked is that of the real target. A
  // "restic" link into a user's home is refused for the home folder, not accepted for the link.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(file, ec);
  if (ec) return Error::Path("resolve", file, ec);
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Error::Errno("lstat", p.string());
    if (const std::string why = othersCanChange(st); !why.empty()) {
      return Errorf(
          "refusing to register the service for {}: {} is {}, so another account could change "
          "what the service runs as root. Put tavo-agent (and tavo-devices and restic beside "
          "it) in a folder only root can change, such as /usr/local/bin or /opt/tavo, or "
          "install the package, and run it from there",
          Quote(program), Quote(p.string()), why);
    }
    // Stops after checking `top`, or at "/" (which has no relative path). For /opt/tavo/tavo-agent
    // with top "/" it checks the file, /opt/tavo, /opt and /.
    if (p == top || !p.has_relative_path()) return {};
    p = p.parent_path();
  }
}

}  // namespace

// The real check always runs up to the root folder, so any world-writable folder above the
// program, such as /tmp, refuses it.
Error internal::CheckInstallPlace(const std::string& program) {
  return checkInstallPlace(program, "/");
}

// `top` is made canonical so that checkChain's comparison with canonical paths can match. A
// sibling is checked only when lstat finds something at its name. A dangling link is found, and
// then fails to resolve.
Error internal::checkInstallPlace(const std::string& program, const std::string& top) {
  std::error_code ec;
  const std::filesystem::path realTop = std::filesystem::canonical(top, ec);
  if (ec) return Error::Path("resolve", top, ec);
  if (Error err = checkChain(program, program, realTop)) return err;
  // What the service starts from beside the program.
  const std::string dir = std::filesystem::path(program).parent_path().string();
  for (const char* sibling : {"tavo-devices", "restic"}) {
    const std::string path = os::JoinPath(dir, sibling);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (Error err = checkChain(program, path, realTop)) return err;
  }
  return {};
}

// JOURNAL_STREAM holds "device:inode" of the journal stream. It counts only when it still matches
// standard error, since a child whose standard error was redirected inherits a stale value.
bool StderrIsJournal() {
  const std::string stream = os::Getenv("JOURNAL_STREAM");
  if (stream.empty()) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return journalStreamIs(stream, st.st_dev, st.st_ino);
}

// ---- Running as the service ---------------------------------------------------

Error internal::Notify(std::string_view socket, std::string_view message) {
  // An empty socket means nobody is listening for notifications, so nothing is sent and nothing
  // fails.
  if (socket.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only an absolute path, or "@" for the abstract namespace, is taken. The name must fit in
  // sun_path; "relative" is refused.
  if ((socket[0] != '/' && socket[0] != '@') || socket.size() >= sizeof addr.sun_path) {
    return Errorf("notify socket {}: not a usable address", Quote(socket));
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  // An abstract name starts with a NUL instead of "@". Its length counts exactly the bytes given,
  // with no terminator, because every byte is part of an abstract name.
  if (socket[0] == '@') addr.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  // Each message gets a fresh datagram socket and exactly one sendto.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Errno("socket", socket);
  Error err;
  ssize_t n;
  do {
    // MSG_NOSIGNAL keeps a vanished receiver from raising SIGPIPE, and an interrupted send is
    // retried.
    n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) err = Error::Errno("sendto", socket);
  ::close(fd);
  return err;
}

// True only when INVOCATION_ID is set and the process's own cgroup is "tavo-agent.service".
bool IsService() {
  // INVOCATION_ID alone is inherited by anything a service starts; the
  // cgroup tells whether this process is the agent's own unit.
  if (os::Getenv("INVOCATION_ID").empty()) return false;
  auto cgroup = os::ReadFile("/proc/self/cgroup");
  return cgroup && inUnitCgroup(*cgroup, unitName(kName));
}

namespace {

// The write end of the pipe that turns a stop signal into a stop request.
std::atomic<int> stopPipe{-1};

// Does only what is allowed in a signal handler: it reads an atomic, writes one byte and restores
// errno. The byte is the signal number, 15 for SIGTERM and never 0, because 0 tells the listener
// to quit. The pipe is non-blocking, so when it is full the byte is dropped rather than blocking
// the handler.
extern "C" void onStopSignal(int signo) {
  const int saved = errno;
  const int fd = stopPipe.load();
  const auto b = static_cast<unsigned char>(signo);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

// Runs in this order: hide the notify socket, set up the signal pipe and handlers, start the
// reporting thread and the signal thread, and run Execute. Then it drains and joins the reporter,
// restores the handlers, stops and joins the listener, and closes the pipe. Execute's exit code is
// turned into the returned error.
Error RunService(Handler& h) {
  // Children (restic, the device agent) must not speak for the service.
  const std::string notifySocket = os::Getenv("NOTIFY_SOCKET");
  // Unset before Execute starts any child, so restic and the device agent never see the variable.
  os::Unsetenv("NOTIFY_SOCKET");

  int p[2];
  // O_CLOEXEC keeps both ends out of every child. The write end is made non-blocking for the
  // signal handler, and it is published before the handlers are installed so the first signal
  // finds it.
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::Errno("pipe", "");
  ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  stopPipe.store(p[1]);

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by SIGTERM or SIGINT in other threads resume instead
  // of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  struct sigaction oldTerm {
  }, oldInt{};
  ::sigaction(SIGTERM, &sa, &oldTerm);
  ::sigaction(SIGINT, &sa, &oldInt);

  auto requests = std::make_shared<Queue<ChangeRequest>>();
  auto statuses = std::make_shared<Queue<Status>>();
  // Set by the reporting thread and read by the signal thread, so a stop request carries the
  // status the service last reported.
  Synchronized<Status> current;

  // Status reports become notifications; the last one answers interrogations.
  std::thread reports([&] {
    // Only the first failed notification is logged, so a broken socket does not flood the log.
    bool failed = false;
    while (auto s = statuses->Pop()) {
      current.Set(*s);
      const std::string msg = notification(*s);
      // States that systemd has no word for, such as StartPending, give an empty message and send
      // nothing.
      if (msg.empty()) continue;
      if (Error err = Notify(notifySocket, msg); err && !failed) {
        failed = true;
        Logf("cannot notify systemd: {}", err.Text());
      }
    }
  });
  // A stop signal is a stop request; a zero byte ends the listener.
  std::thread signals([&] {
    for (;;) {
      unsigned char b = 0;
      const ssize_t n = ::read(p[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a zero byte ends the listener. Any other byte becomes one stop request.
      if (n <= 0 || b == 0) return;
      requests->Push({Cmd::Stop, current.Get()});
    }
  });

  // Blocks until the service has ended.
  const auto [specific, code] = h.Execute({}, requests, statuses);
  (void)specific;

  // Closing lets Pop return empty once the queue is drained. Joining makes sure the last
  // notification, such as STOPPING=1, has gone out before this function returns.
  statuses->Close();
  reports.join();
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  // The old handlers are back before the pipe is unpublished, so a late signal has no pipe to
  // write to.
  stopPipe.store(-1);
  // The zero byte wakes the listener and ends it. It is retried when interrupted.
  const unsigned char quit = 0;
  while (::write(p[1], &quit, 1) < 0 && errno == EINTR) {
  }
  // Joined before the descriptors are closed, so the listener never reads from a closed or reused
  // descriptor.
  signals.join();
  ::close(p[0]);
  ::close(p[1]);

  // For example, exit code 1 becomes "the service stopped with exit code 1", which the
  // NothingToRun test expects.
  if (code != 0) return Errorf("the service stopped with exit code {}", code);
  return {};
}

}  // namespace tavo::service
