// The delayed live view: the encoder's playlist read and delayed, the feed
// folder's cleanup rules, and a real feed encoded by ffmpeg from a stand-in
// camera stream of the table server.
#include "services/replay/table_screens_replay/table_live.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <sstream>

#include "common/clock.h"
#include "common/sha256.h"
#include "replay/replay_fixture.h"
#include "services/replay/replay/handler.h"
#include "services/replay/replay_core/replay_error.h"
#include "support/eventually.h"
#include "support/ts_source.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using table_screens_replay::LiveFeed;
using table_screens_replay::LivePart;
using table_screens_replay::TableLive;

// Shared by the direct test of delay_value() and the HTTP test, which must both give this exact
// text with status 422.
constexpr const char* kBadDelay = "El desfase debe ser de 0 a 60 segundos";

// Wraps a plain "sleep 60" in place of an encoder, so that a test can write the folder's files by
// hand and still have a live process to stop. With the default start of 0, any playlist written by
// the test counts as newer than the encoder. The process ends by itself after 60 s, so checks that
// need it running must be done before that.
std::shared_ptr<LiveFeed> idle_feed(const fs::path& folder, double started = 0,
                                    std::optional<std::string> sid = std::nullopt) {
  fs::create_directories(folder);
  platform::SpawnOptions options;
  options.out = platform::Redirect::null();
  return std::make_shared<LiveFeed>(platform::Process::spawn({"sleep", "60"}, options), folder,
                                    started, std::move(sid));
}

// The number of the first part doubles as the media sequence, as in the encoder's own list: first
// = 100 and count = 20 give part-0000000100.ts to part-0000000119.ts. The stream prints 1.0 as "1"
// and 1.5 as "1.5", so the reader has to take durations with and without decimals.
std::string encoder_playlist(int first, int count, double duration) {
  std::ostringstream text;
  text << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" << first
       << "\n";
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%010d.ts", first + i);
    text << "#EXTINF:" << duration << ",\n" << name << "\n";
  }
  return text.str();
}

TEST(TableLiveDelay, AcceptsOnlyOneOrTwoDigitsUpTo60) {
  // A leading zero is allowed and the value stays decimal: "07" is 7.
  for (const auto& [text, delay] :
       std::vector<std::pair<std::string, int>>{{"0", 0}, {"07", 7}, {"60", 60}, {"5", 5}})
    EXPECT_EQ(TableLive::delay_value(text), delay) << text;
  // 61 and 99 have the right shape but are out of range, while 100 is too long. Signs, spaces,
  // decimals and empty text are refused instead of being trimmed or rounded.
  for (const char* text : {"61", "99", "100", "-1", "+5", " 5", "5.0", "x", ""}) {
    try {
      TableLive::delay_value(text);
      ADD_FAILURE() << text;
    } catch (const replay::ReplayError& error) {
      EXPECT_EQ(error.status, 422);
      EXPECT_EQ(error.message, kBadDelay);
    }
  }
}

TEST(TableLiveSelection, LeavesOutTheNewestPartsThatCoverTheDelay) {
  std::vector<LivePart> parts;
  for (int i = 100; i < 120; ++i) parts.push_back({"part-" + std::to_string(i) + ".ts", 1.0});
  // With a delay of 10, the newest ten parts (110 to 119) are held back. Of the rest, the last
  // five are offered: 105 to 109.
  auto chosen = TableLive::delayed_parts(parts, 10);
  ASSERT_EQ(chosen.size(), 5u);
  EXPECT_EQ(chosen.front().name, "part-105.ts");
  EXPECT_EQ(chosen.back().name, "part-109.ts");
  // Without a delay nothing is held back, and the last five are 115 to 119.
  EXPECT_EQ(TableLive::delayed_parts(parts, 0).front().name, "part-115.ts");
  // Twenty parts of 1 s are all needed to cover 20 s, so nothing is left to play.
  EXPECT_TRUE(TableLive::delayed_parts(parts, 20).empty());
  // Ten parts of 0.1 s cover a delay of 1 although their sum falls short.
  std::vector<LivePart> tenths(12, LivePart{"part-1.ts", 0.1});
  // Adding 0.1 ten times in floating point gives slightly less than 1. An exact comparison would
  // hold back an eleventh part and leave one of the twelve instead of two.
  EXPECT_EQ(TableLive::delayed_parts(tenths, 1).size(), 2u);
}

