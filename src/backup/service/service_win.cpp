// Windows: the service control manager, the service dispatcher and the
// Application event log.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <atomic>
#include <thread>

#include "backup/service/service.h"
#include "backup/service/service_internal.h"
#include "common/log.h"
#include "common/os.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/utf16.h"

namespace tavo::service {

using internal::kName;
using internal::Manager;

namespace {

// Conversion failure yields an empty string rather than an error, so callers that pass the result
// on get an empty name instead of stopping.
std::wstring wide(std::string_view s) { return win::Widen(s).value_or(std::wstring()); }

// What failed and why, as the system says it.
Error lastError(std::string_view what) {
  // The code is read before formatting the message, so no later call can replace the system's last
  // error.
  const std::error_code code = win::LastError();
  return Error::FromCode(fmt::format("{}: {}", what, code.message()), code);
}

// Windows Event Log reads a source's settings from this registry key; AddEventSource writes it and
// RemoveEventSource deletes it.
constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tavo-agent";
// Stored as REG_EXPAND_SZ below, so the reader expands %SystemRoot% rather than this code.
constexpr wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";

// ---- Event log -------------------------------------------------------------------

// The text in UTF-16; bytes that are not UTF-8 become question marks rather
// than losing the whole event.
std::wstring readable(std::string_view text) {
  // Fast path: valid UTF-8 converts whole; only on failure does the byte loop run.
  if (auto w = win::Widen(text)) return *w;
  std::wstring w;
  // Each ASCII byte maps to the same UTF-16 unit and every byte at or above 0x80 becomes '?', so
  // "a\xFFb" becomes L"a?b".
  for (const char c : text) w += static_cast<unsigned char>(c) < 0x80 ? static_cast<wchar_t>(c) : L'?';
  return w;
}

// Owns a handle from RegisterEventSourceW and gives it back on destruction, so each instance must
// stay unique and is not copied.
class WinEventLog final : public EventLog {
 public:
  explicit WinEventLog(HANDLE h) : h_(h) {}
  ~WinEventLog() override { ::DeregisterEventSource(h_); }

  // Error and Warning map to their event types and any other kind is logged as information; the
  // text goes in as the single insertion string, with category 0 and no user SID or binary data.
  void Report(Kind kind, std::uint32_t eventID, std::string_view text) override {
    WORD type = EVENTLOG_INFORMATION_TYPE;
    if (kind == Kind::Error) type = EVENTLOG_ERROR_TYPE;
    if (kind == Kind::Warning) type = EVENTLOG_WARNING_TYPE;
    const std::wstring w = readable(text);
    const wchar_t* strings[] = {w.c_str()};
    ::ReportEventW(h_, type, 0, eventID, nullptr, 1, 0, strings, nullptr);
  }

