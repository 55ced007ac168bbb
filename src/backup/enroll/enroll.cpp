#include "backup/enroll/enroll.h"

#include <chrono>
#include <utility>

#include "backup/enroll/enroll_internal.h"
#include "common/context.h"
#include "common/crypto.h"
#include "common/http.h"
#include "common/json.h"
#include "common/strings.h"

namespace tavo::enroll {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdentityTimeout = 15s;
constexpr auto kEnrollTimeout = 60s;
// Answers are a few kilobytes; these bounds only keep a broken server from
// filling the memory.
constexpr std::size_t kMaxIdentityAnswer = 1 << 20;
constexpr std::size_t kMaxEnrollAnswer = 16 << 20;

constexpr std::string_view kTooManyAttempts =
    "enroll rejected: too many failed attempts for this account or from this address; wait for "
    "the server's window to clear and try again";

// Go's net.SplitHostPort: "host:port" or "[host]:port" with exactly one
// colon outside the brackets.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == hostport.npos) return false;
  std::size_t j = 0, k = 0;
  std::string_view h;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t end = hostport.find(']');
    if (end == hostport.npos || end + 1 != colon) return false;
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != h.npos) return false;
  }
  if (hostport.substr(j).find('[') != hostport.npos) return false;
  if (hostport.substr(k).find(']') != hostport.npos) return false;
  host = std::string(h);
  port = std::string(hostport.substr(colon + 1));
  return true;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Error DecodeJSON(const nlohmann::json& j, Identity& id) {
  FieldReader r(j);
  r.Read("product", id.Product).Read("version", id.Version);
  return r.Err();
}

Error DecodeJSON(const nlohmann::json& j, DeviceSettings& d) {
  FieldReader r(j);
  r.Read("server", d.Server).Read("serverId", d.ServerID).Read("meshId", d.MeshID);
  return r.Err();
}

Error DecodeJSON(const nlohmann::json& j, Bundle& b) {
  FieldReader r(j);
  r.Read("ok", b.OK)
      .Read("error", b.Error)
      .Read("clientId", b.ClientID)
      .Read("certPem", b.CertPem)
      .Read("caPem", b.CaPem)
      .Read("repoUrl", b.RepoURL)
      .Read("repoNs", b.RepoNs)
      .Read("devices", b.Devices);
  return r.Err();
}

// ---- Base address --------------------------------------------------------------

std::string ServerBase(std::string_view input) {
  std::string rest = TrimSpace(input);
  std::string scheme = "https://";
  const std::string lower = ToLower(rest);
  if (HasPrefix(lower, "https://")) {
    rest.erase(0, 8);
  } else if (HasPrefix(lower, "http://")) {
    scheme = "http://";
    rest.erase(0, 7);
  }
  rest = TrimSpace(trimTrailingSlashes(rest));
  if (rest.empty()) return {};

  std::string hostPart = rest;
  std::string path;
  if (const std::size_t slash = rest.find('/'); slash != rest.npos) {
    hostPart = TrimSpace(std::string_view(rest).substr(0, slash));
    std::string_view p = std::string_view(rest).substr(slash);
    p = p.substr(0, p.find_first_of("?#"));
    path = trimTrailingSlashes(TrimSpace(p));
  }

  std::string_view bare = hostPart;
  if (HasPrefix(bare, "[")) bare.remove_prefix(1);
  if (HasSuffix(bare, "]")) bare.remove_suffix(1);
  if (bare.empty() || HasPrefix(hostPart, ":")) return {};

  std::string host, port;
  if (splitHostPort(hostPart, host, port)) {
    // "[]:443" passes the test above but names no host either.
    if (host.empty()) return {};
    if (port == (scheme == "https://" ? "443" : "80")) {
      hostPart = host.find(':') != host.npos ? "[" + host + "]" : host;
    }
  }
  return scheme + hostPart + (path.empty() ? "/tavo" : path);
}

// ---- Identity ------------------------------------------------------------------

std::string internal::certFingerprint(std::string_view der) { return crypto::SHA256Hex(der); }

