/*
 * Tests the broadcast buffer from its pure functions up to its worker. The first tests fix the
 * chunk key, the window of recent parts and the start of the gap-free run, all without a Store.
 * BufferTest then runs a Store whose ffmpeg is a shell script, acquires a lease to get a
 * recording, and lets the buffer turn the recorded parts into webm chunks. Tests steer the worker
 * through the script's mode file and a pretended amount of free space, and look at the manifest,
 * the resolved paths and the files on disk.
 */
#include "services/table/table_lease/broadcast_buffer.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/api_error.h"
#include "common/sha256.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "table_lease/lease_fixture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;
using table_lease::BroadcastBuffer;
using table_lease::ChunkRecord;
using namespace std::chrono_literals;

// The key is the first 24 hex digits of a SHA-256 over prefix, session, file, start and end. The
// spelling of the times is part of the key: 22 has to be written "22.0", and a change of number
// format would change the keys of existing chunks.
TEST(ChunkKeyTest, DigestsThePartWithItsTimesInShortestRoundTripForm) {
  EXPECT_EQ(table_lease::chunk_key("s1", "part-000012.mp4", 22.0, 24.0),
            sha256_hex("broadcast-v1:s1:part-000012.mp4:22.0:24.0").substr(0, 24));
  // The rows sit where the notation switches: 0.0001 stays decimal while 0.00001 becomes 1e-05,
  // and 1e16 becomes 1e+16. Whole numbers keep a ".0".
  const struct {
    double start, end;
    const char* text;
  } cases[] = {{0, 2.002, "0.0:2.002"}, {0.00001, 1e16, "1e-05:1e+16"}, {0.0001, 2, "0.0001:2.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(table_lease::chunk_key("s", "p.mp4", c.start, c.end),
              sha256_hex(std::string("broadcast-v1:s:p.mp4:") + c.text).substr(0, 24))
        << c.text;
  }
}

// Gives every part a length of 2 seconds ending at the given time. Parts may overlap, as with ends
// of 40.0 and 40.002, so the ends alone decide what the window keeps.
Value parts_ending(const std::vector<double>& ends) {
  Value parts = Value::array();
  for (std::size_t i = 0; i < ends.size(); ++i) {
    parts.push_back(
        {{"file", "part-" + std::to_string(i) + ".mp4"}, {"start", ends[i] - 2}, {"end", ends[i]}});
  }
  return parts;
}

TEST(ChunkWindowTest, KeepsTheLastMinuteOfRecordedTimeAtMost32Parts) {
  // The newest end is 100, so the minute begins at 40. The part ending exactly at 40.0 is left out
  // and the one ending at 40.002 stays.
  const auto window = table_lease::chunk_window("s", parts_ending({40.0, 40.002, 100.0}));
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].second.at("end"), 40.002);
  EXPECT_EQ(window[1].first, table_lease::chunk_key("s", "part-2.mp4", 98.0, 100.0));

  std::vector<double> ends;
  // The ends run from 61 to 100, all inside the last minute, so only the limit of 32 applies: the
  // eight oldest (61 to 68) go and the first one kept ends at 69.
  for (int i = 1; i <= 40; ++i) ends.push_back(60.0 + i);
  const auto newest = table_lease::chunk_window("s", parts_ending(ends));
  ASSERT_EQ(newest.size(), 32u);
  EXPECT_EQ(newest.front().second.at("end"), 69.0);
  EXPECT_TRUE(table_lease::chunk_window("s", Value::array()).empty());
}

TEST(ReadyRunTest, StartsAfterTheNewestGapOverFiftyMilliseconds) {
  const struct {
    const char* what;
    std::vector<std::pair<double, double>> chunks;
    std::size_t first;
  } cases[] = {
      {"contiguous", {{0, 2}, {2, 4}, {4, 6}}, 0},
      {"gap before the newest", {{0, 2}, {2, 4}, {4.1, 6.1}}, 2},
      {"gap of exactly 0.05", {{0, 2}, {2.05, 4}}, 0},
      {"overlap", {{0, 2}, {1.5, 4}}, 0},
      {"older gap cuts what lies before it", {{0, 2}, {2.5, 4}, {4, 6}}, 1},
      {"none", {}, 0},
  };
  // The expected index is that of the first chunk after the newest gap. In the row with 4 and 4.1
  // the gap of 0.1 lies before index 2; in the row with 2 and 2.5 it lies before index 1. An
  // overlap is a negative gap and does not cut the run.
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<const ChunkRecord>> records;
    for (const auto& [start, end] : c.chunks) {
      records.push_back(std::make_shared<ChunkRecord>(ChunkRecord{"k", start, end, 1, "s", {}}));
    }
    EXPECT_EQ(table_lease::ready_run_start(records), c.first) << c.what;
  }
}

