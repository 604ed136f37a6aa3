// The Center's copy of a table's WebM buffer against a stand-in table that
// serves real chunks, made by the table's own chunk command from 2-second
// testsrc parts, and the replays cut from that copy with the real ffmpeg.
#include "services/center/center_buffer/center_buffer.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "../service/center_fixture.h"
#include "common/clock.h"
#include "common/random.h"
#include "contract/center_link/upstream.h"
#include "platform/process.h"
#include "real_chunk.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::center::BufferOwner;
using zivora::center::CenterBuffer;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::FakeTable;
using zivora::testing::read_file;
using zivora::testing::refusal;
using zivora::testing::TempDir;
using zivora::testing::write_file;

// Table ids have the 36-character hyphenated form and session ids are 32 lowercase hex digits.
// Both name folders under the buffer root, and the manifest test below expects the table form to
// be refused as a session.
constexpr const char* kTable = "3f2b6c1e-9a4d-4e7b-8c21-5d6e7f809a1b";
constexpr const char* kSession = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherSession = "fedcba9876543210fedcba9876543210";

// Five real 2-second VP8 chunks of five successive seconds of the test
// pattern, made once for the whole binary.
struct RealChunks {
  // Index `i` means the same chunk in both vectors, so they must grow together. Each key is 24
  // lowercase hex digits, the form the manifests carry.
  std::vector<std::string> keys;
  std::vector<std::string> bytes;
};

// Made once for the build tree and kept there: every test runs in a process
// of its own, and the transcode is the slow part.
const RealChunks& real_chunks() {
  // The lambda runs on the first call in a process only. Later calls return the same object, which
  // lives until exit, so the fixture can keep a pointer to it.
  static const RealChunks chunks = [] {
    const fs::path kept = fs::path(ZIVORA_TEST_BINARY_DIR) / "center-buffer-timed-chunks";
    // The folder gets its final name only after all five files are made, so finding the last one
    // stands for finding the whole set.
    if (!fs::exists(kept / "chunk4.webm")) {
      fs::path folder = kept;
      // The unique suffix gives each process its own folder to fill. It is a sibling of the final
      // one, so the rename below stays within one directory.
      folder += "." + zivora::uuid4();
      fs::create_directories(folder);
      for (int i = 0; i < 5; ++i)
        zivora::testing::make_real_chunk(folder / ("chunk" + std::to_string(i) + ".webm"),
                                         "160x120", 2 * i);
      // Tests of other processes may make the same folder at once.
      std::error_code ignored;
      // Renaming onto a folder that already holds files fails. The process that comes second thus
      // keeps the first one's chunks, and the next line deletes its own. For the one that came
      // first, that delete finds nothing.
      fs::rename(folder, kept, ignored);
      fs::remove_all(folder, ignored);
    }
    RealChunks made;
    for (int i = 0; i < 5; ++i) {
      // 24 digits and the terminator. For `i` = 0 the key is 22 zeros and "a0", for `i` = 4 it
      // ends in "a4".
      char key[25];
      std::snprintf(key, sizeof key, "%024x", 0xa0 + i);
      made.keys.push_back(key);
      made.bytes.push_back(read_file(kept / ("chunk" + std::to_string(i) + ".webm")));
    }
    return made;
  }();
  return chunks;
}

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chunks = &real_chunks();
    row = Value{{"id", kTable}, {"address", "127.0.0.1:" + std::to_string(table.port())}};
    make_buffer();
  }

  void make_buffer(fs::path ffmpeg = "/usr/bin/ffmpeg") {
    // Assigning the new buffer directly would construct it while the old one still lives, both
    // over the same folder. The reset ends the old one first. Files already under `temp` are not
    // deleted here.
    buffer.reset();
    // Only the folder is set. The bridged test fills the last two members, which add headers to a
    // download and tell whether its channel still holds.
    buffer = std::make_unique<CenterBuffer>(
        BufferOwner{temp.path(), {}, {}, {}, {}},
        [](const std::string& base, const std::string& path, const std::optional<Value>& body,
           const std::string& token, double timeout) {
          return zivora::center_link::upstream(base, path, body, token, timeout);
        },
        std::move(ffmpeg));
  }

  // A manifest of chunks `first` .. `first + count - 1`, two seconds each,
  // every one of them served.
  Value serve(std::size_t first, std::size_t count, const char* session = kSession) {
    // Chunk `i` covers [2i, 2i + 2]: `serve(1, 3)` lists 2-4, 4-6 and 6-8, with a recorded end of
    // 8 and 6 ready seconds. `first + count` must not pass 5, as the vectors are indexed
    // unchecked.
    Value segments = Value::array();
    for (std::size_t i = first; i < first + count; ++i) {
      segments.push_back(Value{{"key", chunks->keys[i]},
                               {"start", 2.0 * i},
                               {"end", 2.0 * i + 2},
                               {"bytes", chunks->bytes[i].size()}});
      table.answer_text("buffer/" + chunks->keys[i] + ".webm", 200, chunks->bytes[i]);
    }
    // The recorded end equals the end of the last chunk, so the table is not ahead of a copy that
    // holds them all. Tests that need a lag change this member in the returned manifest and answer
    // with it again.
    Value manifest{{"version", 1},
                   {"sessionId", session},
                   {"segments", segments},
                   {"latestRecordedEnd", 2.0 * (first + count)},
                   {"readySeconds", 2.0 * count},
                   {"error", ""}};
    table.answer("buffer", 200, manifest);
    return manifest;
  }

  fs::path chunk_file(std::size_t i, const char* session = kSession) const {
    return buffer->root() / kTable / session / (chunks->keys[i] + ".webm");
  }

  std::size_t chunk_requests() const {
    // A total since the table was made, not since the last sync, so tests compare running sums.
    // The manifest's own route is "buffer" without a slash and is not counted.
    std::size_t count = 0;
    for (const auto& seen : table.seen()) count += seen.route.starts_with("buffer/");
    return count;
  }

  // The files under the table folder, relative to it.
  std::set<std::string> table_files() const {
    std::set<std::string> files;
    const fs::path folder = buffer->root() / kTable;
    // A missing folder and one that holds only empty folders both give the empty set.
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).string());
    return files;
  }

  std::size_t job_folders() const {
    // The iterator throws when the table's folder does not exist, so call this only after
    // something was stored for the table.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(buffer->root() / kTable))
      count += entry.path().filename().string().starts_with("job-");
    return count;
  }

  // The recording must be given as active: an overlay with an inactive one ends the copy and the
  // replay, and polling with this would then destroy what it watches.
  Value state() { return buffer->overlay(kTable, Value{{"recording", {{"active", true}}}}); }

  // Starts a replay and waits for its clip; its state.
  Value replay(std::int64_t seconds) {
    // `start` returns while the clip is still being made. Busy also ends when the job fails, so
    // the returned state may hold an error in place of a clip.
    buffer->start(row, seconds);
    EXPECT_TRUE(eventually([&] { return !state()["busy"].get<bool>(); }));
    return state();
  }

  // Members are destroyed in reverse order, so the buffer goes first, while the table and the
  // folder it uses still exist. Keep it declared last.
  TempDir temp;
  FakeTable table;
  Value row;
  const RealChunks* chunks = nullptr;
  std::unique_ptr<CenterBuffer> buffer;
};

