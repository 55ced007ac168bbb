// Certificate renewal: the due rule, the checks of the server's answer in
// their order, the files a renewal writes and those it leaves alone, the
// loop, and an identity that stays whole when a write fails.
#include <gtest/gtest.h>

#include <thread>

#include "backup/agent/agent.h"
#include "support/matchers.h"
#include "support/renewal.h"

namespace tavo::agent {
namespace {

using namespace testsupport;

// ---- Due rule -------------------------------------------------------------------

TEST(RenewDue, AThirdOfTheLifetimeOr30Days) {
  const Time now = dec(3, 12, 0);
  struct Case {
    std::string name;
    Time notBefore, notAfter;
    bool want;
  };
  const std::vector<Case> cases = {
      {"10 of 30 days left", at(now, -20 * kDay), at(now, 10 * kDay), true},
      {"11 of 30 days left", at(now, -19 * kDay), at(now, 11 * kDay), false},
      {"90 days, the 60th day", at(now, -60 * kDay), at(now, 30 * kDay), true},
      {"90 days, a second before", at(now, -60 * kDay + std::chrono::seconds(1)),
       at(now, 30 * kDay + std::chrono::seconds(1)), false},
      // A lifetime of 10 ns: a third is 3 ns, in whole nanoseconds.
      {"3 of 10 ns left", at(now, -7ns), at(now, 3ns), true},
      {"4 of 10 ns left", at(now, -6ns), at(now, 4ns), false},
      {"no lifetime, 30 days left", at(now, 30 * kDay), at(now, 30 * kDay), true},
      {"no lifetime, 31 days left", at(now, 31 * kDay), at(now, 31 * kDay), false},
      {"negative lifetime, 29 days left", at(now, 40 * kDay), at(now, 29 * kDay), true},
      {"expired", at(now, -30 * kDay), at(now, -kDay), true},
      {"the widest validity", Time::min(), Time::max(), false},
      {"ends now after the widest start", Time::min(), now, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenewDue(c.notBefore, c.notAfter, now), c.want);
  }
}

// ---- Reading the certificate ----------------------------------------------------

TEST_F(RenewTest, ReadCertificate) {
  enrolDue();
  const std::string p = path("state/read.crt");
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string wantErr;  // the error's beginning; empty: the certificate
  };
  const std::vector<Case> cases = {
      {"certificate", oldCert_, ""},
      {"certificate and key", oldCert_ + old_->pem, ""},
      {"key first", old_->pem + oldCert_, p + " holds no certificate"},
      {"no PEM", "garbage", p + " holds no certificate"},
      {"a broken certificate", crypto::EncodePEM({"CERTIFICATE", {}, "\x30\x03garbage"}), "x509: "},
      {"missing", std::nullopt, "open " + p + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(p);
    if (c.content) writeFile(p, *c.content);
    auto got = readCertificate(p);
    if (c.wantErr.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->DER(), der(oldCert_));
    } else {
      EXPECT_THAT(got, ErrorText(::testing::StartsWith(c.wantErr)));
    }
  }
  EXPECT_TRUE(IsNotExist(readCertificate(p).error()));
}

// ---- The server's answer ------------------------------------------------------

TEST_F(RenewTest, CheckRenewedInOrder) {
  const Time nb = now();
  const Key mine = newKey();
  auto current = crypto::Certificate::ParsePEM(
      ca_.SignKey(mine.key, "pc-1", at(nb, -20 * kDay), at(nb, 10 * kDay)));
  ASSERT_THAT(current, IsOk());
  const Key key = newKey();
  const Key other = newKey();
  const std::string good = ca_.SignKey(key.key, "pc-1", nb, at(nb, 90 * kDay));
  const std::string forOther = ca_.SignKey(other.key, "pc-1", nb, at(nb, 90 * kDay));
  const std::string sameEnd = ca_.SignKey(key.key, "pc-1", nb, current->NotAfter());
  const std::string earlier = ca_.SignKey(key.key, "pc-1", nb, at(current->NotAfter(), -1s));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(ec);
  const std::string forEC = ca_.Sign(ec.get(), "pc-1", std::chrono::system_clock::to_time_t(nb),
                                     std::chrono::system_clock::to_time_t(at(nb, 90 * kDay)));
  const std::string brokenCert = crypto::EncodePEM({"CERTIFICATE", {}, "\x30\x03xyz"});
  // The same key, wrapped as PKCS #8.
  const std::string pkcs8Key = TestCA::PKCS8PEM(key.key);
  ASSERT_TRUE(HasPrefix(pkcs8Key, "-----BEGIN PRIVATE KEY-----\n")) << pkcs8Key;
  const std::string until = FormatRFC3339Seconds(current->NotAfter());

  struct Case {
    std::string name;
    std::string cert, key;
    std::string want;  // the error's text or beginning; empty: accepted
  };
  const std::vector<Case> cases = {
      {"accepted", good, key.pem, ""},
      {"accepted with a chain after it", good + ca_.PEM(), key.pem, ""},
      {"no PEM", "not a certificate", key.pem, "the server answered no certificate"},
      {"a key first", key.pem + good, key.pem, "the server answered no certificate"},
      // Each check comes before the later ones: a bad key is not looked at yet.
      {"unreadable certificate", brokenCert, "garbage", "the server's certificate cannot be read: x509: "},
      {"key not PEM", good, "garbage", "the new key cannot be read"},
      {"key not DER", good, crypto::EncodePEM({"RSA PRIVATE KEY", {}, "xyz"}),
       "failed to parse private key"},
      {"key in PKCS #8", good, pkcs8Key, "the new key is not a PKCS #1 RSA private key"},
      {"another public key", forOther, key.pem,
       "the server's certificate is not for the key made for it"},
      {"an EC public key", forEC, key.pem, "the server's certificate is not for the key made for it"},
      {"another key and the same end", ca_.SignKey(other.key, "pc-1", nb, current->NotAfter()),
       key.pem, "the server's certificate is not for the key made for it"},
      {"the same not-after", sameEnd, key.pem,
       "the server's certificate (until " + until + ") does not outlast the current one"},
      {"an earlier not-after", earlier, key.pem,
       "the server's certificate (until " +
           FormatRFC3339Seconds(at(current->NotAfter(), -1s)) +
           ") does not outlast the current one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkRenewed(c.cert, c.key, *current);
    if (c.want.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->DER(), der(c.cert));
    } else {
      EXPECT_THAT(got, ErrorText(::testing::StartsWith(c.want)));
    }
  }
}

// A certificate that names the year 9999 (as "no end" is often written)
// outlasts the current one and is read without overflow.
TEST_F(RenewTest, CheckRenewedTakesTheFarFuture) {
  const Key key = newKey();
  auto current = crypto::Certificate::ParsePEM(
      ca_.SignKey(key.key, "pc-1", at(now(), -20 * kDay), at(now(), 10 * kDay)));
  ASSERT_THAT(current, IsOk());
  const std::time_t y9999 = 253402300799;  // 9999-12-31T23:59:59Z
  auto priv = crypto::PrivateKey::ParsePEM(key.pem);
  ASSERT_THAT(priv, IsOk());
  const std::string forever =
      ca_.Sign(priv->get(), "pc-1", std::chrono::system_clock::to_time_t(now()), y9999);
  auto got = checkRenewed(forever, key.pem, *current);
  ASSERT_THAT(got, IsOk());
  EXPECT_GT(got->NotAfter(), current->NotAfter());
  EXPECT_FALSE(RenewDue(got->NotBefore(), got->NotAfter(), now()));
}

// ---- Renewal ------------------------------------------------------------------------

TEST_F(RenewTest, NothingHappensWhileNotDue) {
  enrol(at(now(), -19 * kDay), at(now(), 11 * kDay));
  answer(90 * kDay, otherCA_.PEM());
  const auto before = state();
  auto a = agent();
  EXPECT_THAT(a->renewIfDue(Context::Background()), IsOk());
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(writer_->steps.empty());
  EXPECT_EQ(log_->Joined(), "");
}

TEST_F(RenewTest, RenewsAndReplacesEveryFile) {
  enrolDue();
  answer(90 * kDay, otherCA_.PEM());
  auto a = agent();
  ASSERT_THAT(a->renewIfDue(Context::Background()), IsOk());

  // One request, for a new key, named as the configured host.
  ASSERT_EQ(server_.Ops(), (std::vector<std::string>{"Renew", "ResetConnections"}));
  const std::string csr = server_.Of("Renew")[0].args[0];
  EXPECT_TRUE(HasPrefix(csr, "-----BEGIN CERTIFICATE REQUEST-----\n")) << csr;
  const std::string cert = ca_.SignRequest(csr, now(), at(now(), 90 * kDay));
  EXPECT_EQ(crypto::Certificate::ParsePEM(cert)->CommonName(), "pc-1");

  // Each file holds the new certificate as sent, the new key as PKCS #1.
  const std::string key = readFile(cfg_.KeyPath);
  EXPECT_TRUE(HasPrefix(key, "-----BEGIN RSA PRIVATE KEY-----\n")) << key;
  EXPECT_NE(key, old_->pem);
  auto pem = readFile(cfg_.CertPath);
  auto newCert = crypto::Certificate::ParsePEM(pem);
  ASSERT_THAT(newCert, IsOk());
  EXPECT_EQ(newCert->NotAfter(), at(now(), 90 * kDay));
  EXPECT_EQ(readFile(cfg_.TLSClientPath), pem + key);
  EXPECT_EQ(agreed(), newCert->DER());
  EXPECT_EQ(readFile(cfg_.CAPath), otherCA_.PEM());

  // The combined file first, the CA last; nothing is left behind.
  EXPECT_EQ(writer_->steps,
            (std::vector<std::string>{"stage client.pem", "stage client.key", "stage client.crt",
                                      "stage ca.crt", "write client.key.renewal", "swap client.pem",
                                      "swap client.key", "swap client.crt", "swap ca.crt",
                                      "remove client.key.renewal"}));
  std::vector<std::string> names;
  for (const auto& [name, digest] : state()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"ca.crt", "client.crt", "client.key", "client.pem"}));
  EXPECT_EQ(log_->Lines(), std::vector<std::string>{"certificate renewed: valid until " +
                                                    FormatRFC3339Seconds(at(now(), 90 * kDay))});

  // The new certificate is far from due: the next check does nothing.
  writer_->steps.clear();
  server_.Clear();
  EXPECT_THAT(a->renewIfDue(Context::Background()), IsOk());
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_TRUE(writer_->steps.empty());
}

