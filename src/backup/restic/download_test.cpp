// The pinned-release download and Ensure's search, against a local HTTPS
// server that publishes a release the way the real host does (the release
// folder redirects to the file storage).
#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backup/restic/restic.h"
#include "backup/restic/restic_internal.h"
#include "support/restic.h"
#include "common/crypto.h"
#include "common/strings.h"

namespace tavo::restic {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDirTest;
namespace fs = std::filesystem;

using internal::archiveName;
using internal::download;
using internal::ensure;
using internal::expectedDigest;
using internal::extractProgram;
using internal::extraOptions;
using internal::kDefaultReleaseHost;
using internal::kProgram;
using internal::kWindows;
using internal::Locations;
using internal::releaseFolder;
using internal::ReleaseHost;
using internal::sharedClient;

// ---- Archives -------------------------------------------------------------------

struct Entry {
  std::string name, data;
};

// A zip of the entries, or (bz2) the first entry's data bzip2-compressed.
std::string makeArchive(bool zip, const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  // A zip holds each entry as a member; otherwise the bzip2 filter over the raw format writes only
  // entry data as one compressed stream, which is what bzip2Program reads.
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_raw(a);
  }
  // One byte in the last block stops libarchive padding the output to a whole block, so the
  // archive ends right after its data.
  archive_write_set_bytes_in_last_block(a, 1);
  // Only the write callback is given: it appends each chunk to out, which arrives as the client
  // data, and returning n reports the whole chunk as taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    // EXPECT rather than ASSERT because the function returns a string; a failure is still reported
    // and the test goes on.
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()),
              static_cast<la_ssize_t>(e.data.size()));
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and the zip directory, so out is complete only after this call.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
  return out;
}

// Plain concatenation; the size-limit case uses it to chain bzip2 streams one after another.
std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

TEST(ResticArchiveTest, ExtractProgram) {
  struct Case {
    std::string name;
    std::string archive;
    bool windows;
    std::string want;     // the program, when found
    std::string wantErr;  // else the error's text (a prefix for reader errors)
  };
  // Reader errors carry libarchive's own words after "reading restic archive: ", so those cases
  // give only that prefix and the check below matches them by prefix alone.
  const Case cases[] = {
      {"first .exe entry of the zip, any case",
       makeArchive(true, {{"LICENSE.txt", "text"},
                          {"restic_0.17.3_windows_amd64/RESTIC.EXE", "MZ program"},
                          {"other.exe", "second"}}),
       true, "MZ program", ""},
      {"zip without a program", makeArchive(true, {{"restic.txt", "x"}, {"exe", "y"}}), true, "",
       "no .exe entry in restic archive"},
      {"not a zip", "plain bytes that are no archive", true, "", "reading restic archive: "},
      {"bzip2-compressed program", makeArchive(false, {{"restic", "#!/bin/sh\nexit 0\n"}}), false,
       "#!/bin/sh\nexit 0\n", ""},
      {"uncompressed file", "#!/bin/sh\nexit 0\n", false, "", "no restic entry in restic archive"},
      {"empty program", makeArchive(false, {{"restic", ""}}), false, "",
       "reading restic archive: "},
      {"damaged bzip2 stream", "BZh91AY&SY" + std::string(64, '\x55'), false, "",
       "reading restic archive: "},
      // A few kilobytes that unpack to more than any program: 17 streams of
      // 16 MiB of zeros one after the other, read as one.
      {"bzip2 program past the limit",
       repeat(makeArchive(false, {{"restic", std::string(16 << 20, '\0')}}), 17), false, "",
       "reading restic archive: entry too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extractProgram(c.archive, c.windows);
    // An empty wantErr means the case must succeed with exactly want.
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(HasPrefix(got.error().Text(), c.wantErr)) << got.error().Text();
      // Only a wantErr ending in ": " counts as a prefix; any other must equal the whole error
      // text.
      if (!HasSuffix(c.wantErr, ": ")) {
        EXPECT_EQ(got.error().Text(), c.wantErr);
      }
    }
  }
}

// ---- Checksums --------------------------------------------------------------------

