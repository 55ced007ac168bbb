// Linux: the state folder on real files, run as root, and identities made
// or checked by the openssl program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "common/crypto.h"
#include "devices/identity/identity.h"
#include "devices/identity/identity_internal.h"
#include "platform/winfs/winfs.h"
#include "support/files_posix.h"
#include "support/matchers.h"
#include "support/tempdir.h"

namespace tavo::devices::identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::IsOk;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::StatOf;
using testsupport::WriteText;

constexpr std::string_view kSealedDir = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr std::string_view kSealedFile = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::string errText(const Error& err) { return err ? err.Text() : "<nil>"; }

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> sh(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = ::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// The object layer's view of a path: its owner SID and access list.
struct Security {
  std::string owner, dacl;
};
Security securityOf(const std::string& path) {
  auto parent = winfs::OpenPath(fs::path(path).parent_path().string());
  EXPECT_THAT(parent, IsOk());
  if (!parent) return {};
  auto obj = winfs::Open(*parent, fs::path(path).filename().string());
  EXPECT_THAT(obj, IsOk()) << path;
  if (!obj) return {};
  auto owner = winfs::Owner(obj->H);
  auto dacl = winfs::DACL(obj->H);
  return {owner ? *owner : owner.error().Text(), dacl ? *dacl : dacl.error().Text()};
}

// A folder made sealed with `sddl` through the object layer.
void makeDir(const std::string& path, std::string_view sddl = kSealedDir) {
  auto parent = winfs::OpenPath(fs::path(path).parent_path().string());
  ASSERT_THAT(parent, IsOk());
  auto made = winfs::CreateDir(*parent, fs::path(path).filename().string(), sddl);
  ASSERT_THAT(made, IsOk());
}

// Everything below `dir` (links not followed): names with mode, owner and
// content, to show that a refused folder was left as it was.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  const struct stat top = StatOf(dir);
  out["."] = fmt::format("{:o} {}", top.st_mode, top.st_uid);
  if (!S_ISDIR(top.st_mode)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    const std::string p = it->path().string();
    const struct stat st = StatOf(p);
    out[p] =
        fmt::format("{:o} {} {}", st.st_mode, st.st_uid, S_ISREG(st.st_mode) ? ReadText(p) : "");
  }
  return out;
}

class IdentityFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests need root, as the agent runs";
    ASSERT_TRUE(testsupport::KeepsTrustedAttributes(tmp.path()))
        << tmp.path() << " keeps no trusted.* attributes";
  }

  static void SetUpTestSuite() {
    for (auto* k : {&keyA_, &keyB_}) {
      auto key = crypto::PrivateKey::GenerateRSA(2048);
      ASSERT_THAT(key, IsOk());
      *k = new crypto::PrivateKey(*key);
    }
  }
  static void TearDownTestSuite() {
    delete keyA_;
    delete keyB_;
  }

  // A sealed identity folder holding `key` (the suite's first key unless
  // said), made through the object layer: quicker than a new 3072-bit key
  // for every folder.
  static crypto::PrivateKey made(const std::string& dir, const crypto::PrivateKey* key = nullptr) {
    if (key == nullptr) key = keyA_;
    makeDir(dir);
    auto cert = SelfSignedCertificate(*key, "made", std::chrono::system_clock::now(), 1h);
    EXPECT_THAT(cert, IsOk());
    EXPECT_THAT(internal::save(dir, *key, *cert), IsOk());
    return *key;
  }
  static const crypto::PrivateKey& keyB() { return *keyB_; }

  static std::string nodeID(const crypto::PrivateKey& key) {
    auto id = NodeIDFromPublicKey(key);
    EXPECT_THAT(id, IsOk());
    return id ? *id : "";
  }

  testsupport::TempDir tmp{"tavo-identity"};

 private:
  static inline crypto::PrivateKey* keyA_ = nullptr;
  static inline crypto::PrivateKey* keyB_ = nullptr;
};