// Every refusal leaves every file as it was, and the connections alone.
TEST_F(RenewTest, RefusedAnswersChangeNoFile) {
  struct Case {
    std::string name;
    std::function<Result<server::Renewed>(const std::string& csr)> renew;
    std::string want;
    std::optional<Error> wrapped;
  };
  const Key other = newKey();
  const std::vector<Case> cases = {
      {"another key",
       [&](const std::string&) {
         server::Renewed r;
         r.CertPem = ca_.SignKey(other.key, "pc-1", now(), at(now(), 90 * kDay));
         r.CaPem = otherCA_.PEM();
         return Result<server::Renewed>(r);
       },
       "the server's certificate is not for the key made for it", std::nullopt},
      {"the same not-after",
       [&](const std::string& csr) {
         server::Renewed r;
         r.CertPem = ca_.SignRequest(csr, now(), at(now(), 10 * kDay));
         return Result<server::Renewed>(r);
       },
       "the server's certificate (until " + FormatRFC3339Seconds(at(now(), 10 * kDay)) +
           ") does not outlast the current one",
       std::nullopt},
      {"no certificate",
       [&](const std::string&) {
         server::Renewed r;
         r.CertPem = "-----BEGIN NOTHING-----\n";
         return Result<server::Renewed>(r);
       },
       "the server answered no certificate", std::nullopt},
      {"a server without renewal",
       [](const std::string&) { return Result<server::Renewed>(server::ErrRenewUnsupported); },
       "the server cannot renew certificates yet (update it); this one expires " +
           FormatRFC3339Seconds(at(now(), 10 * kDay)),
       server::ErrRenewUnsupported},
      {"another failure",
       [](const std::string&) {
         return Result<server::Renewed>(Error::New("renew: 500 Internal Server Error: broken"));
       },
       "renew: 500 Internal Server Error: broken", std::nullopt},
  };
  enrolDue();
  const auto before = state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    server_.renew = c.renew;
    writer_->steps.clear();
    auto a = agent();
    const Error err = a->renewIfDue(Context::Background());
    EXPECT_EQ(err.Text(), c.want);
    if (c.wrapped) {
      EXPECT_THAT(err, ErrorIs(*c.wrapped));
    }
    EXPECT_EQ(server_.Ops(), std::vector<std::string>{"Renew"});
    EXPECT_TRUE(writer_->steps.empty());
    EXPECT_EQ(state(), before);
  }
}

