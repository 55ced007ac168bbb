// The pinned restic release: fetched over HTTPS, checked against the
// published SHA-256 sums, unpacked and written where Ensure looks for it.
#include <chrono>

#include "backup/restic/restic_internal.h"
#include "platform/secfile/secfile.h"
#include "common/crypto.h"
#include "common/os.h"
#include "common/strings.h"

namespace tavo::restic {

namespace {

using namespace std::chrono_literals;

// The release downloaded when no usable restic is found.
constexpr std::string_view kPinnedVersion = "0.17.3";
constexpr std::string_view kPinnedArch = "amd64";

// Far above any restic release; a longer answer is refused rather than cut.
constexpr std::size_t kMaxDownload = 256 << 20;

Result<std::string> get(const Context& ctx, http::Client& client, const std::string& url) {
  http::Request req;
  req.url = url;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->StatusCode() != 200) return Errorf("GET {}: {}", url, resp->Status());
  auto body = resp->ReadAll(kMaxDownload + 1);
  if (!body) return body.error();
  if (body->size() > kMaxDownload) {
    return Errorf("GET {}: answer larger than {} bytes", url, kMaxDownload);
  }
  return body;
}

}  // namespace

namespace internal {

std::string releaseFolder(std::string_view host) {
  return fmt::format("{}/restic/restic/releases/download/v{}", host, kPinnedVersion);
}

std::string archiveName(bool windows) {
  if (windows) return fmt::format("restic_{}_windows_{}.zip", kPinnedVersion, kPinnedArch);
  return fmt::format("restic_{}_linux_{}.bz2", kPinnedVersion, kPinnedArch);
}

Result<std::string> expectedDigest(std::string_view sums, std::string_view archive) {
  std::string digest;
  bool found = false;
  for (const auto& line : Split(sums, "\n")) {
    auto f = fields(line);
    if (f.size() == 2 && f[1] == archive) {
      digest = std::string(f[0]);
      found = true;
    }
  }
  if (!found) return Errorf("checksum for {} not found", archive);
  return digest;
}

Result<std::string> extractProgram(std::string_view data, bool windows) {
  if (windows) return programFromZip(data);
  return bzip2Program(data);
}

Result<http::Client*> sharedClient() {
  static Result<http::Client> client = [] {
    http::Options opts;
    opts.tls.trust = http::Trust::kSystem;
    opts.proxy = http::Proxy::kEnvironment;
    opts.timeout = 10min;
    // The release host answers with redirects to its file storage.
    opts.maxRedirects = 10;
    return http::Client::New(std::move(opts));
  }();
  if (!client) return client.error();
  return &*client;
}

Error download(const Context& ctx, http::Client& client, std::string_view folder,
               const std::string& dest) {
  const std::string name = archiveName(kWindows);
  auto sums = get(ctx, client, fmt::format("{}/SHA256SUMS", folder));
  if (!sums) return sums.error();
  auto want = expectedDigest(*sums, name);
  if (!want) return want.error();

  auto data = get(ctx, client, fmt::format("{}/{}", folder, name));
  if (!data) return data.error();
  if (crypto::SHA256Hex(*data) != *want) return Error::New("restic download checksum mismatch");
  auto program = extractProgram(*data, kWindows);
  if (!program) return program.error();

  const std::string dir = os::DirName(dest);
  if (!dir.empty()) {
    if (Error err = os::MkdirAll(dir)) return err;
  }
  // Runnable by its owner only (0700 on POSIX, the agent's access list on Windows).
  return secfile::WriteFile(dest, *program, 0755);
}

}  // namespace internal

}  // namespace tavo::restic