TEST_F(IdentityFolder, MakesASealedFolderThenLoadsWhatItSaved) {
  const std::string dir = tmp / "a/b/state";
  const auto before = std::chrono::system_clock::now();
  auto first = LoadOrCreate(dir, "host-1");
  const auto after = std::chrono::system_clock::now();
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->Created);

  const struct stat st = StatOf(dir);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(securityOf(dir).dacl, kSealedDir);
  EXPECT_EQ(securityOf(dir).owner, "S-1-5-18");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("node.key", "node.crt"));
  for (const char* f : {"node.key", "node.crt"}) {
    SCOPED_TRACE(f);
    const std::string p = dir + "/" + f;
    EXPECT_EQ(StatOf(p).st_uid, 0u);
    EXPECT_EQ(ModeOf(p), 0600u);
    EXPECT_EQ(securityOf(p).dacl, kSealedFile);
  }
  EXPECT_THAT(ReadText(dir + "/node.key"), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(ReadText(dir + "/node.crt"), ::testing::StartsWith("-----BEGIN CERTIFICATE-----\n"));

  // Valid from an hour before it was made, for 7300 days.
  auto cert = crypto::Certificate::ParseDER(first->CertDER);
  ASSERT_THAT(cert, IsOk());
  EXPECT_EQ(cert->CommonName(), "host-1");
  EXPECT_GE(cert->NotBefore(), std::chrono::floor<std::chrono::seconds>(before - 1h));
  EXPECT_LE(cert->NotBefore(), after - 1h);
  EXPECT_EQ(cert->NotAfter() - cert->NotBefore(), std::chrono::hours(7300 * 24));

  auto second = LoadOrCreate(dir, "another name");
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->CertDER, first->CertDER);
  EXPECT_EQ(nodeID(second->Key), nodeID(first->Key));
}

TEST_F(IdentityFolder, TheOpensslProgramReadsTheSavedFiles) {
  const std::string dir = tmp / "state";
  ASSERT_THAT(LoadOrCreate(dir, "host-1"), IsOk());
  EXPECT_TRUE(sh("openssl pkey -in " + q(dir + "/node.key") + " -noout"));
  // PKCS #8: the traditional form would say "RSA PRIVATE KEY".
  EXPECT_TRUE(sh("openssl pkcs8 -nocrypt -in " + q(dir + "/node.key") + " -out /dev/null"));
  auto text = sh("openssl x509 -in " + q(dir + "/node.crt") + " -noout -text");
  ASSERT_TRUE(text);
  for (const char* want :
       {"Version: 3 (0x2)", "Signature Algorithm: sha384WithRSAEncryption", "Issuer: CN = host-1",
        "Subject: CN = host-1", "Public-Key: (3072 bit)", "Exponent: 65537 (0x10001)",
        "X509v3 Key Usage: critical", "Digital Signature, Key Encipherment"}) {
    EXPECT_THAT(*text, ::testing::HasSubstr(want));
  }
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("Basic Constraints")));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("Extended Key Usage")));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("Alternative Name")));
}

