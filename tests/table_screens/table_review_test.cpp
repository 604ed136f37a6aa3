// The table review: recorded parts read from the index files, the routes a
// paired screen or the administrator uses, and review windows rendered by
// the real ffmpeg from short testsrc recordings.
#include "services/replay/table_screens_replay/table_review.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "common/sha256.h"
#include "common/sqlite.h"
#include "platform/process.h"
#include "replay/replay_fixture.h"
#include "services/replay/replay_core/quick_replay.h"
#include "services/replay/replay_core/replay_error.h"
#include "services/replay/table_screens_replay/review_dvr.h"
#include "shared/media/media_presence.h"
#include "support/eventually.h"
#include "support/media_marker.h"
#include "support/small_volume.h"
#include "support/ts_source.h"
#include "support/video_drive.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using table_screens_replay::RecordedPart;

// The refusals below are compared with this whole sentence, so a change of wording in the service
// has to be repeated here.
constexpr const char* kNotPaired = "Solo la pantalla de mesa vinculada puede modificar el marcador";

// The constructor fills config before a test body runs, and each test calls start() itself. That
// leaves a test room to prepare the data folder first, as the missing drive test does with its
// identity file and media root marker.
class TableReviewTest : public ReplayTest {
 protected:
  TableReviewTest() {
    config["tableId"] = "mesa-01";
    config["minimumFreeMB"] = 1;
  }

  table_screens_replay::TableReview& review() { return *replay->table_review; }
  std::string admin() { return config["apiToken"].get<std::string>(); }

  // Creates the session's folder as a side effect, so callers can write into the returned path at
  // once. It serves only sessions that live under the data folder; a session placed elsewhere goes
  // through record_into().
  fs::path folder(const std::string& sid) {
    fs::create_directories(data / sid);
    return data / sid;
  }

  // `count` recorded 2-second testsrc parts and their segments.csv.
  void record(const std::string& sid, int count) { record_into(folder(sid), count); }
  // Part i covers seconds 2i to 2i+2, so a count of 3 gives 0-2, 2-4 and 4-6 with no gap. The
  // index is written only after every part exists. A failed assertion leaves this helper alone,
  // not the test that called it: the caller then goes on without segments.csv.
  void record_into(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::string index;
    for (int i = 0; i < count; ++i) {
      const std::string file = "part-" + std::to_string(i) + ".mp4";
      const auto made =
          platform::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=320x240:rate=15", "-t", "2", "-c:v", "libx264", "-pix_fmt",
                         "yuv420p", "-g", "15", (folder / file).string()},
                        std::chrono::seconds(60));
      ASSERT_EQ(made.exit_code, 0) << made.stderr_tail;
      index += file + "," + std::to_string(2 * i) + "," + std::to_string(2 * i + 2) + "\n";
    }
    write_file(folder / "segments.csv", index);
  }

  // Adds only the purge row. The session's row and its files stay, so whatever the review answers
  // afterwards comes from this row and not from missing media.
  void purge(const std::string& sid) {
    sqlite::Connection::open(data / "zud.avorir")
        .execute("INSERT INTO retention_purges VALUES(?,1,'pending')", sid);
  }

  // Asks with the administrator's token. Tests of refused screens use call() directly, with no
  // token or with a viewer's grant.
  http::ClientResponse get(const std::string& path, http::Headers headers = {}) {
    return call("GET", path, admin(), {}, std::move(headers));
  }

  static std::string header(const http::ClientResponse& answer, const std::string& name) {
    return answer.headers.value(name);
  }
};

// A JSON object without "error" gives an empty string, so the comparison fails with a readable
// message instead of throwing.
std::string error_of(const http::ClientResponse& answer) {
  return json::parse_strict(answer.body).value("error", "");
}

// ---- recorded parts -------------------------------------------------------

