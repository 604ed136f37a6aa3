#pragma once
// How the recorder cuts a table's video into parts: 2-second MP4 parts that
// start playing at once, listed in a CSV index. Everything that makes parts
// in the recorder's place (fixtures, benchmarks) writes them the same way.
#include <string>
#include <vector>

namespace zivora::store {

// The ffmpeg output arguments for parts named `pattern` (with its %06d)
// and listed in `index`.
inline std::vector<std::string> part_output_arguments(const std::string& index,
                                                      const std::string& pattern) {
  return {"-f",
          "segment",
          "-segment_time",
          "2",
          "-reset_timestamps",
          "1",
          "-segment_format",
          "mp4",
          "-segment_format_options",
          "movflags=+faststart",
          "-segment_list",
          index,
          "-segment_list_type",
          "csv",
          pattern};
}

}  // namespace zivora::store