TEST(ResticChecksumTest, ExpectedDigest) {
  const std::string name = "restic_0.17.3_linux_amd64.bz2";
  // Two distinct 64-character digests, so each case shows which line was picked.
  const std::string d1(64, 'a'), d2(64, 'b');
  struct Case {
    std::string name;
    std::string sums;
    std::string want;  // "" for not found
  };
  // A line matches only when it splits into exactly two fields and the second equals the name byte
  // for byte; a later match overwrites an earlier one, so d1 then d2 gives d2.
  const Case cases[] = {
      {"two fields", fmt::format("{}  restic_0.17.3_darwin_amd64.bz2\n{}  {}\n", d2, d1, name), d1},
      {"the last matching line wins", fmt::format("{}  {}\n{} {}\n", d1, name, d2, name), d2},
      {"carriage returns are white space", fmt::format("{}\t{}\r\n", d1, name), d1},
      {"three fields do not match", fmt::format("{}  {}  extra\n", d1, name), ""},
      {"another case does not match", fmt::format("{}  {}\n", d1, ToUpper(name)), ""},
      {"a binary-mode marker does not match", fmt::format("{} *{}\n", d1, name), ""},
      {"a longer name does not match", fmt::format("{}  {}.sig\n", d1, name), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = expectedDigest(c.sums, name);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      // Every failing case gets the same text, which names the archive looked for.
      EXPECT_EQ(got.error().Text(), "checksum for restic_0.17.3_linux_amd64.bz2 not found");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ResticReleaseTest, Names) {
  EXPECT_EQ(archiveName(true), "restic_0.17.3_windows_amd64.zip");
  EXPECT_EQ(archiveName(false), "restic_0.17.3_linux_amd64.bz2");
  // The folder is the host followed by the release path with the pinned version.
  EXPECT_EQ(releaseFolder(kDefaultReleaseHost),
            "https://github.com/restic/restic/releases/download/v0.17.3");
}

// ---- The release server -------------------------------------------------------------

// Serves <root>/<name> at /assets/<name>; the release folder redirects there.
constexpr std::string_view kServer = R"(import http.server, os, ssl, sys
root, cert, key = sys.argv[1:4]
folder = "/restic/restic/releases/download/v0.17.3/"
class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, code, body=b"", location=None):
        self.send_response(code)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith(folder):
            return self.reply(302, location="/assets/" + self.path[len(folder):])
        name = self.path[len("/assets/"):] if self.path.startswith("/assets/") else ""
        p = os.path.join(root, "files", name)
        if not name or "/" in name or not os.path.isfile(p):
            return self.reply(404)
        with open(p, "rb") as f:
            self.reply(200, f.read())
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// A shell script printing the version line a restic of the pinned version would print; Ensure
// takes it as usable.
constexpr std::string_view kGoodProgram =
    "#!/bin/sh\necho 'restic 0.17.3 compiled with go1.23.3 on linux/amd64'\n";

class ResticDownloadTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The server serves files/ and appends every request path to requests.log in the server
    // folder.
    fs::create_directories(dir_ / "server" / "files");
    writeFile(path("server.py"), kServer);
    ASSERT_TRUE(testsupport::makeCert(dir_.string(), cert_));
    // Standard output is piped so the port line can be read; standard error is captured for the
    // failure message.
    auto proc = Start(Context::Background(),
                      {.program = "/usr/bin/python3",
                       .args = {path("server.py"), path("server"), cert_.cert, cert_.key},
                       .stdoutTo = Output::kPipe,
                       .stderrTo = Output::kCapture});
    ASSERT_TRUE(proc) << proc.error().Text();
    server_ = std::make_unique<Process>(std::move(*proc));
    // The server binds port 0, so the system picks the port, and prints it as its first line.
    auto port = server_->ReadLine(100);
    // port is a result holding an optional line: both must be present, else the test stops with
    // the server's error output.
    ASSERT_TRUE(port && *port) << "the release server did not start: " << server_->CapturedStderr();
    host_ = "https://127.0.0.1:" + **port;
    folder_ = releaseFolder(host_);

    http::Options opts;
    // Only the test certificate is trusted here, unlike sharedClient, which trusts the system's
    // roots.
    opts.tls.trust = http::Trust::kPool;
    opts.tls.roots = crypto::ParseCertificates(readFile(cert_.cert));
    opts.timeout = 60s;
    // Redirects must be followed, since the release folder answers each request with 302 to
    // /assets/.
    opts.maxRedirects = 10;
    auto client = http::Client::New(std::move(opts));
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::make_unique<http::Client>(std::move(*client));
  }

  void TearDown() override {
    server_.reset();  // kills it
    TempDirTest::TearDown();
  }

  // A published file is reachable at /assets/<name> and, through the redirect, under the release
  // folder.
  void publish(const std::string& name, std::string_view data) {
    writeFile(path("server/files/" + name), data);
  }
  void unpublish(const std::string& name) { fs::remove(path("server/files/" + name)); }

  // The release asset of this system holding `program`, with its checksum.
  void publishRelease(std::string_view program) {
    // The layout matches what extractProgram looks for on this system: a zip with an .exe entry on
    // Windows, else the program bzip2-compressed.
    std::string archive =
        kWindows
            ? makeArchive(true, {{"restic_0.17.3_windows_amd64/restic_0.17.3_windows_amd64.exe",
                                  std::string(program)}})
            : makeArchive(false, {{"restic", std::string(program)}});
    publish(archiveName(kWindows), archive);
    // A first line for another file stands ahead of the real one, so the sum must be found by
    // name, not by position.
    publish("SHA256SUMS", fmt::format("{}  restic-0.17.3.tar.gz\n{}  {}\n", std::string(64, '0'),
                                      crypto::SHA256Hex(archive), archiveName(kWindows)));
  }

  std::string requests() const {
    // A missing log means no request was made, so an empty string is returned.
    auto r = os::ReadFile(path("server/requests.log"));
    return r ? *r : "";
  }

  testsupport::TestCert cert_;
  std::unique_ptr<Process> server_;
  std::string host_, folder_;
  std::unique_ptr<http::Client> client_;
};

