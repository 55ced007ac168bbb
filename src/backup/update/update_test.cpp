/*
 * Tests the agent's self-update code. It covers version parsing and ordering, the choice of a
 * manifest entry, the signed message and its Ed25519 check, download name and URL rules, the
 * attempt record with its one-day retry hold, the random spread and manifest parsing. CheckTest
 * runs whole Updater::Check calls against a local appliance that serves a release folder over TLS.
 * A fake installer records each hand-over, and a clock the tests move by hand drives the hold.
 * Entries are signed with the tests' private key, so the whole checks run only when the build
 * trusts its public half.
 */
#include "backup/update/update.h"
#include "backup/update/update_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/os.h"
#include "common/strings.h"
#include "common/sync.h"
#include "support/appliance.h"
#include "support/log_capture.h"
#include "support/matchers.h"
#include "support/release.h"
#include "support/tempdir.h"

namespace tavo::update {
namespace {

namespace fs = std::filesystem;
using namespace internal;
using namespace std::chrono_literals;
using testsupport::IsOk;
using ::testing::HasSubstr;

// The tests' release key, public half: the build's default release key.
constexpr std::string_view kTestPublicKey = "CMOH+cmj24aBNHmIhZbwxP3oBOGvkpmiAB5qH6xR9yE=";

// The message as the maker signs it, written out here on its own.
std::string makerMessage(const Entry& e) {
  // Builds the signed message without calling SignedMessage, so the two can be compared. Product,
  // version, file and the lower-cased digest each end in a newline after a fixed first line; size
  // and signature are left out.
  return "tavo-agent-update\n" + e.Product + "\n" + e.Version + "\n" + e.File + "\n" +
         ToLower(e.Sha256) + "\n";
}

// `e` with the signature of `keyPEM` over its message.
Entry signedWith(Entry e, const std::string& keyPEM) {
  // A failed signing is only an EXPECT failure. The entry still comes back, holding the encoding
  // of no bytes, and the calling test goes on to fail its own checks.
  auto sig = testsupport::SignEd25519(keyPEM, makerMessage(e));
  EXPECT_TRUE(sig) << sig.error().Text();
  e.Sig = crypto::Base64Encode(sig ? *sig : std::string());
  return e;
}

Entry entryOf(std::string_view bytes, std::string file = "tavo-agent_1.6.0_amd64.deb",
              std::string version = "1.6.0") {
  Entry e;
  e.File = std::move(file);
  e.Product = "tavo-agent-linux";
  e.Version = std::move(version);
  // The digest and size come from exactly these bytes, so a check only passes when the host serves
  // the same bytes.
  e.Sha256 = crypto::SHA256Hex(bytes);
  e.Size = static_cast<std::int64_t>(bytes.size());
  return e;
}

// ---- Versions ----------------------------------------------------------------

TEST(Version, Parse) {
  using V = std::optional<std::array<std::int64_t, 3>>;
  struct Case {
    std::string name, text;
    V want;
  };
  // Accepted: one optional lower-case v, white space trimmed, and leading zeros dropped
  // ("01.002.0" gives 1,2,0). Refused: anything other than three non-negative decimal parts, and a
  // part that overflows int64, which has 19 digits at most.
  const std::vector<Case> cases = {
      {"plain", "1.6.0", V({1, 6, 0})},
      {"leading v", "v1.6.0", V({1, 6, 0})},
      {"white space around", " \t1.10.2\n", V({1, 10, 2})},
      {"leading zeros", "01.002.0", V({1, 2, 0})},
      {"upper-case V", "V1.6.0", std::nullopt},
      {"two parts", "1.6", std::nullopt},
      {"four parts", "1.6.0.1", std::nullopt},
      {"two v", "vv1.6.0", std::nullopt},
      {"empty part", "1..0", std::nullopt},
      {"negative", "1.-6.0", std::nullopt},
      {"letters", "1.6.0-rc1", std::nullopt},
      {"too large", "99999999999999999999.0.0", std::nullopt},
      {"empty", "", std::nullopt},
      {"development build", "dev", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullopt stands for a refused text.
    EXPECT_EQ(parseVersion(c.text), c.want);
  }
}

TEST(Version, Newer) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // True only when both sides parse and a is strictly greater, part by part as numbers: 1.10.0
  // beats 1.9.9 because 10 > 9. Any unparsable side gives false, so "dev" neither updates nor is
  // updated.
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.9", true},   {"1.9.9", "1.10.0", false}, {"2.0.0", "1.99.99", true},
      {"1.6.1", "1.6.0", true},    {"1.6.0", "1.6.0", false},  {"v1.6.0", "1.6.0", false},
      {"v1.6.1", "1.6.0", true},   {"1.6.1", "dev", false},    {"dev", "1.0.0", false},
      {"V1.7.0", "1.6.0", false},  {"1.7", "1.6.0", false},    {"1.7.0.1", "1.6.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " over " + c.b);
    EXPECT_EQ(Newer(c.a, c.b), c.want);
  }
}

TEST(Pick, ChoosesTheNewestOfThisPlatform) {
  auto e = [](std::string file, std::string product, std::string version) {
    Entry x;
    x.File = std::move(file);
    x.Product = std::move(product);
    x.Version = std::move(version);
    return x;
  };
  const std::string P = "tavo-agent-linux";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::optional<std::string> wantFile;
  };
  // Pick keeps entries whose product matches exactly and whose extension matches in any case, and
  // skips unparsable versions. Of the rest it returns the newest; an equal version later in the
  // list does not replace the first one.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"1.10.0 over 1.9.9", {e("a.deb", P, "1.9.9"), e("b.deb", P, "1.10.0")}, "b.deb"},
      {"later but older", {e("a.deb", P, "1.10.0"), e("b.deb", P, "1.9.9")}, "a.deb"},
      {"first of two equal versions", {e("a.deb", P, "1.6.0"), e("b.deb", P, "v1.6.0")}, "a.deb"},
      {"invalid versions skipped",
       {e("a.deb", P, "V1.9.0"), e("b.deb", P, "1.9"), e("c.deb", P, "1.9.0.1"),
        e("d.deb", P, "1.5.0")},
       "d.deb"},
      {"another product never", {e("a.deb", "tavo-agent-windows", "9.0.0")}, std::nullopt},
      {"product compared exactly", {e("a.deb", "Tavo-Agent-Linux", "9.0.0")}, std::nullopt},
      {".msi never", {e("a.msi", P, "9.0.0"), e("b.deb", P, "1.0.0")}, "b.deb"},
      {"extension in any case", {e("A.DEB", P, "1.0.0")}, "A.DEB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Pick(c.entries, P, ".deb");
    // Asserting presence first means `*c.wantFile` is read only when a file is expected.
    ASSERT_EQ(got.has_value(), c.wantFile.has_value());
    if (got) {
      EXPECT_EQ(got->File, *c.wantFile);
    }
  }
}

// ---- Signature -----------------------------------------------------------------

TEST(Signature, MessageBytes) {
  Entry e;
  e.Product = "P";
  e.Version = "1.6.0";
  e.File = "F";
  e.Sha256 = "ABCDEF01";
  e.Size = 99;
  e.Sig = "ignored";
  // The upper-case digest comes out lower-cased, and the size 99 and the signature never appear in
  // the message.
  EXPECT_EQ(SignedMessage(e), "tavo-agent-update\nP\n1.6.0\nF\nabcdef01\n");
}

TEST(Signature, TheBuildTrustsTheTestKey) {
  // The tests of whole checks rely on it; a build with another key says so here.
  auto key = decodeKey(kTestPublicKey);
  ASSERT_TRUE(key) << key.error().Text();
  // The whole checks below sign with the test key, so they need the built-in key to equal it and
  // need LoadReleaseKey to succeed.
  EXPECT_EQ(releaseKey(), *key) << "this build's release key is not the tests' key";
  EXPECT_THAT(LoadReleaseKey(), IsOk());
}

TEST(Signature, ReleaseKeyText) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  // Only text that decodes to exactly 32 bytes is a key; 31 or 33 bytes are refused. Every refusal
  // names "release key".
  const std::vector<Case> cases = {
      {"the tests' key", std::string(kTestPublicKey), true},
      {"not Base64", "not a key at all, not a key at all, not a ke", false},
      {"31 bytes", crypto::Base64Encode(std::string(31, 'k')), false},
      {"33 bytes", crypto::Base64Encode(std::string(33, 'k')), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decodeKey(c.text);
    EXPECT_EQ(key.has_value(), c.ok);
    if (!key) {
      EXPECT_THAT(key.error().Text(), HasSubstr("release key"));
    }
  }
}

// Each case changes a copy of a good entry and expects the same text from the test key and from
// the built-in key. An empty text means the entry verifies.
TEST(Signature, Verify) {
  const std::string bytes = "the package";
  const std::string maker = testsupport::TestReleaseKeyPEM();
  ASSERT_FALSE(maker.empty());
  auto other = testsupport::NewEd25519KeyPEM();
  ASSERT_TRUE(other) << other.error().Text();
  const Entry good = signedWith(entryOf(bytes), maker);
  auto sigBytes = crypto::Base64Decode(good.Sig);
  ASSERT_TRUE(sigBytes);

  // Two outcomes are told apart. A signature that is missing, not Base64 or not 64 bytes is
  // malformed; a well-formed one that does not check is a mismatch.
  const std::string malformed = "unsigned or malformed signature";
  const std::string mismatch = "signature does not match the release key";
  struct Case {
    std::string name;
    std::function<void(Entry&)> change;
    std::string want;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"as signed", [](Entry&) {}, ""},
      {"the size is not signed", [](Entry& e) { e.Size += 1; }, ""},
      {"digest in upper case", [](Entry& e) { e.Sha256 = ToUpper(e.Sha256); }, ""},
      {"no signature", [](Entry& e) { e.Sig.clear(); }, malformed},
      {"63 bytes", [&](Entry& e) { e.Sig = crypto::Base64Encode(sigBytes->substr(0, 63)); },
       malformed},
      {"65 bytes", [&](Entry& e) { e.Sig = crypto::Base64Encode(*sigBytes + "x"); }, malformed},
      {"not Base64", [](Entry& e) { e.Sig[3] = '*'; }, malformed},
      {"another key", [&](Entry& e) { e = signedWith(e, *other); }, mismatch},
      {"another version", [](Entry& e) { e.Version = "1.6.1"; }, mismatch},
      {"another product", [](Entry& e) { e.Product = "tavo-agent-windows"; }, mismatch},
      {"another file", [](Entry& e) { e.File = "x.deb"; }, mismatch},
      {"another digest", [](Entry& e) { e.Sha256[0] = e.Sha256[0] == '0' ? '1' : '0'; }, mismatch},
      {"a flipped signature bit", [&](Entry& e) {
         // Flipping one bit keeps the length at 64 bytes, so the result is a mismatch rather than
         // a malformed signature.
         std::string s = *sigBytes;
         s[10] ^= 1;
         e.Sig = crypto::Base64Encode(s);
       },
       mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = good;
    c.change(e);
    EXPECT_EQ(verifyWith(e, *decodeKey(kTestPublicKey)).Text(), c.want);
    // Verify must agree with verifyWith, which the build's key test above makes possible.
    EXPECT_EQ(Verify(e).Text(), c.want) << "the built-in key";
  }
}

// ---- Download pieces -------------------------------------------------------------

TEST(Download, FileNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // Names with a slash, a backslash or a drive colon are refused, and so are ".", ".." and the
  // empty name. "..deb" passes because it is one plain name.
  const std::vector<Case> cases = {
      {"tavo-agent_1.6.0_amd64.deb", true},
      {"..deb", true},
      {"a/b.deb", false},
      {"/b.deb", false},
      {"a\\b.deb", false},
      {"..\\b.deb", false},
      {"C:b.deb", false},
      {"..", false},
      {".", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.name));
    Error err = checkFileName(c.name);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      // The refusal quotes the name as given.
      EXPECT_EQ(err.Text(), "unsafe file name " + Quote(c.name));
    }
  }
}

