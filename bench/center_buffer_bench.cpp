// The Center's quick replay from its own buffer copy: "recent" 15 until the
// clip is published, against the same concat ffmpeg run directly on the same
// copies; and how long a replay start over a full 32 MiB copy holds the
// buffer's lock, with the p99 of the state overlay that the Center's
// "/api/state" runs for each table meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "center/buffer/real_chunk.h"
#include "center/service/center_fixture.h"
#include "common/clock.h"
#include "common/ffmpeg_concat.h"
#include "contract/center_link/upstream.h"
#include "platform/process.h"
#include "services/center/center_buffer/center_buffer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::center::BufferOwner;
using zivora::center::CenterBuffer;
using zivora::json::Value;
using zivora::testing::FakeTable;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::write_file;

constexpr const char* kTable = "3f2b6c1e-9a4d-4e7b-8c21-5d6e7f809a1b";
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";

// Returns the chunks as bytes in memory, so that every later round serves, copies or pads the same
// encoded data and encoding stays outside the timings.
std::vector<std::string> make_chunks(const fs::path& folder, int count) {
  std::vector<std::string> chunks;
  for (int i = 0; i < count; ++i) {
    const fs::path chunk = folder / ("chunk" + std::to_string(i) + ".webm");
    zivora::testing::make_real_chunk(chunk, "1280x720");
    chunks.push_back(read_file(chunk));
  }
  return chunks;
}

// Keys are 24 hex digits, and the array has one more place for the terminator. Chunk 0 gives 22
// zeros and "b0", chunk 7 the same zeros and "b7".
std::string key_of(int i) {
  char key[25];
  std::snprintf(key, sizeof key, "%024x", 0xb0 + i);
  return key;
}

// Sets the table's answers first and syncs last, since the buffer reads the index and chunks from
// that table. Each caller passes a new data folder per round, so that no round starts with the
// copies of an earlier one.
std::unique_ptr<CenterBuffer> synced(const fs::path& data, FakeTable& table, const Value& row,
                                     const std::vector<std::string>& chunks, fs::path ffmpeg) {
  Value segments = Value::array();
  // Segments join without a gap: chunk i runs from 2i to 2i + 2 seconds, so eight chunks cover 0
  // to 16. The listed size and the served body come from the same string and so agree for padded
  // chunks too.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    segments.push_back(Value{{"key", key_of(static_cast<int>(i))},
                             {"start", 2.0 * i},
                             {"end", 2.0 * i + 2},
                             {"bytes", chunks[i].size()}});
    table.answer_text("buffer/" + key_of(static_cast<int>(i)) + ".webm", 200, chunks[i]);
  }
  table.answer(
      "buffer", 200,
      Value{{"version", 1}, {"sessionId", kSession}, {"segments", segments}, {"error", ""}});
  auto buffer = std::make_unique<CenterBuffer>(
      BufferOwner{data, {}, {}, {}, {}},
      [](const std::string& base, const std::string& path, const std::optional<Value>& body,
         const std::string& token, double timeout) {
        return zivora::center_link::upstream(base, path, body, token, timeout);
      },
      std::move(ffmpeg));
  buffer->sync(row, "t");
  return buffer;
}

