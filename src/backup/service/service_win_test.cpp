// Windows: registering, starting, stopping and removing the service through
// the service control manager, with a stand-in service program that runs the
// real dispatcher and service loop; the event source in the registry; where
// the program may be installed from.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backup/service/service.h"
#include "backup/service/service_internal.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/utf16.h"
#include "support/matchers.h"
#include "support/tempdir.h"
#include "support/wine.h"

namespace tavo::service {
namespace {

using namespace internal;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::IsOk;

// The stand-in by its full Windows path (the service control manager has
// a working folder of its own).
std::string standIn() {
  const std::wstring w = *win::Widen(TAVO_SERVICE_STAND_IN);
  std::wstring full(MAX_PATH, L'\0');
  // GetFullPathNameW returns the count of characters written, without the terminating null, so
  // resizing to n drops the padding nulls left from the MAX_PATH fill.
  const DWORD n = ::GetFullPathNameW(w.c_str(), MAX_PATH, full.data(), nullptr);
  full.resize(n);
  return win::Narrow(full);
}

// The hooks are replaced so that Executable always yields the given program, CheckPlace accepts
// any place, and sealing reports the base folder as sealed without touching it.
Registration forTests(const std::string& program) {
  Registration r;
  r.Executable = [program]() -> Result<std::string> { return program; };
  // Where it is installed from is checked below, on its own.
  r.CheckPlace = [](const std::string&) { return Error{}; };
  r.SealBaseDir = [](const std::vector<std::string>&) {
    config::Seal s;
    s.Sealed = true;
    return s;
  };
  r.LogSeal = [](const config::Seal&) {};
  return r;
}

// Polls up to 100 more times, 100 ms apart (about ten seconds), and returns the last answer: the
// wanted state, another state when time ran out, or a query error, which ends the loop at once.
// Callers must check both.
Result<State> waitFor(Manager& m, State want) {
  Result<State> s = m.Query(kName);
  for (int i = 0; i < 100 && s && *s != want; ++i) {
    std::this_thread::sleep_for(100ms);
    s = m.Query(kName);
  }
  return s;
}

// What an earlier test that failed half-way left registered in the prefix,
// stopped and removed, so that one failure does not fail the tests after it.
void removeLeftovers() {
  auto m = Connect();
  if (!m) return;
  // Both the agent's service and the older "tavo-devices" service are cleared. A failed Exists
  // query is treated like absence.
  for (const std::string_view name : {kName, std::string_view("tavo-devices")}) {
    auto there = (*m)->Exists(name);
    if (!there || !*there) continue;
    (void)(*m)->Stop(name);
    waitStopped(**m, name, [](SteadyClock::duration d) { std::this_thread::sleep_for(d); });
    (void)(*m)->Delete(name);
  }
}

// The parts of QUERY_SERVICE_CONFIGW that the install test compares, copied into owned strings so
// they outlive the query buffer.
struct Config {
  std::wstring binary, account, display;
  DWORD type = 0, start = 0, errorControl = 0;
};

Config queryConfig(SC_HANDLE s) {
  DWORD need = 0;
  ::QueryServiceConfigW(s, nullptr, 0, &need);
  std::vector<BYTE> buf(need);
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(s, q, need, &need)) return {};
  // A null start name becomes an empty string, since a wstring cannot be built from a null
  // pointer.
  return {q->lpBinaryPathName, q->lpServiceStartName ? q->lpServiceStartName : L"", q->lpDisplayName,
          q->dwServiceType, q->dwStartType, q->dwErrorControl};
}

// Reads a value under HKEY_LOCAL_MACHINE into a 512-character buffer, whose size is passed in
// bytes. RRF_NOEXPAND keeps %SystemRoot% as written, so the stored text and its REG_EXPAND_SZ type
// can be checked. Any failure, a missing key included, gives an empty string; the uninstall check
// relies on that.
std::wstring regText(const wchar_t* key, const wchar_t* value, DWORD* type) {
  wchar_t buf[512];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_ANY | RRF_NOEXPAND, type, buf, &size) !=
      ERROR_SUCCESS) {
    return L"";
  }
  return buf;
}

constexpr wchar_t kSourceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\tavo-agent";