class TableLiveTest : public ReplayTest {
 protected:
  // Set in the constructor so that it is in place before a test calls start().
  TableLiveTest() { config["tableId"] = "mesa-01"; }
  TableLive& live() { return *replay->table_live; }
  fs::path feed_folder() { return data / "table-live" / "286410f8c589bcf2"; }
};

TEST_F(TableLiveTest, StatusAndPlaylistFollowTheEncodersPlaylist) {
  start();
  // The tests write into a hard-coded folder, so it has to be the one that the service derives
  // from the table's id.
  EXPECT_EQ(live().feed_folder("mesa-01"), feed_folder());
  auto feed = idle_feed(feed_folder(), 0, "S1");
  // Compares the JSON as text, so the order of the fields and the form of numbers such as 0.0 are
  // checked too.
  const auto status = [&](int delay) { return json::answer_text(live().status(*feed, delay)); };
  // No playlist exists yet, which counts as an empty buffer and not as an error. The wait is the
  // delay plus 3 s of material to play: 10 + 3 - 0 = 13.
  EXPECT_EQ(status(10),
            R"({"ready": false, "delaySeconds": 10, "bufferedSeconds": 0.0, "waitSeconds": 13, )"
            R"("sessionId": "S1"})");

  write_file(feed_folder() / "live.m3u8", encoder_playlist(100, 20, 1.0));
  // Twenty parts of 1 s exceed the 13 s needed, so the wait stops at 0 and does not go negative.
  EXPECT_EQ(status(10),
            R"({"ready": true, "delaySeconds": 10, "bufferedSeconds": 20.0, "waitSeconds": 0, )"
            R"("sessionId": "S1"})");
  // The media sequence is the number of the first part offered, 105, so it moves on with the
  // window as a live player expects. There is no end tag, because that would tell the player to
  // stop reloading.
  EXPECT_EQ(live().playlist(*feed, 10),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:105\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXTINF:1.000000,\npart-0000000105.ts\n#EXTINF:1.000000,\npart-0000000106.ts\n"
            "#EXTINF:1.000000,\npart-0000000107.ts\n#EXTINF:1.000000,\npart-0000000108.ts\n"
            "#EXTINF:1.000000,\npart-0000000109.ts\n");
  // Two parts of 1.5 s reach delay 0 + 3 but are too few to play.
  write_file(feed_folder() / "live.m3u8", encoder_playlist(1, 2, 1.5));
  EXPECT_EQ(live().status(*feed, 0)["ready"], false);
  // A wait of 0 does not imply ready, so a client has to look at both fields.
  EXPECT_EQ(live().status(*feed, 0)["waitSeconds"], 0);
  try {
    live().playlist(*feed, 0);
    ADD_FAILURE();
  } catch (const replay::ReplayError& error) {
    EXPECT_EQ(error.status, 409);
  }
  // An unreadable duration empties the list; a name without a duration is skipped.
  write_file(feed_folder() / "live.m3u8",
             "#EXTINF:1.0,\npart-1.ts\npart-2.ts\n#EXTINF:2.000001,\npart-3.ts \n"
             "#EXTINF:x\n#EXTINF:2.000001,\npart-4.ts\n");
  EXPECT_TRUE(TableLive::read_playlist(*feed).empty());
  write_file(feed_folder() / "live.m3u8",
             "#EXTINF:1.0,\npart-1.ts\npart-2.ts\n#EXTINF:9,\n#EXTINF:2.000001,\npart-4.ts\r\n");
  const auto parts = TableLive::read_playlist(*feed);
  // part-1.ts uses up the first duration, which leaves none for part-2.ts. The 9 is replaced by
  // the 2.000001 that follows before any name comes, and the carriage return after part-4.ts is
  // dropped.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "part-4.ts");
  EXPECT_EQ(parts[1].duration, 2.000001);
  // A playlist older than the encoder is a left-over.
  auto later = idle_feed(feed_folder(), zivora::unix_now() + 60);
  EXPECT_TRUE(TableLive::read_playlist(*later).empty());
}