// Takes a copy, so the caller's order stays as it was. Needs at least one value; five give the
// third smallest, an even count the upper of the middle two.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  TempDir temp;
  FakeTable table;
  // The row's id must be the same kTable that the overlay calls below ask for.
  const Value row{{"id", kTable}, {"address", "127.0.0.1:" + std::to_string(table.port())}};
  std::printf("making 8 real 720p chunks...\n");
  const std::vector<std::string> chunks = make_chunks(temp.path(), 8);

  // "recent" 15 to a published clip, against the same ffmpeg run directly.
  std::vector<double> published;
  std::vector<double> direct;
  for (int round = 0; round < 5; ++round) {
    auto buffer =
        synced(temp / ("data" + std::to_string(round)), table, row, chunks, "/usr/bin/ffmpeg");
    // The clock starts after the sync, so fetching the chunks is not counted.
    const double begun = zivora::monotonic_now();
    buffer->start(row, 15);
    // An overlay without "busy" counts as still busy. The 2 ms poll can add about that much to the
    // figure.
    while (buffer->overlay(kTable, Value::object()).value("busy", true))
      std::this_thread::sleep_for(2ms);
    published.push_back(zivora::monotonic_now() - begun);

    const fs::path job = temp / ("direct" + std::to_string(round));
    fs::create_directories(job);
    std::string list;
    // The count must match the chunks made above, and the order of the lines is the order in which
    // they are joined.
    for (int i = 0; i < 8; ++i) {
      const fs::path copy = job / (std::to_string(i) + ".webm");
      write_file(copy, chunks[i]);
      list += zivora::concat_file_line(copy.generic_string()) + "\n";
    }
    write_file(job / "parts.txt", list);
    // Started once the copies and the list are written, so this figure holds the ffmpeg process
    // alone.
    const double ran = zivora::monotonic_now();
    // The chunks span 16 seconds and the clip is the last 15, hence a seek of 16 - 15 = 1. Streams
    // are copied, not encoded again, and "-safe 0" lets the list name absolute paths.
    zivora::platform::run({"/usr/bin/ffmpeg",
                           "-hide_banner",
                           "-loglevel",
                           "error",
                           "-nostdin",
                           "-y",
                           "-f",
                           "concat",
                           "-safe",
                           "0",
                           "-i",
                           (job / "parts.txt").string(),
                           "-ss",
                           "1",
                           "-t",
                           "15",
                           "-an",
                           "-c:v",
                           "copy",
                           "-avoid_negative_ts",
                           "make_zero",
                           (job / "clip.webm").string()},
                          10s);
    direct.push_back(zivora::monotonic_now() - ran);
  }
  std::printf("recent 15 -> published clip: median %.1f ms; ffmpeg alone %.1f ms; ratio %.2f\n",
              median(published) * 1000, median(direct) * 1000, median(published) / median(direct));

  // A full copy of 8 chunks of 4 MiB: the start's copies hold the lock while
  // a reader lays the state over every 1 ms.
  std::vector<std::string> full;
  // Zeros fill each chunk up to the size limit.
  for (const std::string& chunk : chunks) {
    std::string padded = chunk;
    padded.resize(CenterBuffer::kMaxChunkBytes, '\0');
    full.push_back(std::move(padded));
  }
  std::vector<double> held;
  std::vector<double> overlays;
  for (int round = 0; round < 5; ++round) {
    // /bin/true exits at once, so no real ffmpeg work competes with the copying being timed.
    auto buffer = synced(temp / ("full" + std::to_string(round)), table, row, full, "/bin/true");
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        const double asked = zivora::monotonic_now();
        buffer->overlay(kTable, Value{{"recording", {{"active", true}}}});
        overlays.push_back(zivora::monotonic_now() - asked);
        std::this_thread::sleep_for(1ms);
      }
    });
    // Lets the reader get going, so that its samples surround the start.
    std::this_thread::sleep_for(20ms);
    const double begun = zivora::monotonic_now();
    // 60 seconds is more than the 16 that the index covers.
    buffer->start(row, 60);
    held.push_back(zivora::monotonic_now() - begun);
    std::this_thread::sleep_for(20ms);
    done = true;
    // Joined before the buffer goes out of scope and before the next round's reader appends to the
    // same plain vector.
    reader.join();
  }
  std::sort(overlays.begin(), overlays.end());
  std::printf("start over 32 MiB holds the lock: median %.1f ms, max %.1f ms\n",
              median(held) * 1000, *std::max_element(held.begin(), held.end()) * 1000);
  // The p99 index rounds down and stays inside the vector: 200 samples give index 198.
  std::printf("state overlay meanwhile: p50 %.3f ms, p99 %.3f ms (%zu reads)\n",
              overlays[overlays.size() / 2] * 1000, overlays[overlays.size() * 99 / 100] * 1000,
              overlays.size());
  return 0;
}
