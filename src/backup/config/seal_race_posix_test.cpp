// Linux: sealing passes raced by a process of an unprivileged account (the
// racer, tavo_seal_racer), which owns entries in the base folder from
// before they were sealed and keeps swapping files, folders, symbolic and
// hard links, named pipes and sockets while the passes run. Nothing outside
// the base folder may change, and once the racer stops the folder is sealed.
//
// TAVO_SOAK_RACE_PASSES sets the number of passes (2000 when unset and from ctest, 500 under the
// sanitizers; scripts/soak races runs the long form), TAVO_SOAK_SEED the seed (printed).
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/config/config_internal.h"
#include "backup/config/seal.h"
#include "common/strings.h"
#include "support/files_posix.h"
#include "support/soak.h"
#include "support/tempdir.h"

namespace tavo::config {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;

constexpr uid_t kRacer = 65534;
constexpr Use kAll = UseBackups | UseRemoteAssistance | UseAgentLog | UseDevicesLog;

// What a target outside the base folder is: kind, owner, bits, content or
// names, extended attributes (the access lists and root's marks among them).
std::string describe(const std::string& path, bool withNames) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path + ": gone";
  std::string out = fmt::format("{}: type {:o} owner {}:{} mode {:04o}", path,
                                st.st_mode & S_IFMT, st.st_uid, st.st_gid, st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) out += " content " + Quote(ReadText(path));
  if (S_ISDIR(st.st_mode) && withNames) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    out += " names " + Join(names, ",");
  }
  char list[4096];
  const ssize_t n = ::llistxattr(path.c_str(), list, sizeof list);
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(list + i)) + 1) {
    char value[1024];
    const ssize_t m = ::lgetxattr(path.c_str(), list + i, value, sizeof value);
    out += fmt::format(" xattr {}={}", list + i,
                       Quote(std::string_view(value, m < 0 ? 0 : static_cast<std::size_t>(m))));
  }
  return out;
}

// The racer: another program, started here and spoken to through pipes.
class Racer {
 public:
  Racer(const std::string& outside, unsigned long long seed) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string uid = std::to_string(kRacer), s = std::to_string(seed);
      ::execl(TAVO_SEAL_RACER, TAVO_SEAL_RACER, uid.c_str(), uid.c_str(), s.c_str(),
              outside.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Racer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_) std::fclose(from_);
  }

  bool started() const { return pid_ > 0 && from_; }

  // Sends one command and returns its answer.
  std::string ask(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    char buf[256];
    if (!std::fgets(buf, sizeof buf, from_)) return "";
    std::string answer(buf);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

  // Stops it; its exit status.
  int stop(std::string& report) {
    report = ask("stop");
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// What an administrator does now and then: whatever the passes set aside
// (the quarantine's content, folders made anew, an old quarantine: every
// name the agent gives such things, "<time>-<random>-<name>") is taken out
// of `dir` and the folders below it into `cleared`. The passes keep all of
// it; left there, the racer moves old quarantines where every pass walks
// them, and a pass takes ever longer. By descriptors, never through a link:
// the racer may still hold and change some of these folders.
void clearSetAside(int dir, int cleared, int depth, unsigned long long& moved) {
  const int listed = ::dup(dir);
  DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!d) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  const std::size_t prefix = winfs::Unique("").size();
  for (const std::string& n : names) {
    if (n.size() > prefix && winfs::IsUniqueOf(std::string_view(n).substr(0, prefix), "")) {
      const std::string to = std::to_string(moved);
      if (::renameat(dir, n.c_str(), cleared, to.c_str()) == 0) ++moved;
      continue;
    }
    if (depth >= 32) continue;
    const int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    clearSetAside(sub, cleared, depth + 1, moved);
    ::close(sub);
  }
}

// Every entry of the sealed tree (the quarantine aside) as the agent's:
// root's, owner-only, no links, no second names, no pipes or sockets.
void expectAgentsTree(const std::string& base) {
  std::vector<std::string> wrong;
  const auto judge = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const bool dir = S_ISDIR(st.st_mode);
    if (st.st_uid != 0 || !(dir || S_ISREG(st.st_mode)) || (!dir && st.st_nlink != 1) ||
        (st.st_mode & 07777) != (dir ? 0700u : 0600u)) {
      wrong.push_back(describe(p, false) + fmt::format(" links {}", st.st_nlink));
    }
  };
  judge(base);
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator();
       ++it) {
    if (it.depth() == 0 && it->path().filename() == "quarantine") {
      it.disable_recursion_pending();
      continue;
    }
    judge(it->path());
  }
  EXPECT_THAT(wrong, ::testing::IsEmpty());
}

