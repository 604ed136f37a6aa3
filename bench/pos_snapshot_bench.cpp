// The occupancy observer's read of a 50 MB point-of-sale database in WAL
// mode, after a one-row write (three reads of the files, the private copy,
// its check and the queries), against `cp` of the database and its log, the
// plain cost of copying the same bytes once. The two alternate round by
// round, so that both meet the same load; the medians and their ratio are
// printed beside the goal. An unchanged read (a signature only, answered
// from the cache) is shown too.
//
// usage: pos_snapshot_bench [rounds]   (default 15)
// run-all: 7
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "goal_line.h"
#include "platform/process.h"
#include "support/pos_database.h"
#include "support/temp_dir.h"
#include "table/pos/source_reader.h"

namespace {
namespace fs = std::filesystem;
using namespace zivora;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 6.0;

template <typename Work>
double seconds(Work&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::stoi(argv[1])) : 15;
  testing::TempDir temp;
  testing::PosDatabase pos{temp.path()};
  pos.add_point(7, 1, "Mesa 7");
  pos.fill(50u << 20);
  pos.open_account(1, 7, "2026-12-17T10:00:00+00:00");
  pos::SourceReader reader{pos.path(), temp / "snapshots"};
  reader.read();
  const fs::path target = temp / "copy";
  fs::create_directories(target);
  const std::vector<std::string> copy = {"cp", pos.path().string(), pos.path().string() + "-wal",
                                         target.string()};

  std::vector<double> changed_reads;
  std::vector<double> copies;
  std::vector<double> unchanged_reads;
  for (int round = 0; round < rounds; ++round) {
    pos.touch();
    changed_reads.push_back(seconds([&] { reader.read(); }));
    unchanged_reads.push_back(seconds([&] { reader.read(); }));
    copies.push_back(seconds([&] {
      if (platform::run(copy, std::chrono::seconds(60)).exit_code != 0) {
        std::fprintf(stderr, "cp failed\n");
        std::exit(1);
      }
    }));
  }
  const double read = median(changed_reads);
  const double cp = median(copies);
  std::printf("Till database of %.1f MB, %d rounds, medians:\n",
              static_cast<double>(fs::file_size(pos.path())) / 1e6, rounds);
  std::printf("  unchanged read: %.3f ms\n", median(unchanged_reads) * 1000);
  std::printf("  read after a one-row write: %.1f ms, cp of database and log: %.1f ms, "
              "ratio %.2f (goal <= %.0f)\n",
              read * 1000, cp * 1000, read / cp, kGoal);
  zivora::bench::goal_at_most("pos.read_after_write_over_cp", read / cp, kGoal);
  return 0;
}