TEST_F(BufferTest, InvalidManifestsAreRefusedBeforeAnythingChanges) {
  const Value good = serve(0, 1);
  // Works on a fresh copy of the good manifest, so each case differs from a valid one in exactly
  // one member.
  const auto with = [&](const char* name, Value value) {
    Value manifest = good;
    manifest[name] = std::move(value);
    return manifest;
  };
  // Each of the 33 entries is valid by itself. The expected text is the one for the manifest as a
  // whole, not the "Fragmento de búfer inválido" given for a bad entry.
  Value many = Value::array();
  for (int i = 0; i < 33; ++i) many.push_back(good["segments"][0]);
  // Covers the wrong value and the wrong type of the same member: version 2 is a number but not 1,
  // and "1" has the right digit in a string.
  const Value cases[] = {
      with("version", 2),
      with("version", "1"),
      with("segments", many),
      with("segments", Value::object()),
      with("sessionId", "0123456789ABCDEF0123456789ABCDEF"),
      // The 36-character form is a table id, not a session of the table.
      with("sessionId", "01234567-89ab-cdef-0123-456789abcdef"),
      with("sessionId", 7),
  };
  for (const Value& manifest : cases) {
    table.answer("buffer", 200, manifest);
    EXPECT_EQ(refusal([&] { buffer->sync(row, "t"); }),
              std::make_pair(502, std::string("Búfer inválido en la mesa")))
        << manifest.dump();
    EXPECT_FALSE(buffer->capable(kTable));
  }
  // A refused manifest leaves no trace on disk, not even the root folder.
  EXPECT_FALSE(fs::exists(buffer->root()));
}

TEST_F(BufferTest, DownloadsRealChunksAndTakesWholeFilesWithoutAsking) {
  serve(0, 3);
  buffer->sync(row, "secreto");
  EXPECT_TRUE(buffer->capable(kTable));
  EXPECT_DOUBLE_EQ(buffer->available(kTable), 6.0);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(chunk_file(i)), chunks->bytes[i]);
  const auto first = table.seen();
  // The manifest and three chunks. Index 0 is the manifest, so index 1 is the first chunk request,
  // and the token and the Center's header must travel with it too.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[1].headers.get("Authorization").value_or(""), "Bearer secreto");
  EXPECT_EQ(first[1].headers.get("X-Zivora-Center").value_or(""), "1");

  // A second pass asks for the manifest only.
  buffer->sync(row, "secreto");
  EXPECT_EQ(chunk_requests(), 3u);

  // A file cut short is fetched again; leftovers of a torn write go.
  fs::resize_file(chunk_file(1), 100);
  // Named after the fifth chunk, which this manifest does not list, and placed in the session
  // folder where the next pass should clear it.
  const fs::path torn = chunk_file(2).parent_path() / (chunks->keys[4] + ".partial.webm");
  write_file(torn, "half");
  buffer->sync(row, "secreto");
  // One request more than before: the 100-byte file no longer has the listed size, while the two
  // whole ones are left alone.
  EXPECT_EQ(chunk_requests(), 4u);
  EXPECT_EQ(read_file(chunk_file(1)), chunks->bytes[1]);
  EXPECT_FALSE(fs::exists(torn));
}