// The CA file changes only for a CA that reads and differs from it; the
// combined file only when it is configured.
TEST_F(RenewTest, WhatIsWritten) {
  struct Case {
    std::string name;
    std::function<void(config::Config&)> change;
    std::function<std::string()> ca;  // the server's CA text
    bool caFile;                      // a CA file is there before
    std::vector<std::string> wantSwaps;
    std::string wantCA;  // the CA file afterwards
  };
  const std::string mine = ca_.PEM();
  const std::vector<Case> cases = {
      {"no CA in the answer", nullptr, [] { return std::string(); }, true,
       {"client.pem", "client.key", "client.crt"}, mine},
      {"the same CA", nullptr, [&] { return mine; }, true,
       {"client.pem", "client.key", "client.crt"}, mine},
      {"a new CA", nullptr, [&] { return otherCA_.PEM(); }, true,
       {"client.pem", "client.key", "client.crt", "ca.crt"}, otherCA_.PEM()},
      {"the same CA, the file unreadable", nullptr, [&] { return mine; }, false,
       {"client.pem", "client.key", "client.crt", "ca.crt"}, mine},
      {"a CA that is no certificate", nullptr, [] { return std::string("garbage\n"); }, true,
       {"client.pem", "client.key", "client.crt"}, mine},
      {"no CA path", [](config::Config& c) { c.CAPath.clear(); },
       [&] { return otherCA_.PEM(); }, true, {"client.pem", "client.key", "client.crt"}, mine},
      {"no combined file", [](config::Config& c) { c.TLSClientPath.clear(); },
       [&] { return otherCA_.PEM(); }, true, {"client.key", "client.crt", "ca.crt"},
       otherCA_.PEM()},
  };
  const config::Config base = cfg_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("state"));
    cfg_ = base;
    if (c.change) c.change(cfg_);
    enrolDue();
    const std::string caFile = path("state/ca.crt");
    if (!c.caFile) fs::remove(caFile);
    if (cfg_.CAPath.empty()) writeFile(caFile, mine);
    answer(90 * kDay, c.ca());
    writer_->steps.clear();
    log_->Clear();
    ASSERT_THAT(agent()->renewIfDue(Context::Background()), IsOk());
    std::vector<std::string> swaps;
    for (const std::string& s : writer_->steps) {
      if (HasPrefix(s, "swap ")) swaps.push_back(s.substr(5));
    }
    EXPECT_EQ(swaps, c.wantSwaps);
    EXPECT_EQ(readFile(caFile), c.wantCA);
    EXPECT_EQ(fs::exists(path("state/client.pem")), !cfg_.TLSClientPath.empty());
    EXPECT_EQ(agreed(), der(readFile(cfg_.CertPath)));
    EXPECT_EQ(log_->Count("certificate renewed: valid until "), 1) << log_->Joined();
  }
}

