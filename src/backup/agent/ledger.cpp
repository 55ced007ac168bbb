// The two small state files of the run loop: ledger.json (which cycles are
// closed for good) and jobs.json (the last job and the last good one).
#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "platform/secfile/secfile.h"
#include "common/json.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::agent {

using namespace internal;

namespace {

// Job messages are cut to this many bytes by cutMessage, always at a character boundary.
constexpr std::size_t kMessageLimit = 1024;
// Both files hold what only the agent may read.
constexpr unsigned kPerm = 0600;

}  // namespace

// ---- Ledger -------------------------------------------------------------------

namespace internal {

// Writes one key per kind, each holding the last closed date string for that kind.
std::string encodeLedger(const Ledger& l) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [kind, date] : l.dates) j[kind] = date;
  return EncodeCompact(j);
}

// A missing file is normal and not logged, while other read errors are. Content that will not
// parse is logged too. Each of these cases returns an empty ledger that still holds `path`, so the
// next close() rewrites the file from scratch.
Ledger loadLedger(const std::string& path) {
  Ledger l{.path = path, .dates = {}};
  auto data = os::ReadFile(path);
  if (!data) {
    if (!IsNotExist(data.error())) Logf("ledger: {}", data.error().Text());
    return l;
  }
  std::map<std::string, std::string> dates;
  if (Error err = UnmarshalJSON(*data, dates)) {
    Logf("ledger {} unreadable, starting afresh: {}", path, err.Text());
    return l;
  }
  l.dates = std::move(dates);
  return l;
}

// A failed write is only logged: the dates in memory stay as they are, so later checks in this run
// still see them.
void Ledger::save() const {
  if (Error err = secfile::WriteFile(path, encodeLedger(*this), kPerm)) {
    Logf("ledger: cannot save {}: {}", path, err.Text());
  }
}

// The comparison is lexical, so it follows time order only while date strings share one
// fixed-width form. "10" sorts before "9".
bool Ledger::closed(std::string_view kind, std::string_view date) const {
  auto it = dates.find(std::string(kind));
  return it != dates.end() && it->second >= date;
}

void Ledger::close(std::string_view kind, std::string_view date) {
  // operator[] inserts an empty string for a new kind, and the check below treats that as nothing
  // recorded.
  std::string& recorded = dates[std::string(kind)];
  // The closed date only moves forward. An equal or older date neither changes it nor rewrites the
  // file.
  if (!recorded.empty() && recorded >= date) return;
  recorded = std::string(date);
  save();
}

// ---- Job records ----------------------------------------------------------------

std::string cutMessage(std::string_view message) {
  // Short messages are returned whole, with no decoding.
  if (message.size() <= kMessageLimit) return std::string(message);
  std::size_t end = 0;
  while (end < message.size()) {
    // Walks whole runes, so the cut never splits a multi-byte sequence. For example, a 1023-byte
    // prefix followed by a 2-byte rune is cut to 1023 bytes.
    const DecodedRune r = DecodeRune(message.substr(end));
    if (end + r.size > kMessageLimit) break;
    end += r.size;
  }
  return std::string(message.substr(0, end));
}

}  // namespace internal

namespace {

// ordered_json keeps the keys in insertion order. Empty snapshot and message fields are left out.
nlohmann::ordered_json encodeRecord(const JobRecord& r) {
  nlohmann::ordered_json j = {{"kind", r.Kind}, {"jobId", r.JobID}, {"status", r.Status}};
  if (!r.Snapshot.empty()) j["snapshot"] = r.Snapshot;
  if (!r.Message.empty()) j["message"] = r.Message;
  j["startedAt"] = FormatRFC3339(r.StartedAt);
  j["endedAt"] = FormatRFC3339(r.EndedAt);
  return j;
}

}  // namespace

Error internal::decodeTime(const nlohmann::json& obj, std::string_view key, Time& out) {
  std::string text;
  if (Error err = ReadField(obj, key, text)) return err;
  // An empty string leaves `out` as it was, so a zero time stays zero.
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  if (!t) return t.error();
  out = *t;
  return {};
}

Error DecodeJSON(const nlohmann::json& j, JobRecord& r) {
  FieldReader reader(j);
  reader.Read("kind", r.Kind)
      .Read("jobId", r.JobID)
      .Read("status", r.Status)
      .Read("snapshot", r.Snapshot)
      .Read("message", r.Message);
  // Field errors are returned before either time is parsed.
  if (Error err = reader.Err()) return err;
  if (Error err = decodeTime(j, "startedAt", r.StartedAt)) return err;
  return decodeTime(j, "endedAt", r.EndedAt);
}

nlohmann::ordered_json ToJSON(const JobRecords& records) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // A record that is absent is omitted, so with neither record the output is "{}".
  if (records.Last) j["last"] = encodeRecord(*records.Last);
  if (records.LastOk) j["lastOk"] = encodeRecord(*records.LastOk);
  return j;
}

std::string internal::encodeJobs(const JobRecords& records) {
  return EncodeIndented(ToJSON(records)) + "\n";
}

JobRecords LoadJobs(const std::string& path) {
  auto data = os::ReadFile(path);
  // A file that cannot be read yields empty records, the same as a new agent.
  if (!data) return {};
  return internal::decodeJobs(*data);
}

JobRecords internal::decodeJobs(std::string_view text) {
  auto doc = ParseJSON(text);
  // Bad JSON, a non-object or a bad field all yield empty records, dropping both `last` and
  // `lastOk`.
  if (!doc || !doc->is_object()) return {};
  JobRecords out;
  FieldReader reader(*doc);
  reader.Read("last", out.Last).Read("lastOk", out.LastOk);
  if (reader.Err()) return {};
  return out;
}

namespace internal {

void recordJob(const std::string& path, std::string_view kind, std::string_view jobID,
               std::string_view status, std::string_view snapshot, std::string_view message,
               Time started, Time ended) {
  // An empty path turns job recording off.
  if (path.empty()) return;
  JobRecord rec{.Kind = std::string(kind),
                .JobID = std::string(jobID),
                .Status = std::string(status),
                .Snapshot = std::string(snapshot),
                .Message = cutMessage(message),
                .StartedAt = started,
                .EndedAt = ended};
  // Read-modify-write of the file. If the old file cannot be read, the earlier `lastOk` is lost.
  JobRecords records = LoadJobs(path);
  records.Last = rec;
  // Every status other than "error" counts as a good job.
  if (rec.Status != "error") records.LastOk = rec;
  // A failed write is only logged. The job itself is not failed for it.
  if (Error err = secfile::WriteFile(path, encodeJobs(records), kPerm)) {
    Logf("job record: cannot save {}: {}", path, err.Text());
  }
}

}  // namespace internal

}  // namespace tavo::agent