TEST(SealRace, AnUnprivilegedRacerReachesNothingOutsideTheBaseFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "the passes run as root, the racer as another account";
  const unsigned long long passes = testsupport::SoakNumber("TAVO_SOAK_RACE_PASSES", 2000);
  const unsigned long long seed = testsupport::SoakNumber("TAVO_SOAK_SEED", std::random_device{}());
  std::printf("seal races: %llu passes, seed %llu (TAVO_SOAK_SEED=%llu repeats them)\n", passes,
              seed, seed);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  testsupport::TempDir tmp("tavo-race");
  ASSERT_TRUE(testsupport::KeepsTrustedAttributes(tmp.path()));
  const std::string pd = tmp / "pd", outside = tmp / "outside";
  const std::string parent = pd + "/Tavo", base = parent + "/Agent";

  // The targets outside: root's and the racer's, some open to all.
  const auto make = [](const std::string& path, uid_t uid, mode_t mode, bool dir) {
    if (dir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    } else {
      testsupport::WriteText(path, "the content of " + path, 0600);
    }
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  make(pd, 0, 0755, true);
  make(outside, 0, 0755, true);
  // Where the administrator's clearing puts what it takes (beside the
  // agent's folders, never walked).
  make(pd + "/cleared", 0, 0700, true);
  make(outside + "/root-file", 0, 0644, false);
  make(outside + "/root-open", 0, 0666, false);
  make(outside + "/racer-file", kRacer, 0644, false);
  make(outside + "/racer-open", kRacer, 0666, false);
  make(outside + "/root-dir", 0, 0755, true);
  make(outside + "/root-dir/inner", 0, 0644, false);
  make(outside + "/racer-dir", kRacer, 0755, true);
  make(outside + "/racer-dir/inner", kRacer, 0644, false);
  // Link counts change as the racer links the files; nothing else may.
  std::map<std::string, std::string> before;
  for (const std::string& p :
       {outside, outside + "/root-file", outside + "/root-open", outside + "/racer-file",
        outside + "/racer-open", outside + "/root-dir", outside + "/root-dir/inner",
        outside + "/racer-dir", outside + "/racer-dir/inner", tmp.path()}) {
    before[p] = describe(p, true);
  }
  before[pd] = describe(pd, false);
  before["/"] = describe("/", false);
  const auto expectTargets = [&](const std::string& when) {
    for (const auto& [path, was] : before) {
      EXPECT_EQ(describe(path, path != pd && path != "/"), was) << when;
    }
  };

  // The base folder as an installer might leave it, open to all.
  make(parent, 0, 0755, true);
  make(base, 0, 0755, true);
  make(base + "/state", 0, 0777, true);
  make(base + "/agent.json", 0, 0644, false);

  Racer racer(outside, seed + 1);
  ASSERT_TRUE(racer.started());
  std::map<std::string, int> failures;
  unsigned long long ran = 0, sealed = 0, rounds = 0, grabbed = 0, cleared = 0;
  // A pass that hangs (a link followed round and round, a pipe opened for
  // reading) ends the run with the seed that shows it.
  std::atomic<unsigned long long> progress{0};
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    unsigned long long seen = 0;
    for (int idle = 0; !finished; std::this_thread::sleep_for(std::chrono::seconds(1))) {
      const unsigned long long now = progress.load();
      idle = now == seen ? idle + 1 : 0;
      seen = now;
      if (idle >= 120) {
        std::fprintf(stderr, "a pass has run for two minutes: hung (seed %llu)\n", seed);
        std::abort();
      }
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // The time a pass takes, by tenths of the run: it must not grow with
  // what the racer leaves behind.
  const unsigned long long tenth = std::max(1ULL, passes / 10);
  unsigned long long lastMark = 0;
  auto markTime = started;
  while (ran < passes) {
    ++rounds;
    // An opening: part of the tree made reachable by the racer again, as
    // a careless administrator or installer could leave it, and the
    // racer opens what it can reach before the next pass.
    // The base folder itself open to all is rare: the racer can then set
    // the quarantine and everything in it where the passes walk it.
    unsigned kind = static_cast<unsigned>(rng() % 8);
    if (rng() % 64 == 0) kind = 8;
    std::string reach;
    if (kind != 0) {
      ::chmod(parent.c_str(), 0711);
      ::chmod(base.c_str(), kind == 8 ? 0777 : 0711);
      ::mkdir((base + "/state").c_str(), 0711);
      ::chmod((base + "/state").c_str(), kind == 1 ? 0777 : 0711);
      // A few names, taken again and again, so that the tree stays small.
      const std::string r = std::to_string(rng() % 4);
      const auto folder = [&](const std::string& path, uid_t uid, mode_t mode) {
        ::mkdir(path.c_str(), 0700);
        (void)::chown(path.c_str(), uid, uid);
        ::chmod(path.c_str(), mode);
        reach = path;
      };
      switch (kind) {
        case 1: reach = base + "/state"; break;
        case 2: folder(base + "/state/open-" + r, 0, 0777); break;
        case 3: folder(base + "/state/theirs-" + r, kRacer, 0755); break;
        case 4: folder(base + "/devices", kRacer, 0777); break;
        case 5: folder(base + "/spare-" + r, 0, 0777); break;
        case 6: folder(base + "/state/sticky-" + r, 0, 01777); break;
        case 7: folder(base + "/state/open-" + r, 0, 0777); break;
        case 8: reach = base; break;
      }
      if (racer.ask("grab " + reach) == "ok") ++grabbed;
    }
    for (unsigned long long n = 1 + rng() % 3; n > 0 && ran < passes; --n, ++ran) {
      const Seal s = SealBaseDir({"state"}, base);
      ++progress;
      if (s.Sealed) {
        ++sealed;
      } else {
        ++failures[s.Err.Text().substr(0, 200)];
      }
    }
    if (ran - lastMark >= tenth || ran == passes) {
      const auto now = std::chrono::steady_clock::now();
      std::printf("  passes %llu to %llu: %.1f ms a pass\n", lastMark + 1, ran,
                  std::chrono::duration<double, std::milli>(now - markTime).count() /
                      static_cast<double>(ran - lastMark));
      std::fflush(stdout);
      lastMark = ran;
      markTime = now;
    }
    if (rounds % 64 == 0) {
      expectTargets(fmt::format("after {} passes", ran));
      if (HasFailure()) break;
      const int from = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int into =
          ::open((pd + "/cleared").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      EXPECT_GE(from, 0) << parent;
      EXPECT_GE(into, 0) << pd << "/cleared";
      if (from >= 0 && into >= 0) clearSetAside(from, into, 0, cleared);
      if (from >= 0) ::close(from);
      if (into >= 0) ::close(into);
      if (HasFailure()) break;
    }
  }
  finished = true;
  watchdog.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string report;
  EXPECT_EQ(racer.stop(report), 0) << "the racer itself failed";
  std::printf(
      "%llu passes in %llu rounds (%llu openings grabbed), %llu sealed, %.1f s (%.2f ms a "
      "pass), %llu entries set aside cleared; racer: %s\n",
      ran, rounds, grabbed, sealed, seconds, 1000 * seconds / static_cast<double>(ran), cleared,
      report.c_str());
  for (const auto& [err, count] : failures) std::printf("  %d passes not sealed: %s\n", count, err.c_str());
  // Before the clean-up of what the racer left, which takes minutes after a long run.
  std::fflush(stdout);
  EXPECT_THAT(report, ::testing::StartsWith("done "));
  EXPECT_GT(grabbed, rounds / 2) << "the racer reached too little to race";

  expectTargets("at the end");
  // The racer stopped: the next pass seals the folder, and it holds.
  const Seal last = SealBaseDir({"state"}, base);
  EXPECT_TRUE(last.Sealed) << last.Err.Text();
  EXPECT_TRUE(last.Allows(kAll)) << Join(last.Why, "\n");
  EXPECT_TRUE(last.Err.ok()) << last.Err.Text();
  expectAgentsTree(base);
}

}  // namespace
}  // namespace tavo::config
