// What the end-to-end suites of the running agent share: a folder of their
// own holding ProgramData and restic's cache, the test appliance, the agent's
// process, and a wait on what the appliance saw.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/os.h"
#include "common/process.h"
#include "support/appliance.h"
#include "support/tempdir.h"

namespace tavo::e2e {

namespace fs = std::filesystem;

// The processes whose command line holds every one of `words`, by their ids.
inline std::vector<std::int64_t> processesWith(const std::vector<std::string>& words) {
  std::vector<std::int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = os::ReadFile((e.path() / "cmdline").string());
    if (!cmdline) continue;
    bool all = true;
    for (const auto& w : words) all = all && cmdline->find(w) != std::string::npos;
    if (all) out.push_back(std::stoll(name));
  }
  return out;
}

// A file's text, or a note that it is missing (for failure messages).
inline std::string readFile(const fs::path& p) {
  auto text = os::ReadFile(p.string());
  return text ? *text : std::string("(missing: ") + p.string() + ")";
}

class AgentE2E : public ::testing::Test {
 protected:
  explicit AgentE2E(std::string_view prefix) : tmp_(prefix) {}

  // ProgramData and the cache; only root may change the folders above the
  // agent's, whatever the umask.
  void makeFolders() {
    ASSERT_TRUE(fs::create_directories(programData()));
    fs::permissions(programData(), fs::perms(0755));
    ASSERT_TRUE(fs::create_directories(dir() / "cache"));
  }

  void TearDown() override {
    if (agent_) {
      agent_->Kill();
      (void)agent_->Wait();
    }
    agent_.reset();
    appliance_.reset();
  }

  fs::path dir() const { return tmp_.path(); }
  fs::path programData() const { return dir() / "ProgramData"; }
  fs::path base() const { return programData() / "Tavo" / "Agent"; }

  // The environment of every tavo-agent: ProgramData in the test's folder,
  // restic's cache there too, and nothing a service manager would set.
  std::vector<std::string> env() const {
    std::vector<std::string> vars = Environ();
    for (const char* name : {"TAVO_ADMIN_PASSWORD", "NOTIFY_SOCKET", "INVOCATION_ID",
                             "JOURNAL_STREAM", "LISTEN_FDS", "LISTEN_PID"}) {
      RemoveEnvEntry(vars, name);
    }
    SetEnvEntry(vars, "ProgramData", programData().string());
    SetEnvEntry(vars, "RESTIC_CACHE_DIR", (dir() / "cache").string());
    return vars;
  }

  // The arguments that enrol this machine with the appliance without a
  // service, with the folder `paths` to back up.
  std::vector<std::string> installArgs(const fs::path& paths) const {
    return {"install",    "--no-service",
            "--yes",      "--server",
            "127.0.0.1:" + std::to_string(appliance_->Port("enroll")),
            "--username", "admin",
            "--password", "tavo-admin-password",
            "--paths",    paths.string()};
  }

  // Enrols this machine (installArgs), then starts `tavo-agent run` as agent_.
  void installAndRun(const fs::path& paths) {
    ProcessSpec install{.program = TAVO_AGENT_BIN,
                        .args = installArgs(paths),
                        .env = env(),
                        .stdoutTo = Output::kCapture,
                        .stderrTo = Output::kStdout};
    auto installer = Start(Context::Background(), std::move(install));
    ASSERT_TRUE(installer) << installer.error().Text();
    auto installed = installer->Wait();
    ASSERT_TRUE(installed && installed->Success()) << installer->CapturedStdout();

    auto agent = Start(Context::Background(), {.program = TAVO_AGENT_BIN,
                                               .args = {"run"},
                                               .env = env(),
                                               .stdoutTo = Output::kCapture,
                                               .stderrTo = Output::kStdout});
    ASSERT_TRUE(agent) << agent.error().Text();
    agent_ = std::move(*agent);
  }

  // Polls the control API until `pred` holds for the answer of GET `what`, or
  // `limit` passes.
  nlohmann::json waitFor(const std::string& what, std::chrono::seconds limit,
                         const std::function<bool(const nlohmann::json&)>& pred) {
    nlohmann::json last;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = appliance_->Call("GET", what)) {
        last = *r;
        if (pred(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "waited in vain on " << what << ": " << last.dump() << "\nagent log:\n"
                  << readFile(base() / "agent.log");
    return last;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<testsupport::Appliance> appliance_;
  std::optional<Process> agent_;
};

}  // namespace tavo::e2e