TEST(Download, FileURL) {
  // The last path segment of the manifest URL is replaced by the file name, and the name is put in
  // as it is, space included.
  EXPECT_EQ(fileURL("https://h.example/agent/linux/manifest.json", "a b.deb"),
            "https://h.example/agent/linux/a b.deb");
  EXPECT_EQ(fileURL("https://h.example/manifest.json", "x.deb"), "https://h.example/x.deb");
}

// ---- Attempt record ------------------------------------------------------------

TEST(Attempt, EncodeAndRead) {
  testsupport::TempDir dir;
  const Time at = Time(std::chrono::seconds(1764756000)) + 500ms;
  // Keys are written in the order version, then at. The time is UTC with trailing zeros of the
  // fraction dropped, so 500ms shows as ".5".
  const std::string text = encodeAttempt({"1.6.0", at});
  EXPECT_EQ(text, R"({"version":"1.6.0","at":"2025-12-03T10:00:00.5Z"})");
  ASSERT_FALSE(testsupport::WriteFile(dir / "attempt.json", text));
  auto a = readAttempt(dir.path());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Version, "1.6.0");
  EXPECT_EQ(a->At, at);

  // Broken JSON, a version of the wrong type and an unparsable time each read as no record, just
  // like a missing folder.
  for (const std::string& bad : {std::string("{garbage"), std::string(R"({"version":1})"),
                                 std::string(R"({"version":"1.6.0","at":"yesterday"})")}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(testsupport::WriteFile(dir / "attempt.json", bad));
    EXPECT_FALSE(readAttempt(dir.path()));
  }
  EXPECT_FALSE(readAttempt(dir / "missing"));
}

