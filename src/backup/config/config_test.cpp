/*
 * Tests of the configuration module through its public calls and its internal helpers: the exact
 * text Encode writes for agent.json and how leniently Decode reads it back, the base-folder rules
 * for each system, the write base taken from a repository URL, the predicates that sort the base
 * folder's entries, and Words. Only the Load test touches the process environment, setting
 * ProgramData before anything reads ConfigFile.
 */
#include "backup/config/config.h"
#include "backup/config/config_internal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/os.h"
#include "support/tempdir.h"
#include "support/matchers.h"

namespace tavo::config {
namespace {

using namespace internal;

using testsupport::IsOk;

// Keys come out in a fixed order; unset strings are written as "", an unset BackupPaths as null,
// and autoUpdate, updateManifestUrl and restoreRoot not at all.
TEST(Config, EncodesKeysInOrderWithNullPathsAndOmittedOptionals) {
  Config c;
  c.ServerURL = "https://10.0.0.5";
  c.RepoURL = "rest:https://10.0.0.5:8443/";
  c.WriteBaseURL = "https://10.0.0.5:8443";
  EXPECT_EQ(Encode(c),
            "{\n"
            "  \"serverUrl\": \"https://10.0.0.5\",\n"
            "  \"serverFingerprint\": \"\",\n"
            "  \"repoUrl\": \"rest:https://10.0.0.5:8443/\",\n"
            "  \"writeBaseUrl\": \"https://10.0.0.5:8443\",\n"
            "  \"clientId\": \"\",\n"
            "  \"hostname\": \"\",\n"
            "  \"caPath\": \"\",\n"
            "  \"certPath\": \"\",\n"
            "  \"keyPath\": \"\",\n"
            "  \"tlsClientPath\": \"\",\n"
            "  \"resticPath\": \"\",\n"
            "  \"backupPaths\": null\n"
            "}\n");

  // Once set, the optional keys follow backupPaths, and backslashes come out doubled as JSON
  // escapes; find checks only that tail.
  c.BackupPaths = {"C:\\Users", "D:\\Data"};
  c.AutoUpdate = false;
  c.UpdateManifestURL = "https://updates.example/manifest.json";
  c.RestoreRoot = "D:\\Restores";
  std::string text = Encode(c);
  EXPECT_NE(text.find("  \"backupPaths\": [\n    \"C:\\\\Users\",\n    \"D:\\\\Data\"\n  ],\n"
                      "  \"autoUpdate\": false,\n"
                      "  \"updateManifestUrl\": \"https://updates.example/manifest.json\",\n"
                      "  \"restoreRoot\": \"D:\\\\Restores\"\n}\n"),
            std::string::npos)
      << text;
}

TEST(Config, DecodeRoundTripsAndIsLenient) {
  Config c;
  c.ServerURL = "https://appliance";
  c.ClientID = "c-42";
  c.BackupPaths = {"/srv/data"};
  c.AutoUpdate = true;
  c.RestoreRoot = "/restores";
  auto back = Decode(Encode(c));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);

  // The unknown key with a nested value is skipped, and a null array reads as an empty list.
  auto lenient = Decode(R"({"clientId":"x","unknown":{"a":[1]},"backupPaths":null})");
  ASSERT_TRUE(lenient) << lenient.error().Text();
  EXPECT_EQ(lenient->ClientID, "x");
  EXPECT_TRUE(lenient->BackupPaths.empty());
  // A missing autoUpdate leaves the field false, yet AutoUpdateEnabled reports true; only an
  // explicit false, as below, turns it off.
  EXPECT_FALSE(lenient->AutoUpdate);
  EXPECT_TRUE(lenient->AutoUpdateEnabled());

  auto off = Decode(R"({"autoUpdate":false})");
  ASSERT_THAT(off, IsOk());
  EXPECT_FALSE(off->AutoUpdateEnabled());

  // Rejected: empty input, an unclosed object, an array at the top, a number where a string
  // belongs, and text after the object.
  for (const char* bad : {"", "{", "[]", "{\"clientId\": 5}", "{} trailing"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Decode(bad));
  }
}

TEST(Config, LoadReportsMissingFileAsNotFound) {
  // ConfigFile() is fixed at first use; point ProgramData at an empty folder first.
  const testsupport::TempDir tmp("tavo-config");
  const std::filesystem::path dir = tmp.path();
  os::Setenv("ProgramData", dir.string());
  // All three paths share the base "<ProgramData>/Tavo/Agent" that the rules below build.
  EXPECT_EQ(ConfigFile(), (dir / "Tavo" / "Agent" / "agent.json").string());
  EXPECT_EQ(StateFolder(), (dir / "Tavo" / "Agent" / "state").string());
  EXPECT_EQ(AgentLog(), (dir / "Tavo" / "Agent" / "agent.log").string());

  // Before the file exists, Load fails with a not-exist error rather than returning an empty
  // Config.
  auto missing = Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));

  std::filesystem::create_directories(dir / "Tavo" / "Agent");
  std::ofstream(ConfigFile()) << R"({"clientId":"abc"})";
  auto loaded = Load();
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->ClientID, "abc");
}

