// Every WebM the system makes is encoded by libvpx on one thread: its
// threads spin-wait for each other, and on busy cores a two-threaded
// encoding outlasts the limit of its run.
#include "common/vp8_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/replay/replay_core/quick_replay.h"
#include "services/table/table_lease/broadcast_buffer.h"
#include "table/clips/clip_rendering.h"

namespace zivora {
namespace {

TEST(Vp8Encoder, EveryWebmCommandRunsLibvpxOnOneThread) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"broadcast export",
       clips::export_arguments("ffmpeg", "/c/x.txt", 0, 4, 0, "/c/x.partial.webm", true)},
      {"Center chunk",
       table_lease::chunk_command("ffmpeg", "/s/part-000001.mp4", "/b/k.partial.webm")},
      {"OBS copy", replay::compatible_copy_command("ffmpeg", "/c/x.mp4", "/r/x.partial.webm")},
  };
  for (const auto& c : cases) {
    const auto encoder = std::find(c.argv.begin(), c.argv.end(), "libvpx");
    ASSERT_NE(encoder, c.argv.end()) << c.name;
    // A later "-threads" would override the encoder's own.
    std::vector<std::string> threads;
    for (auto at = encoder; at + 1 != c.argv.end(); ++at)
      if (*at == "-threads") threads.push_back(*(at + 1));
    EXPECT_EQ(threads, std::vector<std::string>{"1"}) << c.name;
  }
}

}  // namespace
}  // namespace zivora