TEST_F(TableLiveTest, StopDeletesOnlyFeedFilesOfATrueFeedFolder) {
  start();
  const fs::path folder = feed_folder();
  // Deletable names are "part-", at least one digit and ".ts", or live.m3u8, each with an optional
  // ".tmp". The kept names each break one rule: no digits, a foreign suffix, or upper case.
  const char* deleted[] = {"part-123.ts", "part-0000000001.ts.tmp", "live.m3u8", "live.m3u8.tmp"};
  const char* kept[] = {"part-.ts", "part-12.ts.bak", "LIVE.M3U8"};
  fs::create_directories(folder / "part-9.ts");  // a folder of a part's name stays
  write_file(temp.path() / "outside.ts", "x");
  // The link's name matches a part, yet stop() must leave both it and the file it points to.
  fs::create_symlink(temp.path() / "outside.ts", folder / "part-77.ts");
  for (const char* name : deleted) write_file(folder / name, "x");
  for (const char* name : kept) write_file(folder / name, "x");
  auto feed = idle_feed(folder);
  TableLive::stop(*feed);
  EXPECT_FALSE(feed->running());
  for (const char* name : deleted) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_symlink(folder / "part-77.ts"));
  EXPECT_TRUE(fs::exists(temp.path() / "outside.ts"));
  EXPECT_TRUE(fs::is_directory(folder / "part-9.ts"));

  // Folders that are not feed folders lose nothing.
  const fs::path linked = data / "table-live" / "0123456789abcdef";
  fs::create_directories(temp.path() / "elsewhere");
  fs::create_directory_symlink(temp.path() / "elsewhere", linked);
  // Each folder fails one condition: upper-case hex digits, 15 digits instead of 16, a parent
  // other than table-live, and a symbolic link under a well-formed name.
  for (const fs::path& other :
       {data / "table-live" / "0123456789ABCDEF", data / "table-live" / "0123456789abcde",
        data / "otra" / "0123456789abcdef", linked}) {
    write_file(other / "live.m3u8", "x");
    auto stray = idle_feed(other);
    TableLive::stop(*stray);
    // The process is ended even where the folder's files are left alone.
    EXPECT_FALSE(stray->running());
    EXPECT_TRUE(fs::exists(other / "live.m3u8")) << other;
  }
}

TEST_F(TableLiveTest, CommandReadsTheTableServersStreamThroughTheGrant) {
  config["port"] = 8791;
  start();
  const auto [argv, private_input] = live().command("tok", "/d/table-live/x");
  // A fixed count makes indexes 60 and 61 the last two arguments, the outputs. Adding an ffmpeg
  // option means updating this count and the indexes below.
  ASSERT_EQ(argv.size(), 62u);
  EXPECT_EQ(argv[0], "/usr/bin/ffmpeg");
  // The grant's token is in the private input alone.
  EXPECT_EQ(argv[13], "/proc/self/fd/3");
  // The port comes from the configuration set above. ffmpeg takes rw_timeout in microseconds, so a
  // stream that stalls for 10 s fails instead of hanging.
  EXPECT_EQ(private_input,
            "ffconcat version 1.0\nfile 'http://127.0.0.1:8791/broadcast-media/tok/live.ts'\n"
            "option rw_timeout 10000000\n");
  EXPECT_EQ(argv[60], "/d/table-live/x/part-%010d.ts");
  EXPECT_EQ(argv[61], "/d/table-live/x/live.m3u8");
  // Changed after start() and still used, so command() reads the configuration at each call.
  config["ffmpeg"] = "/opt/ffmpeg-que-no-existe";
  EXPECT_EQ(live().command("tok", "/d").argv[0], "/opt/ffmpeg-que-no-existe");
}