TEST(Config, BaseDirRules) {
  EXPECT_EQ(windowsBaseDir(""), "C:\\ProgramData\\Tavo\\Agent");
  EXPECT_EQ(windowsBaseDir("D:\\PD"), "D:\\PD\\Tavo\\Agent");
  EXPECT_EQ(posixBaseDir(""), "/var/lib/tavo/agent");
  EXPECT_EQ(posixBaseDir("/tmp/pd"), "/tmp/pd/Tavo/Agent");
  // A trailing separator in ProgramData is not doubled in the result.
  EXPECT_EQ(posixBaseDir("/tmp/pd/"), "/tmp/pd/Tavo/Agent");
}

TEST(Config, WriteBaseFromRepoURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"rest:", ""},
      {"rest", "rest"},
      {"rest:https://a:8443/", "https://a:8443"},
      {"rest:https://a:8443///", "https://a:8443"},
      {"https://a/", "https://a"},
      {"", ""},
  };
  // The "rest:" prefix goes and every trailing slash is cut; a string without the colon is kept
  // whole, and "rest:" alone gives "".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WriteBaseFromRepoURL(c.in), c.want);
  }
}

TEST(Config, EntryPredicates) {
  // Names match without regard to case. Only the first log generation ".1" is the agent's, and
  // quarantine is not in the table even though the pass makes it.
  EXPECT_EQ(knownEntries("AGENT.JSON"), UseBackups);
  EXPECT_EQ(knownEntries("State"), UseBackups);
  EXPECT_EQ(knownEntries("devices"), UseRemoteAssistance);
  EXPECT_EQ(knownEntries("agent.log.1"), UseAgentLog);
  EXPECT_EQ(knownEntries("Tavo-Devices.log"), UseDevicesLog);
  EXPECT_EQ(knownEntries("quarantine"), std::nullopt);
  EXPECT_EQ(knownEntries("agent.log.2"), std::nullopt);

  // Only the live logs count as logs; the set-aside ".1" does not.
  EXPECT_TRUE(isLog("Agent.Log"));
  EXPECT_TRUE(isLog("tavo-devices.log"));
  EXPECT_FALSE(isLog("agent.log.1"));

  // A ".key" or ".pem" ending in any case is a key, even a bare ".pem"; "client.key.1" does not
  // end with one.
  for (const char* key : {"CLIENT.KEY", "client.pem", ".pem", "x.Key"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(isKey(key));
  }
  for (const char* notKey : {"client.crt", ".pe", "key", "client.key.1"}) {
    SCOPED_TRACE(notKey);
    EXPECT_FALSE(isKey(notKey));
  }
}

TEST(Config, IsLeftover) {
  struct Case {
    const char* name;
    long long self;
    bool want;
  } cases[] = {
      {"agent.json.tmp-12-3", 99, true},
      {"agent.json.tmp-12-3", 12, false},
      {"agent.json.tmp-x-3", 99, false},
      {"agent.json.tmp-12", 99, false},
      {"agent.json.tmp-12-", 99, false},
      {"agent.json.tmp--3", 99, false},
      {"agent.json.tmp-12-3x", 99, false},
      {"agent.json.tmp-+12-3", 99, false},
      {"agent.json.tmp-99999999999999999999-3", 99, false},
      {".tmp-7-1", 99, true},
      {"agent.json", 99, false},
  };
  // The form is "<name>.tmp-<process>-<count>" with plain digits. With self 12,
  // "agent.json.tmp-12-3" is the running process's own temporary file, not a leftover; a sign, an
  // empty part or a number too large rejects the name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLeftoverOf(c.name, c.self), c.want);
  }
  // A name carrying the real process identifier is isOwnTemp's case, never a leftover.
  std::string mine = "x.tmp-" + std::to_string(os::ProcessID()) + "-1";
  EXPECT_FALSE(isLeftover(mine));
}

TEST(Config, Words) {
  // Each Use bit gives one phrase in a fixed order, and no bits give an empty list.
  EXPECT_EQ(Words(UseBackups | UseDevicesLog),
            (std::vector<std::string>{"backups", "the remote-assistance client's log"}));
  EXPECT_EQ(Words(UseRemoteAssistance | UseAgentLog),
            (std::vector<std::string>{"remote assistance", "the agent's log"}));
  EXPECT_TRUE(Words(0).empty());
}

}  // namespace
}  // namespace tavo::config