TEST_F(ResticDownloadTest, DownloadWritesAnExecutableProgram) {
  publishRelease(kGoodProgram);
  std::string dest = path("state/bin/" + std::string(kProgram));
  // An older file already sits at dest, so the download must replace it rather than fail.
  writeFile(dest, "an older copy");
  // download returns an Error, which is false when there is none.
  ASSERT_FALSE(download(Context::Background(), *client_, folder_, dest));
  EXPECT_EQ(readFile(dest), kGoodProgram);
  auto perms = fs::status(dest).permissions();
  // The written program must be runnable by its owner and give others no access at all.
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none);
  // Both fetches went through the release folder's redirect.
  EXPECT_EQ(requests(), fmt::format("{0}/SHA256SUMS\n/assets/SHA256SUMS\n{0}/{1}\n/assets/{1}\n",
                                    folder_.substr(host_.size()), archiveName(kWindows)));
}

TEST_F(ResticDownloadTest, DownloadFailures) {
  const std::string name = archiveName(kWindows);
  const std::string good = kWindows ? makeArchive(true, {{"restic.exe", "MZ"}})
                                    : makeArchive(false, {{"restic", std::string(kGoodProgram)}});
  // On POSIX an uncompressed text has no bzip2 layer, which bzip2Program reports as no restic
  // entry.
  const std::string noProgram =
      kWindows ? makeArchive(true, {{"README.md", "x"}}) : std::string("not compressed");
  struct Case {
    std::string name;
    std::optional<std::string> sums;     // nullopt: not published
    std::optional<std::string> archive;  // nullopt: not published
    std::string wantErr;
  };
  // "checksum not listed" fails on both lines, one having three fields and one the upper-case
  // name; "digest in upper case" fails because the digest comparison is exact.
  const Case cases[] = {
      {"no checksum file", std::nullopt, good,
       fmt::format("GET {}/SHA256SUMS: 404 Not Found", folder_)},
      {"checksum not listed",
       fmt::format("{}  {}  extra\n{}  {}\n", crypto::SHA256Hex(good), name,
                   crypto::SHA256Hex(good), ToUpper(name)),
       good, fmt::format("checksum for {} not found", name)},
      {"no archive", fmt::format("{}  {}\n", crypto::SHA256Hex(good), name), std::nullopt,
       fmt::format("GET {}/{}: 404 Not Found", folder_, name)},
      {"digest mismatch", fmt::format("{}  {}\n", crypto::SHA256Hex("other"), name), good,
       "restic download checksum mismatch"},
      {"digest in upper case", fmt::format("{}  {}\n", ToUpper(crypto::SHA256Hex(good)), name),
       good, "restic download checksum mismatch"},
      {"archive without the program", fmt::format("{}  {}\n", crypto::SHA256Hex(noProgram), name),
       noProgram,
       kWindows ? "no .exe entry in restic archive" : "no restic entry in restic archive"},
  };
  const std::string dest = path("bin/" + std::string(kProgram));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty server so no file from an earlier case can leak into it.
    unpublish("SHA256SUMS");
    unpublish(name);
    if (c.sums) publish("SHA256SUMS", *c.sums);
    if (c.archive) publish(name, *c.archive);
    Error e = download(Context::Background(), *client_, folder_, dest);
    EXPECT_EQ(e.Text(), c.wantErr);
    // dest is never created in this test, so any write by a failing download would show here.
    EXPECT_FALSE(fs::exists(dest)) << "nothing may be written";
  }
}

// The client used in production trusts the system's roots, not whatever
// served the test.
TEST_F(ResticDownloadTest, SharedClientTrustsOnlySystemRoots) {
  publishRelease(kGoodProgram);
  // Keeps any proxy from the environment away from the local server, so the only thing left to
  // fail is trust in its certificate.
  os::Setenv("no_proxy", "127.0.0.1");
  auto client = sharedClient();
  ASSERT_TRUE(client) << client.error().Text();
  Error e = download(Context::Background(), **client, folder_, path("restic"));
  os::Unsetenv("no_proxy");
  // An error must be returned: the test certificate is not among the system's roots.
  ASSERT_TRUE(e);
  // The text starts with the failed request for the sum file, the first thing download fetches.
  EXPECT_TRUE(HasPrefix(e.Text(), fmt::format("Get \"{}/SHA256SUMS\": ", folder_))) << e.Text();
  EXPECT_FALSE(fs::exists(path("restic")));
}