// A stand-in table server: it hands out internal grants (entered in the
// table database, as the table server does) and serves the camera stream
// of a grant as a real-time testsrc encoding.
class LiveFeedTest : public TableLiveTest {
 protected:
  LiveFeedTest() {
    on_table_request([this](http::Request& request, http::Response& response) {
      if (request.method() == "POST" && request.path() == "/api/v1/broadcast-grants") {
        // Counted so that the tests can tell a reused grant from a newly requested one.
        ++grants;
        const std::string token = add_grant("mesa-01");
        send_json(response, 200,
                  json::Value{{"token", token}, {"expires", zivora::unix_now() + 3600}});
        return;
      }
      if (request.path().starts_with("/broadcast-media/") && request.path().ends_with("/live.ts")) {
        camera(response);
        return;
      }
      send_json(response, 404, json::Value{{"error", "no"}});
    });
  }

  static void camera(http::Response& response) {
    platform::SpawnOptions options;
    options.out = platform::Redirect::pipe();
    options.err = platform::Redirect::null();
    options.new_process_group = true;
    // -re paces the output at real time, like a camera; without it, ffmpeg would encode as fast as
    // it can. -g 15 at 15 frames a second gives a key frame at least once a second.
    auto encoder =
        platform::Process::spawn({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f",
                                  "lavfi", "-i", "testsrc=size=320x240:rate=15", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-g", "15", "-f", "mpegts", "pipe:1"},
                                 options);
    if (!response.start(200, {{"Content-Type", "video/mp2t"}})) return;
    std::array<char, 65536> buffer;
    while (!response.stopping()) {
      const auto got = encoder.read_stdout(buffer, std::chrono::milliseconds(500));
      // No data within 500 ms is not the end of the stream. Going round again lets the loop notice
      // a stopping server about twice a second.
      if (!got) continue;
      // Zero bytes mean that the encoder closed its output, and a failed write means that the
      // reader is gone.
      if (*got == 0 || !response.write(std::string_view(buffer.data(), *got))) break;
    }
  }

  http::ClientResponse get(const std::string& path) {
    return call("GET", path, config["apiToken"].get<std::string>());
  }

  // Atomic because the request handler may raise it on a server thread while the test reads it.
  std::atomic<int> grants{0};
};

TEST_F(LiveFeedTest, RefusesBadRequestsWithoutStartingAnEncoder) {
  start();
  // In the last query the first value, 99, decides. Taking the last one would let the request
  // through with a delay of 1.
  for (const char* query : {"?delay=61", "?delay=5.0", "?delay=99&delay=1"}) {
    const auto answer = get(std::string("/device-live/status") + query);
    EXPECT_EQ(answer.status, 422) << query;
    EXPECT_EQ(json::parse_strict(answer.body)["error"], kBadDelay);
  }
  for (const char* path : {"/device-live/", "/device-live/part-12.ts.tmp", "/device-live/x"}) {
    // The delay is invalid as well, so a 404 here shows that the path is judged before the query.
    const auto answer = get(std::string(path) + "?delay=99");
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(json::parse_strict(answer.body)["error"], "Video no disponible");
  }
  const auto stranger = call("GET", "/device-live/status");
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(json::parse_strict(stranger.body)["error"],
            "Solo la pantalla de mesa vinculada puede modificar el marcador");
  // Neither a grant nor a folder exists, so all of these refusals came before any feed was set up.
  EXPECT_EQ(grants, 0);
  EXPECT_FALSE(fs::exists(feed_folder()));
}

// A table server that refuses the internal grant: the screen gets the
// service's 503, which names no cause, and the service's log names it.
TEST_F(LiveFeedTest, ARefusedInternalGrantIsA503WhoseCauseIsLogged) {
  // Replaces the handler from the constructor, so the request for a grant is the step that fails.
  on_table_request([](http::Request&, http::Response& response) {
    send_json(response, 422, json::Value{{"error", "Sin dirección de red"}});
  });
  start();
  ::testing::internal::CaptureStderr();
  const auto answer = get("/device-live/status?delay=5");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(json::parse_strict(answer.body)["error"], "No se pudo consultar el RUR");
  // The line break right after 422 shows that the entry ends with the status and does not carry
  // the table server's own error text.
  EXPECT_NE(logged.find(" GET /device-live/status: El servicio local respondió HTTP 422\n"),
            std::string::npos)
      << logged;
}

TEST_F(LiveFeedTest, PlaysTheDelayedFeedAndStopsItWhenUnused) {
  start();
  const std::string sid = add_session();
  // The first status request is what sets up the feed, and it answers without waiting for the feed
  // to be ready. The session has to exist by then for its id to be in the answer.
  const auto first = json::parse_strict(get("/device-live/status?delay=2").body);
  EXPECT_EQ(first["delaySeconds"], 2);
  EXPECT_EQ(first["sessionId"], sid);
  for (const char* field : {"ready", "bufferedSeconds", "waitSeconds"})
    EXPECT_TRUE(first.contains(field)) << field;
  EXPECT_TRUE(fs::is_directory(feed_folder()));

  // A delay of 2 needs 5 s of buffered video from a source that runs in real time, so several
  // polls will say "not ready" first. The long limit leaves room for both encoders to start.
  ASSERT_TRUE(eventually(
      [&] { return json::parse_strict(get("/device-live/status?delay=2").body)["ready"] == true; },
      std::chrono::seconds(60)));
  const auto playlist = get("/device-live/live.m3u8?delay=2");
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(playlist.headers.value("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_TRUE(playlist.body.starts_with("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:"));
  EXPECT_EQ(playlist.body.find("#EXT-X-ENDLIST"), std::string::npos);
  std::istringstream lines(playlist.body);
  int parts = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("part-")) continue;
    const auto part = get("/device-live/" + line);
    // The encoder keeps running while the parts are fetched, so a listed part may already be
    // deleted. At least two must still arrive, or the loop would prove nothing.
    if (part.status == 404) continue;  // rolled off meanwhile
    ++parts;
    EXPECT_EQ(part.headers.value("Content-Type"), "video/mp2t");
    ASSERT_FALSE(part.body.empty());
    // An MPEG transport stream packet begins with the sync byte 0x47.
    EXPECT_EQ(part.body[0], 0x47);
  }
  EXPECT_GE(parts, 2);
  // A well-formed name passes the path check, but the encoder's names have ten digits, so no such
  // file exists.
  EXPECT_EQ(get("/device-live/part-1.ts").status, 404);

  // One shared feed; once nobody asked for more than 30 s the watcher ends
  // the encoder and deletes its files.
  const auto feed = live().ensure("mesa-01");
  EXPECT_EQ(live().ensure("mesa-01"), feed);
  EXPECT_EQ(grants, 1);
  now = now + 31;
  // Looks at the feed itself and not through a request, since asking for the status would count as
  // use and keep it alive.
  ASSERT_TRUE(eventually([&] { return !feed->running(); }));
  // The files go after the process has ended, so they need a wait of their own. The folder itself
  // stays.
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(feed_folder()))
      if (entry.path().extension() == ".ts" || entry.path().filename() == "live.m3u8") return false;
    return true;
  }));

  // A revoked internal grant is renewed before the next encoder starts.
  revoke_all();
  const auto renewed = live().ensure("mesa-01");
  // The test still holds the old pointer, so a new feed cannot reuse its address and the
  // comparison is reliable.
  EXPECT_NE(renewed, feed);
  EXPECT_EQ(grants, 2);
  // A new session restarts the feed.
  const std::string next = add_session();
  const auto restarted = live().ensure("mesa-01");
  EXPECT_NE(restarted, renewed);
  // Checked without waiting: the old encoder must be gone when ensure() returns, because both
  // would write to the same folder.
  EXPECT_FALSE(renewed->running());
  EXPECT_EQ(restarted->session_id, next);

  // close() ends the current encoder before it returns, and afterwards ensure() refuses with 503
  // instead of starting another.
  live().close();
  EXPECT_FALSE(restarted->running());
  try {
    live().ensure("mesa-01");
    ADD_FAILURE();
  } catch (const replay::ReplayError& error) {
    EXPECT_EQ(error.status, 503);
    EXPECT_EQ(error.message, "Servicio de video reiniciándose");
  }
}

}  // namespace
}  // namespace zivora::testing
