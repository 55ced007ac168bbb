// Helpers shared by the tests that run restic (or a stand-in for it): a temporary folder per test, stand-in
// programs written as shell scripts, and running real tools.
#pragma once

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/os.h"
#include "common/process.h"
#include "support/tempdir.h"

namespace tavo::testsupport {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<TempDir>("tavo-restic-test");
    dir_ = tmp_->path();
  }
  void TearDown() override { tmp_.reset(); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void writeFile(const std::string& p, std::string_view data) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    f.close();
    ASSERT_TRUE(f) << "writing " << p;
  }

  static std::string readFile(const std::string& p) {
    auto r = os::ReadFile(p);
    return r ? *r : std::string("<unreadable: ") + r.error().Text() + ">";
  }

  // A stand-in program: a /bin/sh script with this body, made executable.
  std::string script(const std::string& name, const std::string& body) const {
    std::string p = path(name);
    writeFile(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  std::unique_ptr<TempDir> tmp_;
  fs::path dir_;
};

// Every regular file below `root` by its path relative to it, with the
// SHA-256 of its bytes; folders appear with a trailing slash and no digest.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      auto data = os::ReadFile(it->path().string());
      out[rel] = data ? crypto::SHA256Hex(*data) : "<unreadable>";
    }
  }
  return out;
}

// Runs a program to its end; its merged output, or a failure naming it.
inline ::testing::AssertionResult run(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::vector<std::string>& extraEnv = {},
                                      std::string* output = nullptr) {
  auto bin = LookPath(program);
  if (!bin) return ::testing::AssertionFailure() << bin.error().Text();
  std::vector<std::string> env = Environ();
  for (const auto& e : extraEnv) {
    auto eq = e.find('=');
    SetEnvEntry(env, e.substr(0, eq), e.substr(eq + 1));
  }
  auto proc = Start(Context::Background(), {.program = *bin,
                                            .args = args,
                                            .env = env,
                                            .stdoutTo = Output::kCapture,
                                            .stderrTo = Output::kStdout});
  if (!proc) return ::testing::AssertionFailure() << proc.error().Text();
  auto st = proc->Wait();
  if (output != nullptr) *output = proc->CapturedStdout();
  if (!st) return ::testing::AssertionFailure() << st.error().Text();
  if (!st->Success()) {
    return ::testing::AssertionFailure()
           << program << " " << fmt::format("{}", fmt::join(args, " ")) << ": " << st->String()
           << "\n"
           << proc->CapturedStdout();
  }
  return ::testing::AssertionSuccess();
}

// A self-signed certificate for 127.0.0.1 and its key, as separate PEM files
// and as one file with the certificate followed by the key.
struct TestCert {
  std::string cert, key, both;
};
inline ::testing::AssertionResult makeCert(const std::string& dir, TestCert& out) {
  out.cert = dir + "/cert.pem";
  out.key = dir + "/key.pem";
  out.both = dir + "/client.pem";
  auto r = run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                           "subjectAltName=IP:127.0.0.1", "-keyout", out.key, "-out", out.cert});
  if (!r) return r;
  auto c = os::ReadFile(out.cert);
  auto k = os::ReadFile(out.key);
  if (!c || !k) return ::testing::AssertionFailure() << "reading the new certificate";
  std::ofstream f(out.both, std::ios::binary);
  f << *c << *k;
  f.close();
  if (!f) return ::testing::AssertionFailure() << "writing " << out.both;
  return ::testing::AssertionSuccess();
}

}  // namespace tavo::testsupport
