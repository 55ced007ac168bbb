// The agent's own records, read back at every start: jobs.json, progress.json,
// ledger.json, the update's attempt.json and devices.json (whose values come
// from the appliance at enrolment). The first byte picks the record, the rest
// is its text. Whatever decodes must come back unchanged through its encoder;
// valid device settings must reach tavo-devices as exactly those values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "backup/fleet/fleet.h"
#include "backup/fleet/fleet_internal.h"
#include "backup/update/update_internal.h"
#include "common/json.h"
#include "devices/cli/cli_internal.h"

namespace {

namespace agent = tavo::agent;

void jobs(std::string_view text) {
  const agent::JobRecords r = agent::internal::decodeJobs(text);
  if (agent::internal::decodeJobs(agent::internal::encodeJobs(r)) != r) std::abort();
}

void progress(std::string_view text) {
  auto p = agent::internal::decodeProgress(text);
  if (!p) return;
  (void)agent::ToJSON(*p);
  auto again = agent::internal::decodeProgress(agent::internal::encodeProgress(*p));
  if (!again || *again != *p) std::abort();
}

void ledger(std::string_view text) {
  agent::internal::Ledger l;
  if (tavo::UnmarshalJSON(text, l.dates)) return;
  agent::internal::Ledger again;
  if (tavo::UnmarshalJSON(agent::internal::encodeLedger(l), again.dates) || again.dates != l.dates) {
    std::abort();
  }
  for (const auto& [kind, date] : l.dates) {
    if (!l.closed(kind, date)) std::abort();
  }
}

void attempt(std::string_view text) {
  namespace update = tavo::update::internal;
  auto a = update::decodeAttempt(text);
  if (!a) return;
  auto again = update::decodeAttempt(update::encodeAttempt(*a));
  if (!again || again->Version != a->Version || again->At != a->At) std::abort();
}

// The device agent's command line from these settings, read by its own parser.
void checkArgs(const tavo::fleet::Settings& s) {
  tavo::fleet::Plan plan{.Program = "tavo-devices",
                         .StateFolder = "/var/lib/tavo/agent/devices",
                         .LogFile = "/var/lib/tavo/agent/tavo-devices.log",
                         .Settings = s};
  const std::vector<std::string> args = plan.Args();
  auto opts = tavo::devices::cli::internal::parseOptions(args);
  if (!opts || opts->addr != s.Server || opts->serverid != s.ServerID ||
      opts->meshid != s.MeshID || opts->state != plan.StateFolder || opts->log != plan.LogFile ||
      !opts->shell.empty() || opts->inventory || opts->version) {
    std::abort();
  }
}

// devices.json, then a NUL and the repository's and server's addresses
// (NUL between them) that name the appliance for a loopback repair.
void devices(std::string_view text) {
  std::string repo, server;
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    std::string_view rest = text.substr(nul + 1);
    text = text.substr(0, nul);
    auto second = rest.find('\0');
    repo = rest.substr(0, second);
    if (second != std::string_view::npos) server = rest.substr(second + 1);
  }
  tavo::fleet::Settings s;
  if (tavo::UnmarshalJSON(text, s)) return;
  if (s.Validate()) return;
  checkArgs(s);
  tavo::fleet::Settings again;
  if (tavo::UnmarshalJSON(tavo::fleet::internal::Encode(s), again) || again != s) std::abort();
  const std::string host = tavo::fleet::ApplianceHost(repo, server);
  auto [repaired, changed] = s.RepairLoopback(host);
  if (!changed) return;
  if (repaired.Validate()) std::abort();
  checkArgs(repaired);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      jobs(text);
      break;
    case 1:
      progress(text);
      break;
    case 2:
      ledger(text);
      break;
    case 3:
      attempt(text);
      break;
    case 4:
      devices(text);
      break;
  }
  return 0;
}
