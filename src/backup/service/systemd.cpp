// Linux: the unit file and the notification texts, kept apart from the
// system calls so that tests read them directly.
#include "backup/service/systemd_internal.h"

#include <fmt/format.h>

#include "common/strings.h"

namespace tavo::service::internal {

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

Result<std::string> environmentLine(std::string_view name, std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // A line feed would end the assignment and start a line of the unit's own.
    if (u < 0x20 || u == 0x7f) {
      return Errorf("{}={} cannot be written into a unit file: it holds control characters", name,
                    Quote(value));
    }
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';  // specifiers are expanded in assignments, variables are not
    out += c;
  }
  if (out.empty() || out[0] != '/') {
    return Errorf("{}={} cannot be written into a unit file: not an absolute path", name,
                  Quote(value));
  }
  return fmt::format("Environment=\"{}={}\"", name, out);
}

int systemdVersion(std::string_view versionOutput) {
  const std::string_view first = versionOutput.substr(0, versionOutput.find('\n'));
  std::vector<std::string> fields;
  for (std::string& f : Split(first, " ")) {
    if (!f.empty()) fields.push_back(std::move(f));
  }
  if (fields.size() < 2 || fields[0] != "systemd") return 0;
  int v = 0;
  for (const char c : fields[1]) {
    if (c < '0' || c > '9' || v > 100000) return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<std::string> UnitFile(std::string_view program, const UnitOptions& opts) {
  auto exec = execPath(program);
  if (!exec) return exec.error();
  std::string environment;
  if (!opts.programData.empty()) {
    auto line = environmentLine("ProgramData", opts.programData);
    if (!line) return line.error();
    environment = *line + "\n";
  }
  // Restart=on-abnormal: like the Windows recovery actions, a crash restarts
  // the agent, a service that stopped itself with an exit code does not.
  // StartLimitIntervalSec=0: restarts go on for ever, as the recovery
  // actions do, instead of stopping backups after a few crashes. The delay
  // grows from 10 s to 60 s where systemd can say so.
  std::string steps;
  if (opts.systemdVersion >= kRestartStepsSince) steps = "RestartSteps=2\nRestartMaxDelaySec=60s\n";
  // KillMode=mixed: the stop request goes to the agent alone, which stops
  // its device agent and restic itself; what is left is killed at the end.
  // The agent backs up and restores the whole machine and its remote console
  // is an administrator's shell, so the unit confines only what none of them
  // needs (see the README).
  return fmt::format(
      "# {} ({}), written by its installer: changes are lost at the next install.\n"
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={} run\n"
      "{}"
      "User=root\n"
      "Restart=on-abnormal\n"
      "RestartSec=10s\n"
      "{}"
      "TimeoutStopSec=60s\n"
      "KillMode=mixed\n"
      "LockPersonality=yes\n"
      "RestrictRealtime=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kDisplayName, kName, kDescription, *exec, environment, steps);
}

std::string notification(const Status& status) {
  switch (status.state) {
    case State::Running:
      return "READY=1\nSTATUS=" + (status.note.empty() ? std::string("running") : status.note);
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

bool journalStreamIs(std::string_view variable, unsigned long long device,
                     unsigned long long inode) {
  const auto colon = variable.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view s, unsigned long long& out) {
    if (s.empty() || s.size() > 20) return false;
    out = 0;
    for (const char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<unsigned long long>(c - '0');
    }
    return true;
  };
  unsigned long long dev = 0, ino = 0;
  return number(variable.substr(0, colon), dev) && number(variable.substr(colon + 1), ino) &&
         dev == device && ino == inode;
}

}  // namespace tavo::service::internal
