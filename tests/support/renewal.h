// What the renewal tests share: keys and certificates made on the spot, an
// identity writer whose steps are recorded (and may fail or end the
// process), and an agent with an identity in its state folder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/agent/agent.h"
#include "backup/agent/agent_internal.h"
#include "support/agent.h"
#include "support/certs.h"

namespace tavo::testsupport {

inline constexpr Duration kDay = std::chrono::hours(24);

inline Time at(Time t, Duration d) { return t + std::chrono::duration_cast<Time::duration>(d); }

// A new RSA key with its PKCS #1 PEM.
struct Key {
  crypto::PrivateKey key;
  std::string pem;
};
inline Key newKey() {
  auto k = crypto::PrivateKey::GenerateRSA(2048).value();
  return {k, TestCA::KeyPEM(k)};
}

// The secure file replacement with every step recorded ("stage client.pem",
// "write client.key.renewal", "swap client.pem", "remove client.key.renewal");
// `before` may fail a step with an error, or end the process.
class StepWriter : public IdentityWriter {
 public:
  std::vector<std::string> steps;
  std::function<Error(std::size_t index, const std::string& step)> before;

  Result<secfile::File> stage(const std::string& path, std::string_view data,
                              unsigned perm) override {
    if (Error err = step("stage", path)) return err;
    return IdentityWriter::stage(path, data, perm);
  }
  Error swap(secfile::File& f, const std::string& path) override {
    if (Error err = step("swap", path)) return err;
    return IdentityWriter::swap(f, path);
  }
  Error write(const std::string& path, std::string_view data) override {
    if (Error err = step("write", path)) return err;
    return IdentityWriter::write(path, data);
  }
  Error remove(const std::string& path) override {
    if (Error err = step("remove", path)) return err;
    return IdentityWriter::remove(path);
  }

 private:
  Error step(std::string_view op, const std::string& path) {
    steps.push_back(std::string(op) + " " + fs::path(path).filename().string());
    return before ? before(steps.size() - 1, steps.back()) : Error{};
  }
};

class RenewTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(ca_.ok());
    fs::create_directories(path("state"));
    cfg_.Hostname = "pc-1";
    cfg_.CAPath = path("state/ca.crt");
    cfg_.CertPath = path("state/client.crt");
    cfg_.KeyPath = path("state/client.key");
    cfg_.TLSClientPath = path("state/client.pem");
  }

  Time now() const { return clock_.Now(); }

  // The identity in use: a key (the same for the whole test) and its
  // certificate valid from `notBefore` to `notAfter`, and the CA.
  void enrol(Time notBefore, Time notAfter) {
    if (!old_) old_ = newKey();
    oldCert_ = ca_.SignKey(old_->key, "pc-1", notBefore, notAfter);
    ASSERT_FALSE(oldCert_.empty());
    writeIdentity(oldCert_, old_->pem);
    if (!cfg_.CAPath.empty()) writeFile(cfg_.CAPath, ca_.PEM());
  }
  // A certificate with 10 of its 30 days left.
  void enrolDue() { enrol(at(now(), -20 * kDay), at(now(), 10 * kDay)); }

  void writeIdentity(const std::string& cert, const std::string& key) {
    if (!cfg_.TLSClientPath.empty()) writeFile(cfg_.TLSClientPath, cert + key);
    writeFile(cfg_.CertPath, cert);
    writeFile(cfg_.KeyPath, key);
  }

  // The server signs each request for `validity` from now and sends `ca`.
  void answer(Duration validity, std::string ca) {
    server_.renew = [this, validity, ca](const std::string& csr) {
      server::Renewed r;
      r.CertPem = ca_.SignRequest(csr, now(), at(now(), validity));
      r.CaPem = ca;
      r.NotAfter = "not read";
      return Result<server::Renewed>(r);
    };
  }

  std::unique_ptr<Agent> agent() {
    Options o;
    o.now = clock_.AsClock();
    o.timing = timing_;
    o.stateFolder = path("state");
    o.identityWriter = writer_;
    return std::make_unique<Agent>(cfg_, server_, restic_, std::move(o));
  }

  // Every file of the state folder (the records and temporary files too).
  std::map<std::string, std::string> state() const { return tree(path("state")); }

  // Whether the combined file holds a certificate with its key.
  bool combinedReads() const {
    auto p = os::ReadFile(cfg_.TLSClientPath);
    return p && crypto::X509KeyPair(*p, *p);
  }

  // The certificate (DER) that every identity file holds with its key, or
  // what disagrees.
  std::string agreed() const {
    auto c = os::ReadFile(cfg_.CertPath);
    auto k = os::ReadFile(cfg_.KeyPath);
    if (!c || !k) return "<missing certificate or key file>";
    auto pair = crypto::X509KeyPair(*c, *k);
    if (!pair) return "<key and certificate files: " + pair.error().Text() + ">";
    const std::string der = pair->Leaf().DER();
    if (!cfg_.TLSClientPath.empty()) {
      auto p = os::ReadFile(cfg_.TLSClientPath);
      if (!p) return "<missing combined file>";
      auto both = crypto::X509KeyPair(*p, *p);
      if (!both) return "<combined file: " + both.error().Text() + ">";
      if (both->Leaf().DER() != der) return "<the combined file holds another certificate>";
    }
    return der;
  }

  static std::string der(const std::string& pem) {
    auto c = crypto::Certificate::ParsePEM(pem);
    return c ? c->DER() : "<unreadable>";
  }

  TestCA ca_;
  TestCA otherCA_{"Other CA"};
  std::optional<Key> old_;
  std::string oldCert_;
  std::shared_ptr<StepWriter> writer_ = std::make_shared<StepWriter>();
};

}  // namespace tavo::testsupport