 private:
  // Returned to the system by DeregisterEventSource in the destructor.
  HANDLE h_;
};

// ---- Service control manager ---------------------------------------------------

class ServiceHandle {
 public:
  // Takes ownership of the handle; nullptr means empty, and bool tests for it.
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  // Leaves the source empty so only one object closes the handle.
  ServiceHandle(ServiceHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ServiceHandle& operator=(ServiceHandle&& o) noexcept {
    // Swapping hands this object's old handle to the source, which closes it when it is destroyed.
    std::swap(h_, o.h_);
    return *this;
  }
  ~ServiceHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// Each method opens the named service with only the access its call needs and closes it on return
// through ServiceHandle.
class ScmManager final : public Manager {
 public:
  explicit ScmManager(ServiceHandle scm) : scm_(std::move(scm)) {}

  // Only ERROR_SERVICE_DOES_NOT_EXIST counts as absent; any other failure, such as denied access,
  // is an error rather than false.
  Result<bool> Exists(std::string_view name) override {
    ServiceHandle s(::OpenServiceW(scm_.get(), wide(name).c_str(), SERVICE_QUERY_STATUS));
    if (s) return true;
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return lastError(fmt::format("open service {}", name));
  }

  // Only asks the service to stop; it does not wait for the Stopped state, which callers can poll
  // with Query.
  Error Stop(std::string_view name) override {
    auto s = open(name, SERVICE_STOP);
    if (!s) return s.error();
    SERVICE_STATUS st{};
    if (!::ControlService(s->get(), SERVICE_CONTROL_STOP, &st)) {
      return lastError(fmt::format("stop service {}", name));
    }
    return {};
  }

  Result<State> Query(std::string_view name) override {
    auto s = open(name, SERVICE_QUERY_STATUS);
    if (!s) return s.error();
    SERVICE_STATUS st{};
    if (!::QueryServiceStatus(s->get(), &st)) return lastError(fmt::format("query service {}", name));
    // Casts the Windows state number directly, so State's values must equal the SERVICE_* state
    // constants.
    return static_cast<State>(st.dwCurrentState);
  }

  // DeleteService marks the service for deletion.
  Error Delete(std::string_view name) override {
    auto s = open(name, DELETE);
    if (!s) return s.error();
    if (!::DeleteService(s->get())) return lastError(fmt::format("delete service {}", name));
    return {};
  }

  // Lets callers learn whether the program path can be registered before anything is changed.
  Error CanCreate(std::string_view program) override { return imagePath(program).err(); }

  // Creates the service under kName as its own process, started automatically at boot and run as
  // LocalSystem, with the command line from imagePath.
  Error Create(std::string_view program) override {
    auto image = imagePath(program);
    if (!image) return image.error();
    const std::wstring display = wide(internal::kDisplayName);
    ServiceHandle s(::CreateServiceW(scm_.get(), wide(kName).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                     image->c_str(), nullptr, nullptr, nullptr, L"LocalSystem", nullptr));
    // On failure nothing has been created, so there is nothing to undo.
    if (!s) return lastError(fmt::format("create service {}", kName));
    std::wstring description = wide(internal::kDescription);
    SERVICE_DESCRIPTIONW d{description.data()};
    // If the description cannot be set, the just-created service is deleted so a failed Create
    // leaves no half-configured service behind; the first error is kept because DeleteService may
    // overwrite the last error.
    if (!::ChangeServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
      const Error err = lastError(fmt::format("describe service {}", kName));
      ::DeleteService(s.get());
      return err;
    }
    return {};
  }

  Error SetRecovery() override {
    // SERVICE_START access is requested as well as SERVICE_CHANGE_CONFIG because Windows requires
    // it to set restart actions.
    auto s = open(kName, SERVICE_CHANGE_CONFIG | SERVICE_START);
    if (!s) return s.error();
    // Delays are in milliseconds: restarts after 10, 30 and 60 seconds for the first, second and
    // third failure.
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 10'000}, {SC_ACTION_RESTART, 30'000}, {SC_ACTION_RESTART, 60'000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    // In seconds, so the failure count resets after a day (86,400 s = 24 h) without failures.
    fa.dwResetPeriod = 86'400;
    fa.cActions = 3;
    fa.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(s->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return lastError(fmt::format("set the recovery actions of service {}", kName));
    }
    return {};
  }

  Error AddEventSource() override {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creates the key or opens it if it exists; disposition records which, and is checked only
    // after the values are written.
    LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &key, &disposition);
    if (rc != ERROR_SUCCESS) return regError("register the event source", rc);
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    // The size is in bytes and includes the terminating null, as REG_EXPAND_SZ needs.
    rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(kEventMessageFile), sizeof kEventMessageFile);
    // The second value is written only if the first succeeded, so rc holds the first failure.
    if (rc == ERROR_SUCCESS) {
      rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                            sizeof types);
    }
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return regError("register the event source", rc);
    // An existing key is reported as an error even though its values were just rewritten, so
    // callers learn the source was registered before.
    if (disposition == REG_OPENED_EXISTING_KEY) {
      return Errorf("event source {} is already registered", kName);
    }
    return {};
  }

