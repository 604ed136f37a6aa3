// The occupancy observer's read of a 50 MB point-of-sale database in WAL
// mode: unchanged (a signature only, answered from the cache) and after a
// one-row write (three whole captures, the private copy, its check and the
// queries), against `cp` of the database and its log, the plain cost of
// copying the same bytes once. Target: a changed read within 6 times the
// copy.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/process.h"
#include "pos/source_reader.h"
#include "support/pos_database.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace zivora;

struct Venue {
  testing::TempDir temp;
  testing::PosDatabase pos{temp.path()};
  pos::SourceReader reader{pos.path(), temp / "snapshots"};

  Venue() {
    pos.add_point(7, 1, "Mesa 7");
    pos.fill(50u << 20);
    pos.open_account(1, 7, "2026-12-17T10:00:00+00:00");
    reader.read();
  }
};

Venue& venue() {
  static Venue shared;
  return shared;
}

void BM_ReadUnchanged(benchmark::State& state) {
  Venue& v = venue();
  for (auto _ : state) benchmark::DoNotOptimize(v.reader.read());
}
BENCHMARK(BM_ReadUnchanged)->Unit(benchmark::kMicrosecond);

void BM_ReadAfterOneRowWrite(benchmark::State& state) {
  Venue& v = venue();
  for (auto _ : state) {
    state.PauseTiming();
    v.pos.touch();
    state.ResumeTiming();
    benchmark::DoNotOptimize(v.reader.read());
  }
}
BENCHMARK(BM_ReadAfterOneRowWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyWithCp(benchmark::State& state) {
  Venue& v = venue();
  const fs::path target = v.temp / "copy";
  fs::create_directories(target);
  for (auto _ : state) {
    const auto copied = platform::run(
        {"cp", v.pos.path().string(), v.pos.path().string() + "-wal", target.string()},
        std::chrono::seconds(60));
    if (copied.exit_code != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