TEST(Attempt, TwentyFourHourGuard) {
  const Time at = Time(std::chrono::seconds(1764756000));
  struct Case {
    std::string name, version;
    Duration since;
    std::string want;
  };
  const std::string tail = " ago and is not running: not retried before 24h0m0s";
  // Elapsed time is rounded to the nearest minute: 29s shows 0s, 30s shows 1m0s, and 3h12m10s
  // shows 3h12m0s. One second before the day it still holds and shows 24h0m0s. The hold ends at
  // exactly 24h, and another version is never held.
  const std::vector<Case> cases = {
      {"at once", "1.6.0", 0s, "version 1.6.0 was installed 0s" + tail},
      {"29 seconds round down", "1.6.0", 29s, "version 1.6.0 was installed 0s" + tail},
      {"30 seconds round up", "1.6.0", 30s, "version 1.6.0 was installed 1m0s" + tail},
      {"3h12m", "1.6.0", 3h + 12min + 10s, "version 1.6.0 was installed 3h12m0s" + tail},
      {"just before a day", "1.6.0", 24h - 1s, "version 1.6.0 was installed 24h0m0s" + tail},
      {"a day later", "1.6.0", 24h, ""},
      {"another version at once", "1.6.1", 0s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryHold({"1.6.0", at}, c.version, at + c.since).Text(), c.want);
  }
}