TEST_F(BufferTest, SweepsUnlistedChunksAndDropsOldSessions) {
  serve(0, 3);
  buffer->sync(row, "t");
  // This name has the 24-digit form of a key but is in no manifest, so it must go. "notes.webm"
  // does not have that form and must stay.
  const fs::path stray = chunk_file(0).parent_path() / "00000000000000000000ffff.webm";
  const fs::path kept_other = chunk_file(0).parent_path() / "notes.webm";
  write_file(stray, "x");
  write_file(kept_other, "x");
  // The window moves on by one chunk: 1, 2 and 3 are listed now, and chunk 0 no longer is.
  serve(1, 3);
  buffer->sync(row, "t");
  EXPECT_FALSE(fs::exists(chunk_file(0)));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(kept_other));
  EXPECT_TRUE(fs::exists(chunk_file(1)));

  // A new recording session drops the old session's files and replay,
  // which says so.
  replay(5);
  // Without a clip here, the null `clipId` checked after the session change would prove nothing.
  ASSERT_TRUE(state()["clipId"].is_string());
  // The same chunk keys under another session id, so only the session can tell the old files from
  // the new.
  serve(0, 3, kOtherSession);
  buffer->sync(row, "t");
  EXPECT_FALSE(fs::exists(chunk_file(1)));
  EXPECT_TRUE(fs::exists(kept_other));  // a name not ours stays, and so its folder
  EXPECT_TRUE(fs::exists(chunk_file(0, kOtherSession)));
  EXPECT_TRUE(state()["clipId"].is_null());
  EXPECT_EQ(state()["mode"], "live");
  EXPECT_EQ(state()["error"], "La mesa empezó otra grabación; la repetición terminó sin clip.");
}

TEST_F(BufferTest, RefusesChunksThatAreNotTheOnesListed) {
  const Value manifest = serve(0, 1);
  const std::string& bytes = chunks->bytes[0];
  // The manifest stays right and only the answer changes: a partial status with the right body,
  // one byte too many, one too few, a body of the right length whose first four bytes are
  // overwritten, and a plain 404. The fourth passes a size check, so the content must be looked at
  // as well.
  const struct {
    int status;
    std::string body;
  } cases[] = {
      {206, bytes},
      {200, bytes + "x"},
      {200, bytes.substr(0, bytes.size() - 1)},
      {200, "junk" + bytes.substr(4)},
      {404, R"({"error": "Fragmento de transmisión no disponible"})"},
  };
  for (const auto& c : cases) {
    table.answer_text("buffer/" + chunks->keys[0] + ".webm", c.status, c.body);
    EXPECT_EQ(refusal([&] { buffer->sync(row, "t"); }),
              std::make_pair(502, std::string("No se pudo recibir el búfer de la mesa")))
        << c.status << " " << c.body.size();
    EXPECT_FALSE(fs::exists(chunk_file(0)));
    // Not even a partial file may remain. That also keeps the cases independent, since a stored
    // chunk would spare the next case its download.
    EXPECT_EQ(table_files(), std::set<std::string>{});
  }
}

TEST_F(BufferTest, BridgedDownloadsCarryTheBridgeHeadersAndEndWithItsChannel) {
  // The buffer's callback reads this variable by reference, so the test can end the channel later
  // without building another buffer.
  bool lease = true;
  std::vector<std::string> asked;
  buffer.reset();
  buffer = std::make_unique<CenterBuffer>(
      BufferOwner{
          temp.path(),
          {},
          {},
          [&](const Value&, const std::string& relative, const zivora::http::Headers& headers) {
            asked.push_back(relative);
            // Adds to the headers it was given instead of starting anew. The checks below want
            // both the channel and the bearer token on the same request.
            zivora::http::Headers bridged = headers;
            bridged.add("X-Zivora-Channel", "channel-1");
            return bridged;
          },
          [&](const Value&) { return lease; }},
      [](const std::string& base, const std::string& path, const std::optional<Value>& body,
         const std::string& token, double timeout) {
        return zivora::center_link::upstream(base, path, body, token, timeout);
      });
  serve(0, 2);
  buffer->sync(row, "t");
  // Newest first.
  EXPECT_EQ(asked, (std::vector<std::string>{"buffer/" + chunks->keys[1] + ".webm",
                                             "buffer/" + chunks->keys[0] + ".webm"}));
  EXPECT_EQ(table.seen()[1].headers.get("X-Zivora-Channel").value_or(""), "channel-1");
  EXPECT_EQ(table.seen()[1].headers.get("Authorization").value_or(""), "Bearer t");

  // A channel that ended while the chunk travelled: the chunk is not kept.
  serve(2, 1);
  // Chunk 2 is listed but not yet held, so the next pass has to download it and meets the ended
  // channel. With a chunk already on disk there would be no download to refuse.
  lease = false;
  EXPECT_EQ(
      refusal([&] { buffer->sync(row, "t"); }),
      std::make_pair(403, std::string("La autorización del búfer venció durante la descarga")));
  EXPECT_FALSE(fs::exists(chunk_file(2)));
}

