#pragma once
// Shared set-up of the clip tests: recorded parts made once per test program
// by ffmpeg from its test pattern, sessions that hold them, and readings of
// exported files with ffprobe.
//
// The recording marks every frame with the second it was recorded in: a
// band of 16 rows at the top whose brightness is 16 + 8 × second, so that a
// clip's frames tell which stretch of the session they came from.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assembly/sessions/store.h"
#include "common/json.h"
#include "support/temp_dir.h"

namespace zivora::testing {

// Seconds recorded in the shared parts: twelve 2-second parts.
inline constexpr int kRecordedSeconds = 24;

// The folder of the shared parts and their segments.csv.
const std::filesystem::path& recorded_parts();

// Inserts a closed session of the table into the Store's database and, when
// asked, gives it a copy of the recorded parts; its id.
std::string add_session(sessions::Store& store, bool with_parts = true,
                        const std::string& table = "mesa-01");

// Inserts a clip row as an export would leave it; its id.
std::string add_clip(sessions::Store& store, const std::string& sid, double start, double end,
                     const std::string& status, bool broadcast = false);

// Polls the clip's row until it is no longer "exporting"; the row.
json::Value finished_clip(sessions::Store& store, const std::string& cid);

// ffprobe's reading of a video file: its first stream's codec and the
// container's duration.
struct Probe {
  std::string codec;
  double duration = 0;
};
Probe probe(const std::filesystem::path& file);

// The recording second of every frame of a video, in playing order.
std::vector<int> frame_seconds(const std::filesystem::path& file);

// Writes an executable shell script and answers its path.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

class ClipsTest : public ::testing::Test {
 protected:
  // A Store on a fresh data folder; `extra` is merged over its configuration.
  // Free space is `free_bytes` unless `options` give their own.
  sessions::Store& make_store(const json::Value& extra = json::Value::object(),
                              sessions::StoreOptions options = {});
  // A stand-in for ffmpeg that waits until open_gate() before it runs the
  // real one, so that exports can be held running.
  std::filesystem::path gated_ffmpeg();
  void open_gate();

  TempDir temp;
  // Free bytes reported to the Store.
  std::atomic<std::uintmax_t> free_bytes{UINTMAX_MAX};
  std::unique_ptr<sessions::Store> store;
};

}  // namespace zivora::testing
