// Linux test helper: a process that owns a console, so that a test can kill
// it with SIGKILL and look at what is left. Usage:
//   tavo_conpty_helper namespace|subreaper|nocap COMMANDS
// It starts a console (nocap: after giving up the right to make PID
// namespaces, so the console has to fall back), types COMMANDS into it,
// prints "namespaced=0|1", any log line, then "ready", and waits to die.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "devices/conpty/conpty_internal.h"

using namespace tavo::devices::conpty::internal;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool dropSysAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[0].effective &= ~(1U << CAP_SYS_ADMIN);
  data[0].permitted &= ~(1U << CAP_SYS_ADMIN);
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  if (mode == "nocap" && !dropSysAdmin()) return 3;
  Options o = processOptions();
  o.containment = mode == "subreaper" ? Containment::kSubreaper : Containment::kNamespace;
  o.log = say;
  // Without the right to make namespaces the console falls back by itself,
  // and says so through the log function the agent gives (the public start).
  std::shared_ptr<Console> console;
  if (mode == "nocap") {
    auto shell = tavo::devices::conpty::Start(80, 25, false, std::nullopt, "/bin/sh", say);
    if (!shell) {
      say("error: " + shell.error().Text());
      return 1;
    }
    console = std::dynamic_pointer_cast<Console>(*shell);
  } else {
    auto started = start(80, 25, false, std::nullopt, "/bin/sh", o);
    if (!started) {
      say("error: " + started.error().Text());
      return 1;
    }
    console = *started;
  }
  if (!console) return 1;
  // Keep the terminal drained, so the console never blocks on its output.
  std::thread([c = console] {
    char buf[4096];
    while (c->Read(buf)) {
    }
  }).detach();
  if (!console->Write(std::string(argv[2]) + "\n")) return 1;
  say(std::string("namespaced=") + (console->Namespaced() ? "1" : "0"));
  say("ready");
  for (;;) ::pause();
}
