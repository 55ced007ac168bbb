// Windows child processes: CreateProcessW in a kill-on-close job object,
// overlapped named pipes for the captured streams, UTF-16 at the boundary.
#include <windows.h>

#include <array>
#include <atomic>
#include <cstring>
#include <random>

#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/sync.h"
#include "common/utf16.h"

namespace tavo {

namespace {

// A handle closed when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The value our Kill gives as the exit code, and the "signal" Wait reports
// for a child it ended: Windows has no signals, but callers read a killed
// child the same way on every platform.
constexpr UINT kKilledExitCode = 1;
constexpr int kKilledSignal = 9;

// After the child has ended, at most this much is still read from a pipe
// that a surviving descendant keeps writing to.
constexpr std::size_t kDrainLimit = 1 << 20;

SECURITY_ATTRIBUTES inheritable() {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  return sa;
}

// A pipe whose read end (ours) is overlapped and whose write end (the
// child's) is inheritable. Anonymous pipes cannot be waited on, so this is a
// named pipe with a name nobody can guess, refused if it exists already (a
// squatter would otherwise read the child's output) and closed to remote
// clients.
std::error_code makePipe(Handle& readEnd, Handle& writeEnd) {
  static std::atomic<std::uint64_t> serial{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string name = fmt::format(R"(\\.\pipe\tavo-{}-{}-{:08x}{:08x})", ::GetCurrentProcessId(),
                                         serial.fetch_add(1), rd(), rd());
    const std::wstring wname = win::Widen(name).value();
    HANDLE r = ::CreateNamedPipeW(wname.c_str(),
                                  PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  1, 65536, 65536, 0, nullptr);
    if (r == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_PIPE_BUSY) continue;
      return win::LastError();
    }
    readEnd.reset(r);
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE w = ::CreateFileW(wname.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (w == INVALID_HANDLE_VALUE) {
      const std::error_code e = win::LastError();
      readEnd.reset();
      return e;
    }
    writeEnd.reset(w);
    return {};
  }
  return std::make_error_code(std::errc::file_exists);
}

// The null device, for the streams that go nowhere.
std::error_code openNull(Handle& h, bool write) {
  SECURITY_ATTRIBUTES sa = inheritable();
  HANDLE n = ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (n == INVALID_HANDLE_VALUE) return win::LastError();
  h.reset(n);
  return {};
}

// One stream of the child, read with overlapped reads so that a wait can
// cover both streams and the child's end at once.
struct PipeReader {
  Handle h;
  Handle event;
  OVERLAPPED ov{};
  bool pending = false;
  std::array<char, 65536> buf;

  explicit operator bool() const { return static_cast<bool>(h); }

  void close() {
    if (pending) {
      ::CancelIoEx(h.get(), &ov);
      DWORD n = 0;
      ::GetOverlappedResult(h.get(), &ov, &n, TRUE);
      pending = false;
    }
    h.reset();
  }

  // Starts a read unless one is under way; closes the stream at its end.
  void start() {
    if (!h || pending) return;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event.get();
    if (::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, &ov) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;  // finished or not, GetOverlappedResult tells
      return;
    }
    h.reset();  // ERROR_BROKEN_PIPE: every writer is gone
  }

  // The bytes of a finished read (empty when none finished); closes the
  // stream at its end.
  std::string_view take() {
    if (!pending) return {};
    DWORD n = 0;
    if (::GetOverlappedResult(h.get(), &ov, &n, FALSE)) {
      pending = false;
      return {buf.data(), n};
    }
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return {};
    pending = false;
    h.reset();
    return {};
  }

  // Bytes waiting in the pipe now.
  DWORD available() {
    DWORD n = 0;
    if (!h || !::PeekNamedPipe(h.get(), nullptr, 0, nullptr, &n, nullptr)) return 0;
    return n;
  }
};

std::error_code initReader(PipeReader& r) {
  r.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!r.event) return win::LastError();
  return {};
}