// Without a certificate file (and no other pair to repair it from) the
// check fails with the reason.
// The combined file puts the key after the certificate; a certificate text
// without a final line end still leaves the key's block readable there.
TEST_F(RenewTest, ACertificateWithoutAFinalLineEnd) {
  enrolDue();
  answer(90 * kDay, "");
  const auto signs = server_.renew;
  server_.renew = [&](const std::string& csr) {
    auto r = signs(csr);
    while (r && !r->CertPem.empty() && r->CertPem.back() == '\n') r->CertPem.pop_back();
    return r;
  };
  ASSERT_THAT(agent()->renewIfDue(Context::Background()), IsOk());
  EXPECT_FALSE(readFile(cfg_.CertPath).ends_with("\n"));
  EXPECT_TRUE(combinedReads());
  EXPECT_EQ(agreed(), der(readFile(cfg_.CertPath)));
}

// A certificate text that carries a key of the server's would put that key
// first in the combined file, next to a certificate it does not belong to:
// such an answer is refused before anything is written.
TEST_F(RenewTest, ACertificateCarryingAKeyIsRefused) {
  enrolDue();
  answer(90 * kDay, otherCA_.PEM());
  const auto signs = server_.renew;
  const Key foreign = newKey();
  server_.renew = [&](const std::string& csr) {
    auto r = signs(csr);
    if (r) r->CertPem += foreign.pem;
    return r;
  };
  const auto before = state();
  const Error err = agent()->renewIfDue(Context::Background());
  EXPECT_THAT(err, ErrorText(::testing::MatchesRegex(
                       cfg_.TLSClientPath + " would not hold the certificate valid until .* with its key")));
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(writer_->steps.empty());
  EXPECT_TRUE(server_.Of("ResetConnections").empty());
}

TEST_F(RenewTest, AMissingCertificateFails) {
  cfg_.TLSClientPath.clear();
  enrolDue();
  fs::remove(cfg_.CertPath);
  const Error err = agent()->renewIfDue(Context::Background());
  EXPECT_THAT(err, ErrorText("cannot read the client certificate: open " + cfg_.CertPath +
                             ": no such file or directory"));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_TRUE(server_.Calls().empty());
}