TEST_F(IdentityFolder, RefusesAndLeavesAsItIs) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> setUp;
    std::function<std::string(const std::string& dir)> want;
  };
  const std::vector<Case> cases = {
      {"a link to a sealed folder",
       [&](const std::string& dir) {
         made(dir + ".real");
         fs::create_directory_symlink(dir + ".real", dir);
       },
       [](const std::string& dir) {
         return "identity: " + dir + " è un collegamento, non una cartella: rifiutata";
       }},
      {"a file", [](const std::string& dir) { WriteText(dir, "x", 0600); },
       [](const std::string& dir) { return "identity: " + dir + " non è una cartella"; }},
      {"sealed, but owned by another account",
       [&](const std::string& dir) {
         made(dir);
         ASSERT_EQ(::chown(dir.c_str(), 1000, 1000), 0);
       },
       [](const std::string& dir) {
         return "identity: " + dir + " appartiene a S-1-22-1-1000: non è sigillata, rifiutata";
       }},
      {"a folder others can enter",
       [](const std::string& dir) { ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0); },
       [](const std::string& dir) {
         return "identity: " + dir + " eredita i permessi (" + securityOf(dir).dacl +
                "): non è sigillata, rifiutata";
       }},
      {"made by hand, owner-only, without the protected mark",
       [](const std::string& dir) { ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); },
       [](const std::string& dir) {
         return "identity: " + dir +
                " eredita i permessi (D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)): non è sigillata, "
                "rifiutata";
       }},
      {"protected, but letting its group in",
       [](const std::string& dir) {
         makeDir(dir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-22-2-0)");
       },
       [](const std::string& dir) {
         return "identity: " + dir +
                " lascia entrare S-1-22-2-0 (D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-"
                "1-22-2-0)): non è sigillata, rifiutata";
       }},
      {"a sealed folder whose node.crt is another key's",
       [&](const std::string& dir) {
         made(dir);
         made(dir + ".other", &keyB());
         fs::copy_file(dir + ".other/node.crt", dir + "/node.crt",
                       fs::copy_options::overwrite_existing);
       },
       [](const std::string&) {
         return std::string(
             "identity: la chiave e il certificato del nodo non sono la stessa identità");
       }},
      {"a damaged key beside its certificate",
       [&](const std::string& dir) {
         made(dir);
         WriteText(dir + "/node.key", "damaged", 0600);
       },
       [](const std::string&) { return std::string("identity: node.key non è PEM"); }},
      {"a damaged key without a certificate",
       [&](const std::string& dir) {
         made(dir);
         WriteText(dir + "/node.key", "damaged", 0600);
         fs::remove(dir + "/node.crt");
       },
       [](const std::string&) { return std::string("identity: node.key non è PEM"); }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp / ("case" + std::to_string(++i));
    c.setUp(dir);
    if (HasFatalFailure()) return;
    const std::string want = c.want(dir);
    const auto before = snapshot(dir);
    auto id = LoadOrCreate(dir, "n");
    EXPECT_EQ(errText(id.err()), want);
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST_F(IdentityFolder, RefusesAFolderBelowOneAnotherAccountCanChange) {
  const std::string evil = tmp / "evil";
  ASSERT_EQ(::mkdir(evil.c_str(), 0755), 0);
  made(tmp / "made");
  const std::string dir = evil + "/state";
  ASSERT_EQ(::rename((tmp / "made").c_str(), dir.c_str()), 0);
  ASSERT_EQ(::chown(evil.c_str(), 1000, 1000), 0);
  const std::string why = "\"" + evil + "\" belongs to \"S-1-22-1-1000\"";

  const auto before = snapshot(dir);
  EXPECT_EQ(errText(LoadOrCreate(dir, "n").err()),
            "identity: il percorso di " + dir + " non è sicuro: " + why);
  EXPECT_EQ(snapshot(dir), before);
  // Nothing is made there either.
  EXPECT_EQ(errText(LoadOrCreate(evil + "/new", "n").err()),
            "identity: il percorso di " + evil + "/new non è sicuro: " + why);
  EXPECT_FALSE(fs::exists(evil + "/new"));
}

// The attack behind the check above: the account that owns the folder above
// swaps the sealed folder with one of its own, over and over, hoping that
// the agent checks the one and reads the other, and so runs on a key the
// attacker knows.
TEST_F(IdentityFolder, AnotherAccountCannotSwapInItsOwnKey) {
  constexpr uid_t kAttacker = 65534;
  const std::string evil = tmp / "evil";
  ASSERT_EQ(::mkdir(evil.c_str(), 0755), 0);
  made(tmp / "made");
  const std::string dir = evil + "/state";
  ASSERT_EQ(::rename((tmp / "made").c_str(), dir.c_str()), 0);

  // The attacker's identity, readable by anyone, in a folder of its own.
  const std::string decoy = evil + "/decoy";
  ASSERT_EQ(::mkdir(decoy.c_str(), 0755), 0);
  const crypto::PrivateKey* theirs = &keyB();
  auto p8 = internal::marshalPKCS8(*theirs);
  auto cert = SelfSignedCertificate(*theirs, "evil", std::chrono::system_clock::now(), 1h);
  ASSERT_THAT(cert, IsOk());
  WriteText(decoy + "/node.key", crypto::EncodePEM({"PRIVATE KEY", {}, *p8}), 0644);
  WriteText(decoy + "/node.crt", crypto::EncodePEM({"CERTIFICATE", {}, *cert}), 0644);
  for (const std::string& p : {evil, decoy, decoy + "/node.key", decoy + "/node.crt"}) {
    ASSERT_EQ(::chown(p.c_str(), kAttacker, kAttacker), 0);
  }
  const std::string stolenID = nodeID(*theirs);

  std::atomic<bool> done{false};
  int attacker = 0;
  std::thread t([&] {
    attacker = testsupport::RunAs(kAttacker, [&] {
      const auto end = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < end) {
        if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) != 0) {
          return 1;
        }
      }
      return 0;
    });
    done = true;
  });
  int tries = 0, loaded = 0, stolen = 0;
  while (!done) {
    ++tries;
    auto id = LoadOrCreate(dir, "n");
    if (!id) continue;
    ++loaded;
    if (nodeID(id->Key) == stolenID) ++stolen;
  }
  t.join();
  ASSERT_EQ(attacker, 0) << "the attacker's swaps failed";
  EXPECT_EQ(stolen, 0) << "of " << tries << " starts";
  EXPECT_EQ(loaded, 0) << "of " << tries << " starts";
}

TEST_F(IdentityFolder, AMountPointCountsAsALink) {
  const std::string dir = tmp / "state";
  made(tmp / "real");
  makeDir(dir);
  const std::string want = "identity: " + dir + " è un collegamento, non una cartella: rifiutata";
  const int rc = testsupport::RunInMountNamespace([&] {
    if (!testsupport::Bind(tmp / "real", dir)) return 2;
    return errText(LoadOrCreate(dir, "n").err()) == want ? 0 : 1;
  });
  if (rc == testsupport::kNoMountNamespace) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(rc, 0) << "want: " << want;
}