TEST_F(TableReviewTest, ReadsEveryRunOfTheIndexFilesOnOneTimeAxis) {
  start();
  const std::string sid = add_session();
  // Every name in the index except missing.mp4 gets a file, so the other rows that are left out
  // fall by their own content: b.mp4 has a fourth field, e.mp4 ends where it starts and f.mp4
  // starts below zero. The g.mp4 row is kept although it has a backslash path and spaces around
  // its start, and quotes protect the comma in "h,i.mp4". Rows end in LF, CRLF or a lone CR.
  for (const char* part : {"a", "b", "e", "f", "g", "h,i", "j", "k"})
    write_file(folder(sid) / (std::string(part) + ".mp4"), "mp4");
  // A path names the part of its own folder.
  write_file(folder(sid) / "segments.csv",
             "file,start,end\n"
             "a.mp4,0,2\r\n"
             "b.mp4,2,4,extra\n"
             "\n"
             "missing.mp4,2,4\r"
             "e.mp4,5,5\n"
             "f.mp4,-1,1\n"
             "..\\" +
                 sid +
                 "/g.mp4, 4 ,6\n"
                 "\"h,i.mp4\",100.5,101\n");
  // The first run's path passes through a folder with the session's own name, and its file is
  // still found in this session's folder. An extra member such as startedAt does no harm.
  write_file(folder(sid) / "recoveries.json",
             R"([{"index": "x/)" + sid +
                 R"(/rec-1.csv", "offset": 100.5, "startedAt": 1}, )"
                 R"({"index": "rec-2.csv", "offset": 5}])");
  // The offset moves the run onto the session's axis: 0-2 at offset 100.5 becomes 100.5-102.5,
  // which ties with the start of "h,i.mp4" from the first run.
  write_file(folder(sid) / "rec-1.csv", "j.mp4,0,2\n");
  // A negative start is judged after the offset is added: -1 to 1 at offset 5 becomes 4-6 and is
  // kept, while f.mp4 with the same times in the first run is dropped.
  write_file(folder(sid) / "rec-2.csv", "k.mp4,-1,1\n");  // rec-2 kept at offset 5
  const auto parts = review().segments(sid);
  std::vector<std::string> seen;
  for (const RecordedPart& part : parts)
    seen.push_back(part.file + "@" + json::format_float(part.start) + "-" +
                   json::format_float(part.end));
  // Equal starts keep the order of the runs: the first run's part first.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.mp4@0.0-2.0", "g.mp4@4.0-6.0", "k.mp4@4.0-6.0",
                                            "h,i.mp4@100.5-101.0", "j.mp4@100.5-102.5"}));
}

// Every time in the folder moved back to long ago, a different moment at
// each call, so that the next reading may be kept.
void settle(const fs::path& folder) {
  // Counts across all tests of the process, so no two calls are given the same distance into the
  // past: the first goes back 61 minutes, the second 62.
  static int calls = 0;
  const auto past =
      fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::minutes(++calls);
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    fs::last_write_time(entry.path(), past);
  // The folder has a modification time of its own, which creating files in it has just renewed, so
  // it must be moved back as well.
  fs::last_write_time(folder, past);
}

TEST_F(TableReviewTest, EqualStartsKeepTheFirstRunFirstAndSettledFoldersAreReadOnce) {
  start();
  const std::string sid = add_session();
  write_file(folder(sid) / "a.mp4", "mp4");
  write_file(folder(sid) / "b.mp4", "mp4");
  // Present on disk but not yet listed. The index is switched to it later, and a part without a
  // file would be left out of the reading.
  write_file(folder(sid) / "z.mp4", "mp4");
  write_file(folder(sid) / "segments.csv", "a.mp4,10,12\n");
  write_file(folder(sid) / "recoveries.json", R"([{"index": "r.csv", "offset": 10}])");
  write_file(folder(sid) / "r.csv", "b.mp4,0,2\n");
  // Must follow the last write into the folder, as a later one would bring back a recent time.
  settle(folder(sid));
  auto parts = review().segments(sid);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].file, "a.mp4");
  EXPECT_EQ(parts[1].file, "b.mp4");

  // The folder and its files keep their times: the kept reading is used.
  const auto index = folder(sid) / "segments.csv";
  // The new index has the same length as the old one, and its time is put back after the write, so
  // neither size nor time betrays the change. Getting a.mp4 here proves that the kept reading
  // answered and the file was not parsed again.
  const auto when = fs::last_write_time(index);
  write_file(index, "z.mp4,10,12\n");
  fs::last_write_time(index, when);
  EXPECT_EQ(review().segments(sid)[0].file, "a.mp4");
  // A change of the modification time reads it again.
  fs::last_write_time(index, when + std::chrono::seconds(1));
  EXPECT_EQ(review().segments(sid)[0].file, "z.mp4");
}