// One stand-in for ffmpeg: as the recorder it lists three 2-second parts; as
// a transcoder it does what the file `mode` beside it says.
constexpr const char* kStandIn = R"sh(#!/bin/sh
for a; do
  if [ "$previous" = "-segment_list" ]; then index=$a; fi
  case "$a" in libvpx) transcode=1;; esac
  previous=$a; last=$a
done
if [ -n "$transcode" ]; then
  case "$(cat "$(dirname "$0")/mode" 2>/dev/null)" in
    fail) exit 1;;
    big) head -c 4194305 /dev/zero > "$last";;
    exact) head -c 4194304 /dev/zero > "$last";;
    *) printf 'webm' > "$last";;
  esac
  exit 0
fi
for i in 0 1 2; do
  part=$(printf "$last" $i)
  : > "$part"
  printf '%s,%d.000000,%d.000000\n' "$part" $((i * 2)) $((i * 2 + 2)) >> "$index"
done
read command
exit 0
)sh";

// Sets up a running recording and a buffer over it. The script transcodes when one of its
// arguments is libvpx and records otherwise. As the recorder it lists empty parts for 0 to 2, 2 to
// 4 and 4 to 6 seconds, then waits in read, so the process stays alive until its input gets a line
// or closes.
class BufferTest : public LeaseTest {
 protected:
  void SetUp() override {
    const fs::path ffmpeg = temp.path() / "ffmpeg.sh";
    write_file(ffmpeg, kStandIn);
    // Includes the execute permission, without which the script could not be started as a program.
    fs::permissions(ffmpeg, fs::perms::owner_all);
    sessions::StoreOptions options = quick_options();
    // The stand-in lists its three parts once; the recording must not count
    // as stalled while the tests run.
    options.stall_limit = std::chrono::hours(1);
    // Only the buffer's folder runs short of space; the recording goes on.
    options.free_space = [this](const fs::path& folder) -> std::uintmax_t {
      return folder.filename() == "broadcast-buffer" ? free_bytes.load() : UINTMAX_MAX;
    };
    options.center_components = [](sessions::Store& store) {
      store.center_capture = std::make_unique<table_lease::CenterCapture>(store);
    };
    make_store(config_for(ffmpeg), std::move(options));
    leases = table_lease::CenterCapture::of(*store);
    grant = add_grant("g1");
    set_permission("g1", true);
    // The grant and its permission are in place before the lease is acquired, and the session id
    // is read only afterwards.
    leases->acquire(grant);
    sid = owned();
    // Three seconds is how long one warm keeps the buffer wanted. manifest_with renews it after
    // about one second, well before it runs out.
    buffer = std::make_unique<BroadcastBuffer>(*store, 3s);
  }
  // The buffer was built on *store, so it goes first, while the Store still exists.
  void TearDown() override { buffer.reset(); }

