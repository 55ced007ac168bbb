// The service manager on Linux: systemd, driven through systemctl, with the
// agent's unit file and the datagram protocol by which a notify-type service
// tells systemd that it is ready and that it is stopping.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/service/service_internal.h"
#include "common/error.h"
#include "common/os.h"

namespace tavo::service::internal {

inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
// Exists exactly while systemd is the running init system.
inline constexpr std::string_view kSystemdRunDir = "/run/systemd/system";

// Where systemd and its tools are; tests point these into a temporary folder.
// ProgramData is the installer's own, carried into the unit so that the
// service uses the base folder the installation made.
struct Systemd {
  std::string UnitDir{kUnitDir};
  std::string Systemctl = "systemctl";
  std::string RunDir{kSystemdRunDir};
  std::string ProgramData = os::Getenv("ProgramData");
};

// systemd as the service manager. When systemd is not running the error
// says so, and how to run the agent instead.
Result<std::unique_ptr<Manager>> ConnectSystemd(const Systemd& where);

// "<name>.service".
std::string unitName(std::string_view name);
// `program` written as the program of an ExecStart= line: quoted when it
// holds blanks, with systemd's specifier character doubled. What systemd
// cannot take in a program's name (quotes, backslashes, control
// characters) and a relative path give an error.
Result<std::string> execPath(std::string_view program);
// What the unit file depends on besides the program.
struct UnitOptions {
  // The ProgramData folder the service must use; empty for the default base folder.
  std::string programData;
  // The running systemd's version (0 when unknown): RestartSteps= and
  // RestartMaxDelaySec= exist from version 254 on.
  int systemdVersion = 0;
};
inline constexpr int kRestartStepsSince = 254;

// The unit file of the agent's service, running `program` with "run".
Result<std::string> UnitFile(std::string_view program, const UnitOptions& opts = {});
// The Environment= line that sets `name` to `value` for the service: quoted,
// with systemd's escapes. A value that is not an absolute path or holds
// control characters gives an error.
Result<std::string> environmentLine(std::string_view name, std::string_view value);
// The version number of the first line of "systemctl --version"
// ("systemd 252 (252.38-1~deb12u1)"); 0 when there is none.
int systemdVersion(std::string_view versionOutput);

// The notification that tells systemd about a status report; empty when the
// report means nothing to systemd.
std::string notification(const Status& status);
// Sends one notification to the socket named as in $NOTIFY_SOCKET (a path,
// or "@" for the abstract namespace). Nothing is sent for an empty name.
Error Notify(std::string_view socket, std::string_view message);

// True when a /proc/<pid>/cgroup text places the process in the cgroup of
// `unit`, that is, systemd started it for that unit.
bool inUnitCgroup(std::string_view cgroup, std::string_view unit);

// CheckInstallPlace with the walk up the folders ending at `top` (inclusive)
// instead of the root folder, so that tests can build the folders.
Error checkInstallPlace(const std::string& program, const std::string& top);

// True when $JOURNAL_STREAM ("<device>:<inode>", decimal) names the stream
// that the standard error stream still is: systemd's journal reads it.
bool journalStreamIs(std::string_view variable, unsigned long long device,
                     unsigned long long inode);

}  // namespace tavo::service::internal