  Error RemoveEventSource() override {
    // RegDeleteKeyW fails if the key has subkeys or is missing; either way the registry code
    // becomes the error.
    const LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
    if (rc != ERROR_SUCCESS) return regError("remove the event source", rc);
    return {};
  }

  Error Start(std::string_view name) override {
    auto s = open(name, SERVICE_START);
    if (!s) return s.error();
    if (!::StartServiceW(s->get(), 0, nullptr)) return lastError(fmt::format("start service {}", name));
    return {};
  }

 private:
  // Shared by the control methods: an open failure becomes an error naming the service.
  Result<ServiceHandle> open(std::string_view name, DWORD access) {
    ServiceHandle s(::OpenServiceW(scm_.get(), wide(name).c_str(), access));
    if (!s) return lastError(fmt::format("open service {}", name));
    return s;
  }

  // Registry calls return their status instead of setting the last error, so it is wrapped here
  // rather than through lastError.
  static Error regError(std::string_view what, LSTATUS rc) {
    const std::error_code code(static_cast<int>(rc), std::system_category());
    return Error::FromCode(fmt::format("{} {}: {}", what, kName, code.message()), code);
  }

  // The program, quoted as the system's argument rules require, and "run".
  static Result<std::wstring> imagePath(std::string_view program) {
    // The service's command line is the quoted program followed by the "run" argument.
    auto w = win::Widen(detail::WindowsCommandLine(program, {"run"}));
    // A program path with an embedded null, or one that cannot become UTF-16, is refused.
    if (!w || program.find('\0') != std::string_view::npos) {
      return Errorf("cannot register {} as a service program", Quote(program));
    }
    return *w;
  }

  // Connection to the service control manager that every OpenServiceW and CreateServiceW call goes
  // through.
  ServiceHandle scm_;
};

}  // namespace

// Returns nullptr rather than an error when the source cannot be registered, so callers must allow
// for no event log.
std::unique_ptr<EventLog> internal::openEventLog() {
  HANDLE h = ::RegisterEventSourceW(nullptr, wide(kName).c_str());
  if (!h) return nullptr;
  return std::make_unique<WinEventLog>(h);
}

Result<std::unique_ptr<Manager>> internal::Connect() {
  // Full access is asked for because the same connection is used to create, delete and configure
  // services.
  ServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return lastError("connect to the service control manager");
  return std::unique_ptr<Manager>(std::make_unique<ScmManager>(std::move(scm)));
}

// There is no journal on Windows: the service's lines go to the event log.
bool StderrIsJournal() { return false; }

// ---- Where the program may be installed from ------------------------------------

namespace {

// The accounts that may change what a service running as the system starts:
// the system, the administrators and the installer service.
bool trusted(PSID sid) {
  // Each SID string is converted on every call; one that fails to convert is skipped rather than
  // failing the check.
  for (const wchar_t* s : {L"S-1-5-18", L"S-1-5-32-544",
                           L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"}) {
    PSID known = nullptr;
    if (!::ConvertStringSidToSidW(s, &known)) continue;
    const bool same = ::EqualSid(sid, known) != 0;
    ::LocalFree(known);
    if (same) return true;
  }
  return false;
}

std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string s = win::Narrow(text);
  ::LocalFree(text);
  return s;
}

// Why accounts other than the trusted ones could change `path`; empty when none can.
Result<std::string> othersCanChange(const std::string& path) {
  auto w = win::Widen(path);
  if (!w) return Error::Path("inspect", path, std::make_error_code(std::errc::invalid_argument));
  const DWORD attrs = ::GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Error::Path("inspect", path, win::LastError());
  // A link is refused outright without looking at its target's owner or access list.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return std::string("a link");
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(w->c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                           nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    return Error::Path("inspect", path, std::error_code(static_cast<int>(rc), std::system_category()));
  }
  std::string why;
  constexpr ACCESS_MASK kChanges = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                   FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                   GENERIC_ALL;
  // An untrusted owner could rewrite the access list, so ownership is checked before the entries.
  if (!owner || !trusted(owner)) {
    why = "owned by " + (owner ? sidText(owner) : std::string("nobody"));
  } else if (!dacl) {
    why = "open to everyone (it has no access list)";
  } else {
    // Only the first reason is kept: the loop stops once why is set.
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      // Only allow entries that apply to this object count; deny entries and inherit-only entries
      // are skipped.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      if (header->AceFlags & INHERIT_ONLY_ACE) continue;
      const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      // In an ACCESS_ALLOWED_ACE the SID starts in place at SidStart, so its address is the SID.
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      // Any one write-like right, such as FILE_APPEND_DATA alone, granted to an untrusted SID is
      // enough to refuse.
      if ((allowed->Mask & kChanges) != 0 && !trusted(sid)) why = "changeable by " + sidText(sid);
    }
  }
  ::LocalFree(sd);
  // The security descriptor is freed before this return; owner and dacl pointed into it and are no
  // longer used.
  return why;
}