TEST(Loop, Spread) {
  // Zero, a negative value and 1ns all give no wait.
  EXPECT_EQ(spread(0s), 0s);
  EXPECT_EQ(spread(-5s), 0s);
  EXPECT_EQ(spread(1ns), 0ns);
  std::set<Duration::rep> seen;
  for (int i = 0; i < 200; ++i) {
    const Duration d = spread(10min);
    ASSERT_GE(d, 0s);
    ASSERT_LT(d, 10min);
    seen.insert(d.count());
  }
  // With 200 draws in [0, 10min), more than 150 distinct values shows the wait is random rather
  // than fixed or coarse.
  EXPECT_GT(seen.size(), 150u) << "random, not fixed";
}

TEST(Manifest, Parse) {
  // Unknown keys such as "extra" are ignored.
  auto ok = parseManifest(
      R"([{"file":"a.deb","product":"p","version":"1.0.0","sha256":"ab","size":3,"sig":"c2ln","extra":1}])");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].File, "a.deb");
  EXPECT_EQ((*ok)[0].Size, 3);
  EXPECT_EQ((*ok)[0].Sig, "c2ln");
  // "null" parses as an empty list rather than an error.
  auto none = parseManifest("null");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Non-JSON text, an object, a field of the wrong type and empty text all fail with the
  // "manifest: " prefix.
  for (const std::string& bad : {std::string("<html>"), std::string(R"({"file":"a"})"),
                                 std::string(R"([{"size":"big"}])"), std::string("")}) {
    SCOPED_TRACE(bad);
    auto r = parseManifest(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(HasPrefix(r.error().Text(), "manifest: ")) << r.error().Text();
  }
}

