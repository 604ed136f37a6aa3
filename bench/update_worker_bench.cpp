// The update's own steps while the table is down, against the system's
// tools on the same folders: the program folder copied into the recovery
// folder (copy_program against `cp -a`) and the stamped package unpacked
// (extract_package against `unzip`). Target: ours within 1.2 times theirs.
// And the memory that digesting the program's largest file (as the
// installation and its backup check do) takes beyond what the process
// held: at most 8 MiB, whatever the file's size.
// run-all:
// A program folder like the delivered one: a 120 MiB executable and a
// web/ of 300 small files.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <string>

#include "benchmark_goals.h"
#include "common/random.h"
#include "goal_line.h"
#include "platform/process.h"
#include "shared/program_install/program_files.h"
#include "shared/update_launch/launcher.h"
#include "shared/updates/installer_package.h"
#include "shared/updates/update_files.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace zivora;

struct Program {
  testing::TempDir temp;
  fs::path folder = temp / "program";
  fs::path package = temp / "package.exe";

  Program() {
    fs::create_directories(folder / "web" / "assets");
    {
      std::ofstream out(folder / updates::kProgramName, std::ios::binary);
      // Half random, half repetitive, as code and data sections are.
      const std::string block = random_bytes(1 << 20);
      for (int i = 0; i < 120; ++i) out << (i % 2 ? block : std::string(1 << 20, 'z'));
    }
    for (int i = 0; i < 300; ++i) {
      std::ofstream(folder / "web" / "assets" / ("f" + std::to_string(i) + ".js"))
          << random_token(4096);
    }
    std::ofstream(package, std::ios::binary) << updates::pack_program(folder, "0.17.7");
  }
};

Program& program() {
  static Program shared;
  return shared;
}

void BM_CopyProgram(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(p.temp / "copy");
    state.ResumeTiming();
    update_launch::copy_program(p.folder, p.temp / "copy");
  }
}
BENCHMARK(BM_CopyProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpA(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(p.temp / "copy");
    state.ResumeTiming();
    const auto copied = platform::run({"cp", "-a", p.folder.string(), (p.temp / "copy").string()},
                                      std::chrono::seconds(600));
    if (copied.exit_code != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CpA)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractPackage(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(p.temp / "unpacked");
    state.ResumeTiming();
    updates::extract_package(p.package, p.temp / "unpacked");
  }
}
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Unzip(benchmark::State& state) {
  Program& p = program();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(p.temp / "unpacked");
    state.ResumeTiming();
    const auto unpacked =
        platform::run({"unzip", "-q", p.package.string(), "-d", (p.temp / "unpacked").string()},
                      std::chrono::seconds(600));
    if (unpacked.exit_code != 0) state.SkipWithError("unzip failed");
  }
}
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();

// A figure of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return NAN;
}

// The peak memory while the executable is digested, above the memory held
// before: the kernel's peak is reset first (clear_refs 5).
void digest_memory_goal() {
  Program& p = program();
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_mib("VmRSS");
  benchmark::DoNotOptimize(program_install::file_digest(p.folder / updates::kProgramName));
  bench::goal_at_most("update_worker.digest_growth_mib", status_mib("VmHWM") - before, 8);
}

}  // namespace

int main(int argc, char** argv) {
  digest_memory_goal();
  return zivora::bench::run_with_goals(
      argc, argv,
      {{"update_worker.copy_over_cp", "BM_CopyProgram", "BM_CpA", 1.2},
       {"update_worker.extract_over_unzip", "BM_ExtractPackage", "BM_Unzip", 1.2}});
}
