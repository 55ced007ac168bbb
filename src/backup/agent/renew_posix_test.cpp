// Linux: the agent's process killed between the steps of a renewal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files_posix.h"
#include "support/matchers.h"
#include "support/renewal.h"

namespace tavo::agent {
namespace {

using namespace testsupport;

// The process dies before each step in turn (SIGKILL: nothing of it runs
// any more). Until the record of the renewal is written the old identity
// stays; from then on the next start finishes the new one. Whenever it
// dies, the combined file that the client and restic read holds a
// certificate with its key, and the start leaves every file agreeing.
TEST_F(RenewTest, KilledBetweenTheSteps) {
  const Key key = newKey();
  const std::string cert = ca_.SignKey(key.key, "pc-1", now(), at(now(), 90 * kDay));
  struct Config {
    std::string name;
    bool combined;
    std::vector<std::string> steps;
    std::size_t record;  // the step that writes the record
  };
  const std::vector<Config> configs = {
      {"with the combined file", true,
       {"stage client.pem", "stage client.key", "stage client.crt", "stage ca.crt",
        "write client.key.renewal", "swap client.pem", "swap client.key", "swap client.crt",
        "swap ca.crt", "remove client.key.renewal"},
       4},
      {"without the combined file", false,
       {"stage client.key", "stage client.crt", "stage ca.crt", "write client.key.renewal",
        "swap client.key", "swap client.crt", "swap ca.crt", "remove client.key.renewal"},
       3},
  };
  for (const Config& conf : configs) {
    for (std::size_t kill = 0; kill <= conf.steps.size(); ++kill) {
      const std::string where =
          kill < conf.steps.size() ? "before " + conf.steps[kill] : "after the last step";
      SCOPED_TRACE(conf.name + ", " + where);
      fs::remove_all(path("state"));
      cfg_.TLSClientPath = conf.combined ? path("state/client.pem") : "";
      enrolDue();
      writer_->steps.clear();
      writer_->before = [kill](std::size_t i, const std::string&) {
        if (i == kill) ::kill(::getpid(), SIGKILL);
        return Error{};
      };
      auto a = agent();
      const int status = RunChild([&] {
        if (AgentPeer(*a).installCertificate(key.pem, cert, otherCA_.PEM())) return 1;
        return writer_->steps == conf.steps ? 0 : 2;
      });
      writer_->before = nullptr;
      EXPECT_EQ(status, kill < conf.steps.size() ? -1 : 0) << "the child was killed " << where;
      EXPECT_TRUE(!conf.combined || combinedReads());

      log_->Clear();
      IdentityWriter plain;
      EXPECT_THAT(repairIdentity(cfg_, plain), IsOk());
      const bool renewed = kill > conf.record;
      EXPECT_EQ(agreed(), der(renewed ? cert : oldCert_));
      EXPECT_EQ(readFile(cfg_.CAPath), renewed ? otherCA_.PEM() : ca_.PEM());
      EXPECT_FALSE(fs::exists(pendingPath(cfg_)));
      // A repair is logged exactly when a file had to be rewritten.
      const bool rewrote = renewed && kill < conf.steps.size() - 1;
      EXPECT_EQ(log_->Count("client identity repaired from the unfinished renewal: "),
                rewrote ? 1 : 0)
          << log_->Joined();
    }
  }
}

}  // namespace
}  // namespace tavo::agent