// A renewal waits for the job that holds the agent's lock, and the job for it.
TEST_F(RenewTest, WaitsForARunningJob) {
  enrolDue();
  answer(90 * kDay, "");
  auto a = agent();
  Done renewed;
  std::thread renewal;
  {
    MutexLock job(AgentPeer(*a).mu());
    renewal = std::thread([&] {
      EXPECT_THAT(a->renewIfDue(Context::Background()), IsOk());
      renewed.Close();
    });
    EXPECT_FALSE(renewed.WaitFor(300ms));
    EXPECT_TRUE(server_.Of("Renew").empty()) << "no request while the job runs";
    EXPECT_EQ(agreed(), der(oldCert_));
  }
  EXPECT_TRUE(renewed.WaitFor(20s));
  renewal.join();
  EXPECT_EQ(agreed(), der(readFile(cfg_.CertPath)));
  EXPECT_NE(agreed(), der(oldCert_));
}

// ---- The loop ------------------------------------------------------------------

TEST_F(RenewTest, LoopChecksAfterTheFirstWaitThenEveryPeriod) {
  timing_.RenewFirstWait = 30ms;
  timing_.RenewPeriod = 40ms;
  // No certificate file: every check fails, and says so.
  auto a = agent();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { a->renewLoop(ctx); });
  EXPECT_TRUE(Eventually([&] { return log_->Count("certificate renewal: ") >= 3; }));
  cancel();
  loop.join();
  const std::string want =
      "certificate renewal: cannot read the client certificate: open " + cfg_.CertPath + ": ";
  for (const std::string& line : log_->Lines()) EXPECT_TRUE(HasPrefix(line, want)) << line;
}

TEST_F(RenewTest, LoopWaitsBeforeItsFirstCheck) {
  timing_.RenewFirstWait = std::chrono::hours(1);
  auto a = agent();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&, ctx = ctx] { a->renewLoop(ctx); });
  std::this_thread::sleep_for(100ms);
  cancel();
  loop.join();
  EXPECT_EQ(log_->Joined(), "") << "no check before the first wait";
}

// A renewal cut short by the stop is not reported as a failure.
TEST_F(RenewTest, LoopLogsNothingOnceStopped) {
  enrolDue();
  timing_.RenewFirstWait = 1ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  server_.renew = [cancel = cancel](const std::string&) {
    cancel();
    return Result<server::Renewed>(Error::New("context canceled"));
  };
  auto a = agent();
  a->renewLoop(ctx);
  EXPECT_EQ(server_.Of("Renew").size(), 1u);
  EXPECT_EQ(log_->Joined(), "");
}

TEST(WithRenewCheck, MovesTheCheckEarlierOnly) {
  struct Case {
    std::string value;
    std::optional<std::pair<Duration, Duration>> want;  // first wait, period
  };
  const std::vector<Case> cases = {
      {"5", std::pair<Duration, Duration>{5s, 5s}},
      {"300", std::pair<Duration, Duration>{2min, 300s}},
      {"21600", std::pair<Duration, Duration>{2min, 6h}},
      {"0", std::nullopt},      {"-5", std::nullopt}, {"21601", std::nullopt},
      {"5s", std::nullopt},     {" 5", std::nullopt}, {"+5", std::nullopt},
      {"abc", std::nullopt},    {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = withRenewCheck(Timing{}, c.value);
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->RenewFirstWait, c.want->first);
      EXPECT_EQ(got->RenewPeriod, c.want->second);
      EXPECT_EQ(got->SchedulePeriod, Timing{}.SchedulePeriod);
    } else {
      EXPECT_THAT(got, ErrorText(Quote(c.value) + " is not a number of seconds from 1 to 21600"));
    }
  }
}

// ---- A torn identity is never left behind --------------------------------------

