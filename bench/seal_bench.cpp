// Linux: one sealing pass over a base folder of 10,000 entries, next to
// find(1) walking the same tree. Needs root, as the agent does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/config/seal.h"
#include "support/files_posix.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 99;  // 100 folders + 9,900 files below "state"

// The tree, made once: <tmp>/Tavo/Agent/state/dNN/fNN.
struct Tree {
  tavo::testsupport::TempDir tmp{"tavo-bench", tavo::testsupport::TempDir::kOwnerOnly};
  std::string base = tmp / "Tavo/Agent";

  Tree() {
    fs::create_directories(base + "/state");
    for (int d = 0; d < kFolders; ++d) {
      const std::string dir = base + "/state/d" + std::to_string(d);
      ::mkdir(dir.c_str(), 0700);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        tavo::testsupport::WriteText(dir + "/f" + std::to_string(f), "content of a file\n", 0600);
      }
    }
  }

  // Every folder below the base readable by others, every file too: the
  // first pass must make each folder anew and reseal each file.
  void open() const {
    for (const auto& e : fs::recursive_directory_iterator(base + "/state")) {
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    }
    ::chmod((base + "/state").c_str(), 0755);
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

bool root(benchmark::State& state) {
  if (::geteuid() == 0) return true;
  state.SkipWithError("needs root, as the agent does");
  return false;
}

void expectClean(benchmark::State& state, const tavo::config::Seal& s, std::size_t notes) {
  if (!s.Sealed || s.Blocked != 0 || s.Err || s.Notes.size() != notes) {
    state.SkipWithError(("the pass did not seal cleanly: " + s.Err.String()).c_str());
  }
}

// The service's repeated pass over a folder that is already sealed.
void BM_SealPassSealed(benchmark::State& state) {
  if (!root(state)) return;
  Tree& t = tree();
  (void)tavo::config::SealBaseDir({"state"}, t.base);
  for (auto _ : state) {
    auto s = tavo::config::SealBaseDir({"state"}, t.base);
    expectClean(state, s, 0);
  }
  state.SetItemsProcessed(state.iterations() * (kFolders * (kFilesPerFolder + 1)));
}
BENCHMARK(BM_SealPassSealed)->Unit(benchmark::kMillisecond)->UseRealTime();

// A first pass that finds every folder and file open to others.
void BM_SealPassRepairing(benchmark::State& state) {
  if (!root(state)) return;
  Tree& t = tree();
  (void)tavo::config::SealBaseDir({"state"}, t.base);
  for (auto _ : state) {
    state.PauseTiming();
    t.open();
    state.ResumeTiming();
    auto s = tavo::config::SealBaseDir({"state"}, t.base);
    // "state" and each folder below it are made anew, each with a note.
    expectClean(state, s, kFolders + 1);
  }
  state.SetItemsProcessed(state.iterations() * (kFolders * (kFilesPerFolder + 1)));
}
BENCHMARK(BM_SealPassRepairing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The repeated pass over a sealed folder holding N files named as the
// agent names what it sets aside ("<time>-<random>-<name>"): each such name
// is matched against the folder's names, which must not cost N squared.
void BM_SealPassUniqueNames(benchmark::State& state) {
  if (!root(state)) return;
  const auto n = static_cast<int>(state.range(0));
  tavo::testsupport::TempDir tmp{"tavo-bench", tavo::testsupport::TempDir::kOwnerOnly};
  const std::string base = tmp / "Tavo/Agent";
  fs::create_directories(base + "/state/aside");
  for (int i = 0; i < n; ++i) {
    tavo::testsupport::WriteText(
        base + "/state/aside/20250131T142501Z-0123456789ab-entry" + std::to_string(i), "x", 0600);
  }
  (void)tavo::config::SealBaseDir({"state"}, base);
  for (auto _ : state) {
    auto s = tavo::config::SealBaseDir({"state"}, base);
    expectClean(state, s, 0);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SealPassUniqueNames)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Complexity();

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// find(1) over the same tree: names only (it needs no stat for that) ...
void BM_FindNames(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    if (run({"find", t.base}) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindNames)->Unit(benchmark::kMillisecond)->UseRealTime();

// ... and with each entry's owner and mode, which needs one stat each.
void BM_FindOwnersAndModes(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    if (run({"find", t.base, "-printf", "%U %m %p\n"}) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindOwnersAndModes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
