/*
 * Tests the remote-assistance settings: validation messages, hash checks, loopback detection and
 * appliance-host extraction. It also checks the loopback repair, including repair fed from
 * enrolled addresses. A fixture with temporary install and base folders covers SaveSettings and
 * Read on real files. That includes the exact devices.json content, replacement on a second save,
 * ignored unknown keys, and which read failures carry ErrNotConfigured.
 */
#include "backup/fleet/fleet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "backup/fleet/fleet_internal.h"
#include "common/os.h"
#include "support/tempdir.h"

namespace tavo::fleet {
namespace {

namespace fs = std::filesystem;

// Each ID is 96 hexadecimal digits. The server ID mixes lower and upper case to show that both are
// accepted.
const std::string kServerID = std::string(48, 'a') + std::string(48, 'F');
const std::string kMeshID = std::string(96, '0');

using testsupport::TempDir;

using internal::Encode;
using internal::ErrNotConfigured;
using internal::ExePath;
using internal::isLoopback;
using internal::kProgramName;
using internal::Read;
using internal::validHash;

void writeFile(const std::string& path, std::string_view data) {
  // The temporary stream is flushed and closed at the end of the statement, before the code under
  // test reads the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string readFile(const std::string& path) {
  auto r = os::ReadFile(path);
  // Errors come back as text in angle brackets, so a failed comparison shows why the file could
  // not be read.
  return r ? *r : "<" + r.error().Text() + ">";
}

TEST(FleetSettings, Validate) {
  std::string withG = kServerID;
  // Index 50 lies in the upper-case half. The length stays 96, so the hexadecimal check is what
  // fails.
  withG[50] = 'g';
  struct {
    std::string name;
    Settings s;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", {"appliance.example:4433", kServerID, kMeshID}, ""},
      {"IPv6 loopback in brackets", {"[::1]:4433", kServerID, kMeshID}, ""},
      {"blanks around the server", {"  appliance.example:4433\n", kServerID, kMeshID}, ""},
      {"bare host",
       {"appliance.example", kServerID, kMeshID},
       R"(invalid server "appliance.example": host:port required)"},
      {"empty port",
       {"appliance.example:", kServerID, kMeshID},
       R"(invalid server "appliance.example:": host:port required)"},
      {"empty host",
       {":4433", kServerID, kMeshID},
       R"(invalid server ":4433": host:port required)"},
      {"IPv6 without brackets",
       {"::1:4433", kServerID, kMeshID},
       R"(invalid server "::1:4433": host:port required)"},
      {"bracket without port",
       {"[::1]", kServerID, kMeshID},
       R"(invalid server "[::1]": host:port required)"},
      {"quoted as given, blanks and all",
       {" host ", kServerID, kMeshID},
       R"(invalid server " host ": host:port required)"},
      {"server id of 95 characters",
       {"h:1", kServerID.substr(1), kMeshID},
       "invalid serverId: 95 characters instead of 96"},
      {"server id with a g",
       {"h:1", withG, kMeshID},
       "serverId is not hexadecimal: encoding/hex: invalid byte: U+0067 'g'"},
      {"mesh id too long",
       {"h:1", kServerID, kMeshID + "0"},
       "invalid meshId: 97 characters instead of 96"},
      {"the server is judged first", {"h", "", ""}, R"(invalid server "h": host:port required)"},
      {"then the server id", {"h:1", "", ""}, "invalid serverId: 0 characters instead of 96"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.Validate().Text(), c.want);
  }
}

TEST(FleetSettings, NotHexadecimalWrapsTheDecoderError) {
  std::string bad = kMeshID;
  bad[0] = 'z';
  const Error err = validHash("meshId", bad);
  ASSERT_TRUE(err);
  // The decoder's error must be the single wrapped error, not just appear in the text.
  ASSERT_EQ(err.Wrapped().size(), 1u);
  EXPECT_EQ(err.Wrapped()[0].Text(), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Loopback, Hosts) {
  struct {
    std::string host;
    bool want;
  } cases[] = {
      {"LOCALHOST", true},
      {"localhost.localdomain", true},
      {" localhost ", true},
      {"[::1]", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"127.8.9.10", true},
      {"127.0.0.1", true},
      {"[[127.0.0.1]]", true},
      {"::ffff:127.0.0.2", true},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"fd00::1", false},
      {"localhost.example", false},
      {"mylocalhost", false},
      {"appliance.example", false},
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"127.00.0.1", false},
      {"::1%eth0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopback(c.host), c.want);
  }
}

TEST(ApplianceHost, FirstAddressWithARealHost) {
  struct {
    std::string name, repo, server, want;
  } cases[] = {
      {"repository host", "rest:https://backup.example:8000/", "https://other.example",
       "backup.example"},
      {"blanks and no rest prefix", "  https://backup.example/repo \n", "", "backup.example"},
      {"IPv6 repository host", "rest:https://[fd00::5]:8000/", "", "fd00::5"},
      {"loopback repository, server next", "rest:https://127.0.0.1:8000/",
       "https://appliance.example:443", "appliance.example"},
      {"localhost repository, server next", "rest:https://LOCALHOST/", "https://10.1.2.3",
       "10.1.2.3"},
      {"both loopback", "rest:https://[::1]:8000/", "https://localhost", ""},
      {"no host in the repository", "rest:/srv/repo", "https://appliance.example",
       "appliance.example"},
      {"host without scheme is no address", "appliance.example:8000", "", ""},
      {"unparsable port", "rest:https://backup.example:80x/", "https://appliance.example",
       "appliance.example"},
      {"blank in the host", "rest:https://backup example/", "", ""},
      {"user information dropped", "https://user:pw@backup.example:1/", "", "backup.example"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplianceHost(c.repo, c.server), c.want);
  }
}

TEST(FleetSettings, RepairLoopback) {
  struct {
    std::string name, server, applianceHost, want;
    bool repaired;
  } cases[] = {
      {"IPv4 loopback", "127.0.0.1:4433", "backup.example", "backup.example:4433", true},
      {"IPv6 appliance host", "127.0.0.1:4433", "fd00::5", "[fd00::5]:4433", true},
      {"appliance host in brackets", "localhost:4433", "[fd00::5]", "[fd00::5]:4433", true},
      {"IPv6 loopback server", "[::1]:4433", "10.0.0.7", "10.0.0.7:4433", true},
      {"blanks around the server", " 127.0.0.1:4433 ", "10.0.0.7", "10.0.0.7:4433", true},
      {"not loopback", "10.0.0.8:4433", "10.0.0.7", "10.0.0.8:4433", false},
      {"no appliance host", "127.0.0.1:4433", "", "127.0.0.1:4433", false},
      {"loopback appliance host", "127.0.0.1:4433", "::1", "127.0.0.1:4433", false},
      {"no port", "127.0.0.1", "10.0.0.7", "127.0.0.1", false},
      // A host that makes no valid address never replaces a valid one.
      {"host that is no address", "[::1]:4433", "bytesDone[fd00::5]", "[::1]:4433", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s{c.server, kServerID, kMeshID};
    auto [got, repaired] = s.RepairLoopback(c.applianceHost);
    EXPECT_EQ(repaired, c.repaired);
    EXPECT_EQ(got, (Settings{c.want, kServerID, kMeshID}));
  }
}

// The way the service finds the appliance for the repair: from agent.json.
TEST(FleetSettings, RepairFromTheEnrolledAddresses) {
  struct {
    std::string name, repo, server, want;
  } cases[] = {
      {"repository host", "rest:https://H:8000/", "https://other.example", "H:4433"},
      {"IPv6 repository host", "rest:https://[fd00::5]:8000/", "", "[fd00::5]:4433"},
      {"loopback repository", "rest:https://127.0.0.1:8000/", "https://appliance.example",
       "appliance.example:4433"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Settings s{"127.0.0.1:4433", kServerID, kMeshID};
    // ApplianceHost's bare host, such as "fd00::5", must regain its brackets when joined with the
    // old port 4433.
    EXPECT_EQ(s.RepairLoopback(ApplianceHost(c.repo, c.server)).first.Server, c.want);
  }
}

class FleetFiles : public ::testing::Test {
 protected:
  // Read only checks that the program exists, so any content will do.
  void SetUp() override { writeFile(ExePath(install.path()), "program"); }

  TempDir install, base;
};

TEST_F(FleetFiles, SavedSettingsAreReadBack) {
  ASSERT_FALSE(SaveSettings(base.path(), "appliance.example:4433", kServerID, kMeshID));
  // The exact bytes: two-blank indentation, keys in write order, and no line feed after the
  // closing brace.
  EXPECT_EQ(readFile(base / "devices.json"),
            "{\n  \"server\": \"appliance.example:4433\",\n  \"serverId\": \"" + kServerID +
                "\",\n  \"meshId\": \"" + kMeshID + "\"\n}");

  auto plan = Read(install.path(), base.path());
  ASSERT_TRUE(plan) << plan.error().Text();
  // Paths are compared as the strings joined by the TempDir helpers.
  EXPECT_EQ(plan->Program, install / std::string(kProgramName));
  EXPECT_THAT(plan->Args(),
              ::testing::ElementsAre("-addr", "appliance.example:4433", "-serverid", kServerID,
                                     "-meshid", kMeshID, "-state", base / "devices", "-log",
                                     base / "tavo-devices.log"));
}

TEST_F(FleetFiles, InvalidSettingsAreNotSaved) {
  const Error err = SaveSettings(base.path(), "appliance.example", kServerID, kMeshID);
  EXPECT_EQ(err.Text(), R"(invalid server "appliance.example": host:port required)");
  // Failed validation must leave no file behind.
  EXPECT_FALSE(fs::exists(base / "devices.json"));
}

TEST_F(FleetFiles, SaveReplacesTheFile) {
  ASSERT_FALSE(SaveSettings(base.path(), "a.example:1", kServerID, kMeshID));
  ASSERT_FALSE(SaveSettings(base.path(), "b.example:2", kServerID, kMeshID));
  auto plan = Read(install.path(), base.path());
  ASSERT_TRUE(plan) << plan.error().Text();
  // The second save must fully replace the first one's content.
  EXPECT_EQ(plan->Settings.Server, "b.example:2");
}

TEST_F(FleetFiles, ReadFailures) {
  const std::string valid = Encode({"h:1", kServerID, kMeshID});
  struct {
    std::string name;
    bool program;
    std::optional<std::string> settings;  // nullopt: no devices.json
    std::string wantPrefix;
    bool notConfigured;
  } cases[] = {
      {"no program", false, valid,
       "remote assistance not configured: " + ExePath(install.path()) + " is missing", true},
      {"no settings", true, std::nullopt,
       "remote assistance not configured: open " + (base / "devices.json") + ": ", true},
      {"not JSON", true, "{\"server\": ", "unreadable settings: json: ", false},
      {"wrong type", true, R"({"server": 4433})", "unreadable settings: json: ", false},
      {"invalid", true, Encode({"h:1", "abc", kMeshID}),
       "invalid serverId: 3 characters instead of 96", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed before each case, since cases share one fixture. fs::remove just
    // returns false when the file is absent.
    fs::remove(ExePath(install.path()));
    fs::remove(base / "devices.json");
    if (c.program) writeFile(ExePath(install.path()), "program");
    if (c.settings) writeFile(base / "devices.json", *c.settings);
    auto plan = Read(install.path(), base.path());
    ASSERT_FALSE(plan);
    EXPECT_THAT(plan.error().Text(), ::testing::StartsWith(c.wantPrefix));
    // Is must recognise ErrNotConfigured through the wrapping in the first two cases only.
    EXPECT_EQ(Is(plan.error(), ErrNotConfigured), c.notConfigured);
  }
}

TEST_F(FleetFiles, UnknownKeysAreIgnored) {
  // Keys in another order plus an unknown "extra" key must still decode into the same settings.
  writeFile(base / "devices.json", R"({"meshId": ")" + kMeshID +
                                       R"(", "extra": [1], "serverId": ")" + kServerID +
                                       R"(", "server": "h:1"})");
  auto plan = Read(install.path(), base.path());
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->Settings, (Settings{"h:1", kServerID, kMeshID}));
}

}  // namespace
}  // namespace tavo::fleet