// Each step of the replacement fails in turn, once: before the record
// nothing changes; from the record on the renewal is finished at once. At
// every step the combined file holds a certificate with its key.
TEST_F(RenewTest, FailingEachStepInTurn) {
  struct Config {
    std::string name;
    bool combined;
    std::size_t steps;
  };
  const Key key = newKey();
  const std::string cert = ca_.SignKey(key.key, "pc-1", now(), at(now(), 90 * kDay));
  for (const Config& conf : {Config{"with the combined file", true, 10},
                             Config{"without the combined file", false, 8}}) {
    for (std::size_t failing = 0; failing < conf.steps; ++failing) {
      SCOPED_TRACE(conf.name + ", step " + std::to_string(failing));
      fs::remove_all(path("state"));
      cfg_.TLSClientPath = conf.combined ? path("state/client.pem") : "";
      enrolDue();
      writer_->steps.clear();
      std::vector<std::string> torn;
      std::string failed;
      writer_->before = [&](std::size_t i, const std::string& step) {
        if (conf.combined && !combinedReads()) torn.push_back(step);
        if (i != failing) return Error{};
        failed = step;
        return Error::New("injected failure");
      };
      log_->Clear();
      auto a = agent();
      const Error err = AgentPeer(*a).installCertificate(key.pem, cert, otherCA_.PEM());
      writer_->before = nullptr;
      ASSERT_FALSE(failed.empty()) << Join(writer_->steps, "\n");
      const bool beforeRecord = HasPrefix(failed, "stage ") || HasPrefix(failed, "write ");
      SCOPED_TRACE(failed);
      EXPECT_TRUE(torn.empty()) << Join(torn, ", ");
      if (beforeRecord) {
        EXPECT_EQ(err.Text(), "injected failure");
        EXPECT_EQ(agreed(), der(oldCert_));
        EXPECT_EQ(readFile(cfg_.CAPath), ca_.PEM());
      } else {
        EXPECT_THAT(err, IsOk());
        EXPECT_EQ(agreed(), der(cert));
        EXPECT_EQ(readFile(cfg_.CAPath), otherCA_.PEM());
      }
      if (HasPrefix(failed, "swap ")) {
        EXPECT_EQ(log_->Count("certificate renewal: injected failure"), 1) << log_->Joined();
        EXPECT_EQ(log_->Count("client identity repaired from the unfinished renewal: "), 1)
            << log_->Joined();
      }

      // Whatever is left, the next start finds the files agreeing.
      const std::string want = agreed();
      IdentityWriter plain;
      EXPECT_THAT(repairIdentity(cfg_, plain), IsOk());
      EXPECT_EQ(agreed(), want);
      EXPECT_FALSE(fs::exists(pendingPath(cfg_)));
    }
  }
}

// Swaps that keep failing leave the record; the files the agent reads still
// hold a certificate with its key, and the next start finishes the renewal.
TEST_F(RenewTest, ARenewalCutShortIsFinishedAtTheNextStart) {
  enrolDue();
  answer(90 * kDay, otherCA_.PEM());
  writer_->before = [](std::size_t, const std::string& step) {
    return step == "swap client.pem" || !HasPrefix(step, "swap ") ? Error{}
                                                                    : Error::New("disk gone");
  };
  auto a = agent();
  EXPECT_EQ(a->renewIfDue(Context::Background()).Text(), "disk gone");
  EXPECT_TRUE(server_.Of("ResetConnections").empty());
  ASSERT_TRUE(fs::exists(pendingPath(cfg_)));
  // The combined file holds the new pair; the key and certificate files the old one.
  auto both = crypto::X509KeyPair(readFile(cfg_.TLSClientPath), readFile(cfg_.TLSClientPath));
  ASSERT_THAT(both, IsOk());
  const std::string renewed = both->Leaf().DER();
  EXPECT_NE(renewed, der(oldCert_));
  EXPECT_THAT(crypto::X509KeyPair(readFile(cfg_.CertPath), readFile(cfg_.KeyPath)), IsOk());

  log_->Clear();
  IdentityWriter plain;
  EXPECT_THAT(repairIdentity(cfg_, plain), IsOk());
  EXPECT_EQ(agreed(), renewed);
  EXPECT_EQ(readFile(cfg_.CAPath), otherCA_.PEM());
  EXPECT_FALSE(fs::exists(pendingPath(cfg_)));
  EXPECT_EQ(log_->Lines(),
            std::vector<std::string>{
                "client identity repaired from the unfinished renewal: " + cfg_.KeyPath + ", " +
                cfg_.CertPath + ", " + cfg_.CAPath + " rewritten (certificate valid until " +
                FormatRFC3339Seconds(at(now(), 90 * kDay)) + ")"});
}