// A broken run list costs the recovery runs it lists, never the first run,
// and is named.
TEST_F(TableReviewTest, EmptyForPurgedOrUnknownSessionsAndNamesBrokenRecoveries) {
  start();
  const std::string sid = add_session();
  write_file(folder(sid) / "a.mp4", "x");
  write_file(folder(sid) / "segments.csv", "a.mp4,0,2\n");
  // An unknown or empty session id is answered with no parts rather than with an exception.
  EXPECT_EQ(review().segments("0123456789abcdef0123456789abcdef").size(), 0u);
  EXPECT_EQ(review().segments("").size(), 0u);
  // The first case is not JSON at all; the second parses, but its index is a number where a file
  // name is needed. Each gives its own damage text.
  for (const auto& [runs, damage] : std::vector<std::pair<std::string, std::string>>{
           {"{not json", "recoveries.json no es JSON válido"},
           {R"([{"index": 3, "offset": 1}])", "recoveries.json: registro sin index u offset"}}) {
    write_file(folder(sid) / "recoveries.json", runs);
    // Parts and damage come from one reading, so a caller can show what survived together with the
    // reason for what did not.
    const auto reading = review().recorded(sid);
    ASSERT_EQ(reading->parts().size(), 1u) << runs;
    EXPECT_EQ(reading->parts()[0].file, "a.mp4") << runs;
    EXPECT_EQ(reading->damage().text(), "Grabación dañada: " + damage) << runs;
  }
  // The files and the index are still in place here, so the empty answer is due to the purge
  // alone.
  purge(sid);
  EXPECT_EQ(review().segments(sid).size(), 0u);
}

TEST_F(TableReviewTest, CacheKeepsOnlyTheCallingSessionPastItsBound) {
  start();
  // Up to 32 readings are kept side by side. The 33rd session passes the bound and everything but
  // its own reading is dropped, so the count goes from 32 to 1. No a.mp4 exists in these folders,
  // which shows that a reading without parts is kept and counted too.
  for (int i = 0; i < 33; ++i) {
    const std::string sid = add_session();
    write_file(folder(sid) / "segments.csv", "a.mp4,0,2\n");
    settle(folder(sid));
    review().segments(sid);
    EXPECT_EQ(review().kept_readings(), i < 32 ? std::size_t(i + 1) : 1u);
  }
}

// ---- newest session and window view ---------------------------------------

TEST_F(TableReviewTest, OnlyTheTablesNewestSessionMayBeReviewed) {
  start();
  // Turns the outcome into one string, status and message together, so that each expectation
  // checks both at once.
  const auto refusal = [&](const std::string& table, std::optional<std::string> sid) {
    try {
      review().session(table, sid);
    } catch (const replay::ReplayError& error) {
      return std::to_string(error.status) + " " + error.message;
    }
    return std::string("ok");
  };
  // A table with no session yet has nothing to review, which is not an error. An empty id counts
  // as no choice here, but once the table has a session the same empty id is refused with 403, as
  // checked further down.
  EXPECT_FALSE(review().session("mesa-01").has_value());
  EXPECT_EQ(refusal("mesa-01", ""), "ok");
  EXPECT_EQ(refusal("mesa-01", "x"), "404 No hay una grabación disponible");
  // The two sessions of this table are set to the same creation time below, so time alone cannot
  // tell which is newest. The third belongs to another table and must not be reachable from this
  // one.
  const std::string older = add_session("closed");
  const std::string newest = add_session("starting");
  const std::string other = add_session("recording", "mesa-02");
  // Same `created`: the later row wins.
  sqlite::Connection::open(data / "zud.avorir")
      .execute("UPDATE sessions SET created=(SELECT created FROM sessions WHERE id=?) WHERE id=?",
               newest, older);
  const std::string wrong = "403 Solo puedes revisar la partida actual o la última de tu mesa";
  EXPECT_EQ(refusal("mesa-01", older), wrong);
  EXPECT_EQ(refusal("mesa-01", other), wrong);
  EXPECT_EQ(refusal("mesa-01", ""), wrong);
  // The newest session is still "starting", so it can be reviewed before its recording is
  // confirmed.
  const auto summary = review().session("mesa-01", newest);
  EXPECT_EQ(summary->at("id"), newest);
  EXPECT_EQ(summary->at("recordingConfirmed"), false);
  EXPECT_EQ(summary->at("mediaAvailable"), true);
  // A purged session stays the table's newest and is still described; only its media is reported
  // as gone.
  purge(newest);
  EXPECT_EQ(review().session("mesa-01")->at("mediaAvailable"), false);
}

