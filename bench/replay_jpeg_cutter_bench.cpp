// Cutting the live MJPEG pipe into pictures: the cost per byte of one
// picture must not grow with the picture's size, however the pipe cuts it
// into reads. Reported as the complexity fit over picture size, once for
// the decoder's own 4096-byte reads and once for 64-byte reads.
#include <benchmark/benchmark.h>

#include <string>

#include "services/replay/replay_core/live_frames.h"

namespace {

// A picture of `size` bytes whose body holds FF bytes but no end marker.
std::string picture(std::size_t size) {
  std::string bytes = "\xFF\xD8";
  for (std::size_t i = 0; bytes.size() + 2 < size; ++i) bytes += i % 97 == 0 ? '\xFF' : 'j';
  return bytes + "\xFF\xD9";
}

void cut(benchmark::State& state, std::size_t read_size) {
  const std::string bytes = picture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    zivora::replay::JpegCutter cutter;
    std::size_t pictures = 0;
    for (std::size_t at = 0; at < bytes.size(); at += read_size) {
      cutter.feed(std::string_view(bytes).substr(at, read_size), [&](std::string whole) {
        pictures += whole.size() == bytes.size();
        return true;
      });
    }
    benchmark::DoNotOptimize(pictures);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  state.SetComplexityN(state.range(0));
}

void DecoderReads(benchmark::State& state) { cut(state, 4096); }
void SmallReads(benchmark::State& state) { cut(state, 64); }

BENCHMARK(DecoderReads)->RangeMultiplier(4)->Range(16 << 10, 4 << 20)->Complexity(benchmark::oN);
BENCHMARK(SmallReads)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
