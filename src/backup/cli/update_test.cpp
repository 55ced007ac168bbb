/*
 * Drives updateOnce with recording lambdas for loading, sealing and checking, so each case shows
 * the verb's error, what it printed and which steps ran, in order. The later tests check that the
 * verb table offers update exactly once, and that applyUpdateTiming either parses
 * TAVO_UPDATE_TIMING into a Timing or leaves it untouched with one fixed message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "backup/cli/cli_internal.h"
#include "backup/update/update.h"
#include "common/strings.h"
#include "common/version.h"
#include "support/matchers.h"

namespace tavo::cli {
namespace {

using namespace internal;
using namespace std::chrono_literals;
using testsupport::IsOk;

// The scripted answer of each step. Load succeeds unless loaded is false, the seal step returns
// sealErr, and the check returns checked, which by default is ErrNoNewerVersion, so the verb
// reports the newest version.
struct Steps {
  bool loaded = true;
  Error sealErr;
  Result<std::string> checked = update::ErrNoNewerVersion;
  // What ran, in order.
  std::vector<std::string> ran;
};

struct Outcome {
  Error err;
  std::string out;
};

Outcome updateWith(Steps& s) {
  // The input reports zero bytes at once and both outputs are string streams, so the verb can
  // never wait on a terminal and all it writes is captured.
  LineReader in([](char*, std::size_t) -> Result<std::size_t> { return 0; });
  std::ostringstream out, err;
  IO io{in, out, err};
  Error e = updateOnce(
      io,
      [&]() -> Result<config::Config> {
        s.ran.push_back("load");
        if (!s.loaded) return Error::New("open agent.json: no such file or directory");
        config::Config c;
        c.ClientID = "client-1";
        return c;
      },
      [&] {
        s.ran.push_back("seal");
        return s.sealErr;
      },
      [&](const config::Config& cfg) {
        // Recording the client ID shows the check receives the config that load returned: every
        // case that reaches the check expects "check client-1".
        s.ran.push_back("check " + cfg.ClientID);
        return s.checked;
      });
  EXPECT_EQ(err.str(), "") << "the verb writes no warnings";
  return {e, out.str()};
}

TEST(Update, Verb) {
  PublishVersion("1.5.0");
  const Error sealErr = Error::New("the state folder is not sealed");
  const Error refused = Error::New("tavo-agent_1.6.0_amd64.deb 1.6.0: signature does not match");
  struct Case {
    std::string name;
    Steps steps;
    std::string wantErr, wantOut;
    std::vector<std::string> wantRan;
  };
  // Each failing step stops the later ones. "not enrolled" runs only load, and the seal failure
  // runs no check; only a check result decides between the two success messages.
  std::vector<Case> cases = {
      {"not enrolled", {false, {}, update::ErrNoNewerVersion, {}},
       "not enrolled (" + config::ConfigFile() + ")", "", {"load"}},
      {"state folder not sealed", {true, sealErr, update::ErrNoNewerVersion, {}},
       sealErr.Text(), "", {"load", "seal"}},
      {"nothing newer", {true, {}, update::ErrNoNewerVersion, {}}, "",
       "tavo-agent 1.5.0 is the newest version.\n", {"load", "seal", "check client-1"}},
      {"handed over", {true, {}, std::string("1.6.0"), {}}, "",
       "Version 1.6.0 handed to the installer; the agent restarts on it.\n",
       {"load", "seal", "check client-1"}},
      {"a version that would talk to the terminal", {true, {}, std::string("1.6.0\x1b[2J\n"), {}},
       "", "Version 1.6.0\\x1b[2J\\n handed to the installer; the agent restarts on it.\n",
       {"load", "seal", "check client-1"}},
      {"refused", {true, {}, refused, {}}, refused.Text(), "", {"load", "seal", "check client-1"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = updateWith(c.steps);
    EXPECT_EQ(o.err.Text(), c.wantErr);
    EXPECT_EQ(o.out, c.wantOut);
    EXPECT_EQ(c.steps.ran, c.wantRan);
  }
  // Errors of the steps come back as they are.
  Steps s{true, sealErr, update::ErrNoNewerVersion, {}};
  // Beyond matching text, the seal and check errors must compare equal to the very errors the
  // steps gave.
  EXPECT_EQ(updateWith(s).err, sealErr);
  Steps r{true, {}, refused, {}};
  EXPECT_EQ(updateWith(r).err, refused);
}

// The update verb must be listed once and must not take the rest of the command line.
TEST(Update, TheVerbIsOffered) {
  const auto& table = verbs();
  EXPECT_EQ(std::count_if(table.begin(), table.end(),
                          [](const Verb& v) { return v.name == "update" && !v.takesRest; }),
            1);
}

TEST(Update, TimingFromTheEnvironment) {
  struct Case {
    std::string text;
    bool ok;
    agent::Duration first{}, period{}, spread{};
  };
  const agent::Timing defaults;
  // Valid text is three comma-separated whole seconds, with spaces allowed around each. A period
  // of 0, two or four fields, a sign, a unit suffix, the ten-digit 1234567890 and an empty text
  // each fail.
  const std::vector<Case> cases = {
      {"2,3600,0", true, 2s, 3600s, 0s},
      {" 0 , 1 , 5 ", true, 0s, 1s, 5s},
      {"2,0,0", false},
      {"2,3600", false},
      {"2,3600,0,1", false},
      {"-1,3600,0", false},
      {"2s,3600,0", false},
      {"1234567890,3600,0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    agent::Timing t;
    Error err = applyUpdateTiming(c.text, t);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (c.ok) {
      EXPECT_EQ(t.UpdateFirstWait, c.first);
      EXPECT_EQ(t.UpdatePeriod, c.period);
      EXPECT_EQ(t.UpdateSpread, c.spread);
    } else {
      // On failure t still holds the defaults: nothing is written unless the whole text is
      // accepted.
      EXPECT_EQ(t.UpdateFirstWait, defaults.UpdateFirstWait) << "left as it was";
      EXPECT_EQ(t.UpdatePeriod, defaults.UpdatePeriod);
      EXPECT_EQ(t.UpdateSpread, defaults.UpdateSpread);
      EXPECT_EQ(err.Text(), "TAVO_UPDATE_TIMING " + Quote(c.text) +
                                ": want whole seconds as first,period,spread (period at least 1)");
    }
  }
}

}  // namespace
}  // namespace tavo::cli
