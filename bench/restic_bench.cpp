// restic's --json output as the agent reads it during a backup: one status
// line after another, each turned into progress (BM_StatusLines, the scanner
// the backup uses; BM_StatusLinesParsed, the same through a whole JSON
// document per line). Next to it, memchr finding the ends of the same lines:
// the least any reader of lines must do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "backup/restic/restic_internal.h"
#include "common/strings.h"

namespace {

constexpr int kLines = 20'000;

// Status lines as restic prints them while it backs up a tree of 20,000
// files, and the summary at the end.
const std::string& output() {
  static const std::string out = [] {
    std::string s;
    for (int i = 0; i < kLines; ++i) {
      s += fmt::format(
          R"({{"message_type":"status","seconds_elapsed":{},"seconds_remaining":{},)"
          R"("percent_done":{},"total_files":20000,"files_done":{},"total_bytes":1073741824,)"
          R"("bytes_done":{},"current_files":["/srv/data/tree/d{:03}/f{:05}","/srv/data/tree/d{:03}/f{:05}"]}})"
          "\n",
          i / 60, (kLines - i) / 60, static_cast<double>(i) / kLines, i, i * 53687LL, i % 100, i,
          i % 100, i + 1);
    }
    s += R"({"message_type":"summary","files_new":20000,"files_changed":0,"files_unmodified":0,)"
         R"("dirs_new":101,"dirs_changed":0,"dirs_unmodified":0,"data_blobs":20000,"tree_blobs":102,)"
         R"("data_added":1074000000,"total_files_processed":20000,"total_bytes_processed":1073741824,)"
         R"("total_duration":30.5,"snapshot_id":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})"
         "\n";
    return s;
  }();
  return out;
}

template <typename F>
void eachLine(std::string_view all, F&& f) {
  while (!all.empty()) {
    const void* nl = std::memchr(all.data(), '\n', all.size());
    const std::size_t n = nl ? static_cast<const char*>(nl) - all.data() : all.size();
    f(all.substr(0, n));
    all.remove_prefix(nl ? n + 1 : n);
  }
}

using Reader = void (*)(std::string_view, tavo::restic::Stats&,
                       const std::function<void(const tavo::restic::Status&)>&);

void statusLines(benchmark::State& state, Reader read) {
  const std::string& out = output();
  std::int64_t seen = 0;
  const std::function<void(const tavo::restic::Status&)> onStatus =
      [&](const tavo::restic::Status& s) { seen += s.FilesDone > 0; };
  for (auto _ : state) {
    tavo::restic::Stats stats;
    eachLine(out, [&](std::string_view line) { read(line, stats, onStatus); });
    if (stats.FilesNew != 20000) state.SkipWithError("the summary was not read");
    benchmark::DoNotOptimize(stats);
  }
  if (seen == 0) state.SkipWithError("no status was read");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void BM_StatusLines(benchmark::State& state) {
  statusLines(state, tavo::restic::internal::scanLine);
}
BENCHMARK(BM_StatusLines)->Unit(benchmark::kMillisecond);

void BM_StatusLinesParsed(benchmark::State& state) {
  statusLines(state, tavo::restic::internal::jsonLine);
}
BENCHMARK(BM_StatusLinesParsed)->Unit(benchmark::kMillisecond);

void BM_Memchr(benchmark::State& state) {
  const std::string& out = output();
  for (auto _ : state) {
    std::size_t lines = 0;
    eachLine(out, [&](std::string_view line) { lines += !line.empty(); });
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
