/*
 * Table tests for the install verb's helpers: serverText reads a host from flags or asks for one,
 * checkBundle refuses an unusable enrolment answer with a fixed message, identityFiles lays out
 * the key and certificate files, sourceTarget splits a base URL into host and port, and sourceIP
 * finds the local address routed towards that host. Each table runs its cases through one
 * function, and SCOPED_TRACE names the failing case. textReader supplies canned console input, so
 * prompting can be tested without a terminal.
 */
#include "backup/cli/cli_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "common/os.h"
#include "common/strings.h"
#include "support/appliance.h"

namespace tavo::cli {
namespace {

using namespace internal;

// pos lives behind a shared pointer, so every copy of the reader's lambda advances the same
// position. Each call copies up to n bytes and returns 0 once the text is used up.
LineReader textReader(std::string text) {
  auto pos = std::make_shared<std::size_t>(0);
  return LineReader([text = std::move(text), pos](char* buf, std::size_t n) -> Result<std::size_t> {
    // The subtraction cannot underflow, because pos only ever grows by take, and take is at most
    // what is left.
    std::size_t take = std::min(n, text.size() - *pos);
    std::memcpy(buf, text.data() + *pos, take);
    *pos += take;
    return take;
  });
}

TEST(ServerText, FlagsAndQuestion) {
  const std::string question = "Server name (e.g. backup.example.com): ";
  struct Case {
    std::string name;
    Flags flags;
    std::string input;
    std::string wantText, wantBase, wantOut;
  } cases[] = {
      {"server wins over ip",
       {{"server", "  h.example:8443 "}, {"ip", "other"}},
       "",
       "h.example:8443",
       "https://h.example:8443/tavo",
       ""},
      {"ip with a port",
       {{"ip", "H"}, {"port", "8443"}},
       "",
       "https://H:8443",
       "https://H:8443/tavo",
       ""},
      {"ip with the default port",
       {{"ip", "H"}, {"port", "443"}},
       "",
       "https://H:443",
       "https://H/tavo",
       ""},
      {"proto for ip",
       {{"ip", "H"}, {"proto", "http"}, {"port", "80"}},
       "",
       "http://H:80",
       "http://H/tavo",
       ""},
      {"blank proto", {{"ip", "H"}, {"proto", "  "}}, "", "https://H", "https://H/tavo", ""},
      {"asked",
       {{"port", "8443"}},
       "  asked.example \n",
       "https://asked.example:8443",
       "https://asked.example:8443/tavo",
       question},
      {"asked, nothing typed", {}, "", "https://", "", question},
      {"blank server falls back to ip",
       {{"server", " "}, {"ip", "H"}},
       "",
       "https://H",
       "https://H/tavo",
       ""},
  };
  // Each case gets a fresh reader and fresh streams, so input or a prompt from one case never
  // shows up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader in = textReader(c.input);
    std::ostringstream out, err;
    IO io{in, out, err};
    const std::string text = serverText(io, c.flags);
    EXPECT_EQ(text, c.wantText);
    // The raw text and the base derived from it are checked together. This pins both the form the
    // user sees and the normalised URL (default port dropped, "/tavo" appended).
    EXPECT_EQ(enroll::ServerBase(text), c.wantBase);
    EXPECT_EQ(out.str(), c.wantOut);
  }
}

// An enrolment answer the agent could not work with is refused before
// anything is written.
TEST(CheckBundle, Table) {
  // The appliance issues real keys and certificates, so the key-to-certificate match is checked
  // against genuine material rather than placeholder text.
  auto appliance = testsupport::Appliance::Start();
  ASSERT_TRUE(appliance) << appliance.error().Text();
  auto mine = (*appliance)->Issue("machine");
  auto other = (*appliance)->Issue("another machine");
  ASSERT_TRUE(mine && other);
  auto ca = os::ReadFile((*appliance)->CAPath());
  ASSERT_TRUE(ca) << ca.error().Text();
  enroll::Bundle good;
  good.OK = true;
  good.ClientID = "client-1";
  good.CertPem = mine->certPEM;
  good.CaPem = *ca;
  good.RepoURL = "rest:https://backup.example.net:8443/";

  // The same message covers a certificate issued for another key and another key placed in
  // certPem. client.pem is the certificate followed by our key, so the extra key would come ahead
  // of ours.
  const std::string mismatch =
      "enroll: unusable answer: certPem: private key does not match the certificate";
  auto repoErr = [](const std::string& url) {
    return "enroll: unusable answer: repoUrl " + Quote(url) + " is not a rest:https:// address";
  };
  struct Case {
    std::string name;
    std::function<void(enroll::Bundle&)> change;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"as the appliance answers", [](enroll::Bundle&) {}, ""},
      {"an IPv6 repository host", [](auto& b) { b.RepoURL = "rest:https://[::1]:8443/"; }, ""},
      {"no certificate", [](auto& b) { b.CertPem = ""; },
       "enroll: unusable answer: no certificate in certPem"},
      {"a certificate for another key", [&](auto& b) { b.CertPem = other->certPEM; }, mismatch},
      {"another key ahead of ours in client.pem",
       [&](auto& b) { b.CertPem = mine->certPEM + other->keyPEM; }, mismatch},
      {"no CA", [](auto& b) { b.CaPem = ""; }, "enroll: unusable answer: no certificate in caPem"},
      {"a CA that is a key", [&](auto& b) { b.CaPem = other->keyPEM; },
       "enroll: unusable answer: no certificate in caPem"},
      {"repository over plain HTTP", [](auto& b) { b.RepoURL = "rest:http://backup.example.net/"; },
       repoErr("rest:http://backup.example.net/")},
      {"repository without rest:", [](auto& b) { b.RepoURL = "https://backup.example.net/"; },
       repoErr("https://backup.example.net/")},
      {"repository without a host", [](auto& b) { b.RepoURL = "rest:https:///"; },
       repoErr("rest:https:///")},
      {"no repository", [](auto& b) { b.RepoURL = ""; }, repoErr("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy of the good bundle, so no change leaks into the next case.
    enroll::Bundle b = good;
    c.change(b);
    // An accepted bundle gives an empty Error, whose Text() is empty and matches wantErr "".
    EXPECT_EQ(checkBundle(mine->keyPEM, b).Text(), c.wantErr);
  }
}

// The private key and client.pem, which holds the key, get mode 0600. The certificate and the CA
// get 0644. client.pem is the certificate followed by the key, and the expected order of the four
// files is fixed.
TEST(IdentityFiles, OrderContentAndModes) {
  enroll::Bundle b;
  b.CertPem = "CERT\n";
  b.CaPem = "CA\n";
  const auto files = identityFiles("KEY\n", b);
  struct Want {
    std::string name, content;
    unsigned perm;
  } want[] = {
      {"client.key", "KEY\n", 0600},
      {"client.crt", "CERT\n", 0644},
      {"tavo-mtls-ca.crt", "CA\n", 0644},
      {"client.pem", "CERT\nKEY\n", 0600},
  };
  // ASSERT rather than EXPECT, so the loop never indexes want past its end.
  ASSERT_EQ(files.size(), std::size(want));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(files[i].name, want[i].name);
    EXPECT_EQ(files[i].content, want[i].content);
    EXPECT_EQ(files[i].perm, want[i].perm);
  }
}

// The port defaults to 443 even for http, and an empty port after the colon also gives 443. IPv6
// brackets are stripped and user info is dropped. No scheme, no host, a non-numeric port, an
// unclosed bracket, text after a bracket, or a scheme starting with a digit all give nullopt.
TEST(SourceTarget, Table) {
  struct Case {
    std::string base;
    std::optional<DialTarget> want;
  } cases[] = {
      {"https://h.example/tavo", DialTarget{"h.example", "443"}},
      {"http://h.example/tavo", DialTarget{"h.example", "443"}},
      {"https://h.example:8443/tavo", DialTarget{"h.example", "8443"}},
      {"https://[::1]/tavo", DialTarget{"::1", "443"}},
      {"https://[fd00::2]:4443/x", DialTarget{"fd00::2", "4443"}},
      {"https://user@h.example:1/x", DialTarget{"h.example", "1"}},
      {"https://h.example:/tavo", DialTarget{"h.example", "443"}},
      {"", std::nullopt},
      {"h.example", std::nullopt},
      {"https:///tavo", std::nullopt},
      {"https://h.example:port/tavo", std::nullopt},
      {"https://[::1/tavo", std::nullopt},
      {"https://[::1]x/tavo", std::nullopt},
      {"1http://h.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(sourceTarget(c.base), c.want);
  }
}

// sourceIP reports the local address of the route towards the base's host. Loopback routes to
// itself, and a zoneless link-local address gets no route, so the result is empty.
TEST(SourceIP, Routes) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"https://127.0.0.1:9/tavo", "127.0.0.1"},
      {"https://127.0.0.1/tavo", "127.0.0.1"},
      // A link-local address without a zone has no route.
      {"https://[fe80::1]/tavo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(sourceIP(c.base), c.want);
  }
  // Without a host the route to a public address decides.
  EXPECT_EQ(sourceIP("h.example"),
            udpLocalAddress(std::string(kPublicAddress), std::string(kPublicPort)));
  // Hosts without IPv6 have no ::1.
  if (udpLocalAddress("::1", "9") == "::1") {
    // Checked only when ::1 routes to itself, because a host without IPv6 has no such route.
    EXPECT_EQ(sourceIP("https://[::1]:9/tavo"), "::1");
  }
}

}  // namespace
}  // namespace tavo::cli
