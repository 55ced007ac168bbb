/*
 * Tests for the status verb's output. They cover byte and time-left units, the progress line, the
 * JSON keys and which ones are left out, the escaping of every outside text in the plain report,
 * and how readCertificate takes a file's first PEM block. Fixed timestamps come from at(), so the
 * expected strings never depend on the clock. Table tests run each case through one function under
 * SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/cli/cli_internal.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"
#include "support/appliance.h"
#include "support/matchers.h"
#include "support/restic.h"
#include "support/tempdir.h"

namespace tavo::cli {
namespace {

using namespace internal;
using namespace std::chrono_literals;
using testsupport::IsOk;
namespace fs = std::filesystem;

// A bad timestamp fails the test here and falls back to Time{}, so the test goes on with a wrong
// value instead of dereferencing an empty result.
Time at(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

// 35 MiB plus 1000 bytes is just over 35, so no decimal. 2.94 GiB shows as 2.9. The largest int64
// as a double is 2^63, which shows as 8.0 EiB.
TEST(HumanUnits, Bytes) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {10 * 1024 - 1, "10 KiB"},  // 9.999 rounds to ten: no decimal then
      {35 * 1024 * 1024 + 1000, "35 MiB"},
      {1.2 * (1 << 30), "1.2 GiB"},
      {2.94 * (1 << 30), "2.9 GiB"},
      {-5, "0 B"},
      {9223372036854775807.0, "8.0 EiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(humanBytes(c.in), c.want);
  }
}

// Exactly half a minute rounds up: 149 s gives 2m but 150 s gives 3m. 3569 s rounds to 59m, while
// 3570 s reaches 60 minutes and shows as 1h0m.
TEST(HumanUnits, TimeLeft) {
  struct Case {
    std::chrono::seconds in;
    std::string want;
  } cases[] = {
      {-3s, "0s"}, {0s, "0s"}, {59s, "59s"}, {60s, "1m"}, {149s, "2m"}, {150s, "3m"},
      {3569s, "59m"}, {3570s, "1h0m"}, {7500s, "2h5m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(humanLeft(c.in), c.want);
  }
}

TEST(RunningLine, Forms) {
  // In the full case 42.7% floors to 42. Both byte counts stay under ten and keep one decimal. 35
  // MiB/s has no decimal. Three minutes left, rounded, gives "3m".
  const Time now = at("2026-03-01T10:00:00Z");
  const agent::Progress full{.Kind = "day",
                             .Percent = 42.7,
                             .BytesDone = static_cast<std::int64_t>(1.2 * (1 << 30)),
                             .BytesTotal = static_cast<std::int64_t>(2.9 * (1 << 30)),
                             .BytesPerSecond = 35.0 * (1 << 20),
                             .EstimatedEnd = now + 3min};
  // With no rate and no end the line stops after the byte counts. 5000 bytes is about 4.88 KiB,
  // shown as 4.9.
  agent::Progress scanning{.Kind = "week", .BytesDone = 0, .BytesTotal = 5000};
  agent::Progress hostile = full;
  // The newline and the escape sequence come back as visible escapes, so the kind cannot start a
  // new line or move the cursor.
  hostile.Kind = "day\n\x1b[2Kdone";
  struct Case {
    std::string name;
    agent::Progress p;
    std::string want;
  } cases[] = {
      {"everything known", full,
       "running: backup day, 42% (1.2 GiB of 2.9 GiB), 35 MiB/s, about 3m left"},
      {"no rate and no end yet", scanning, "running: backup week, 0% (0 B of 4.9 KiB)"},
      {"a kind from the server stays on its line", hostile,
       "running: backup day\\n\\x1b[2Kdone, 42% (1.2 GiB of 2.9 GiB), 35 MiB/s, about 3m left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runningLine(c.p, now), c.want);
  }
}

TEST(StatusReport, JSONKeysAndOmissions) {
  StatusReport bare;
  bare.Version = "1.5.0";
  // A bare report keeps only the four keys that are always written. Every text field is empty, so
  // it is left out.
  EXPECT_EQ(EncodeCompact(ToJSON(bare)),
            R"({"version":"1.5.0","enrolled":false,"autoUpdate":false,"jobs":{}})");

  StatusReport full = bare;
  full.Enrolled = true;
  full.ClientID = "client-1";
  full.Hostname = "pc";
  full.Server = "https://a/tavo";
  full.ServerFingerprint = "ab";
  full.RepoURL = "rest:https://a:1/";
  full.WriteBaseURL = "https://a:1";
  full.SeededPaths = {"/home"};
  full.AutoUpdate = true;
  full.RestoreRoot = "/restore";
  // notBefore carries half a second, to show that the fraction survives into the JSON.
  full.Certificate = CertificateState{at("2026-01-01T00:00:00.5Z"), at("2026-04-01T00:00:00Z"), "1f"};
  // A certificate and an error are set together only so that both keys appear in one expected
  // string.
  full.CertificateError = "never together, but each has its key";
  agent::JobRecord job;
  job.Kind = "day";
  job.JobID = "job-1";
  job.Status = "ok";
  job.StartedAt = at("2026-02-01T22:00:00Z");
  job.EndedAt = at("2026-02-01T22:05:00Z");
  full.Jobs.Last = job;
  full.Running = agent::Progress{.Kind = "day",
                                 .Cycle = "2026-03-01",
                                 .JobID = "job-2",
                                 .Started = at("2026-03-01T09:00:00Z"),
                                 .Updated = at("2026-03-01T09:30:00Z"),
                                 .Percent = 12.5,
                                 .FilesDone = 1,
                                 .FilesTotal = 8,
                                 .BytesDone = 100,
                                 .BytesTotal = 800,
                                 .BytesPerSecond = 10,
                                 .Pid = 99,
                                 .PidStart = "never shown"};
  // A failed probe still writes "paths":[], since paths is always emitted.
  full.Probe = ProbeReport{.OK = false, .Error = "timeout"};
  EXPECT_EQ(
      EncodeCompact(ToJSON(full)),
      R"({"version":"1.5.0","enrolled":true,"clientId":"client-1","hostname":"pc",)"
      R"("server":"https://a/tavo","serverFingerprint":"ab","repoUrl":"rest:https://a:1/",)"
      R"("writeBaseUrl":"https://a:1","seededPaths":["/home"],"autoUpdate":true,)"
      R"("restoreRoot":"/restore","certificate":{"notBefore":"2026-01-01T00:00:00.5Z",)"
      R"("notAfter":"2026-04-01T00:00:00Z","serial":"1f"},)"
      R"("certificateError":"never together, but each has its key",)"
      R"("jobs":{"last":{"kind":"day","jobId":"job-1","status":"ok",)"
      R"("startedAt":"2026-02-01T22:00:00Z","endedAt":"2026-02-01T22:05:00Z"}},)"
      R"("running":{"kind":"day","cycle":"2026-03-01","jobId":"job-2",)"
      R"("started":"2026-03-01T09:00:00Z","updated":"2026-03-01T09:30:00Z","percent":12.5,)"
      R"("filesDone":1,"filesTotal":8,"bytesDone":100,"bytesTotal":800,"bytesPerSecond":10},)"
      R"("probe":{"ok":false,"error":"timeout","paths":[]}})");

  // An empty Paths list is still written, and the schedule is compared with EncodeSettings' own
  // output rather than a fixed text.
  ProbeReport reached{.OK = true, .Timezone = "Europe/Rome", .Excludes = {"/tmp"}};
  reached.Schedule = schedule::Settings{};
  EXPECT_EQ(EncodeCompact(ToJSON(reached)),
            R"({"ok":true,"schedule":)" + EncodeCompact(schedule::EncodeSettings({})) +
                R"(,"timezone":"Europe/Rome","paths":[],"excludes":["/tmp"]})");
}

// Every text of agent.json, the job records and the server comes from
// outside this program: none of them can add a line or drive the terminal.
TEST(StatusText, LinesAndEscapes) {
  const Time now = at("2026-03-01T10:00:00Z");
  config::Config cfg;
  // Newlines, carriage returns, ESC and BEL are planted in the configuration, the job record and
  // the probe answer. Each must come out escaped on its own line.
  cfg.ClientID = "c-9\n\x1b[1Aok";
  cfg.Hostname = "pc";
  cfg.ServerURL = "https://a/tavo";
  cfg.RepoURL = "rest:https://a:1/";
  cfg.ResticPath = "/usr/bin/restic";
  cfg.BackupPaths = {"/home", "/srv\r/x"};
  StatusReport r;
  r.Enrolled = true;
  // Only NotAfter reaches the text. NotBefore does not appear in the report.
  r.Certificate = CertificateState{now - 24h, at("2026-06-01T00:00:00Z"), "1"};
  agent::JobRecord last;
  last.Kind = "run\nnow";
  last.Status = "ok";
  // An hour before ten o'clock, so the last-job line shows 09:00:00Z.
  last.EndedAt = now - 1h;
  r.Jobs.Last = last;
  // No rate and no estimated end, so the progress line ends at "512 B of 1.0 KiB".
  r.Running = agent::Progress{.Kind = "day", .Percent = 50, .BytesDone = 512, .BytesTotal = 1024};
  r.Probe = ProbeReport{.OK = true, .Paths = {"/home", "/root\x1b]0;x\a"}, .Excludes = {"/home/x"}};
  EXPECT_EQ(statusText(r, cfg, now),
            "enrolled: yes\n"
            "clientId: c-9\\n\\x1b[1Aok\n"
            "hostname: pc\n"
            "server: https://a/tavo\n"
            "repo: rest:https://a:1/\n"
            "restic: /usr/bin/restic\n"
            "paths: /home, /srv\\r/x (seeded at enrolment; the server's list is authoritative)\n"
            "certificate: valid until 2026-06-01T00:00:00Z\n"
            "running: backup day, 50% (512 B of 1.0 KiB)\n"
            "last job: run\\nnow ok, 2026-03-01T09:00:00Z\n"
            "write-server: reachable, paths /home, /root\\x1b]0;x\\a\n"
            "  left out: /home/x\n");

  // Nothing optional: the seven lines alone; a failed probe names its error.
  StatusReport plain;
  plain.Enrolled = true;
  // OK is left unset, so the write-server line shows the escaped error instead of the reachable
  // paths.
  plain.Probe = ProbeReport{.Error = "schedule: 503\x1b[31m"};
  cfg.ClientID = "c-1";
  // No backup paths leaves an empty list, hence the two spaces after "paths:".
  cfg.BackupPaths = {};
  EXPECT_EQ(statusText(plain, cfg, now),
            "enrolled: yes\nclientId: c-1\nhostname: pc\nserver: https://a/tavo\n"
            "repo: rest:https://a:1/\nrestic: /usr/bin/restic\n"
            "paths:  (seeded at enrolment; the server's list is authoritative)\n"
            "write-server: schedule: 503\\x1b[31m\n");
}

TEST(ReadCertificate, FirstPEMBlock) {
  testsupport::TempDir tmp("tavo-cli-cert");
  testsupport::TestCert cert;
  ASSERT_TRUE(testsupport::makeCert(tmp.path(), cert));

  // The certificate first, as client.pem holds it: its validity and serial.
  auto state = readCertificate(cert.both);
  ASSERT_THAT(state, IsOk());
  // The test certificate's validity is 48 hours, as makeCert creates it.
  EXPECT_EQ(state->NotAfter - state->NotBefore, 48h);
  auto parsed = crypto::Certificate::ParsePEM(*os::ReadFile(cert.cert));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(state->Serial, parsed->SerialHex());
  // For this certificate the serial is lowercase hex and has no leading zero.
  EXPECT_EQ(state->Serial, ToLower(state->Serial));
  EXPECT_NE(state->Serial.front(), '0');

  // The first block is taken whatever its type: a key first is no certificate.
  const std::string keyFirst = tmp / "key-first.pem";
  // WriteFile returns an Error, which is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(testsupport::WriteFile(keyFirst, *os::ReadFile(cert.key) + *os::ReadFile(cert.cert)));
  EXPECT_FALSE(readCertificate(keyFirst));

  const std::string noPEM = tmp / "client.crt";
  ASSERT_FALSE(testsupport::WriteFile(noPEM, "no PEM here\n"));
  EXPECT_EQ(readCertificate(noPEM).error().Text(), noPEM + " holds no PEM certificate");

  // A read error is passed through unchanged, so IsNotExist still recognises a missing file.
  EXPECT_TRUE(IsNotExist(readCertificate(tmp / "missing").error()));
}

}  // namespace
}  // namespace tavo::cli