  // The script reads this file at every transcode, so a change takes effect from the next chunk
  // on.
  void mode(const std::string& text) { write_file(temp.path() / "mode", text); }
  // Warms until the manifest lists `count` chunks or the worker ends. Each
  // warm clears a failure of a worker that has ended, so the worker is
  // warmed again only as often as it needs to stay wanted, right after a
  // look at its failure.
  Value manifest_with(std::size_t count) {
    using Clock = std::chrono::steady_clock;
    // A bound for a loaded machine, not a speed requirement.
    const auto deadline = Clock::now() + 30s;
    buffer->warm(grant);
    auto warmed = Clock::now();
    while (buffer->failure().empty() && Clock::now() < deadline) {
      if (buffer->manifest(grant).at("segments").size() >= count) break;
      std::this_thread::sleep_for(50ms);
      if (Clock::now() - warmed > 1s && buffer->failure().empty()) {
        buffer->warm(grant);
        warmed = Clock::now();
      }
    }
    // Also returned when the worker failed or the 30 seconds passed, so the list may be shorter
    // than count and callers have to check its size.
    return buffer->manifest(grant);
  }
  std::vector<std::string> chunk_files() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a missing folder gives an empty listing instead of an
    // exception, so a removed buffer folder counts as no chunks.
    for (const auto& entry : fs::directory_iterator(buffer->root(), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  Value grant;
  std::string sid;
  std::unique_ptr<BroadcastBuffer> buffer;
};

TEST_F(BufferTest, ListsTheChunksOfTheRunningRecordingOldestFirstAndServesThemByKey) {
  const Value manifest = manifest_with(3);
  ASSERT_EQ(manifest.at("segments").size(), 3u) << manifest;
  EXPECT_EQ(manifest.at("sessionId"), sid);
  EXPECT_EQ(manifest.at("latestRecordedEnd"), 6.0);
  EXPECT_EQ(manifest.at("readySeconds"), 6.0);
  EXPECT_EQ(manifest.at("error"), "");
  const Value& first = manifest.at("segments")[0];
  EXPECT_EQ(first.at("start"), 0.0);
  // The script's default mode writes the four bytes "webm".
  EXPECT_EQ(first.at("bytes"), 4);
  // The key is computed again from the Store's own segment entry, which ties the chunk to the
  // recorded part it came from.
  const std::string part = store->segments(sid)[0].at("file").get<std::string>();
  EXPECT_EQ(first.at("key"), table_lease::chunk_key(sid, part, 0.0, 2.0));
  const fs::path chunk = buffer->resolve(grant, first.at("key").get<std::string>());
  EXPECT_EQ(chunk, buffer->root() / (first.at("key").get<std::string>() + ".webm"));
  // Registered with the session's derived media.
  EXPECT_TRUE(store->db([&](sqlite::Connection& c) {
    return c
        .query_one("SELECT 1 FROM retention_cache WHERE session_id=? AND path LIKE ?", sid,
                   "broadcast-buffer/%.partial.webm")
        .has_value();
  }));

  // What may not be served.
  const auto refused = [&](const Value& who, const std::string& key) {
    try {
      buffer->resolve(who, key);
    } catch (const ApiError& error) {
      return error.status() == 404 && error.message() == "Fragmento de transmisión no disponible";
    }
    return false;
  };
  // A key of the right form that belongs to no chunk, then a real key asked for with a grant of
  // another table: both get the same 404, so the answer does not tell whether the key exists.
  EXPECT_TRUE(refused(grant, "0123456789abcdef01234567"));
  EXPECT_TRUE(refused(add_grant("otra", "mesa-02"), first.at("key").get<std::string>()));
  EXPECT_EQ(buffer->manifest(add_grant("otra-mesa", "mesa-02")),
            (Value{{"version", 1},
                   {"sessionId", nullptr},
                   {"segments", Value::array()},
                   {"readySeconds", 0}}));
  // Deleting the file by hand shows that both resolve and the manifest notice a chunk that has
  // gone from the disk.
  fs::remove(chunk);
  EXPECT_TRUE(refused(grant, first.at("key").get<std::string>()));
  EXPECT_EQ(buffer->manifest(grant).at("segments").size(), 2u);
  // Marks the session as purged directly in the database. The third chunk is asked for next
  // because its file was not touched, so it is the purge entry that refuses it.
  store->db([&](sqlite::Connection& c) {
    c.execute("INSERT INTO retention_purges VALUES(?,0,'done')", sid);
  });
  EXPECT_TRUE(refused(grant, manifest.at("segments")[2].at("key").get<std::string>()));

  // Once the recording is over nothing is served and the worker ends.
  store->close(sid, "fin");
  EXPECT_TRUE(refused(grant, manifest.at("segments")[1].at("key").get<std::string>()));
  buffer->close();
  EXPECT_EQ(chunk_files(), std::vector<std::string>{});
}

TEST_F(BufferTest, AFailedChunkEndsTheWorkerWithTheKindOfTheFailureOnly) {
  struct Case {
    const char* mode;
    std::uintmax_t free;
    const char* failure;
    std::size_t listed;
  };
  // Both limits are tried on either side. A chunk of 4194304 bytes is kept and one byte more is
  // refused; 1048576 free bytes are enough and one less is not. "small" is no mode of the script,
  // which then writes its usual four bytes.
  const Case cases[] = {
      {"fail", UINTMAX_MAX, "No se pudo preparar el búfer de transmisión (ProcessFailed)", 0},
      {"big", UINTMAX_MAX, "No se pudo preparar el búfer de transmisión (BufferRefusal)", 0},
      {"exact", UINTMAX_MAX, "", 3},
      {"small", 1048575, "No se pudo preparar el búfer de transmisión (BufferRefusal)", 0},
      {"small", 1048576, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.free));
    // A new buffer for each row, so that no failure or chunk of the row before counts.
    buffer = std::make_unique<BroadcastBuffer>(*store, 3s);
    mode(c.mode);
    // Set before the warm inside manifest_with, because the worker asks for the free space while
    // it prepares chunks.
    free_bytes = c.free;
    manifest_with(3);
    EXPECT_EQ(buffer->failure(), c.failure);
    EXPECT_EQ(buffer->manifest(grant).at("error"), c.failure);
    EXPECT_EQ(buffer->manifest(grant).at("segments").size(), c.listed);
    // Neither a failed nor a finished chunk may leave its temporary .partial file behind.
    for (const std::string& name : chunk_files()) {
      EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    }
    // A new warm clears the failure.
    if (c.listed == 0) {
      // The cause has to be removed before the next warm, or the restarted worker would fail in
      // the same way.
      mode("ok");
      free_bytes = UINTMAX_MAX;
      EXPECT_EQ(manifest_with(3).at("segments").size(), 3u);
      EXPECT_EQ(buffer->failure(), "");
    }
    buffer->close();
    EXPECT_EQ(chunk_files(), std::vector<std::string>{});
  }
}

TEST_F(BufferTest, ChunksStayWhileWantedAndGoWhenTheDeadlinePasses) {
  ASSERT_EQ(manifest_with(3).at("segments").size(), 3u);
  // A revoked grant ends the worker; the chunks stay while still wanted.
  // A second Center's lease keeps the recording going meanwhile.
  const Value second = add_grant("g2");
  set_permission("g2", true);
  // The second lease is taken before the first grant is revoked. Otherwise the recording would be
  // left without a lease, and the chunks could go for that reason.
  leases->acquire(second);
  revoke("g1");
  // Half a second is well inside the 3 seconds of the last warm, so the chunks still have to be
  // there.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(chunk_files().size(), 3u);
  // One warm for another grant: the worker runs out its deadline and takes
  // the chunks with it.
  grant = second;
  // Not renewed this time, so the 3 seconds run out and the worker removes its files.
  buffer->warm(grant);
  eventually([&] { return chunk_files().empty(); });
  // Repeats the condition as a comparison, so that a failure prints the names left over.
  EXPECT_EQ(chunk_files(), std::vector<std::string>{});

  // A stray chunk file older than two minutes is swept, other names stay.
  fs::create_directories(buffer->root());
  // Named like a chunk, 24 hex digits and a chunk ending, since the sweep goes by name as well as
  // by age.
  const fs::path stray = buffer->root() / "0123456789abcdef01234567.partial.webm";
  const fs::path other = buffer->root() / "notas.txt";
  write_file(stray, "x");
  write_file(other, "x");
  // 121 seconds is just over the two-minute limit. Both files get the same age, so only the name
  // can decide which one stays.
  fs::last_write_time(stray, fs::file_time_type::clock::now() - 121s);
  fs::last_write_time(other, fs::file_time_type::clock::now() - 121s);
  // Warming starts a worker again, and by the time its three chunks are listed the stray has to be
  // gone. It works through the second grant, which was put into grant above because the first is
  // revoked.
  ASSERT_EQ(manifest_with(3).at("segments").size(), 3u);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace zivora::testing