TEST_F(BufferTest, ChecksEverySegmentAndTheirContinuity) {
  const std::string key = chunks->keys[0];
  // The key is a valid one, so a refusal can come only from the value the case gets wrong.
  const auto segment = [&](Value start, Value end, Value bytes) {
    return Value{{"key", key}, {"start", start}, {"end", end}, {"bytes", bytes}};
  };
  const std::size_t size = chunks->bytes[0].size();
  // Each entry breaks one rule: a start below zero, an end not after its start, a length over 10
  // s, a time that is no number, a size of zero, of 4 MiB + 1 or not written as an integer, and a
  // key with capitals. Booleans are listed because a loose conversion would read `true` as 1.
  const Value bad[] = {
      segment(-0.1, 2, size),
      segment(2, 2, size),
      segment(0, 10.01, size),
      segment(true, 2, size),
      segment(0, "2", size),
      segment(0, 2, 0),
      segment(0, 2, 4194305),
      segment(0, 2, 1.0),
      segment(0, 2, true),
      Value{{"key", "ABCDEF0123456789abcdef01"}, {"start", 0}, {"end", 2}, {"bytes", size}},
  };
  for (const Value& entry : bad) {
    table.answer(
        "buffer", 200,
        Value{{"version", 1}, {"sessionId", kSession}, {"segments", {entry}}, {"error", ""}});
    EXPECT_EQ(refusal([&] { buffer->sync(row, "t"); }),
              std::make_pair(502, std::string("Fragmento de búfer inválido")))
        << entry.dump();
  }

  // Gaps up to 0.05 s and overlaps pass; more is a hole in the video.
  for (const auto& [second_start, whole] :
       std::vector<std::pair<double, bool>>{{2.06, false}, {2.05, true}, {1.9, true}}) {
    // The first chunk ends at 2.0, so the three starts give a gap of 0.06 s, a gap of 0.05 s and
    // an overlap of 0.1 s. The chunks themselves are real, so a manifest that passes can also be
    // downloaded.
    Value manifest = serve(0, 2);
    manifest["segments"][1]["start"] = second_start;
    manifest["segments"][1]["end"] = second_start + 2;
    table.answer("buffer", 200, manifest);
    const auto got = refusal([&] { buffer->sync(row, "t"); });
    // A status of 0 means that the call was not refused.
    if (whole)
      EXPECT_EQ(got.first, 0) << second_start << got.second;
    else
      EXPECT_EQ(got, std::make_pair(502, std::string("El búfer tiene un hueco de video")));
  }
}

TEST_F(BufferTest, ALaggingTableMarksTheCopyStaleAndATableErrorStops) {
  Value manifest = serve(0, 2);
  buffer->sync(row, "t");
  EXPECT_DOUBLE_EQ(buffer->available(kTable), 4.0);
  manifest["latestRecordedEnd"] = 14.0;  // exactly 10 s behind: still fresh
  table.answer("buffer", 200, manifest);
  buffer->sync(row, "t");
  EXPECT_DOUBLE_EQ(buffer->available(kTable), 4.0);
  // The newest chunk ends at 4.0, so the table is now 10.1 s ahead. The sync itself still
  // succeeds. Only the available seconds drop to zero, so a caller must look at those and not just
  // at the lack of a refusal.
  manifest["latestRecordedEnd"] = 14.1;
  table.answer("buffer", 200, manifest);
  buffer->sync(row, "t");
  EXPECT_DOUBLE_EQ(buffer->available(kTable), 0.0);

  // The table's own words are passed on, under 503 instead of the 502 used for a malformed
  // manifest.
  manifest["error"] = "ffmpeg no pudo crear el fragmento";
  table.answer("buffer", 200, manifest);
  EXPECT_EQ(refusal([&] { buffer->sync(row, "t"); }),
            std::make_pair(503, std::string("ffmpeg no pudo crear el fragmento")));

  // No session: the copy and its files go, whatever the error says.
  table.answer("buffer", 200,
               Value{{"version", 1},
                     {"sessionId", nullptr},
                     {"segments", Value::array()},
                     {"readySeconds", 0},
                     {"error", "algo"}});
  buffer->sync(row, "t");
  // A table that is not recording still answered with a valid manifest, so it stays capable
  // although nothing of it is held.
  EXPECT_TRUE(buffer->capable(kTable));
  EXPECT_EQ(table_files(), std::set<std::string>{});
}

TEST_F(BufferTest, ServesAReplayFromACopyThatHoldsItAllAndEndsWhereTheRecordingEndsNow) {
  serve(0, 4);  // [0, 8]
  buffer->sync(row, "t");
  // The table has made a chunk since: it is fetched before the judgement.
  const Value made = serve(0, 5);  // [0, 10]
  // Before this call the copy ends at 8 and holds 8 s. Serving 10 s is possible only if the call
  // itself brings in the fifth chunk.
  EXPECT_TRUE(buffer->serves(row, "t", 10));
  EXPECT_TRUE(fs::exists(chunk_file(4)));
  // The copy ends at 10 throughout. A recorded end of 12 or 12.04 leaves at most about one chunk
  // missing and passes. At 14 two chunks are missing, and even 5 s are refused because they would
  // not end where the recording does. A refused manifest gives false and does not throw.
  const struct {
    const char* name;
    std::int64_t seconds;
    double recorded_end;  // the table's, as its manifest tells
    const char* error;    // the table's failure in making chunks
    int status;
    bool served;
  } cases[] = {
      {"all of it, up to the end", 10, 10, "", 200, true},
      {"the newest part not yet a chunk", 10, 12, "", 200, true},
      {"a frame more", 10, 12.04, "", 200, true},
      {"two parts behind", 5, 14, "", 200, false},
      {"more asked than copied", 15, 10, "", 200, false},
      {"chunks failing at the table", 10, 10, "ffmpeg falló", 200, false},
      {"manifest refused", 10, 10, "", 500, false},
  };
  for (const auto& c : cases) {
    Value manifest = made;
    manifest["latestRecordedEnd"] = c.recorded_end;
    manifest["error"] = c.error;
    table.answer("buffer", c.status, manifest);
    EXPECT_EQ(buffer->serves(row, "t", c.seconds), c.served) << c.name;
  }
  // The cases that were not served did not cost the copy anything: all five chunks still count.
  EXPECT_DOUBLE_EQ(buffer->available(kTable), 10.0);
}

