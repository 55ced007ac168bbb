// A service program for the service's Windows tests: the real dispatcher and
// service loop, with nothing to seal, no configuration and a supervisor that
// runs until it is stopped, so that the service keeps running until the
// service control manager stops it. Started by hand it ends with 3.
#include <memory>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/sync.h"

#include "backup/service/service.h"

using namespace tavo;
using namespace tavo::service;

int main() {
  if (!IsService()) return 3;
  Handler h;
  h.SealBaseDir = [](const std::vector<std::string>&) {
    config::Seal s;
    s.Sealed = true;
    return s;
  };
  h.LogSeal = [](const config::Seal&) {};
  h.StartLog = [](const std::string&) {};
  h.Load = []() -> Result<config::Config> {
    return Error::FromCode("no agent.json", std::make_error_code(std::errc::no_such_file_or_directory));
  };
  h.ApplianceHost = [](std::string_view, std::string_view) { return std::string(); };
  h.Run = [](const Context&, const config::Config&) { return Error{}; };
  h.Supervise = [](const Context& ctx, const std::string&, const std::string&, const std::string&,
                   std::function<void(const std::string&)>) {
    auto done = std::make_shared<Done>();
    std::thread([ctx, done] {
      while (Sleep(ctx, std::chrono::hours(1))) {
      }
      done->Close();
    }).detach();
    return done;
  };
  return RunService(h) ? 1 : 0;
}