// An enrolment over an earlier one changes the identity files and agent.json
// as one. Whatever step it stops at (every step from there on failing, as
// when the process is killed there), the next start leaves the identity
// files and agent.json of one enrolment: the old before the record, the new
// from it on.
TEST_F(RenewTest, AnEnrolmentChangesItsIdentityAndAgentJsonAsOne) {
  const Key key = newKey();
  const std::string cert = ca_.SignKey(key.key, "pc-1", now(), at(now(), 90 * kDay));
  const std::string configPath = path("agent.json");
  const std::string oldConfig = "{\"clientId\": \"client-1\"}\n";
  const std::string newConfig = "{\"clientId\": \"client-2\"}\n";
  const std::vector<IdentityFile> files = {{cfg_.KeyPath, key.pem, 0600},
                                           {cfg_.CertPath, cert, 0644},
                                           {cfg_.CAPath, otherCA_.PEM(), 0644},
                                           {cfg_.TLSClientPath, cert + key.pem, 0600}};
  // Four stages, the record, four swaps, and (agent.json swapped in) the
  // record's removal, which may fail harmlessly.
  constexpr std::size_t kRemoval = 9, kSteps = 10;
  for (std::size_t stop = 0; stop <= kSteps; ++stop) {
    SCOPED_TRACE("stopped at step " + std::to_string(stop));
    fs::remove_all(path("state"));
    fs::create_directories(path("state"));
    enrol(at(now(), -kDay), at(now(), 30 * kDay));
    writeFile(configPath, oldConfig);
    writer_->steps.clear();
    std::string stoppedAt;
    writer_->before = [&](std::size_t i, const std::string& step) {
      if (i < stop) return Error{};
      if (stoppedAt.empty()) stoppedAt = step;
      return Error::New("killed");
    };
    auto f = secfile::Stage(configPath, newConfig, 0600);
    ASSERT_THAT(f, IsOk());
    config::StagedConfig staged{std::move(*f), configPath, newConfig};
    const Error err = installEnrolment(cfg_, key.pem, cert, otherCA_.PEM(), files, *writer_, staged);
    writer_->before = nullptr;
    SCOPED_TRACE(stoppedAt);
    const bool recorded = stop > 4;
    if (stop < kRemoval) {
      EXPECT_EQ(err.Text(), "killed");
    } else {
      EXPECT_THAT(err, IsOk());
    }

    IdentityWriter plain;
    bool rewritten = false;
    EXPECT_THAT(repairIdentity(cfg_, plain, &rewritten, configPath), IsOk());
    EXPECT_EQ(agreed(), der(recorded ? cert : oldCert_));
    EXPECT_EQ(readFile(cfg_.CAPath), recorded ? otherCA_.PEM() : ca_.PEM());
    EXPECT_EQ(readFile(configPath), recorded ? newConfig : oldConfig);
    // Only a record whose agent.json was not swapped in yet writes it.
    EXPECT_EQ(rewritten, recorded && stop < kRemoval);
    EXPECT_FALSE(fs::exists(pendingPath(cfg_)));
    EXPECT_EQ(tree(path("state")).size(), 4u) << "temporary files left";
    for (const auto& e : fs::directory_iterator(path(""))) {
      EXPECT_FALSE(HasPrefix(e.path().filename().string(), "agent.json.tmp-")) << e.path();
    }
  }
}