// ---- Whole checks against the release host ---------------------------------------

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signed entries would not verify under another key, so the whole fixture skips rather
    // than fails.
    if (releaseKey() != *decodeKey(kTestPublicKey)) {
      GTEST_SKIP() << "this build trusts another release key than the tests'";
    }
    auto a = testsupport::Appliance::Start();
    ASSERT_TRUE(a) << a.error().Text();
    appliance_ = std::move(*a);
    http::Options o;
    // The client trusts only the appliance's CA, read from its file, and each request has a 30s
    // timeout.
    o.tls.trust = http::Trust::kPool;
    o.tls.roots = crypto::ParseCertificates(*os::ReadFile(appliance_->CAPath()));
    o.timeout = 30s;
    auto c = http::Client::New(std::move(o));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::make_shared<http::Client>(std::move(*c));
  }

  // Current is 1.5.0, so 1.6.0 counts as newer. The state folder lies under the temporary folder,
  // and the target is fixed to linux .deb. Time comes from now_, which tests move by hand.
  Updater updater() {
    Updater u;
    u.Current = "1.5.0";
    u.ManifestURL = appliance_->ReleaseURL() + "manifest.json";
    u.Dir = dir_ / "state/update";
    u.Target = [] { return Result<Target>(Target{"tavo-agent-linux", ".deb"}); };
    // The installer reads the file at hand-over time, so the recorded content is what lay at that
    // path then. It returns installErr_, which stays empty unless a test sets it.
    u.Install = [this](const std::string& path, const Entry& e) {
      auto content = os::ReadFile(path);
      installs_.push_back({path, e.Version, content ? *content : "(unreadable)"});
      return installErr_;
    };
    u.Client = client_;
    u.now = [this] { return now_; };
    return u;
  }

  // Puts `bytes` on the release host as `file` and lists `entries` as its manifest.
  void serve(const std::string& file, std::string_view bytes) {
    ASSERT_FALSE(testsupport::WriteFile(appliance_->ReleaseDir() + "/" + file, bytes));
  }
  void manifest(const std::vector<Entry>& entries) {
    // Ordered JSON keeps each entry's keys in the written order, and the size is written as a
    // number.
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
      j.push_back({{"file", e.File},
                   {"product", e.Product},
                   {"version", e.Version},
                   {"sha256", e.Sha256},
                   {"size", e.Size},
                   {"sig", e.Sig}});
    }
    manifestText(EncodeIndented(j));
  }
  void manifestText(std::string_view text) {
    ASSERT_FALSE(testsupport::WriteFile(appliance_->ReleaseDir() + "/manifest.json", text));
  }
  // Requests for files other than the manifest.
  int downloads() {
    auto r = appliance_->Requests();
    int n = 0;
    // If the request log cannot be read, no downloads are counted.
    for (const auto& req : r ? *r : std::vector<testsupport::RecordedRequest>{}) {
      if (req.listener == "release" && !HasSuffix(req.path, "/manifest.json")) ++n;
    }
    return n;
  }
  // The names in the updater's folder.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload turns a missing folder into an empty list rather than an exception.
    for (const auto& e : fs::directory_iterator(dir_ / "state/update", ec)) {
      out.push_back(e.path().filename().string());
    }
    // Sorting makes the comparison independent of directory order.
    std::sort(out.begin(), out.end());
    return out;
  }

  struct Install {
    std::string path, version, content;
  };
  testsupport::TempDir dir_{"tavo-update"};
  std::unique_ptr<testsupport::Appliance> appliance_;
  std::shared_ptr<http::Client> client_;
  std::vector<Install> installs_;
  Error installErr_;
  // Every fixture starts from the same moment, which is the time written into the attempt record.
  Time now_ = Time(std::chrono::seconds(1764756000));
  const std::string maker_ = testsupport::TestReleaseKeyPEM();
  // Begins like an ar archive and is 70024 bytes long in all.
  const std::string package_ = std::string("!<arch>\ndebian-binary   ") + std::string(70000, 'p');
};

TEST_F(CheckTest, HandsTheNewestSignedPackageToTheInstaller) {
  // The manifest also lists an older linux package and a newer windows one. Only e passes both the
  // product filter and the version order.
  const Entry e = signedWith(entryOf(package_), maker_);
  serve(e.File, package_);
  Entry older = signedWith(entryOf("old", "tavo-agent_1.5.9_amd64.deb", "1.5.9"), maker_);
  Entry windows = e;
  windows.Product = "tavo-agent-windows";
  windows.File = "tavo-agent-9.0.0.exe";
  windows.Version = "9.0.0";
  manifest({older, windows, e});

  testsupport::LogCapture log;
  auto got = updater().Check(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  // Check returns the version it handed over.
  EXPECT_EQ(*got, "1.6.0");
  const std::string target = dir_ / "state/update/tavo-agent_1.6.0_amd64.deb";
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].path, target);
  EXPECT_EQ(installs_[0].version, "1.6.0");
  EXPECT_EQ(installs_[0].content, package_) << "the installer gets the whole, checked file";
  // Only the record and the finished package remain; no partial download is left behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"attempt.json", "tavo-agent_1.6.0_amd64.deb"}));
  EXPECT_EQ(*os::ReadFile(dir_ / "state/update/attempt.json"),
            R"({"version":"1.6.0","at":"2025-12-03T10:00:00Z"})");
  // Both the update folder and its parent are created with owner-only access.
  EXPECT_EQ(fs::status(dir_ / "state/update").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "state").permissions(), fs::perms::owner_all);
  // A successful Check logs nothing by itself.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(CheckTest, NothingNewer) {
  const Entry e = signedWith(entryOf(package_), maker_);
  serve(e.File, package_);
  Entry msi = e;
  msi.File = "tavo-agent-9.0.0.msi";
  msi.Version = "9.0.0";
  struct Case {
    std::string name, current;
    std::vector<Entry> entries;
  };
  // Each case ends in ErrNoNewerVersion: no entry, an equal or older version, an unparsable
  // current version, or only another extension.
  const std::vector<Case> cases = {
      {"empty manifest", "1.5.0", {}},
      {"the same version", "1.6.0", {e}},
      {"an older one", "1.7.0", {e}},
      {"a development build", "dev", {e}},
      {"only an .msi", "1.5.0", {msi}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest(c.entries);
    Updater u = updater();
    u.Current = c.current;
    auto got = u.Check(Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrNoNewerVersion);
  }
  // Taken over every case: nothing was downloaded or installed, and the folder stayed empty or was
  // never made.
  EXPECT_EQ(downloads(), 0);
  EXPECT_TRUE(installs_.empty());
  EXPECT_TRUE(files().empty());
}

