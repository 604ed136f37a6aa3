// The cost of throwing and catching an error in the program, whose every
// throw passes the entry point's hook that keeps the thrown stack for an
// error report. A refusal answered to a client (ApiError) never ends in such
// a report and should cost what a plain throw costs; an internal failure
// (std::runtime_error) pays for the stack it may need. Thrown from 24 calls
// deep, about the depth of a request handler.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <type_traits>

#include "common/api_error.h"

namespace {

constexpr int kDepth = 24;

template <typename Error>
[[gnu::noinline]] int throw_from(int depth) {
  if (depth == 0) {
    if constexpr (std::is_same_v<Error, zivora::ApiError>)
      throw zivora::ApiError(404, "Sesión no encontrada");
    else
      throw Error("disco lleno");
  }
  // Not a tail call, so that every level keeps its frame.
  const int below = throw_from<Error>(depth - 1);
  benchmark::DoNotOptimize(below);
  return below + 1;
}

template <typename Error>
void BM_ThrowAndCatch(benchmark::State& state) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(throw_from<Error>(kDepth));
    } catch (const Error& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
}

BENCHMARK(BM_ThrowAndCatch<zivora::ApiError>)->Name("ThrowAndCatch/ApiError");
BENCHMARK(BM_ThrowAndCatch<std::runtime_error>)->Name("ThrowAndCatch/runtime_error");

}  // namespace

BENCHMARK_MAIN();
