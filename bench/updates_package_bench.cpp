// The installer check that the Store's lock is held for: verify_package of
// a 1 GiB file (size test and SHA-256 in 1 MiB blocks) against `sha256sum`
// of the same file. Target: within 1.1 times sha256sum.
// run-all:
#include <benchmark/benchmark.h>

#include <fstream>

#include "benchmark_goals.h"
#include "common/random.h"
#include "platform/process.h"
#include "shared/updates/manifest.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using namespace zivora;

constexpr std::size_t kSize = std::size_t(1) << 30;

struct Installer {
  testing::TempDir temp;
  fs::path path = temp / "installer.exe";
  json::Value payload;

  Installer() {
    std::ofstream out(path, std::ios::binary);
    const std::string block = random_bytes(1 << 20);
    for (std::size_t written = 0; written < kSize; written += block.size()) out << block;
    out.close();
    const auto summed = platform::run({"sha256sum", path.string()}, std::chrono::seconds(600));
    payload = {{"installer", {{"size", kSize}, {"sha256", summed.stdout_text.substr(0, 64)}}}};
  }
};

Installer& installer() {
  static Installer shared;
  return shared;
}

void BM_VerifyPackage(benchmark::State& state) {
  Installer& file = installer();
  for (auto _ : state) updates::verify_package(file.path, file.payload);
  state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sha256sum(benchmark::State& state) {
  Installer& file = installer();
  for (auto _ : state) {
    const auto summed = platform::run({"sha256sum", file.path.string()}, std::chrono::seconds(600));
    if (summed.exit_code != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zivora::bench::run_with_goals(
      argc, argv, {{"updates.verify_over_sha256sum", "BM_VerifyPackage", "BM_Sha256sum", 1.1}});
}