// ---- Ensure -------------------------------------------------------------------------

class ResticEnsureTest : public ResticDownloadTest {
 protected:
  void SetUp() override {
    ResticDownloadTest::SetUp();
    // When the base setup failed, nothing is changed, so TearDown has nothing to restore.
    if (HasFailure()) return;
    savedPath_ = os::Getenv("PATH");
    fs::create_directories(dir_ / "path");
    fs::create_directories(dir_ / "program");
    // Only stand-ins may be found, never an installed restic.
    os::Setenv("PATH", path("path"));
    savedHost_ = ReleaseHost.Get();
    // ReleaseHost is shared state; pointing it at the local server makes Ensure download from
    // there.
    ReleaseHost.Set(host_);
    // The program folder, state folder and client Ensure uses for its search and download.
    where_ = {.programDir = path("program"), .stateFolder = path("state"), .client = client_.get()};
  }
  void TearDown() override {
    if (!savedPath_.empty()) os::Setenv("PATH", savedPath_);
    if (!savedHost_.empty()) ReleaseHost.Set(savedHost_);
    ResticDownloadTest::TearDown();
  }

  // A stand-in answering `version` with this version (shell built-ins only,
  // PATH being empty).
  std::string standIn(const std::string& where, const std::string& version) {
    return script(where,
                  fmt::format("echo 'restic {} compiled with go1.23.3 on linux/amd64'", version));
  }

  // Where Ensure writes a downloaded program, under the state folder.
  std::string stateCopy() const { return path("state/bin/" + std::string(kProgram)); }

  std::string savedPath_, savedHost_;
  Locations where_;
};

TEST_F(ResticEnsureTest, SearchOrder) {
  const std::string program(kProgram);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> standIns;  // where, version
    std::string configured;
    std::string want;
  };
  // The cases show the version check at work: 0.9.0 and 0.10.0 are passed over, while 0.12.1 and
  // newer are taken in search order.
  const Case cases[] = {
      {"the configured program first",
       {{"configured", "0.16.4"}, {"program/" + program, "0.17.3"}, {"path/restic", "0.17.3"}},
       "configured",
       "configured"},
      {"then the one beside the agent",
       {{"configured", "0.10.0"}, {"program/" + program, "0.14.0"}, {"path/restic", "0.17.3"}},
       "configured",
       "program/" + program},
      {"then PATH",
       {{"program/" + program, "0.9.0"}, {"path/restic", "0.12.1"}},
       "",
       "path/restic"},
      {"then the copy in the state folder",
       {{"path/restic", "0.10.0"}, {"state/bin/" + program, "0.16.0"}},
       "",
       "state/bin/" + program},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [where, version] : c.standIns) standIn(where, version);
    // An empty configured path means no configured program at all.
    std::string configured = c.configured.empty() ? "" : path(c.configured);
    auto got = ensure(Context::Background(), configured, where_);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, path(c.want));
    for (const auto& [where, version] : c.standIns) fs::remove(path(where));
  }
  // No case needed the server, so its request log must stay empty.
  EXPECT_EQ(requests(), "") << "nothing may be downloaded";
}

TEST_F(ResticEnsureTest, DownloadsWhenNothingUsable) {
  publishRelease(kGoodProgram);
  standIn("configured", "0.10.0");
  standIn("state/bin/" + std::string(kProgram), "0.9.2");
  // The configured program (0.10.0) and the state copy (0.9.2) are both too old, so Ensure
  // downloads and overwrites the state copy.
  auto got = ensure(Context::Background(), path("configured"), where_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, stateCopy());
  EXPECT_EQ(readFile(stateCopy()), kGoodProgram);
  EXPECT_EQ(Version(*got), "0.17.3");
  // The options for the downloaded version include the stuck-request timeout.
  EXPECT_THAT(extraOptions(*got), ::testing::ElementsAre("--stuck-request-timeout", "15m"));
}

TEST_F(ResticEnsureTest, DownloadFailures) {
  // Nothing is published yet, so the error wraps the 404 for the sum file.
  auto got = ensure(Context::Background(), "", where_);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().Text(),
      fmt::format("no compatible restic and download failed: GET {}/SHA256SUMS: 404 Not Found",
                  folder_));

  // A published program reporting 0.9.0 is written, then rejected by the check that runs after the
  // download.
  publishRelease("#!/bin/sh\necho 'restic 0.9.0 compiled with go1.10'\n");
  got = ensure(Context::Background(), "", where_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            fmt::format("the downloaded restic {} does not run on this machine", stateCopy()));
}

}  // namespace
}  // namespace tavo::restic