TEST_F(BufferTest, CutsAReplayAndDrivesItsPlayback) {
  serve(0, 5);
  buffer->sync(row, "t");
  // Ten seconds buffered: too little for 15, and for 61 the same test comes
  // first.
  EXPECT_EQ(
      refusal([&] { buffer->start(row, 61); }),
      std::make_pair(409, std::string("Preparando el búfer de esta mesa. Espera unos segundos.")));
  EXPECT_EQ(
      refusal([&] { buffer->start(row, 15); }),
      std::make_pair(409, std::string("Preparando el búfer de esta mesa. Espera unos segundos.")));
  // With no replay the command is reported as not taken, by a false return and not by a refusal.
  // The unknown "zoom" further down gets the same answer.
  EXPECT_FALSE(buffer->command(kTable, "pause", Value()));

  // From here to the wait the job is under way: the state shows live with no clip, and commands
  // are refused with 409.
  buffer->start(row, 7);
  Value shown = state();
  EXPECT_EQ(shown["busy"], true);
  EXPECT_EQ(shown["mode"], "live");
  EXPECT_TRUE(shown["clipId"].is_null());
  EXPECT_EQ(shown["instanceId"], buffer->instance());
  EXPECT_EQ(refusal([&] { buffer->command(kTable, "pause", Value()); }),
            std::make_pair(409, std::string("Espera a que termine la preparación")));
  ASSERT_TRUE(eventually([&] { return !state()["busy"].get<bool>(); }));
  shown = state();
  // A finished clip does not start by itself. It is shown paused and awaiting until `ready` is
  // called for it.
  EXPECT_EQ(shown["mode"], "clip");
  EXPECT_EQ(shown["paused"], true);
  EXPECT_EQ(shown["awaiting"], true);
  EXPECT_DOUBLE_EQ(shown["duration"].get<double>(), 7.0);
  const std::string cid = shown["clipId"].get<std::string>();
  ASSERT_EQ(cid.size(), 36u);
  const std::optional<fs::path> clip = buffer->file(kTable, cid);
  ASSERT_TRUE(clip);
  // The clip is the only entry in its folder, so nothing the job used to make it may be left
  // beside it.
  EXPECT_EQ(fs::directory_iterator(clip->parent_path())->path(), *clip);
  EXPECT_EQ(std::distance(fs::directory_iterator(clip->parent_path()), fs::directory_iterator()),
            1);
  // The four bytes that open an EBML file, and so a WebM one.
  EXPECT_EQ(read_file(*clip).substr(0, 4), "\x1A\x45\xDF\xA3");
  const auto probe = zivora::platform::run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
       "default=nw=1", clip->string()},
      20s);
  EXPECT_NE(probe.stdout_text.find("codec_name=vp8"), std::string::npos) << probe.stdout_text;
  // Skips the nine characters of "duration=". `stod` then stops at the line's end.
  const double seconds =
      std::stod(probe.stdout_text.substr(probe.stdout_text.find("duration=") + 9));
  // The state tells exactly the seconds asked for, while the file's own length may differ by up to
  // 0.6 s.
  EXPECT_NEAR(seconds, 7.0, 0.6);

  EXPECT_TRUE(buffer->ready(kTable, cid));
  // Only the first call for a clip counts. A repeated one returns false, since the clip no longer
  // awaits anything.
  EXPECT_FALSE(buffer->ready(kTable, cid));
  EXPECT_FALSE(state()["paused"].get<bool>());

  // Read before the refused commands, to show that none of them moves it. The accepted ones below
  // are counted from the same value.
  const std::int64_t revision = state()["revision"].get<std::int64_t>();
  const Value bad_seek[] = {"12", true, nullptr, Value(std::nan(""))};
  for (const Value& value : bad_seek)
    EXPECT_EQ(refusal([&] { buffer->command(kTable, "seek", value); }),
              std::make_pair(422, std::string("Posición inválida")));
  for (const Value& value : {Value(1.5), Value(true), Value("1")})
    EXPECT_EQ(refusal([&] { buffer->command(kTable, "rate", value); }),
              std::make_pair(422, std::string("Velocidad inválida")));
  EXPECT_EQ(state()["revision"], revision);

  // Paused first, so that the position stands still between a seek and the check after it.
  EXPECT_TRUE(buffer->command(kTable, "pause", Value()));
  EXPECT_TRUE(buffer->command(kTable, "seek", -5));
  EXPECT_DOUBLE_EQ(state()["position"].get<double>(), 0.0);
  EXPECT_TRUE(buffer->command(kTable, "seek", 2));
  EXPECT_TRUE(buffer->command(kTable, "rate", 2));
  // Pause, two seeks and the rate make four. The seek to -5 counts although it was brought up to
  // 0.
  EXPECT_EQ(state()["revision"], revision + 4);
  // Brought down to the clip's end, 7.0, just as -5 was brought up to its start.
  EXPECT_TRUE(buffer->command(kTable, "seek", 99));
  shown = state();
  EXPECT_DOUBLE_EQ(shown["position"].get<double>(), 7.0);
  EXPECT_EQ(shown["mode"], "live");  // played out: shown live until "play"
  // Played from the start at twice the pace: no further than twice the time
  // the two calls took, however long a loaded machine made that.
  const double played_from = zivora::monotonic_now();
  EXPECT_TRUE(buffer->command(kTable, "play", Value()));
  // The position is read before the clock is read again, and the first clock reading precedes
  // "play". The measured time thus encloses the played time, and the bound holds on a slow machine
  // too.
  const double position = state()["position"].get<double>();
  EXPECT_LE(position, 2 * (zivora::monotonic_now() - played_from));
  EXPECT_TRUE(buffer->command(kTable, "live", Value()));
  EXPECT_EQ(state()["mode"], "live");
  // The seek to 99, "play" and "live" add two together, not three, so do not expect one step for
  // each accepted command.
  EXPECT_EQ(state()["revision"], revision + 6);
  EXPECT_FALSE(buffer->command(kTable, "zoom", Value()));

  // The table stops recording: the Center's copy and replay go with it, and
  // the replay says why.
  const Value stopped = buffer->overlay(kTable, Value{{"recording", {{"active", false}}}});
  // No sync runs here: the overlay with an inactive recording is enough to drop the clip, the
  // chunks and their files.
  EXPECT_TRUE(stopped["clipId"].is_null());
  EXPECT_EQ(stopped["error"], "La mesa dejó de grabar; la repetición terminó sin clip.");
  EXPECT_FALSE(buffer->file(kTable, cid));
  EXPECT_EQ(stopped["bufferReadySeconds"], 0.0);
  EXPECT_EQ(stopped["bufferVersion"], 1);
  EXPECT_EQ(table_files(), std::set<std::string>{});
}

