// Linux: the unit file and the notification texts, kept apart from the
// system calls so that tests read them directly.
#include "backup/service/systemd.h"

#include <fmt/format.h>

#include "common/strings.h"

namespace tavo::service {

std::string unitName(std::string_view name) { return std::string(name) + ".service"; }

Result<std::string> execPath(std::string_view program) {
  std::string out;
  bool quote = false;
  for (const char c : program) {
    const auto u = static_cast<unsigned char>(c);
    // systemd refuses these in the program's name, escaped or not.
    if (u < 0x20 || u == 0x7f || c == '\\' || c == '"' || c == '\'') {
      return Errorf("{} cannot be written into a unit file as the program to start",
                    Quote(program));
    }
    if (c == '%') {
      out += "%%";  // specifiers are expanded everywhere; variables are not, in the name
    } else {
      out += c;
      if (c == ' ' || c == ';') quote = true;
    }
  }
  if (out.empty() || out[0] != '/') {
    return Errorf(
        "{} cannot be written into a unit file as the program to start: not an "
        "absolute path",
        Quote(program));
  }
  if (quote) return "\"" + out + "\"";
  return out;
}

Result<std::string> UnitFile(std::string_view program) {
  auto exec = execPath(program);
  if (!exec) return exec.error();
  // Restart=on-abnormal: like the Windows recovery actions, a crash restarts
  // the agent, a service that stopped itself with an exit code does not.
  // The start limit lets at most three restarts follow a start within a day.
  // KillMode=mixed: the stop request goes to the agent alone, which stops
  // its device agent and restic itself; what is left is killed at the end.
  return fmt::format(
      "# {} ({}), written by its installer: changes are lost at the next install.\n"
      "[Unit]\n"
      "Description={}\n"
      "After=network.target\n"
      "StartLimitIntervalSec=1d\n"
      "StartLimitBurst=4\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={} run\n"
      "User=root\n"
      "Restart=on-abnormal\n"
      "RestartSec=10s\n"
      "TimeoutStopSec=60s\n"
      "KillMode=mixed\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDisplayName, kName, kDescription, *exec);
}

std::string notification(const Status& status) {
  switch (status.state) {
    case State::Running:
      return "READY=1\nSTATUS=running";
    case State::StopPending:
      if (status.waitHint == 0) return "STOPPING=1\nSTATUS=stopping";
      return fmt::format("STOPPING=1\nSTATUS=stopping\nEXTEND_TIMEOUT_USEC={}",
                         std::uint64_t{status.waitHint} * 1000);
    default:
      return {};
  }
}

bool inUnitCgroup(std::string_view cgroup, std::string_view unit) {
  const std::string suffix = "/" + std::string(unit);
  for (const std::string& line : Split(cgroup, "\n")) {
    // "hierarchy-ID:controllers:path"; the path may itself hold colons.
    const auto first = line.find(':');
    if (first == std::string::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (HasSuffix(std::string_view(line).substr(second + 1), suffix)) return true;
  }
  return false;
}

}  // namespace tavo::service