// A file that can be started: there and not a folder.
Error findExecutable(const std::string& path) {
  auto wpath = win::Widen(path);
  if (!wpath) return Error::FromCode("invalid UTF-8", std::make_error_code(std::errc::invalid_argument));
  const DWORD attrs = ::GetFileAttributesW(wpath->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Error::Path("stat", path, win::LastError());
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    return Error::FromCode("is a directory", std::make_error_code(std::errc::is_a_directory));
  }
  return {};
}

bool hasSeparator(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

// The extensions PATHEXT lists, lower-cased ("." first); Windows' default when unset.
std::vector<std::string> pathExtensions() {
  std::string pathext = os::Getenv("PATHEXT");
  if (pathext.empty()) pathext = ".com;.exe;.bat;.cmd";
  std::vector<std::string> exts;
  for (std::string e : Split(pathext, ";")) {
    for (char& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (!e.empty() && e[0] == '.') exts.push_back(std::move(e));
  }
  return exts;
}

bool hasExtension(std::string_view file, const std::vector<std::string>& exts) {
  const auto dot = file.find_last_of('.');
  const auto sep = file.find_last_of("\\/");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  for (const auto& e : exts) {
    if (EqualFold(file.substr(dot), e)) return true;
  }
  return false;
}

// `file` as it is when it has one of the extensions, else with the first
// extension that names an executable.
Result<std::string> findWithExtensions(const std::string& file, const std::vector<std::string>& exts) {
  if (hasExtension(file, exts)) {
    if (Error e = findExecutable(file)) return e;
    return file;
  }
  for (const auto& e : exts) {
    if (!findExecutable(file + e)) return file + e;
  }
  return Error::FromCode("file does not exist", std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal == kKilledSignal) return "signal: killed";
  // Windows exit codes are 32 bits without sign; crashes show as NTSTATUS values.
  return fmt::format("exit status {}", static_cast<std::uint32_t>(code));
}

struct Process::Impl {
  // Kill may run on any thread; the lock keeps it from terminating a job
  // whose child has been waited for.
  Mutex mu;
  Handle process;  // set once at the start, before another thread sees it
  Handle job;      // kill-on-close: the child's whole tree goes with it
  DWORD pid = 0;
  bool killed TAVO_GUARDED_BY(mu) = false;
  bool reaped TAVO_GUARDED_BY(mu) = false;

  // The rest belongs to the thread that reads and waits.
  PipeReader out;  // standard output, and standard error when merged
  PipeReader err;  // standard error captured on its own
  Output outMode = Output::kDiscard;
  detail::LineBuffer lines;
  detail::Capture outCap, errCap;
  bool discardOut = false;  // set by Wait: unread standard output goes nowhere
  bool exited = false;
  std::optional<Result<ExitStatus>> status;

  // Last, so it is unregistered before anything its callback reaches goes.
  std::optional<OnCancel> onCancel;

  ~Impl() {
    onCancel.reset();
    if (process && !status) {
      kill();
      out.close();
      err.close();
      ::WaitForSingleObject(process.get(), INFINITE);
    }
  }

  void kill() {
    MutexLock l(mu);
    if (!process || reaped) return;
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return;  // it ended by itself
    killed = true;
    ::TerminateJobObject(job.get(), kKilledExitCode);
    ::TerminateProcess(process.get(), kKilledExitCode);  // in case it left the job
  }

  void deliver(bool fromOut, std::string_view data) {
    if (data.empty()) return;
    if (!fromOut) {
      errCap.Write(data);
    } else if (outMode == Output::kCapture) {
      outCap.Write(data);
    } else if (!discardOut) {
      lines.Append(data);
    }
  }

  // Takes what the pipe holds now, up to kDrainLimit, and closes it: once
  // the child has ended, only descendants could still write, and they are
  // not waited for.
  void drain(PipeReader& r, bool fromOut) {
    std::size_t total = 0;
    while (r && total < kDrainLimit) {
      r.start();
      if (!r) break;
      if (::WaitForSingleObject(r.event.get(), 0) != WAIT_OBJECT_0 && r.available() == 0) break;
      ::WaitForSingleObject(r.event.get(), INFINITE);
      const std::string_view data = r.take();
      deliver(fromOut, data);
      total += data.size();
    }
    r.close();
  }

  // One round of moving output: waits until a pipe has data or the child ends.
  void pump() {
    std::array<HANDLE, 3> waits{};
    DWORD n = 0;
    out.start();
    err.start();
    if (out) waits[n++] = out.event.get();
    if (err) waits[n++] = err.event.get();
    waits[n++] = process.get();
    ::WaitForMultipleObjects(n, waits.data(), FALSE, INFINITE);
    if (out && ::WaitForSingleObject(out.event.get(), 0) == WAIT_OBJECT_0) deliver(true, out.take());
    if (err && ::WaitForSingleObject(err.event.get(), 0) == WAIT_OBJECT_0) deliver(false, err.take());
    if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      exited = true;
      drain(out, true);
      drain(err, false);
    }
  }

  Result<ExitStatus> reap() {
    MutexLock l(mu);
    ::WaitForSingleObject(process.get(), INFINITE);
    reaped = true;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return Error::Path("wait", std::to_string(pid), win::LastError());
    ExitStatus s;
    s.code = static_cast<int>(code);
    if (killed) {
      s.code = -1;
      s.signal = kKilledSignal;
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
  s.onCancel.reset();
  return *s.status;
}

void Process::Kill() { impl_->kill(); }

std::string Process::CapturedStdout() const { return std::string(impl_->outCap.Data()); }
std::string Process::CapturedStderr() const { return std::string(impl_->errCap.Data()); }

Result<std::string> LookPath(std::string_view name) {
  const std::string file(name);
  const auto exts = pathExtensions();
  if (hasSeparator(file)) {
    auto found = findWithExtensions(file, exts);
    if (!found) return Errorf("exec: {}: {}", Quote(file), found.error());
    return found;
  }
  for (const std::string& dir : Split(os::Getenv("PATH"), ";")) {
    // Only absolute folders: "C:\x" or "\\server\share"; never the current one.
    const bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                          dir.starts_with("\\\\");
    if (!absolute) continue;
    if (auto found = findWithExtensions(os::JoinPath(dir, file), exts)) return found;
  }
  return Errorf("exec: {}: {}", Quote(file), ErrNotFound);
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) env.push_back(win::Narrow(e));
  ::FreeEnvironmentStringsW(block);
  return env;
}

namespace {

// A process attribute list naming exactly the handles the child inherits.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }
  std::error_code init() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return win::LastError();
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return win::LastError();
    }
    return {};
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  bool ready_ = false;
};

// "KEY=value\0...\0\0" in UTF-16, as CREATE_UNICODE_ENVIRONMENT wants it.
Result<std::wstring> environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& e : env) {
    auto w = win::Widen(e);
    if (!w) return w.error();
    block += *w;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

Result<Process> Start(const Context& ctx, ProcessSpec spec) {
  if (Error e = detail::CheckSpec(spec)) return e;
  if (Error e = ctx.Err()) return e;

  auto found = LookPath(spec.program);
  if (!found) return found.error();
  std::string path = std::move(*found);
  // A batch file runs in cmd.exe, which reads its arguments again with rules
  // of its own: a quoted argument from a server could then run commands.
  // Nothing of ours is a batch file, so none is started.
  if (hasExtension(path, {".bat", ".cmd"})) {
    return Error::FromCode(fmt::format("exec: {}: batch files are not started", Quote(spec.program)),
                           std::make_error_code(std::errc::permission_denied));
  }
  if (!spec.dir.empty()) {
    auto wdir = win::Widen(spec.dir);
    const DWORD attrs = wdir ? ::GetFileAttributesW(wdir->c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attrs == INVALID_FILE_ATTRIBUTES) return Error::Path("chdir", spec.dir, win::LastError());
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return Error::Path("chdir", spec.dir, std::make_error_code(std::errc::not_a_directory));
    }
    // A relative program names a file from our folder, not the child's.
    if (hasSeparator(spec.program)) {
      std::wstring full(MAX_PATH, L'\0');
      auto wpath = win::Widen(path);
      if (wpath) {
        const DWORD n = ::GetFullPathNameW(wpath->c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n > 0 && n < full.size()) {
          full.resize(n);
          path = win::Narrow(full);
        }
      }
    }
  }
  auto startError = [&](std::error_code e) { return Error::Path("start", spec.program, e); };

  auto impl = std::make_unique<Process::Impl>();
  impl->outMode = spec.stdoutTo;
  impl->outCap = detail::Capture(spec.captureLimit);
  impl->errCap = detail::Capture(spec.captureLimit);

  Handle in, outWrite, errWrite;
  if (auto e = openNull(in, false)) return startError(e);
  if (spec.stdoutTo == Output::kDiscard) {
    if (auto e = openNull(outWrite, true)) return startError(e);
  } else {
    if (auto e = initReader(impl->out)) return startError(e);
    if (auto e = makePipe(impl->out.h, outWrite)) return startError(e);
  }
  HANDLE errHandle = nullptr;
  switch (spec.stderrTo) {
    case Output::kStdout:
      errHandle = outWrite.get();
      break;
    case Output::kCapture:
      if (auto e = initReader(impl->err)) return startError(e);
      if (auto e = makePipe(impl->err.h, errWrite)) return startError(e);
      errHandle = errWrite.get();
      break;
    default:
      if (auto e = openNull(errWrite, true)) return startError(e);
      errHandle = errWrite.get();
  }

  std::vector<HANDLE> inherit{in.get(), outWrite.get()};
  if (errHandle != outWrite.get()) inherit.push_back(errHandle);
  HandleList handles(inherit);
  if (auto e = handles.init()) return startError(e);

  // The child and everything it starts live in a job that ends them all
  // when we kill it, or when this process goes and its handle closes.
  impl->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!impl->job) return startError(win::LastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(impl->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return startError(win::LastError());
  }

  auto wpath = win::Widen(path);
  auto cmdline = win::Widen(detail::WindowsCommandLine(spec.program, spec.args));
  auto wdir = win::Widen(spec.dir);
  if (!wpath || !cmdline || !wdir) return startError(std::make_error_code(std::errc::invalid_argument));
  auto block = environmentBlock(spec.env ? *spec.env : Environ());
  if (!block) return startError(std::make_error_code(std::errc::invalid_argument));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = outWrite.get();
  si.StartupInfo.hStdError = errHandle;
  si.lpAttributeList = handles.list();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts escapes; no
  // console window of its own.
  const DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (!::CreateProcessW(wpath->c_str(), cmdline->data(), nullptr, nullptr, TRUE, flags, block->data(),
                        spec.dir.empty() ? nullptr : wdir->c_str(), &si.StartupInfo, &pi)) {
    return startError(win::LastError());
  }
  Handle thread(pi.hThread);
  impl->process.reset(pi.hProcess);
  impl->pid = pi.dwProcessId;
  if (!::AssignProcessToJobObject(impl->job.get(), pi.hProcess)) {
    const std::error_code e = win::LastError();
    ::TerminateProcess(pi.hProcess, kKilledExitCode);
    return startError(e);
  }
  ::ResumeThread(thread.get());
  // Only the child writes to these now; our copies would hide its end.
  outWrite.reset();
  errWrite.reset();
  Process::Impl* raw = impl.get();
  impl->onCancel.emplace(ctx, [raw] { raw->kill(); });
  return Process(std::move(impl));
}

}  // namespace tavo
