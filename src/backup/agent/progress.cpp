// The running job's progress file: what restic's status lines say, kept in
// the state folder for `status`, and recognised as stale once its writer has
// gone.
#include <algorithm>
#include <cmath>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "common/json.h"
#include "common/log.h"
#include "common/os.h"
#include "common/strings.h"
#include "platform/secfile/secfile.h"

namespace tavo::agent {

using namespace internal;

namespace {

// Root's alone, like every file of the state folder.
constexpr unsigned kPerm = 0600;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

Duration fromSeconds(double s) {
  // Beyond a century an estimate means nothing, and the conversion must not overflow.
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(std::min(s, 100.0 * 365 * 24 * 3600)));
}

}  // namespace

nlohmann::ordered_json ToJSON(const Progress& p) {
  nlohmann::ordered_json j = {{"kind", p.Kind}};
  if (!p.Cycle.empty()) j["cycle"] = p.Cycle;
  j["jobId"] = p.JobID;
  j["started"] = FormatRFC3339(p.Started);
  j["updated"] = FormatRFC3339(p.Updated);
  j["percent"] = p.Percent;
  j["filesDone"] = p.FilesDone;
  j["filesTotal"] = p.FilesTotal;
  j["bytesDone"] = p.BytesDone;
  j["bytesTotal"] = p.BytesTotal;
  j["bytesPerSecond"] = p.BytesPerSecond;
  if (p.EstimatedEnd) j["estimatedEnd"] = FormatRFC3339(*p.EstimatedEnd);
  return j;
}

std::string internal::encodeProgress(const Progress& p) {
  nlohmann::ordered_json j = ToJSON(p);
  j["pid"] = p.Pid;
  j["pidStart"] = p.PidStart;
  return EncodeIndented(j) + "\n";
}

Result<Progress> internal::decodeProgress(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error::New("progress: not a JSON object");
  Progress p;
  FieldReader r(*doc);
  r.Read("kind", p.Kind)
      .Read("cycle", p.Cycle)
      .Read("jobId", p.JobID)
      .Read("percent", p.Percent)
      .Read("filesDone", p.FilesDone)
      .Read("filesTotal", p.FilesTotal)
      .Read("bytesDone", p.BytesDone)
      .Read("bytesTotal", p.BytesTotal)
      .Read("bytesPerSecond", p.BytesPerSecond)
      .Read("pid", p.Pid)
      .Read("pidStart", p.PidStart);
  if (Error err = r.Err()) return err;
  if (Error err = internal::decodeTime(*doc, "started", p.Started)) return err;
  if (Error err = internal::decodeTime(*doc, "updated", p.Updated)) return err;
  Time end{};
  if (Error err = internal::decodeTime(*doc, "estimatedEnd", end)) return err;
  if (end != Time{}) p.EstimatedEnd = end;
  return p;
}

std::optional<Progress> LoadProgress(const std::string& path) {
  auto data = os::ReadFile(path);
  if (!data) return std::nullopt;
  auto p = decodeProgress(*data);
  if (!p || p->Pid <= 0 || p->PidStart.empty()) return std::nullopt;
  // A crashed agent leaves its file behind; its pid may since belong to
  // another process, which did not start when the writer did.
  if (processStartMark(p->Pid) != p->PidStart) return std::nullopt;
  return std::move(*p);
}

namespace internal {

ProgressFile::ProgressFile(std::string path, Progress job, Clock clock, Duration every)
    : path_(std::move(path)), p_(std::move(job)), clock_(std::move(clock)), every_(every) {
  p_.Pid = os::ProcessID();
  p_.PidStart = processStartMark(p_.Pid);
}

ProgressFile::~ProgressFile() {
  if (!written_) return;
  if (Error err = os::RemoveAll(path_)) Logf("job {}: cannot remove {}: {}", p_.JobID, path_, err);
}

void ProgressFile::Update(const restic::Status& s) {
  if (failed_) return;
  const Time now = clock_();
  if (written_ && now - p_.Updated < every_) return;

  // The rate since the previous update; restic's own average before that.
  double rate = 0;
  if (written_) {
    rate = static_cast<double>(s.BytesDone - p_.BytesDone) / seconds(now - p_.Updated);
  } else if (s.SecondsElapsed > 0) {
    rate = static_cast<double>(s.BytesDone) / s.SecondsElapsed;
  }
  p_.BytesPerSecond = std::isfinite(rate) && rate > 0 ? std::round(rate) : 0;
  p_.Updated = now;
  p_.Percent = std::round(s.Fraction * 1000) / 10;
  p_.FilesDone = s.FilesDone;
  p_.FilesTotal = s.FilesTotal;
  p_.BytesDone = s.BytesDone;
  p_.BytesTotal = s.BytesTotal;
  p_.EstimatedEnd.reset();
  if (s.SecondsRemaining >= 0) {
    p_.EstimatedEnd = now + fromSeconds(s.SecondsRemaining);
  } else if (p_.BytesPerSecond > 0 && s.BytesTotal > s.BytesDone) {
    p_.EstimatedEnd =
        now + fromSeconds(static_cast<double>(s.BytesTotal - s.BytesDone) / p_.BytesPerSecond);
  }

  if (Error err = secfile::WriteFile(path_, encodeProgress(p_), kPerm)) {
    Logf("job {}: cannot write {}: {}", p_.JobID, path_, err);
    failed_ = true;
    return;
  }
  written_ = true;
}

}  // namespace internal

}  // namespace tavo::agent