Result<Identity> FetchIdentity(std::string_view base) {
  // Over plain HTTP nothing the server says can be tied to a certificate, not
  // even after a redirect to HTTPS: that certificate would be an answer of the
  // unprotected server.
  if (!HasPrefix(ToLower(base), "https://")) return Error::New("no TLS certificate presented");
  http::Options o;
  o.tls.trust = http::Trust::kNone;
  o.proxy = http::Proxy::kNone;
  o.timeout = kIdentityTimeout;
  // As any HTTP client does; the fingerprint is that of the answering server,
  // and an answer that ends over plain HTTP has none.
  o.maxRedirects = 10;
  auto hc = http::Client::New(std::move(o));
  if (!hc) return hc.error();

  http::Request req;
  req.method = "GET";
  req.url = std::string(base) + "/api/identity";
  auto resp = hc->Do(Context::Background(), std::move(req));
  if (!resp) return resp.error();
  if (resp->StatusCode() != 200) return Error::New(fmt::format("identity: {}", resp->Status()));

  std::string body;
  if (Error e = resp->ReadInto(body, kMaxIdentityAnswer)) return e;
  Identity id;
  if (Error e = UnmarshalJSON(body, id)) return e;
  const std::string& der = resp->PeerCertificate();
  if (der.empty()) return Error::New("no TLS certificate presented");
  id.Fingerprint = internal::certFingerprint(der);
  return id;
}

// ---- Key and request -----------------------------------------------------------

Result<CSR> GenerateCSR(std::string_view commonName) {
  auto key = crypto::PrivateKey::GenerateRSA(2048);
  if (!key) return key.error();
  auto keyDER = crypto::MarshalPKCS1PrivateKey(*key);
  if (!keyDER) return keyDER.error();
  auto reqDER = crypto::CreateCertificateRequest(*key, commonName);
  if (!reqDER) return reqDER.error();
  return CSR{crypto::EncodePEM({"RSA PRIVATE KEY", {}, std::move(*keyDER)}),
             crypto::EncodePEM({"CERTIFICATE REQUEST", {}, std::move(*reqDER)})};
}

// ---- Enrolment -----------------------------------------------------------------

namespace {

// An HTTP client that completes TLS only with a server whose first
// certificate has exactly this fingerprint (compared as text, so upper-case
// digits never match); anything else fails the handshake with
// http::ErrPinMismatch. Redirects are not followed.
Result<http::Client> pinnedClient(std::string_view fingerprint) {
  http::Options o;
  // The chain and the name are not checked; the pin alone decides.
  o.tls.trust = http::Trust::kNone;
  // An empty pin would switch pinning off; this one matches no certificate,
  // since a fingerprint is made of hexadecimal digits only.
  o.tls.pinSHA256 = fingerprint.empty() ? std::string("(none)") : std::string(fingerprint);
  o.proxy = http::Proxy::kNone;
  o.timeout = kEnrollTimeout;
  // A redirect could lead the credentials off this connection, even to plain HTTP.
  o.maxRedirects = 0;
  return http::Client::New(std::move(o));
}

}  // namespace

Result<Bundle> Enroll(std::string_view base, std::string_view fingerprint,
                      std::string_view username, std::string_view password,
                      std::string_view hostname, std::string_view allowedIP,
                      std::string_view csrPEM, const std::vector<std::string>& backupPaths) {
  const std::string url = std::string(base) + "/api/enroll";
  // Plain HTTP has no certificate to hold against the pin: the credentials
  // would go out unprotected.
  if (!HasPrefix(ToLower(url), "https://")) {
    return Errorf("Post {}: {}", Quote(url), http::ErrPinMismatch);
  }
  auto hc = pinnedClient(fingerprint);
  if (!hc) return hc.error();

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["allowedIp"] = std::string(allowedIP);
  body["backupPaths"] =
      backupPaths.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(backupPaths);
  body["csrPem"] = std::string(csrPEM);
  body["hostname"] = std::string(hostname);
  body["password"] = std::string(password);
  body["username"] = std::string(username);

  http::Request req;
  req.method = "POST";
  req.url = url;
  req.header.push_back({"Content-Type", "application/json"});
  req.body = EncodeCompact(body);
  auto resp = hc->Do(Context::Background(), std::move(req));
  if (!resp) return resp.error();

  std::string answer;
  if (Error e = resp->ReadInto(answer, kMaxEnrollAnswer)) return e;
  Bundle b;
  if (UnmarshalJSON(answer, b)) {
    return Error::New(fmt::format("enroll: {}: {}", resp->Status(), answer));
  }
  if (b.OK) return b;
  if (resp->StatusCode() == 429) return Error::New(std::string(kTooManyAttempts));
  return Error::New(fmt::format("enroll rejected: {}", b.Error));
}

}  // namespace tavo::enroll