// The MD5 of every packet of a file's video, in order.
std::vector<std::string> packet_hashes(const fs::path& file) {
  // Copying the stream hashes the packets as stored, without decoding them. A clip joined from
  // chunks without a new encode therefore has the chunks' own hashes.
  const auto listed =
      zivora::platform::run({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", file.string(),
                             "-map", "0:v", "-c", "copy", "-f", "framemd5", "-"},
                            60s);
  EXPECT_EQ(listed.exit_code, 0) << listed.stderr_tail;
  std::vector<std::string> hashes;
  std::istringstream lines(listed.stdout_text);
  // Lines with "#" are headers. The hash is the last field, and the timestamps before it are
  // dropped, so a packet compares equal wherever it lies in a clip.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(' ') + 1));
  return hashes;
}

TEST_F(BufferTest, AReplayIsMadeOfTheChunksOfItsWindowAndTheCapKeepsTheNewest) {
  std::vector<std::vector<std::string>> hashes;
  for (std::size_t i = 0; i < chunks->bytes.size(); ++i) {
    const fs::path file = temp / ("listed-" + std::to_string(i) + ".webm");
    write_file(file, chunks->bytes[i]);
    hashes.push_back(packet_hashes(file));
  }
  // If two chunks had the same packets, the comparisons below could not tell which of them a clip
  // was made of.
  ASSERT_NE(hashes[3], hashes[4]);
  // Both ends are included: `packets_of(2, 4)` joins the packets of three chunks.
  const auto packets_of = [&](std::size_t first, std::size_t last) {
    std::vector<std::string> joined;
    for (std::size_t i = first; i <= last; ++i)
      joined.insert(joined.end(), hashes[i].begin(), hashes[i].end());
    return joined;
  };
  const auto clip_packets = [&](std::int64_t seconds) {
    const Value shown = replay(seconds);
    const std::optional<fs::path> clip = buffer->file(kTable, shown.value("clipId", ""));
    return clip ? packet_hashes(*clip) : std::vector<std::string>{};
  };

  serve(0, 5);
  buffer->sync(row, "t");
  // Ten seconds reach back over all five chunks. Six cover [4, 10], which is exactly the last
  // three.
  EXPECT_EQ(clip_packets(10), packets_of(0, 4));
  EXPECT_EQ(clip_packets(6), packets_of(2, 4));

  // Eight older chunks of 4 MiB before the same five: together more than
  // the 32 MiB cap. The copy keeps the newest within it and leaves out the
  // oldest; a replay still shows the last seconds. Fillers are never cut,
  // so their bytes need only look like WebM.
  const std::string filler = std::string("\x1A\x45\xDF\xA3", 4) + std::string(4194300, 'f');
  Value segments = Value::array();
  std::vector<std::string> filler_keys;
  // Each filler is 4 + 4194300 bytes, exactly 4 MiB, so eight fill 32 MiB to the byte and the real
  // chunks go over it. Their keys end in f0 to f7, apart from the real ones in a0 to a4.
  for (int j = 0; j < 8; ++j) {
    char key[25];
    std::snprintf(key, sizeof key, "%024x", 0xf0 + j);
    filler_keys.push_back(key);
    segments.push_back(
        Value{{"key", key}, {"start", 2.0 * j}, {"end", 2.0 * j + 2}, {"bytes", filler.size()}});
    table.answer_text("buffer/" + std::string(key) + ".webm", 200, filler);
  }
  // The real chunks move to [16, 26], right behind the fillers, which end at 16. A gap there would
  // have the manifest refused.
  for (std::size_t i = 0; i < 5; ++i)
    segments.push_back(Value{{"key", chunks->keys[i]},
                             {"start", 16.0 + 2.0 * i},
                             {"end", 18.0 + 2.0 * i},
                             {"bytes", chunks->bytes[i].size()}});
  table.answer("buffer", 200,
               Value{{"version", 1},
                     {"sessionId", kSession},
                     {"segments", segments},
                     {"latestRecordedEnd", 26.0},
                     {"error", ""}});
  // A second pass finishes what the download window of the first left.
  buffer->sync(row, "t");
  buffer->sync(row, "t");
  // Of the 26 s listed, the oldest filler's 2 s are left out: seven fillers give 14 s and the real
  // chunks 10 s.
  EXPECT_DOUBLE_EQ(buffer->available(kTable), 24.0);
  EXPECT_FALSE(fs::exists(chunk_file(0).parent_path() / (filler_keys[0] + ".webm")));
  std::uintmax_t held = 0;
  for (const auto& entry : fs::directory_iterator(chunk_file(0).parent_path()))
    held += entry.file_size();
  EXPECT_LE(held, CenterBuffer::kMaxBufferBytes);
  EXPECT_EQ(clip_packets(10), packets_of(0, 4));
}