// Every refusal: nothing installed, nothing under the installer's name, no
// ".part" left, no attempt recorded.
TEST_F(CheckTest, Refusals) {
  const std::string url = appliance_->ReleaseURL();
  const auto other = testsupport::NewEd25519KeyPEM();
  ASSERT_TRUE(other);
  const std::string F = "tavo-agent_1.6.0_amd64.deb";
  struct Case {
    std::string name;
    std::string served;                        // the file's bytes on the host
    std::function<Entry()> entry;              // the manifest's one entry
    std::string want;
    bool fetched;  // the file was asked for
  };
  // Signature, name and size refusals come before any request for the file. Size and digest
  // mismatches show only after the download, and the 404 case has nothing served.
  const std::vector<Case> cases = {
      {"signature of 63 bytes", package_,
       [&] {
         Entry e = signedWith(entryOf(package_), maker_);
         e.Sig = crypto::Base64Encode(crypto::Base64Decode(e.Sig)->substr(0, 63));
         return e;
       },
       F + " 1.6.0: unsigned or malformed signature", false},
      {"unsigned", package_, [&] { return entryOf(package_); },
       F + " 1.6.0: unsigned or malformed signature", false},
      {"signed with another key", package_, [&] { return signedWith(entryOf(package_), *other); },
       F + " 1.6.0: signature does not match the release key", false},
      {"the size changed in the manifest", package_,
       [&] {
         // The size is not signed, so the signature still verifies. The download is then refused
         // for its length, with the same text as changed bytes.
         Entry e = signedWith(entryOf(package_), maker_);
         e.Size -= 1;
         return e;
       },
       "download " + F + ": size or SHA-256 does not match the signed entry", true},
      {"one byte too many", package_ + "x",
       [&] { return signedWith(entryOf(package_), maker_); },
       "download " + F + ": size or SHA-256 does not match the signed entry", true},
      {"one byte short", package_.substr(1),
       [&] { return signedWith(entryOf(package_), maker_); },
       "download " + F + ": size or SHA-256 does not match the signed entry", true},
      {"one byte changed", "?" + package_.substr(1),
       [&] { return signedWith(entryOf(package_), maker_); },
       "download " + F + ": size or SHA-256 does not match the signed entry", true},
      {"a folder in the name", package_,
       [&] { return signedWith(entryOf(package_, "pool/" + F), maker_); },
       "unsafe file name \"pool/" + F + "\"", false},
      {"a way up in the name", package_,
       [&] { return signedWith(entryOf(package_, "../" + F), maker_); },
       "unsafe file name \"../" + F + "\"", false},
      {"a backslash in the name", package_,
       [&] { return signedWith(entryOf(package_, "..\\" + F), maker_); },
       "unsafe file name \"..\\\\" + F + "\"", false},
      {"size 0", package_,
       [&] {
         // The size is set before signing, so the signature holds and only the size limit refuses
         // the entry.
         Entry e = entryOf(package_);
         e.Size = 0;
         return signedWith(e, maker_);
       },
       F + ": implausible size 0", false},
      {"size 314572801", package_,
       [&] {
         Entry e = entryOf(package_);
         e.Size = 314572801;
         return signedWith(e, maker_);
       },
       F + ": implausible size 314572801", false},
      {"not on the host", "", [&] { return signedWith(entryOf(package_), maker_); },
       "GET " + url + F + ": 404 Not Found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removing the file each round makes a case with empty served bytes a missing file on the
    // host.
    fs::remove(appliance_->ReleaseDir() + "/" + F, ec);
    if (!c.served.empty()) serve(F, c.served);
    manifest({c.entry()});
    // Clearing the request log makes downloads() count this case alone.
    ASSERT_FALSE(appliance_->ClearRequests());
    auto got = updater().Check(Context::Background());
    // On an unexpected success the handed-over version is printed.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(downloads(), c.fetched ? 1 : 0);
    EXPECT_TRUE(installs_.empty());
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
  // Names with a way out were never written anywhere above the folder.
  EXPECT_FALSE(fs::exists(dir_ / ("state/" + F)));
  // Neither escaping name left a file in the state folder or in the temporary folder.
  EXPECT_FALSE(fs::exists(dir_ / F));
}

TEST_F(CheckTest, UpperCaseDigestMatches) {
  Entry e = entryOf(package_);
  // The signed digest is upper-case, yet it still matches the lower-case digest of the downloaded
  // bytes.
  e.Sha256 = ToUpper(e.Sha256);
  e = signedWith(e, maker_);
  serve(e.File, package_);
  manifest({e});
  auto got = updater().Check(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(installs_.size(), 1u);
}

TEST_F(CheckTest, TheSameVersionWaitsADayANewerOneNot) {
  const Entry e = signedWith(entryOf(package_), maker_);
  serve(e.File, package_);
  manifest({e});
  Updater u = updater();
  // The fake installer never changes Current, so 1.6.0 stays newer on every later check.
  ASSERT_TRUE(u.Check(Context::Background()));

  // Three hours and twelve minutes after the record, the same version is held.
  now_ += 3h + 12min;
  auto again = u.Check(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "version 1.6.0 was installed 3h12m0s ago and is not running: not retried before "
            "24h0m0s");
  EXPECT_EQ(installs_.size(), 1u);

  // 3h12m plus 20h48m is exactly 24h, the first moment the hold lets go.
  now_ += 20h + 48min;  // a day after the hand-over
  auto later = u.Check(Context::Background());
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(installs_.size(), 2u);

  // A newer release is tried at once.
  now_ += 1min;
  const std::string next = package_ + "next";
  const Entry e2 = signedWith(entryOf(next, "tavo-agent_1.6.1_amd64.deb", "1.6.1"), maker_);
  serve(e2.File, next);
  manifest({e, e2});
  auto newer = u.Check(Context::Background());
  ASSERT_TRUE(newer) << newer.error().Text();
  EXPECT_EQ(*newer, "1.6.1");
  EXPECT_EQ(installs_.back().content, next);
}

TEST_F(CheckTest, InstallerFailureAfterTheRecord) {
  const Entry e = signedWith(entryOf(package_), maker_);
  serve(e.File, package_);
  manifest({e});
  // The failure comes from the installer, after the attempt was written.
  installErr_ = Error::New("no dpkg here");
  auto got = updater().Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "install 1.6.0: no dpkg here");
  // The error adds an "install 1.6.0: " prefix but still wraps the installer's error, so Is finds
  // it.
  EXPECT_TRUE(Is(got.error(), installErr_));
  auto a = readAttempt(dir_ / "state/update");
  ASSERT_TRUE(a) << "recorded before the installer started";
  EXPECT_EQ(a->Version, "1.6.0");
}

TEST_F(CheckTest, UnrecordableAttemptIsOnlyLogged) {
  const Entry e = signedWith(entryOf(package_), maker_);
  serve(e.File, package_);
  manifest({e});
  // A folder where the record goes: it cannot be replaced by a file.
  ASSERT_TRUE(fs::create_directories(dir_ / "state/update/attempt.json/inside"));
  testsupport::LogCapture log;
  // A record that cannot be written does not stop the hand-over; it yields exactly one log line.
  auto got = updater().Check(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(installs_.size(), 1u);
  ASSERT_EQ(log.Lines().size(), 1u) << log.Joined();
  EXPECT_TRUE(HasPrefix(log.Lines()[0], "update: cannot record the attempt: ")) << log.Joined();
}

TEST_F(CheckTest, ReplacesAnOlderDownloadOfTheSameName) {
  const Entry e = signedWith(entryOf(package_), maker_);
  serve(e.File, package_);
  manifest({e});
  ASSERT_TRUE(fs::create_directories(dir_ / "state/update"));
  // A stale file with the package's name lies there before the check.
  ASSERT_FALSE(testsupport::WriteFile(dir_ / ("state/update/" + e.File), "stale"));
  ASSERT_TRUE(updater().Check(Context::Background()));
  // The download replaced it with the served bytes.
  EXPECT_EQ(*os::ReadFile(dir_ / ("state/update/" + e.File)), package_);
}

TEST_F(CheckTest, ManifestFailures) {
  const std::string url = appliance_->ReleaseURL() + "manifest.json";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"missing",
       [&] { std::filesystem::remove(appliance_->ReleaseDir() + "/manifest.json"); },
       "GET " + url + ": 404 Not Found"},
      {"not JSON", [&] { manifestText("<html>maintenance</html>"); }, "manifest: "},
      {"an object", [&] { manifestText(R"({"file":"a.deb"})"); }, "manifest: "},
      {"larger than 4 MiB", [&] { manifestText("[" + std::string(5 << 20, ' ') + "]"); },
       "manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = updater().Check(Context::Background());
    ASSERT_FALSE(got);
    EXPECT_TRUE(HasPrefix(got.error().Text(), c.wantPrefix)) << got.error().Text();
  }
}

// The default client: the system's roots (here the appliance's CA, named by
// SSL_CERT_FILE) and redirects followed, as a download host may send them.
TEST_F(CheckTest, DefaultClient) {
  manifest({});
  // The old manifest path answers with a 302 to the real manifest, so success shows the redirect
  // was followed.
  ASSERT_FALSE(appliance_->AddRule({{"path", "/releases/old/manifest.json"},
                                    {"status", 302},
                                    {"reason", "Found"},
                                    {"headers", {{"Location", "/releases/manifest.json"}}}}));
  const std::string saved = os::Getenv("SSL_CERT_FILE");
  // The variable is set before DefaultClient and restored only after Check, so the client sees the
  // appliance CA throughout.
  os::Setenv("SSL_CERT_FILE", appliance_->CAPath());
  auto client = DefaultClient();
  ASSERT_TRUE(client) << client.error().Text();
  Updater u = updater();
  u.Client = *client;
  u.ManifestURL = appliance_->ReleaseURL() + "old/manifest.json";
  auto got = u.Check(Context::Background());
  if (saved.empty()) {
    os::Unsetenv("SSL_CERT_FILE");
  } else {
    os::Setenv("SSL_CERT_FILE", saved);
  }
  ASSERT_FALSE(got);
  // An empty manifest after TLS and the redirect gives ErrNoNewerVersion, which shows both worked.
  EXPECT_EQ(got.error(), ErrNoNewerVersion) << got.error().Text();
}

TEST_F(CheckTest, LoopLogsWhatHappened) {
  const Entry e = signedWith(entryOf(package_), maker_);
  serve(e.File, package_);
  manifest({});
  testsupport::LogCapture log;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Updater u = updater();
  // The thread copies ctx and uses u by reference; it ends when cancel() is called and is joined
  // after that.
  std::thread loop([&, ctx = ctx] { u.Loop(ctx, 0s, 50ms, 0s); });
  // Nothing newer: silent.
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto r = appliance_->Requests();
    // Three or more requests show several rounds passed with nothing newer.
    return r && r->size() >= 3;
  }));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
  // A failure is logged, then the hand-over.
  manifestText("<html>");
  // A broken manifest is logged with the "update: " prefix on a later round.
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Count("update: manifest: ") > 0; }));
  manifest({e});
  ASSERT_TRUE(testsupport::Eventually([&] {
    // The hand-over is logged exactly once. now_ never moves here, so later rounds meet the
    // one-day hold on 1.6.0.
    return log.CountExact(
               "update: version 1.6.0 handed to the installer; the agent restarts on it") == 1;
  }));
  cancel();
  loop.join();
  // Later rounds held by the day did not install again.
  EXPECT_EQ(installs_.size(), 1u);
}

TEST_F(CheckTest, LoopWaitsItsFirstWaitAndEndsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Updater u = updater();
  Done ended;
  std::thread loop([&, ctx = ctx] {
    u.Loop(ctx, 1h, 1h, 1h);
    ended.Close();
  });
  // With hour-long waits the loop neither returns nor checks within 200ms.
  EXPECT_FALSE(ended.WaitFor(200ms));
  cancel();
  // Cancelling the context ends the loop well within its hour-long wait.
  EXPECT_TRUE(ended.WaitFor(10s));
  loop.join();
  auto r = appliance_->Requests();
  ASSERT_TRUE(r);
  // No request ever reached the release listener, so the first wait came before any check.
  for (const auto& req : *r) EXPECT_NE(req.listener, "release") << "checked before its time";
}

}  // namespace
}  // namespace tavo::update