// The file and every folder above it, up to the drive's root.
Error checkChain(const std::string& program, const std::string& file) {
  // Walks upward: for C:\A\tavo-agent.exe it checks the file, then C:\A, then the root, stopping
  // when DirName returns empty or the same path.
  std::string p = file;
  for (;;) {
    // An inspection failure stops the walk as an error; a non-empty reason stops it with a
    // refusal.
    auto why = othersCanChange(p);
    if (!why) return why.error();
    if (!why->empty()) {
      return Errorf(
          "refusing to register the service for {}: {} is {}, so another account could change "
          "what the service runs as the system. Put tavo-agent.exe (and tavo-devices.exe and "
          "restic.exe beside it) in a folder only administrators can change, such as a folder "
          "under Program Files, and run it from there",
          Quote(program), Quote(p), *why);
    }
    const std::string parent = os::DirName(p);
    if (parent.empty() || parent == p) return {};
    p = parent;
  }
}

}  // namespace

// Resolves links first so the checks apply to the file the service would actually run.
Error internal::CheckInstallPlace(const std::string& program) {
  auto real = os::RealPath(program);
  if (!real) return real.error();
  if (Error err = checkChain(program, *real)) return err;
  // What the service starts from beside the program.
  const std::string dir = os::DirName(*real);
  for (const char* sibling : {"tavo-devices.exe", "restic.exe"}) {
    const std::string path = os::JoinPath(dir, sibling);
    // Lexists does not follow links, so a sibling that is a link is still checked and refused as
    // "a link".
    if (!os::Lexists(path)) continue;
    if (Error err = checkChain(program, path)) return err;
  }
  return {};
}

// ---- Running as the service ---------------------------------------------------