// Stands in for ffmpeg: writes a line to stderr and fails, or waits first.
constexpr const char* kFailing = "#!/bin/sh\necho 'concat: unreadable input' >&2\nexit 1\n";
// The wait keeps both jobs under way while the third start is refused and "live" is sent. `exec`
// then runs the real ffmpeg with the same arguments, so an abandoned job could still produce a
// clip.
constexpr const char* kSlow = "#!/bin/sh\nsleep 2\nexec /usr/bin/ffmpeg \"$@\"\n";

TEST_F(BufferTest, AFailedJobLeavesOnlyItsLogAndAnAbandonedOneNothing) {
  const fs::path failing = temp / "failing.sh";
  write_file(failing, kFailing);
  // The script is run as a program, so it needs the execute permission that a plainly written file
  // lacks.
  fs::permissions(failing, fs::perms::owner_all);
  make_buffer(failing);
  serve(0, 3);
  buffer->sync(row, "t");
  const Value failed = replay(5);
  EXPECT_EQ(failed["error"], "No se pudo abrir el búfer de repetición. Vuelve a intentar.");
  EXPECT_EQ(failed["mode"], "live");
  // Waited for, because the job's folder may go a moment after the state stops being busy.
  ASSERT_TRUE(eventually([&] { return job_folders() == 0; }));
  EXPECT_EQ(table_files().size(), 4u);  // three chunks and the log
  EXPECT_EQ(read_file(buffer->root() / kTable / "last-replay-error.log"),
            "concat: unreadable input\n");

  const fs::path slow = temp / "slow.sh";
  write_file(slow, kSlow);
  fs::permissions(slow, fs::perms::owner_all);
  make_buffer(slow);
  // The new buffer works over the folder the failed one left, with its three chunks and the log.
  // It needs its own sync before it can start a replay.
  buffer->sync(row, "t");
  buffer->start(row, 5);
  buffer->start(row, 5);
  EXPECT_EQ(refusal([&] { buffer->start(row, 5); }),
            std::make_pair(429, std::string("Hay dos repeticiones preparándose")));
  // Gives up both jobs. The state stops being busy at once, while their processes may still run,
  // so the folders are waited for separately.
  EXPECT_TRUE(buffer->command(kTable, "live", Value()));
  EXPECT_EQ(state()["busy"], false);
  // Neither job publishes, and both folders go when they end.
  ASSERT_TRUE(eventually([&] { return job_folders() == 0; }));
  // The same three chunks and the earlier log: neither abandoned job added a clip or another file.
  EXPECT_EQ(table_files().size(), 4u);
  EXPECT_TRUE(state()["clipId"].is_null());
}