// The kind changes nothing but the extension of the address. Whole seconds keep their decimal, so
// an end of 21 is written 21.0.
TEST(TableReviewView, NamesThePlaylistOrTheFileByKind) {
  table_screens_replay::ReviewWindow entry;
  entry.id = "abc";
  entry.session_id = "S";
  entry.start = 1;
  entry.end = 21;
  EXPECT_EQ(json::answer_text(table_screens_replay::TableReview::view(entry)),
            R"({"id": "abc", "sessionId": "S", "start": 1.0, "end": 21.0, )"
            R"("url": "/table-review-media/S/abc.mp4"})");
  entry.native = true;
  EXPECT_EQ(table_screens_replay::TableReview::view(entry)["url"],
            "/table-review-media/S/abc.m3u8");
}

// The id is the first 24 hex digits of the hash and also names the rendered file in the cache. Any
// change in key order, spacing, number format or the escaping of non-ASCII names gives other ids,
// and windows already rendered would no longer be matched.
TEST(TableReviewWindowId, HashesTheSortedAsciiFormOfKindSessionAndParts) {
  // [tag, sid, [{"end", "file", "start"}]] with ", " and ": ", whole numbers as 2.0.
  EXPECT_EQ(table_screens_replay::window_id("tablet-30fps-v1", "S", {{"ñ.mp4", 0, 2}}),
            sha256_hex(R"(["tablet-30fps-v1", "S", [{"end": 2.0, "file": "\u00f1.mp4", )"
                       R"("start": 0.0}]])")
                .substr(0, 24));
}

// ---- window choice (no rendering needed) -----------------------------------

TEST_F(TableReviewTest, MomentsOutsideTheRecordingAreRefused) {
  start();
  const std::string sid = add_session();
  // These files hold plain text, not video. The test works because the moment is checked before
  // anything is rendered.
  write_file(folder(sid) / "a.mp4", "mp4");
  write_file(folder(sid) / "b.mp4", "mp4");
  // Leaves a gap from 2 to 2.5 and ends at 4.5, so 2.2 falls between parts and 4.7 lies 0.2
  // seconds past the end.
  write_file(folder(sid) / "segments.csv", "a.mp4,0,2\nb.mp4,2.5,4.5\n");
  const auto refusal = [&](std::optional<double> at) {
    try {
      review().window("mesa-01", sid, at);
    } catch (const replay::ReplayError& error) {
      return std::to_string(error.status) + " " + error.message;
    }
    return std::string("ok");
  };
  const std::string none = "422 Ese momento no tiene video grabado";
  EXPECT_EQ(refusal(2.2), none);   // in the gap
  EXPECT_EQ(refusal(4.7), none);   // 0.2 past the end
  EXPECT_EQ(refusal(-0.5), none);  // before the first part
  // NaN compares false with every bound, so it needs a check of its own and gets a different
  // message from a moment without video.
  EXPECT_EQ(refusal(std::numeric_limits<double>::quiet_NaN()), "422 Momento inválido");
  // 0.05 past the end belongs to the last part, until its file is gone.
  fs::remove(folder(sid) / "b.mp4");
  EXPECT_EQ(refusal(4.55), none);
  // A refused moment leaves no entry behind in the table of windows.
  EXPECT_TRUE(review().kept_windows().empty());
  // This session becomes the newest of the table, so the request passes that check and fails only
  // for having no parts. With no moment given, the latest one is meant, and there is none: 409
  // instead of 422.
  const std::string empty = add_session();
  try {
    review().window("mesa-01", empty, std::nullopt);
    // Without this the test would pass silently if window() returned normally.
    ADD_FAILURE();
  } catch (const replay::ReplayError& error) {
    EXPECT_EQ(error.status, 409);
    EXPECT_EQ(error.message, "Espera a que haya video grabado");
  }
}

// ---- routes with real recordings ------------------------------------------

TEST_F(TableReviewTest, ScreensWithoutCredentialAreRefusedOnEveryRoute) {
  start();
  add_session();
  // The unknown route and the media of a session that does not exist are included on purpose: the
  // credential is checked before the path, so a stranger gets the same 403 and cannot learn which
  // paths exist.
  for (const char* path : {"/api/table-review/sessions", "/api/table-review/timeline",
                           "/api/table-review/nada", "/table-review-media/x/y.mp4"}) {
    const auto answer = call("GET", path);
    EXPECT_EQ(answer.status, 403) << path;
    EXPECT_EQ(error_of(answer), kNotPaired) << path;
  }
  // A viewer's grant is a valid credential elsewhere in the replay service, but it does not open
  // the review.
  const auto viewer = call("GET", "/api/table-review/sessions", add_grant());
  EXPECT_EQ(viewer.status, 403);
}