TEST(ServiceWin, InstallRegistersStartsAndUninstallRemoves) {
  removeLeftovers();
  const std::string program = standIn();
  Registration r = forTests(program);
  ASSERT_THAT(r.Install(), IsOk());

  auto m = Connect();
  ASSERT_TRUE(m);
  auto state = waitFor(**m, State::Running);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, State::Running) << "the stand-in runs the real dispatcher";

  // The configuration is read straight through the Windows API, as the service control manager
  // stores it, rather than through Manager.
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = ::OpenServiceW(scm, L"tavo-agent", SERVICE_QUERY_CONFIG);
  ASSERT_NE(s, nullptr);
  const Config c = queryConfig(s);
  // The stored command line must be the program as WindowsCommandLine writes it, followed by the
  // run argument.
  EXPECT_EQ(win::Narrow(c.binary), detail::WindowsCommandLine(program, {"run"}));
  EXPECT_EQ(c.display, L"TAVO device agent");
  EXPECT_EQ(c.account, L"LocalSystem");
  EXPECT_EQ(c.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(c.start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(c.errorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  {
    BYTE buf[1024];
    DWORD need = 0;
    ASSERT_TRUE(::QueryServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, buf, sizeof buf, &need));
    EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf)->lpDescription, L"TAVO Kalix client agent.");
  }
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(scm);

  DWORD type = 0;
  EXPECT_EQ(regText(kSourceKey, L"EventMessageFile", &type), L"%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  // size is in bytes. RRF_RT_REG_DWORD makes the call fail when the value has another type.
  DWORD types = 0, size = sizeof types;
  EXPECT_EQ(::RegGetValueW(HKEY_LOCAL_MACHINE, kSourceKey, L"TypesSupported", RRF_RT_REG_DWORD, nullptr,
                           &types, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);

  SCOPED_TRACE("installed again over the running one");
  // A second Install while the service runs must succeed, and the service must be Running again
  // afterwards.
  ASSERT_THAT(r.Install(), IsOk()) << "an already registered event source does not fail it";
  state = waitFor(**m, State::Running);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, State::Running);

  // A stop request reaches the service loop, which ends with exit code 0.
  ASSERT_THAT((*m)->Stop(kName), IsOk());
  // Stopped alone does not show a clean end, so the exit code is read from the status below.
  state = waitFor(**m, State::Stopped);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, State::Stopped);
  {
    SC_HANDLE scm2 = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s2 = ::OpenServiceW(scm2, L"tavo-agent", SERVICE_QUERY_STATUS);
    SERVICE_STATUS st{};
    EXPECT_TRUE(::QueryServiceStatus(s2, &st));
    EXPECT_EQ(st.dwWin32ExitCode, 0u);
    ::CloseServiceHandle(s2);
    ::CloseServiceHandle(scm2);
  }
  // Starting again after the stop shows that the registration outlives a stop.
  ASSERT_THAT((*m)->Start(kName), IsOk());
  state = waitFor(**m, State::Running);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, State::Running);

  ASSERT_THAT(r.Uninstall(), IsOk());
  // Exists must answer rather than fail, and the answer must be false.
  auto there = (*m)->Exists(kName);
  ASSERT_TRUE(there);
  EXPECT_FALSE(*there);
  EXPECT_EQ(regText(kSourceKey, L"EventMessageFile", &type), L"") << "the event source goes too";
}

// The service is created, given its recovery actions, read back and deleted before any check of
// the actions, so a failing check leaves nothing registered.
TEST(ServiceWin, RecoveryActions) {
  removeLeftovers();
  auto m = Connect();
  ASSERT_TRUE(m);
  ASSERT_THAT((*m)->Create(standIn()), IsOk());
  ASSERT_THAT((*m)->SetRecovery(), IsOk());
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = ::OpenServiceW(scm, L"tavo-agent", SERVICE_QUERY_CONFIG);
  std::vector<BYTE> buf(4096);
  DWORD need = 0;
  // When OpenServiceW fails, s is null and the query is skipped, so got stays false.
  const bool got = s && ::QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(),
                                                static_cast<DWORD>(buf.size()), &need);
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(scm);
  ASSERT_THAT((*m)->Delete(kName), IsOk());

  const auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  // With !got the condition short-circuits, so fa->cActions is only read from a buffer that the
  // query filled.
  if (testsupport::UnderWine() && (!got || fa->cActions == 0)) {
    GTEST_SKIP() << "Wine's service manager does not keep failure actions: run it on Windows";
  }
  ASSERT_TRUE(got);
  // The reset period is in seconds, here one day. Each of the three actions is a restart, with
  // delays in milliseconds: 10 s, 30 s and 60 s.
  EXPECT_EQ(fa->dwResetPeriod, 86400u);
  ASSERT_EQ(fa->cActions, 3u);
  const DWORD delays[] = {10'000, 30'000, 60'000};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
  }
}

TEST(ServiceWin, UninstallWithoutAServiceIsTheLegacyRemovalsResult) {
  removeLeftovers();
  Registration r = forTests(standIn());
  // With nothing registered, both Uninstall and the removal of the older service must still
  // succeed.
  EXPECT_THAT(r.Uninstall(), IsOk());
  EXPECT_THAT(r.RemoveLegacyFleetService(), IsOk());
}

TEST(ServiceWin, TheLegacyDeviceAgentServiceIsRemoved) {
  removeLeftovers();
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  // The older service is registered directly with the test program's command line and no
  // arguments, so RemoveLegacyFleetService has something to delete.
  const std::wstring image = *win::Widen(detail::WindowsCommandLine(standIn(), {}));
  SC_HANDLE s = ::CreateServiceW(scm, L"tavo-devices", L"tavo-devices", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                 image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(scm);

  Registration r = forTests(standIn());
  ASSERT_THAT(r.RemoveLegacyFleetService(), IsOk());
  auto m = Connect();
  ASSERT_TRUE(m);
  auto there = (*m)->Exists("tavo-devices");
  ASSERT_TRUE(there);
  EXPECT_FALSE(*there);
}

TEST(ServiceWin, ATestProgramIsNoService) {
  // The test process is not a service. The test program, started as a plain process, sees
  // IsService false and returns 3.
  EXPECT_FALSE(IsService());
  // The stand-in started by hand knows it is not one either.
  auto p = Start(Context::Background(), {.program = standIn()});
  ASSERT_TRUE(p);
  auto status = p->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
}

TEST(ServiceWin, AProgramOthersCanChangeIsRefused) {
  testsupport::TempDir dir;
  const std::string program = dir / "tavo-agent.exe";
  // The copy goes into a fresh temporary folder, so failing when the file exists (TRUE) cannot
  // trip.
  ASSERT_TRUE(::CopyFileW(win::Widen(standIn())->c_str(), win::Widen(program)->c_str(), TRUE));
  // The temporary folder belongs to the user running the tests.
  Error err = CheckInstallPlace(program);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("refusing to register the service for " + Quote(program) + ": "));
  EXPECT_THAT(err.Text(), HasSubstr("Program Files"));
}

}  // namespace
}  // namespace tavo::service