TEST_F(IdentityFolder, AKeptKeyGetsANewCertificate) {
  const std::string dir = tmp / "state";
  const crypto::PrivateKey key = made(dir);
  const std::string keyText = ReadText(dir + "/node.key");
  ASSERT_TRUE(fs::remove(dir + "/node.crt"));

  auto id = LoadOrCreate(dir, "again");
  ASSERT_THAT(id, IsOk());
  EXPECT_FALSE(id->Created) << "the node is the same node";
  EXPECT_EQ(nodeID(id->Key), nodeID(key));
  EXPECT_EQ(ReadText(dir + "/node.key"), keyText);
  auto cert = crypto::Certificate::ParseDER(id->CertDER);
  ASSERT_THAT(cert, IsOk());
  EXPECT_EQ(cert->CommonName(), "again");
  EXPECT_EQ(X509_verify(cert->get(), key.get()), 1);
  EXPECT_EQ(securityOf(dir + "/node.crt").dacl, kSealedFile);
  auto reloaded = Load(dir);
  ASSERT_THAT(reloaded, IsOk());
  EXPECT_EQ(reloaded->CertDER, id->CertDER);
}

TEST_F(IdentityFolder, AMissingKeyMakesANewNode) {
  const std::string dir = tmp / "state";
  const crypto::PrivateKey key = made(dir);
  const std::string certText = ReadText(dir + "/node.crt");
  ASSERT_TRUE(fs::remove(dir + "/node.key"));

  auto id = LoadOrCreate(dir, "n");
  ASSERT_THAT(id, IsOk());
  EXPECT_TRUE(id->Created);
  EXPECT_NE(nodeID(id->Key), nodeID(key));
  EXPECT_NE(ReadText(dir + "/node.crt"), certText);
  EXPECT_THAT(Load(dir), IsOk());
}

// Every check and every open after it must name the same folder: the path
// is made absolute and clean once, lexically.
TEST(AbsolutePath, IsLexicallyClean) {
  const std::string cwd = fs::current_path().string();
  struct {
    std::string in, want;
  } cases[] = {
      {"/var/lib/tavo/agent/devices", "/var/lib/tavo/agent/devices"},
      {"/var/lib/tavo/agent/devices/", "/var/lib/tavo/agent/devices"},
      {"//var//lib/./tavo", "/var/lib/tavo"},
      {"/var/lib/link/../devices", "/var/lib/devices"},
      {"/..", "/"},
      {"/", "/"},
      {"state", cwd + "/state"},
      {"./a/../state", cwd + "/state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_THAT(internal::absolute(c.in), testsupport::HasValue(c.want));
  }
}

TEST(LoadMissing, GivesTheNotExistError) {
  testsupport::TempDir tmp{"tavo-identity"};
  auto id = Load(tmp / "nothing");
  ASSERT_FALSE(id);
  EXPECT_TRUE(IsNotExist(id.error())) << id.error().Text();
}

// Keys and certificates made by the openssl program, and the node ID it
// computes: SHA-384 of the PKCS #1 public key, Base64 with "@" and "$".
class OpensslMade : public ::testing::Test {
 protected:
  std::string run(const std::string& cmd) {
    auto out = sh("cd " + q(tmp.path()) + " && " + cmd);
    EXPECT_TRUE(out) << cmd;
    return out ? *out : "";
  }
  testsupport::TempDir tmp{"tavo-openssl"};
};

TEST_F(OpensslMade, NodeIDOfAKnownKey) {
  run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out node.key 2>/dev/null");
  run("openssl req -x509 -new -key node.key -subj /CN=known -days 1 -sha384 -out node.crt");
  const std::string want =
      run("openssl rsa -in node.key -RSAPublicKey_out -outform DER 2>/dev/null"
          " | openssl dgst -sha384 -binary | openssl base64 -A | tr '+/' '@$'");
  ASSERT_EQ(want.size(), 64u) << want;

  auto id = Load(tmp.path());
  ASSERT_THAT(id, IsOk());
  EXPECT_THAT(NodeIDFromPublicKey(id->Key), testsupport::HasValue(want));
  auto crtDER = run("openssl x509 -in node.crt -outform DER");
  EXPECT_EQ(id->CertDER, crtDER);
}

TEST_F(OpensslMade, OtherKindsOfKeys) {
  struct {
    std::string name, make, want;
  } cases[] = {
      {"EC",
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ec"
       " -days 1 -keyout node.key -out node.crt 2>/dev/null",
       "identity: la chiave del nodo non è RSA"},
      {"RSA in the traditional PKCS #1 form",
       "openssl genrsa -traditional -out node.key 2048 2>/dev/null && openssl req -x509 -new"
       " -key node.key -subj /CN=t -days 1 -out node.crt",
       "identity: chiave illeggibile: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("rm -f node.key node.crt && " + c.make);
    auto id = Load(tmp.path());
    EXPECT_THAT(errText(id.err()), ::testing::StartsWith(c.want));
  }
}

}  // namespace
}  // namespace tavo::devices::identity