TEST_F(TableReviewTest, SessionsAndTimelineFollowTheRecording) {
  start();
  EXPECT_EQ(get("/api/table-review/sessions").body, "[]");
  const auto empty = json::parse_strict(get("/api/table-review/timeline").body);
  EXPECT_TRUE(empty["session"].is_null());
  EXPECT_EQ(empty["count"], 0);
  // Naming a session on a table that has none is a 404, while the same request without an id gives
  // an empty timeline.
  EXPECT_EQ(get("/api/table-review/timeline?sessionId=abc").status, 404);

  const std::string sid = add_session();
  std::string index;
  // Ten parts of 2 seconds, p0 to p9, so the recorded length is 20 seconds.
  for (int i = 0; i < 10; ++i) {
    write_file(folder(sid) / ("p" + std::to_string(i) + ".mp4"), "mp4");
    index += "p" + std::to_string(i) + ".mp4," + std::to_string(2 * i) + "," +
             std::to_string(2 * i + 2) + "\n";
  }
  write_file(folder(sid) / "segments.csv", index);
  const auto sessions = json::parse_strict(get("/api/table-review/sessions").body);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["id"], sid);
  EXPECT_EQ(sessions[0]["recordedSeconds"], 20.0);

  // The query is appended after the session id, so each case begins with "&" or is empty.
  const auto timeline = [&](const std::string& query) {
    return json::parse_strict(
        get("/api/table-review/timeline?format=original&sessionId=" + sid + query).body);
  };
  struct Case {
    std::string query;
    std::size_t listed;
    bool reset;
  } cases[] = {{"", 10, false},          {"&after=10", 0, false}, {"&after=11", 10, true},
               {"&after=-1", 10, true},  {"&after=", 10, false},  {"&after=+7", 3, false},
               {"&after=%207", 3, false}};
  // "after" is the number of parts the screen already holds, and only the later ones are listed: 7
  // leaves p7, p8 and p9. A number outside 0 to 10 cannot belong to this recording, so all ten are
  // sent with reset set, telling the screen to start over. An empty value counts as absent, and a
  // plus sign or space before the number is accepted. The count is the full total in every case.
  for (const Case& c : cases) {
    const auto answer = timeline(c.query);
    EXPECT_EQ(answer["segments"].size(), c.listed) << c.query;
    EXPECT_EQ(answer["reset"], c.reset) << c.query;
    EXPECT_EQ(answer["count"], 10) << c.query;
  }
  EXPECT_EQ(timeline("&after=7")["segments"][0],
            json::parse_strict(R"({"file": "p7.mp4", "start": 14.0, "end": 16.0})"));
  const auto bad = get("/api/table-review/timeline?sessionId=" + sid + "&after=x");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(error_of(bad), "Solicitud inválida");
  EXPECT_EQ(get("/api/table-review/window?sessionId=" + sid + "&at=abc").status, 422);
  // Now that the table has a session, leaving out the id is refused, unlike the request at the
  // start of this test.
  EXPECT_EQ(get("/api/table-review/timeline").status, 403);
  EXPECT_EQ(error_of(get("/api/table-review/otra")), "Ruta de revisión no disponible");
}

