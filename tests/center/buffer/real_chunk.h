#pragma once
// A real buffer chunk made the way a table makes it: a 2-second testsrc
// MPEG-TS part through the table's own chunk command.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/process.h"
#include "services/table/table_lease/broadcast_buffer.h"

namespace zivora::testing {

// Writes the chunk `chunk` from a part of `size` ("WxH") kept beside it only
// while it is made: the test pattern from second `from`, so chunks made from
// different seconds differ in every frame. Throws with ffmpeg's complaint
// when either run fails.
inline void make_real_chunk(const std::filesystem::path& chunk, const std::string& size,
                            int from = 0) {
  using namespace std::chrono_literals;
  std::filesystem::path part = chunk;
  part.replace_extension(".ts");
  const auto recorded =
      platform::run({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                     "-ss", std::to_string(from), "-f", "lavfi", "-i",
                     "testsrc=size=" + size + ":rate=25:duration=" + std::to_string(from + 2),
                     "-c:v", "mpeg2video", "-f", "mpegts", part.string()},
                    60s);
  if (recorded.exit_code != 0) throw std::runtime_error("testsrc part: " + recorded.stderr_tail);
  const auto transcoded =
      platform::run(table_lease::chunk_command("/usr/bin/ffmpeg", part, chunk), 120s);
  std::filesystem::remove(part);
  if (transcoded.exit_code != 0) throw std::runtime_error("chunk: " + transcoded.stderr_tail);
}

}  // namespace zivora::testing