namespace {

// True when the process that started this one is the service control
// manager's: %SystemRoot%\System32\services.exe.
bool startedByServiceManager() {
  // A snapshot of all processes is the way here to learn this process's parent ID.
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (bool more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snap);
  // Zero means this process was not found in the snapshot.
  if (parent == 0) return false;
  HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (!p) return false;
  // Paths longer than MAX_PATH make QueryFullProcessImageNameW fail, which counts as not started
  // by the manager.
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  const bool named = ::QueryFullProcessImageNameW(p, 0, image, &size) != 0;
  ::CloseHandle(p);
  if (!named) return false;
  wchar_t want[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(want, MAX_PATH);
  // Zero means failure; lengths near MAX_PATH are refused.
  if (n == 0 || n >= MAX_PATH - 16) return false;
  const std::wstring services = std::wstring(want, n) + L"\\services.exe";
  // The parent's number may have been reused once it ended; the image
  // tells whether it is still the service manager.
  return ::CompareStringOrdinal(image, static_cast<int>(size), services.c_str(),
                                static_cast<int>(services.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

// Either test alone is enough: membership in the SERVICE group, or a parent that is services.exe.
bool IsService() {
  // The service control manager starts its services itself and gives them
  // the SERVICE group (S-1-5-6); a console's processes have neither.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID service = nullptr;
  BOOL member = FALSE;
  if (::AllocateAndInitializeSid(&nt, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &service)) {
    if (!::CheckTokenMembership(nullptr, service, &member)) member = FALSE;
    ::FreeSid(service);
  }
  return member || startedByServiceManager();
}

namespace {

// What the dispatcher's callbacks share with RunService.
struct Running {
  // Points at RunService's argument; valid only while RunService is blocked in the dispatcher.
  Handler* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  Requests requests;
  Statuses statuses;
  // Last status sent to Windows, read by onControl so each request carries the state it arrived
  // in.
  Synchronized<Status> current;
  std::uint32_t exitCode = 0;
  Error err;
};
// serviceMain's signature has no context parameter, so RunService publishes its Running through
// this global.
std::atomic<Running*> running{nullptr};

// dwWin32ExitCode stays zero; only the final Stopped report sets it.
SERVICE_STATUS toWindows(const Status& s, DWORD checkPoint) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = static_cast<DWORD>(s.state);
  st.dwControlsAccepted = s.accepts;
  st.dwWaitHint = s.waitHint;
  st.dwCheckPoint = checkPoint;
  return st;
}

// Runs on the dispatcher's thread; requests are only queued here for the handler, so this returns
// at once.
DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* r = static_cast<Running*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_INTERROGATE:
      // Casts the control code directly, so Cmd's values must equal these SERVICE_CONTROL_*
      // constants.
      r->requests->Push({static_cast<Cmd>(control), r->current.Get()});
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  Running* r = running.load();
  // Passing r as context is how onControl reaches the shared state.
  r->status = ::RegisterServiceCtrlHandlerExW(wide(kName).c_str(), onControl, r);
  if (!r->status) {
    r->err = lastError("register the service's control handler");
    return;
  }
  // Status reports go to the service control manager in order; a pending
  // state counts its check points up.
  std::thread reports([r] {
    DWORD checkPoint = 0;
    // Reports happen on their own thread, so SetServiceStatus calls keep the order in which the
    // handler pushed statuses.
    while (auto s = r->statuses->Pop()) {
      r->current.Set(*s);
      const bool pending = s->state == State::StartPending || s->state == State::StopPending;
      // Consecutive pending states count up and any other state resets it: StartPending,
      // StartPending, Running give 1, 2, 0.
      checkPoint = pending ? checkPoint + 1 : 0;
      SERVICE_STATUS st = toWindows(*s, checkPoint);
      ::SetServiceStatus(r->status, &st);
    }
  });
  // Blocks until the handler finishes; it reads requests and pushes statuses through the shared
  // queues.
  const auto [specific, code] = r->handler->Execute({}, r->requests, r->statuses);
  (void)specific;
  // Closing the statuses queue lets the reporting loop end so join returns; Stopped is then sent
  // after every queued status.
  r->statuses->Close();
  reports.join();
  r->exitCode = code;
  Status stopped;
  stopped.state = State::Stopped;
  SERVICE_STATUS st = toWindows(stopped, 0);
  st.dwWin32ExitCode = code;
  ::SetServiceStatus(r->status, &st);
}

}  // namespace

// Must be called from the process the service control manager started; StartServiceCtrlDispatcherW
// blocks until the service has stopped.
Error RunService(Handler& h) {
  Running r;
  r.handler = &h;
  r.requests = std::make_shared<Queue<ChangeRequest>>();
  r.statuses = std::make_shared<Queue<Status>>();
  // Published before the dispatcher starts so serviceMain finds it; r lives on this stack frame
  // until the dispatcher returns.
  running.store(&r);
  std::wstring name = wide(kName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  const bool ok = ::StartServiceCtrlDispatcherW(table) != 0;
  const Error dispatchErr = ok ? Error{} : lastError("start the service dispatcher");
  // Cleared once the dispatcher returns and no callback can run.
  running.store(nullptr);
  if (dispatchErr) return dispatchErr;
  if (r.err) return r.err;
  // A nonzero handler exit code becomes an error even when every call succeeded.
  if (r.exitCode != 0) return Errorf("the service stopped with exit code {}", r.exitCode);
  return {};
}

}  // namespace tavo::service