TEST_F(TableReviewTest, Mp4WindowIsServedInRangesAndPlays) {
  start();
  const std::string sid = add_session();
  record(sid, 3);
  // Second 2.5 lies in the middle part, and the window takes in its neighbours as well: all three
  // parts, 0 to 6.
  const auto answer = get("/api/table-review/window?sessionId=" + sid + "&at=2.5");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto view = json::parse_strict(answer.body);
  const std::string id = view["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(view["url"], "/table-review-media/" + sid + "/" + id + ".mp4");
  EXPECT_EQ(view["start"], 0.0);
  EXPECT_EQ(view["end"], 6.0);
  // The intermediate files of the rendering must be gone by the time the window is answered.
  EXPECT_FALSE(fs::exists(data / "table-review-cache" / (id + ".txt")));
  EXPECT_FALSE(fs::exists(data / "table-review-cache" / (id + ".partial.mp4")));

  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  const auto ranged = get(view["url"], {{"Range", "bytes=0-99"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body.size(), 100u);
  EXPECT_EQ(header(ranged, "Content-Type"), "video/mp4");
  const auto whole = get(view["url"]);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.substr(0, 100), ranged.body);
  write_file(temp.path() / "window.mp4", whole.body);
  // Counting frames makes ffprobe decode the whole stream, so the file has to play to its end and
  // not just carry a valid header. The window lasts 6 seconds at 30 frames per second, hence 180
  // frames, although the parts were recorded at 15.
  const auto probe = platform::run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                    "stream=codec_name,profile,avg_frame_rate,nb_read_frames",
                                    "-of", "default=nw=1", (temp.path() / "window.mp4").string()},
                                   std::chrono::seconds(60));
  ASSERT_EQ(probe.exit_code, 0) << probe.stderr_tail;
  EXPECT_NE(probe.stdout_text.find("codec_name=h264"), std::string::npos) << probe.stdout_text;
  EXPECT_NE(probe.stdout_text.find("avg_frame_rate=30/1"), std::string::npos);
  EXPECT_NE(probe.stdout_text.find("nb_read_frames=180"), std::string::npos);
  // Only byte ranges are understood; another unit is answered with 416 instead of the whole file.
  const auto bad_range = get(view["url"], {{"Range", "items=0-1"}});
  EXPECT_EQ(bad_range.status, 416);
  EXPECT_EQ(error_of(bad_range), "Rango no soportado");

  // The same parts again: the entry is reused, the file is not rendered again.
  const auto mtime = fs::last_write_time(data / "table-review-cache" / (id + ".mp4"));
  const auto again =
      json::parse_strict(get("/api/table-review/window?sessionId=" + sid + "&at=1").body);
  EXPECT_EQ(again["id"], id);
  EXPECT_EQ(fs::last_write_time(data / "table-review-cache" / (id + ".mp4")), mtime);
  // The copied stream is another window.
  const auto original =
      json::parse_strict(get("/api/table-review/window?format=original&sessionId=" + sid).body);
  EXPECT_NE(original["id"], id);
  EXPECT_EQ(get(original["url"]).status, 200);

  // Wrong kind, wrong session, wrong shape.
  EXPECT_EQ(error_of(get("/table-review-media/" + sid + "/" + id + ".m3u8")),
            "Repetición vencida; selecciona el momento otra vez");
  // The extension is compared with its case, while a single trailing slash is tolerated further
  // down.
  EXPECT_EQ(error_of(get("/table-review-media/" + sid + "/" + id + ".MP4")),
            "Repetición no disponible");
  EXPECT_EQ(error_of(get("/table-review-media/" + sid + "/" + id + ".mp4/x")),
            "Repetición no disponible");
  EXPECT_EQ(error_of(get("/table-review-media/" + id + ".mp4")), "Repetición no disponible");
  EXPECT_EQ(get("/table-review-media/" + sid + "/" + id + ".mp4/").status, 200);
  // Once the session is no longer the newest, 403; once purged, 410.
  purge(sid);
  EXPECT_EQ(get(view["url"]).status, 410);
  add_session();
  EXPECT_EQ(get(view["url"]).status, 403);
}

TEST_F(TableReviewTest, HlsWindowListsDvrPartsServedAsMpegTs) {
  start();
  const std::string sid = add_session();
  record(sid, 2);
  const auto answer = get("/api/table-review/window?format=hls&sessionId=" + sid + "&at=0");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto view = json::parse_strict(answer.body);
  const std::string url = view["url"];
  ASSERT_TRUE(url.ends_with(".m3u8"));
  const auto playlist = get(url);
  ASSERT_EQ(playlist.status, 200);
  EXPECT_EQ(header(playlist, "Content-Type"), "application/vnd.apple.mpegurl");
  std::vector<std::string> parts;
  std::istringstream lines(playlist.body);
  // Playlist lines that are not exactly a part name, such as the tags, are passed over.
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, std::regex("[0-9a-f]{24}\\.ts"))) parts.push_back(line);
  ASSERT_EQ(parts.size(), 2u) << playlist.body;
  // The window answered with the moment's part ready; the next one converts
  // while it plays, and a player that asks for it before it is ready gets
  // it converted there and then.
  const auto recorded = review().segments(sid);
  const auto dvr_part = review().dvr->path(sid, recorded.back());
  // Waiting for the background conversion to finish is what makes the removal meaningful. Removing
  // too early would find no file, and the conversion could still deliver it afterwards, so the
  // request below would not have to convert anything itself.
  ASSERT_TRUE(eventually([&] { return fs::exists(dvr_part); }));
  fs::remove(dvr_part);
  // The playlist names its parts relative to itself, so their addresses are the playlist's own
  // folder plus the name.
  const std::string folder_url = url.substr(0, url.rfind('/') + 1);
  for (const std::string& part : parts) {
    const auto bytes = get(folder_url + part);
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(header(bytes, "Content-Type"), "video/mp2t");
    ASSERT_FALSE(bytes.body.empty());
    // 0x47 is the sync byte that opens every MPEG-TS packet.
    EXPECT_EQ(bytes.body[0], 0x47);
  }
  EXPECT_EQ(error_of(get(folder_url + "000000000000000000000000.ts")),
            "Fragmento de repetición no preparado; vuelve a seleccionar el momento");
  // An HLS window has no MP4 file: the failure of a missing file.
  EXPECT_EQ(get("/table-review-media/" + sid + "/" + std::string(view["id"]) + ".mp4").status, 503);
  EXPECT_EQ(error_of(get("/table-review-media/" + sid + "/000000000000000000000000.mp4")),
            "Vuelve a elegir el momento de la repetición");
}