// At start-up the identity valid longest among those that hold a
// certificate with its key is written wherever another one is.
TEST_F(RenewTest, StartupRepair) {
  enrolDue();
  const std::string oldKey = old_->pem, oldCert = oldCert_;
  const Key k = newKey();
  const std::string newKey = k.pem;
  const std::string newCert = ca_.SignKey(k.key, "pc-1", now(), at(now(), 90 * kDay));
  const std::string until = FormatRFC3339Seconds(at(now(), 90 * kDay));
  const std::string P = cfg_.TLSClientPath, K = cfg_.KeyPath, C = cfg_.CertPath;
  const std::string record = R"({"certPem":)" + nlohmann::json(newCert).dump() +
                             R"(,"keyPem":)" + nlohmann::json(newKey).dump() + R"(,"caPem":""})";
  const std::string oldRecord = R"({"certPem":)" + nlohmann::json(oldCert).dump() +
                                R"(,"keyPem":)" + nlohmann::json(oldKey).dump() + "}";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // path to content; "" removes
    bool combined;
    std::string want;                    // the agreed certificate afterwards
    std::vector<std::string> wantLog;
  };
  const std::vector<Case> cases = {
      {"everything agrees", {}, true, oldCert, {}},
      {"the combined file new, key and certificate old",
       {{P, newCert + newKey}}, true, newCert,
       {"client identity repaired from " + P + ": " + K + ", " + C +
        " rewritten (certificate valid until " + until + ")"}},
      {"the combined file and key new, the certificate old",
       {{P, newCert + newKey}, {K, newKey}}, true, newCert,
       {"client identity repaired from " + P + ": " + C + " rewritten (certificate valid until " +
        until + ")"}},
      {"the certificate file missing", {{C, ""}}, true, oldCert,
       {"client identity repaired from " + P + ": " + C + " rewritten (certificate valid until " +
        FormatRFC3339Seconds(at(now(), 10 * kDay)) + ")"}},
      {"an old combined file", {{K, newKey}, {C, newCert}}, true, newCert,
       {"client identity repaired from " + C + " and " + K + ": " + P +
        " rewritten (certificate valid until " + until + ")"}},
      {"a record of the renewal, the key new", {{pendingPath(cfg_), record}, {K, newKey}}, false,
       newCert,
       {"client identity repaired from the unfinished renewal: " + C +
        " rewritten (certificate valid until " + until + ")"}},
      {"a record of the files in use", {{pendingPath(cfg_), oldRecord}}, true, oldCert, {}},
      {"a record older than the files",
       {{pendingPath(cfg_), oldRecord}, {P, newCert + newKey}, {K, newKey}, {C, newCert}}, true,
       newCert,
       {"client identity: the unfinished renewal " + pendingPath(cfg_) +
        " is not newer than the identity in use: discarded"}},
      {"an unreadable record", {{pendingPath(cfg_), "{garbage"}}, true, oldCert,
       {"client identity: the unfinished renewal " + pendingPath(cfg_) +
        " cannot be read (json: parse error at line 1, column 2: syntax error while parsing "
        "object key - invalid literal; last read: '{g'; expected string literal): discarded"}},
      // The new certificate next to the old key, and nothing else: no pair to keep.
      {"key new, certificate old, nothing else", {{K, newKey}}, false, "", 
       {"client identity: no file holds a certificate with its own key; nothing repaired"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path("state"));
    cfg_.TLSClientPath = c.combined ? P : "";
    writeIdentity(oldCert, oldKey);
    for (const auto& [p, content] : c.files) {
      if (content.empty()) {
        fs::remove(p);
      } else {
        writeFile(p, content);
      }
    }
    const auto before = state();
    log_->Clear();
    writer_->steps.clear();
    (void)repairIdentity(cfg_, *writer_);
    EXPECT_EQ(log_->Lines(), c.wantLog);
    EXPECT_FALSE(fs::exists(pendingPath(cfg_)));
    if (c.want.empty()) {
      EXPECT_EQ(state(), before);
      continue;
    }
    EXPECT_EQ(agreed(), der(c.want));
    if (c.wantLog.empty() && c.files.empty()) {
      EXPECT_TRUE(writer_->steps.empty()) << Join(writer_->steps, ", ");
      EXPECT_EQ(state(), before);
    }
  }
}

// ---- Run ------------------------------------------------------------------------

class RenewRunTest : public RenewTest {
 protected:
  Options options() {
    Options o;
    o.now = clock_.AsClock();
    o.timing = timing_;
    o.api = &server_;
    o.ensureRestic = [this](const Context&, std::string_view) {
      return Result<std::string>(restic_);
    };
    o.ensureStateDir = [] { return Error(); };
    o.startLog = [](const std::string&) {};
    o.stateFolder = path("state");
    o.agentLog = path("agent.log");
    o.identityWriter = writer_;
    return o;
  }
};

// Without a loop of its own Run starts the renewal loop.
TEST_F(RenewRunTest, RunStartsTheRenewalLoop) {
  enrolDue();
  answer(90 * kDay, "");
  timing_.RenewFirstWait = 10ms;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error result;
  std::thread runner([&, ctx = ctx] { result = agent::Run(ctx, cfg_, options()); });
  EXPECT_TRUE(server_.WaitFor([](const std::vector<Call>& calls) {
    return countOf(calls, "ResetConnections") == 1;
  }));
  cancel();
  runner.join();
  EXPECT_THAT(result, IsOk());
  EXPECT_NE(agreed(), der(oldCert_));
  EXPECT_EQ(log_->Count("certificate renewed: valid until "), 1) << log_->Joined();
}

// The repair comes before the write-server client reads the pair: without
// it, a key file that does not match the certificate stops the start.
TEST_F(RenewRunTest, RunRepairsBeforeItBuildsTheClient) {
  cfg_.TLSClientPath.clear();
  enrolDue();
  const Key k = newKey();
  const std::string cert = ca_.SignKey(k.key, "pc-1", now(), at(now(), 90 * kDay));
  writeFile(pendingPath(cfg_), R"({"certPem":)" + nlohmann::json(cert).dump() +
                                   R"(,"keyPem":)" + nlohmann::json(k.pem).dump() + "}");
  writeFile(cfg_.KeyPath, k.pem);  // killed between the two swaps
  cfg_.WriteBaseURL = "https://127.0.0.1:9";
  Options o = options();
  o.api = nullptr;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_THAT(agent::Run(ctx, cfg_, std::move(o)), IsOk());
  EXPECT_EQ(agreed(), der(cert));
}

}  // namespace
}  // namespace tavo::agent