// A replay the copy cannot serve up to now is cut by the table, and its clip
// brought here whole for the output to wait for; one that the table ends
// without a clip, or whose clip does not come, says why.
TEST_F(BufferTest, ATableCutReplayIsBroughtHereOrSaysWhyItEndedWithoutAClip) {
  constexpr const char* kClip = "5e6f7a8b-1111-4222-8333-444455556666";
  serve(0, 5);
  buffer->sync(row, "t");
  // The table has recorded well past the copy's newest chunk.
  Value trailing = serve(0, 5);
  // The copy ends at 10, so the table is 20 s ahead and the copy cannot show the last ten seconds.
  // That sends `prepare` to the table.
  trailing["latestRecordedEnd"] = 30.0;
  table.answer("buffer", 200, trailing);
  // This answer only says that the table has begun. How the replay ended is read from the "state"
  // route, which each case sets for itself.
  table.answer("control", 200, {{"busy", true}});
  const std::string bytes = chunks->bytes[0];
  const Value clip_state{{"mode", "clip"},
                         {"busy", false},
                         {"clipId", kClip},
                         {"revision", 9},
                         {"duration", 4.0},
                         {"error", ""},
                         {"recording", {{"active", true}}}};
  // The first case succeeds. The next two end at the table without a clip, with and without a
  // reason of its own. In the last two the table has a clip, but it is refused or does not begin
  // like a WebM file.
  const struct {
    const char* name;
    Value ended;        // the table's state once its replay has ended
    int clip_status;    // of the clip's route
    std::string clip;   // its body
    std::string error;  // empty: the clip is the Center's now
  } cases[] = {
      {"a clip", clip_state, 200, bytes, ""},
      {"the table's refusal",
       {{"mode", "live"},
        {"busy", false},
        {"revision", 9},
        {"error", "Espera a que haya video grabado"}},
       200,
       bytes,
       "Espera a que haya video grabado"},
      {"no clip, no reason",
       {{"mode", "live"}, {"busy", false}, {"revision", 9}, {"error", ""}},
       200,
       bytes,
       "La mesa terminó la repetición sin clip. Vuelve a intentar."},
      {"a clip refused", clip_state, 404, "{}",
       "No se pudo traer la repetición de la mesa. Revisa su red y vuelve a intentar."},
      {"a clip that is no WebM", clip_state, 200, "hola",
       "No se pudo traer la repetición de la mesa. Revisa su red y vuelve a intentar."},
  };
  for (const auto& c : cases) {
    // Back to live, so that each replay is a new one.
    buffer->command(kTable, "live", Value());
    table.answer("state", 200, c.ended);
    table.answer_text(std::string("clip/") + kClip + ".webm", c.clip_status, c.clip);
    // The list of requests grows through all the cases. Searching from this point on keeps an
    // earlier case's "control" from being taken for this one's.
    const std::size_t before = table.seen().size();
    buffer->prepare(row, "t", 10);
    EXPECT_EQ(state()["busy"], true) << c.name;
    ASSERT_TRUE(eventually([&] { return !state()["busy"].get<bool>(); })) << c.name;
    const Value shown = state();
    const auto seen = table.seen();
    const auto control = std::find_if(seen.begin() + before, seen.end(),
                                      [](const auto& asked) { return asked.route == "control"; });
    ASSERT_NE(control, seen.end()) << c.name;
    // The revision in the request is the 9 from the table's state, and the seconds are those given
    // to `prepare`.
    EXPECT_EQ(control->body, R"({"action": "recent", "revision": 9, "seconds": 10})") << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(shown["mode"], "clip") << c.name;
      // The clip keeps the id the table gave it, and the Center's own copy is found under that id.
      EXPECT_EQ(shown["clipId"], kClip) << c.name;
      EXPECT_EQ(shown["awaiting"], true) << c.name;
      EXPECT_EQ(shown["duration"], 4.0) << c.name;
      const std::optional<fs::path> file = buffer->file(kTable, kClip);
      ASSERT_TRUE(file) << c.name;
      EXPECT_TRUE(read_file(*file) == bytes) << c.name;
    } else {
      EXPECT_EQ(shown["mode"], "live") << c.name;
      EXPECT_EQ(shown["error"], c.error) << c.name;
      EXPECT_TRUE(shown["clipId"].is_null()) << c.name;
      // A replay that failed leaves no working folder, whether or not its clip was ever asked for.
      EXPECT_TRUE(eventually([&] { return job_folders() == 0; })) << c.name;
    }
  }
}

// Closed (the Center quits), the buffer starts no replay, and it waits for
// the one under way, which sends the table nothing more.
TEST_F(BufferTest, AClosedBufferStartsNoReplayAndEndsTheOneUnderWay) {
  serve(0, 5);
  buffer->sync(row, "t");
  Value trailing = serve(0, 5);
  trailing["latestRecordedEnd"] = 30.0;
  table.answer("buffer", 200, trailing);
  table.answer("state", 200, {{"mode", "live"}, {"revision", 7}});
  // Keeps the table's answer to "state" back, so the replay stands still after its first question
  // and before it can send "control".
  table.hold("state");
  buffer->prepare(row, "t", 10);
  ASSERT_TRUE(eventually([&] {
    const auto routes = table.routes();
    return std::find(routes.begin(), routes.end(), "GET state") != routes.end();
  }));
  // `close` blocks until the replay ends, so it needs a thread of its own while this one releases
  // the answer.
  auto closing = std::async(std::launch::async, [&] { buffer->close(); });
  // Must stay an EXPECT. An ASSERT would leave the test here, and the future's destructor would
  // wait for `close` while the answer is still held back.
  EXPECT_EQ(closing.wait_for(500ms), std::future_status::timeout);
  table.release_all();
  closing.get();
  const auto routes = table.routes();
  EXPECT_EQ(std::find(routes.begin(), routes.end(), "POST control"), routes.end());

  const std::pair<int, std::string> closed{503, "El centro se está cerrando"};
  EXPECT_EQ(refusal([&] { buffer->start(row, 5); }), closed);
  EXPECT_EQ(refusal([&] { buffer->prepare(row, "t", 10); }), closed);
  // Closing also removed the five chunks that the first sync had stored.
  EXPECT_EQ(table_files(), std::set<std::string>{});
}

TEST(FixedSeconds, NeverWritesAnExponent) {
  // The value is 2 to the power of -49, the kind of remainder that subtracting doubles leaves. It
  // is written out with all its digits, while a whole number gets no decimal point and 0.1 stays
  // as short as it was typed.
  EXPECT_EQ(zivora::center::fixed_seconds(1.7763568394002505e-15),
            "0.0000000000000017763568394002505");
  EXPECT_EQ(zivora::center::fixed_seconds(10.0), "10");
  EXPECT_EQ(zivora::center::fixed_seconds(0.1), "0.1");
  EXPECT_EQ(zivora::center::fixed_seconds(-0.04), "-0.04");
}

}  // namespace