TEST_F(TableReviewTest, WindowsTableStaysBoundedAndKeepsRetainedFiles) {
  start();
  const std::string sid = add_session();
  record(sid, 1);
  // Entries are put straight into the table without rendering, with rising times of use: h0 is the
  // oldest and h29 the newest.
  for (int i = 0; i < 30; ++i) {
    table_screens_replay::ReviewWindow entry;
    entry.id = "h" + std::to_string(i);
    entry.session_id = sid;
    entry.end = 2;
    entry.used = double(i);
    entry.native = true;
    review().keep_window(entry);
  }
  // An old partial file and an old unretained window file are pruned.
  fs::create_directories(data / "table-review-cache");
  // All three files are equally old, so age alone does not decide. h29.mp4 survives because its
  // window is still in the table.
  for (const char* name : {"old.partial.mp4", "old.mp4", "h29.mp4"}) {
    write_file(data / "table-review-cache" / name, "x");
    fs::last_write_time(data / "table-review-cache" / name,
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // This call both adds the 31st window and prunes, so the old files have to be in place before
  // it. Twelve windows remain: the new one and the eleven used last, h19 to h29.
  const auto view = review().window("mesa-01", sid, 0.5);
  const auto windows = review().kept_windows();
  EXPECT_EQ(windows.size(), 12u);
  EXPECT_EQ(windows.back().id, view["id"]);
  EXPECT_EQ(windows.front().id, "h19");
  EXPECT_FALSE(fs::exists(data / "table-review-cache" / "old.partial.mp4"));
  EXPECT_FALSE(fs::exists(data / "table-review-cache" / "old.mp4"));
  EXPECT_TRUE(fs::exists(data / "table-review-cache" / "h29.mp4"));
}

// ---- a missing drive -------------------------------------------------------

// The session lies on a video drive that goes away. The mount point it
// leaves is an empty folder of the disk below, another empty disk may be
// mounted in its place, or the drive of another table set up alike: none is
// an empty recording. Every reader of the session's media says the drive is
// missing, at once and with the table server's status, and writes nothing
// there.
TEST_F(TableReviewTest, EveryReaderOfASessionWhoseDriveIsMissingSaysSoAndWritesNothingThere) {
  std::string why;
  std::optional<VideoDrive> drive = VideoDrive::make(temp.path() / "venue", why);
  // Where such a drive cannot be made, the test is skipped with the reason instead of failing.
  if (!drive) GTEST_SKIP() << why;
  const fs::path point = drive->point();
  drive->plug();
  // This installation's identifier, as the table server made it.
  const std::string installation = "6f1c2a9e-3b4d-4e8f-9a01-23456789abcd";
  fs::create_directories(data / "identity");
  write_file(data / "identity" / "installation.json",
             R"({"version":1,"installationId":")" + installation + "\"}");
  // The marker is written on the drive itself, so the drive must already be plugged in. It ties
  // the media root to this installation, and the first of the places below replaces it with
  // another identifier.
  mark_media_root(point, data, installation);
  start();
  const std::string sid = add_session();
  place_session(sid, point);
  // The session was placed on the drive, so record(), which writes under the data folder, would
  // put the parts in the wrong place.
  record_into(point / sid, 2);
  const std::string cid = add_clip(sid, 0, 2);
  // Windows made while the drive is there, for the routes that serve them.
  const auto mp4 = get("/api/table-review/window?sessionId=" + sid + "&at=0");
  ASSERT_EQ(mp4.status, 200) << mp4.body;
  const auto hls = get("/api/table-review/window?format=hls&sessionId=" + sid + "&at=0");
  ASSERT_EQ(hls.status, 200) << hls.body;
  const std::string playlist = json::parse_strict(hls.body)["url"];
  std::smatch part;
  const std::string listed = get(playlist).body;
  ASSERT_TRUE(std::regex_search(listed, part, std::regex("[0-9a-f]{24}\\.ts"))) << listed;
  const std::string dvr_part = playlist.substr(0, playlist.rfind('/') + 1) + part.str();
  ASSERT_EQ(get(dvr_part).status, 200);

  // The handler may run on a thread of the server while the test reads the counter, hence the
  // atomic. The counter must stay at zero: the missing drive has to be noticed before the table is
  // asked.
  std::atomic<int> asked_table{0};
  on_table_request([&](http::Request&, http::Response& response) {
    ++asked_table;
    send_json(response, 404, {{"error", "no"}});
  });
  const std::string token = add_grant();
  const replay::Grant grant = grant_of(token);
  const std::string missing = media::kDriveMissing;
  const struct {
    const char* reader;
    std::string path;
  } readers[] = {
      {"the timeline", "/api/table-review/timeline?sessionId=" + sid},
      {"an MP4 window", "/api/table-review/window?sessionId=" + sid + "&at=0"},
      {"an HLS window", "/api/table-review/window?format=hls&sessionId=" + sid + "&at=0"},
      {"the latest moment", "/api/table-review/window?sessionId=" + sid},
      {"a window's MP4", json::parse_strict(mp4.body)["url"].get<std::string>()},
      {"a window's playlist", playlist},
      {"a DVR part", dvr_part},
  };
  // Declared after the drive, so it is destroyed first on any early return: the disk mounted on
  // top goes before the drive whose mount point it covers.
  std::optional<SmallVolume> other;
  const struct {
    const char* place;
    std::function<void()> make;
  } places[] = {
      {"the drive of another table set up alike",
       [&] { mark_media_root(point, data, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"); }},
      {"the mount point left empty", [&] { drive->pull(); }},
      {"another empty disk in its place",
       [&] {
         other = SmallVolume::mount(point, 16u << 20, why);
         ASSERT_TRUE(other) << why;
       }},
  };
  // The places build on each other and cannot be reordered: the foreign marker is written while
  // the drive is plugged in, pulling the drive leaves the bare mount point, and the other disk is
  // then mounted on that.
  for (const auto& [place, make] : places) {
    make();
    // Taken after the place is made and before anything reads it, so the comparison at the end of
    // the pass shows only what the readers themselves wrote.
    const std::string before = listing(point);
    for (const auto& reader : readers) {
      const auto answer = get(reader.path);
      EXPECT_EQ(answer.status, 503) << place << ", " << reader.reader;
      // The text is read only from a refusal, since a playlist or an MP4 served by mistake is not
      // JSON and would fail in the parser.
      if (answer.status == 503)
        EXPECT_EQ(error_of(answer), missing) << place << ", " << reader.reader;
    }
    // The list keeps the session, with why its video cannot be seen.
    const auto sessions = json::parse_strict(get("/api/table-review/sessions").body);
    ASSERT_EQ(sessions.size(), 1u) << place;
    EXPECT_EQ(sessions[0]["error"], missing) << place;
    EXPECT_EQ(sessions[0]["recordedSeconds"], 0.0) << place;
    // The quick replay of the broadcast, before it asks the table anything.
    replay->quick->recent(grant, token, 10);
    ASSERT_TRUE(eventually([&] { return !replay->current(grant)["busy"].get<bool>(); })) << place;
    EXPECT_EQ(replay->current(grant)["error"], missing) << place;
    EXPECT_EQ(asked_table, 0) << place;
    // An exported clip of the session, which the broadcast's copy and frame
    // index read.
    try {
      replay->clip_file(cid);
      ADD_FAILURE() << place << ": the clip's file was placed";
    } catch (const replay::ReplayError& refused) {
      EXPECT_EQ(refused.status, 503) << place;
      EXPECT_EQ(std::string(refused.what()), missing) << place;
    }
    EXPECT_EQ(listing(point), before) << place;
  }
  // Unmounting uncovers the folder beneath, where a file written while the drive was away would
  // have been hidden by the mounted disk.
  other.reset();
  EXPECT_TRUE(fs::is_empty(point)) << listing(point);
}

}  // namespace
}  // namespace zivora::testing
