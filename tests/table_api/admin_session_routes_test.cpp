// The administration routes of the recording road, over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "assembly/sessions/store.h"
#include "support/eventually.h"
#include "support/media_marker.h"
#include "support/small_volume.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {

// Only the occupancy varies between bodies, so two calls with the same occupancy build identical
// requests; the idempotency check in the first test relies on that.
json::Value start_body(const std::string& occupancy) {
  return {{"externalInstallationId", "instalacion-1"},
          {"branchId", "sucursal-1"},
          {"pointId", "mesa-01"},
          {"accountId", "cuenta-1"},
          {"occupancyId", occupancy}};
}

// Takes the headers by value, so the range is added to a copy and the set passed by the caller can
// go on serving requests without one.
http::Headers with_range(http::Headers headers, const std::string& range) {
  headers.add("Range", range);
  return headers;
}

RawRequest post(const std::string& target, const http::Headers& headers,
                const json::Value& body = json::Value::object()) {
  return {.method = "POST", .target = target, .headers = headers, .body = body.dump()};
}

// A session that exists without recording anything (no capture is
// attached, so its recorder cannot start and it ends "failed").
std::string idle_session(TableFixture& table, const std::string& occupancy = "ocupacion-1") {
  http::Headers headers = table.bearer();
  // The key is derived from the occupancy: "ocupacion-2" sends "clave-ocupacion-2". Tests that
  // need several sessions must therefore pass different occupancies, since a repeated key with the
  // same body is answered with the session it made before.
  headers.add("Idempotency-Key", "clave-" + occupancy);
  RawAnswer started =
      table.send(post("/api/v1/tables/mesa-01/sessions", headers, start_body(occupancy)));
  EXPECT_EQ(started.status, 200) << started.body;
  return started.json().at("id").get<std::string>();
}

// Follows one recording through its life, so the steps depend on each other: the camera is
// attached before the start so that there is video to record, a part has to be listed before it
// can be fetched, and the events and totals are read after the close.
TEST(SessionRoad, StartRecordFetchMarkAndCloseOverHttp) {
  TableFixture table;
  table.attach_camera();

  // Started from the panel as the browser does, with an idempotency key.
  http::Headers start_headers = table.panel();
  start_headers.add("Idempotency-Key", "clave-partida-1");
  RawAnswer started =
      table.send(post("/api/v1/tables/mesa-01/sessions", start_headers, start_body("ocupacion-1")));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string sid = started.json().at("id").get<std::string>();
  EXPECT_EQ(started.json().at("status"), "starting");
  // The same key and the same body sent a second time must answer with the first session's id
  // instead of starting another one; the list at the end of the test, which holds exactly one
  // session, rests on this as well.
  RawAnswer again =
      table.send(post("/api/v1/tables/mesa-01/sessions", start_headers, start_body("ocupacion-1")));
  EXPECT_EQ(again.json().at("id"), sid);

  // The recorder lists its first part within a few seconds of video.
  json::Value timeline;
  // The lambda assigns to the outer timeline, so the answer that ended the wait is also the one
  // the checks below read. If the wait runs out, the last answer received is printed with the
  // failure.
  ASSERT_TRUE(eventually([&] {
    timeline =
        table.send({.target = "/api/v1/sessions/" + sid + "/timeline", .headers = table.bearer()})
            .json();
    return !timeline.at("segments").empty();
  })) << timeline;
  EXPECT_EQ(timeline.at("session").at("id"), sid);
  const std::string part = timeline.at("segments")[0].at("file").get<std::string>();
  // The part is read straight from the session's folder to have something to compare the served
  // bytes with. It has to be longer than 100 bytes so that the range asked for next is a true
  // portion of the file.
  const std::string bytes = read_file(table.store().media(sid) / part);
  ASSERT_GT(bytes.size(), 100u);

  // Both ends of a byte range are inclusive, so "bytes=0-99" is 100 bytes, the same as substr(0,
  // 100). The figure after the slash in Content-Range is the size of the whole file, not of the
  // portion sent.
  RawAnswer ranged = table.send({.target = "/media/" + sid + "/" + part,
                                 .headers = with_range(table.bearer(), "bytes=0-99")});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers.value("Content-Type"), "video/mp4");
  EXPECT_EQ(ranged.headers.value("Content-Range"), "bytes 0-99/" + std::to_string(bytes.size()));
  EXPECT_EQ(ranged.body, bytes.substr(0, 100));
  // HEAD announces the length of the whole part yet carries no body. It is sent with the panel's
  // headers while the GET used the bearer's, so both ways of identifying oneself are shown to
  // reach the media.
  RawAnswer head = table.send(
      {.method = "HEAD", .target = "/media/" + sid + "/" + part, .headers = table.panel()});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.value("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(head.body, "");

  // Only indexed parts are served.
  struct Refusal {
    std::string method;
    std::string target;
    const char* error;
  };
  // The message tells which check refused. A single name after the session that is not an indexed
  // part gives "Fragmento no disponible", and the percent-encoded "../" counts as such a name
  // rather than as a change of folder. A path with too few or too many pieces gives "Archivo no
  // disponible". An unknown session is named as such even though the part's name exists elsewhere,
  // and another method finds no route at all.
  const Refusal refusals[] = {
      {"GET", "/media/" + sid + "/segments.csv", "Fragmento no disponible"},
      {"GET", "/media/" + sid + "/ffmpeg.log", "Fragmento no disponible"},
      {"GET", "/media/" + sid + "/..", "Fragmento no disponible"},
      {"GET", "/media/" + sid + "/%2E%2E%2Fzud.avorir", "Fragmento no disponible"},
      {"GET", "/media/" + sid, "Archivo no disponible"},
      {"GET", "/media/" + sid + "/x/" + part, "Archivo no disponible"},
      {"GET", "/media/0123456789abcdef0123456789abcdef/" + part, "Sesión no encontrada"},
      {"POST", "/media/" + sid + "/" + part, "Ruta no encontrada"},
  };
  for (const Refusal& r : refusals) {
    RawAnswer answer =
        table.send({.method = r.method, .target = r.target, .headers = table.bearer()});
    EXPECT_EQ(answer.status, 404) << r.target;
    EXPECT_EQ(answer.json(), (json::Value{{"error", r.error}})) << r.target;
  }

  // Markers come back complete and ordered by their time.
  const std::string markers = "/api/v1/sessions/" + sid + "/markers";
  table.send(post(markers, table.panel(), {{"seconds", 3.5}, {"note", "Carambola a tres bandas"}}));
  // Posted second but earlier in time: 1 s must come before the 3.5 s marker, which shows that the
  // order is by time and not by arrival. The answer to a POST is the whole list, so no separate
  // GET is needed to see both, and a marker sent without a note comes back with an empty one.
  json::Value listed = table.send(post(markers, table.panel(), {{"seconds", 1}})).json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("seconds"), 1.0);
  EXPECT_EQ(listed[0].at("note"), "");
  EXPECT_EQ(listed[1].at("note"), "Carambola a tres bandas");
  EXPECT_EQ(listed[1].at("id").get<std::string>().size(), 36u);
  EXPECT_EQ(table.send({.target = markers, .headers = table.bearer()}).json(), listed);

  // Close with a long reason: it is cut to 200 characters, never mid-letter.
  std::string reason;
  for (int i = 0; i < 300; ++i) reason += "ñ";
  RawAnswer closed =
      table.send(post("/api/v1/sessions/" + sid + "/close", table.panel(), {{"reason", reason}}));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json().at("status"), "closed");
  json::Value events = table.send({.target = "/api/v1/events", .headers = table.bearer()}).json();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].at("kind"), "session.closed");
  // substr counts bytes, and "ñ" takes two of them in UTF-8: the 300 letters sent are 600 bytes,
  // and the 200 characters kept are 400. A cut that counted bytes instead of characters would
  // leave 100 letters and fail here.
  EXPECT_EQ(events[0].at("detail"), reason.substr(0, 400));
  // Events come newest first, so ids fall along the list. The comparison is strict, which also
  // requires at least one event besides the close: with a single entry, front and back would be
  // the same id.
  EXPECT_GT(events[0].at("id").get<int>(), events.back().at("id").get<int>());

  json::Value sessions =
      table.send({.target = "/api/v1/sessions", .headers = table.bearer()}).json();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("id"), sid);
  EXPECT_GT(sessions[0].at("recordedSeconds").get<double>(), 0);
}

TEST(SessionRoutes, PathsAndMethodsOfTheSessionFamily) {
  TableFixture table;
  const std::string sid = idle_session(table);
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* error;  // nullptr: a 200 answer
  };
  // Some neighbouring rows differ on purpose. A trailing slash is accepted after a session but not
  // after the list of tables, and an empty id between two slashes is an unknown session, not an
  // unknown route. The last two rows both lack an Idempotency-Key: an unknown table is answered
  // before the key is missed, and the missing key is what gets named although the body is empty
  // too.
  const Case cases[] = {
      {"GET", "/api/v1/sessions/" + sid, 200, nullptr},
      {"GET", "/api/v1/sessions/" + sid + "/", 200, nullptr},
      {"GET", "/api/v1/sessions/" + sid + "/timeline", 200, nullptr},
      {"GET", "/api/v1/tables", 200, nullptr},
      {"GET", "/api/v1/tables/", 404, "Ruta no encontrada"},
      {"GET", "/api/v1/sessions/" + sid + "/close", 404, "Ruta no encontrada"},
      {"POST", "/api/v1/sessions/" + sid, 404, "Ruta no encontrada"},
      {"POST", "/api/v1/sessions/" + sid + "/close/otra", 404, "Ruta no encontrada"},
      {"GET", "/api/v1/sessions/" + sid + "/otra", 404, "Ruta no encontrada"},
      {"POST", "/api/v1/sessions//close", 404, "Sesión no encontrada"},
      {"GET", "/api/v1/sessions/0123456789abcdef0123456789abcdef", 404, "Sesión no encontrada"},
      {"GET", "/api/v1/sessions/desconocida/markers", 404, "Sesión no encontrada"},
      {"POST", "/api/v1/tables/otra-mesa/sessions", 404, "Mesa no configurada"},
      {"POST", "/api/v1/tables/mesa-01/sessions", 422,
       "Se requiere Idempotency-Key de hasta 200 caracteres"},
  };
  for (const Case& c : cases) {
    // A GET goes out with no body at all and a POST with an empty object, so no POST row is turned
    // away for lack of a body.
    RawAnswer answer =
        table.send({.method = c.method,
                    .target = c.target,
                    .headers = table.bearer(),
                    .body = std::string(c.method) == "POST" ? "{}" : std::optional<std::string>()});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << ": " << answer.body;
    if (c.error) {
      EXPECT_EQ(answer.json(), (json::Value{{"error", c.error}})) << c.target;
    }
  }
  json::Value view =
      table.send({.target = "/api/v1/sessions/" + sid + "/", .headers = table.bearer()}).json();
  EXPECT_EQ(view.at("id"), sid);
  json::Value timeline =
      table.send({.target = "/api/v1/sessions/" + sid + "/timeline", .headers = table.bearer()})
          .json();
  // A session that recorded nothing still answers: its timeline holds an empty array, not null,
  // and the list gives it 0 recorded seconds.
  EXPECT_EQ(timeline.at("segments"), json::Value::array());
  json::Value listed = table.send({.target = "/api/v1/sessions", .headers = table.bearer()}).json();
  EXPECT_EQ(listed.at(0).at("recordedSeconds"), 0);
}

// A run list that a power cut left empty costs one session its recovery
// runs, never its first: the list still answers, that session names the
// damage in its own entry, and what the rest of it recorded still plays.
TEST(SessionRoutes, ADamagedRecordingIsNamedInItsOwnEntryAndTheRestPlays) {
  TableFixture table;
  const std::string older = idle_session(table, "ocupacion-1");
  const std::string broken = idle_session(table, "ocupacion-2");
  const std::string newer = idle_session(table, "ocupacion-3");
  // An index line reads name, start, end in seconds, so this session has one part that runs from 0
  // to 2. The contents of the part are plain text because the seconds are taken from the index and
  // the media route returns the bytes as they are.
  write_file(table.store().media(broken) / "part-000000.mp4", "primera");
  write_file(table.store().media(broken) / "segments.csv", "part-000000.mp4,0,2\n");
  write_file(table.store().media(broken) / "recoveries.json", "");
  write_file(table.store().media(newer) / "part-000000.mp4", "x");
  write_file(table.store().media(newer) / "segments.csv", "part-000000.mp4,0,2.5\n");

  RawAnswer answer = table.send({.target = "/api/v1/sessions", .headers = table.bearer()});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value listed = answer.json();
  ASSERT_EQ(listed.size(), 3u) << listed;
  // All three sessions carry this error of their own because no capture was attached when they
  // started. The damage is therefore appended after "; " on the broken one, and the other two must
  // show the plain text, which proves that the damage does not spread to them.
  const std::string failed = "503: Servidor de captura no disponible";
  EXPECT_EQ(listed[0].at("id"), newer);
  EXPECT_EQ(listed[0].at("recordedSeconds"), 2.5);
  EXPECT_EQ(listed[0].at("error"), failed);
  const std::string damaged = failed + "; Grabación dañada: recoveries.json no es JSON válido";
  EXPECT_EQ(listed[1].at("id"), broken);
  // The 2 seconds come from the first run, which needs nothing from recoveries.json; the
  // unreadable run list takes away only what it would have added.
  EXPECT_EQ(listed[1].at("recordedSeconds"), 2);
  EXPECT_EQ(listed[1].at("error"), damaged);
  EXPECT_EQ(listed[2].at("id"), older);
  EXPECT_EQ(listed[2].at("error"), failed);

  // The timeline names it too, beside the parts that play.
  const RawAnswer timeline =
      table.send({.target = "/api/v1/sessions/" + broken + "/timeline", .headers = table.bearer()});
  ASSERT_EQ(timeline.status, 200) << timeline.body;
  EXPECT_EQ(timeline.json().at("session").at("error"), damaged);
  EXPECT_EQ(timeline.json().at("segments"),
            json::parse_strict(R"([{"file": "part-000000.mp4", "start": 0.0, "end": 2.0}])"));
  const RawAnswer part =
      table.send({.target = "/media/" + broken + "/part-000000.mp4", .headers = table.bearer()});
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.body, "primera");
}

// The list keeps what it read of a folder that has not changed for a while,
// as a closed session's has not: every later change of the folder, as the
// recorder and recovery make them, shows in the very next list.
TEST(SessionRoutes, TheListShowsEachChangeOfARecordingFolderAtOnce) {
  namespace fs = std::filesystem;
  TableFixture table;
  const std::string sid = idle_session(table);
  const fs::path folder = table.store().media(sid);
  // All the part files exist from the start, although the index names just the first one. Later
  // changes can then touch an index alone, and the new seconds come from the added line and not
  // from a file that appeared with it.
  for (const char* part :
       {"part-000000.mp4", "part-000001.mp4", "recovery-a-000000.mp4", "recovery-a-000001.mp4"}) {
    write_file(folder / part, "x");
  }
  write_file(folder / "segments.csv", "part-000000.mp4,0,2\n");
  const auto append = [](const fs::path& file, const std::string& line) {
    // The stream is a temporary, so it is closed at the end of this statement and the line is in
    // the file before the next list is asked for.
    std::ofstream(file, std::ios::app) << line;
  };
  // Every time in the folder moved back to long ago (a different moment at
  // each call), so that the next list keeps its reading.
  int settled = 0;
  const auto settle = [&] {
    // The counter sets rounds about a minute apart. Were two rounds given the same moment, a file
    // changed between them would end up with the time it had before, and a reading kept from the
    // earlier round could be taken for a current one.
    const auto past =
        fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::minutes(++settled);
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      fs::last_write_time(entry.path(), past);
    }
    fs::last_write_time(folder, past);
    return past;
  };
  const auto listed = [&] {
    const json::Value sessions =
        table.send({.target = "/api/v1/sessions", .headers = table.bearer()}).json();
    EXPECT_EQ(sessions.size(), 1u) << sessions;
    return sessions.at(0);
  };
  const std::string damaged = "Grabación dañada: recoveries.json no es JSON válido";

  struct Change {
    const char* what;
    std::function<void()> make;
    double seconds;
    bool damaged;
  };
  // The changes pile up, so their order matters. The end starts at 2; the appended line takes it
  // to 4, and losing that part back to 2. The recovery run adds its offset to its own end: 10 + 2
  // = 12, then 10 + 4 = 14. With the run list torn only the first run counts, 2 again, and mended
  // with offset 20 it gives 20 + 4 = 24.
  const Change changes[] = {
      {"an index line appended", [&] { append(folder / "segments.csv", "part-000001.mp4,2,4\n"); },
       4, false},
      {"a listed part removed", [&] { fs::remove(folder / "part-000001.mp4"); }, 2, false},
      {"a recovery run added",
       [&] {
         write_file(folder / "recovery-a.csv", "recovery-a-000000.mp4,0,2\n");
         write_file(folder / "recoveries.json", R"([{"index": "recovery-a.csv", "offset": 10}])");
       },
       12, false},
      {"the recovery run's index appended",
       [&] { append(folder / "recovery-a.csv", "recovery-a-000001.mp4,2,4\n"); }, 14, false},
      // The first run still plays.
      {"the run list torn", [&] { write_file(folder / "recoveries.json", ""); }, 2, true},
      {"the run list mended",
       [&] {
         write_file(folder / "recoveries.json", R"([{"index": "recovery-a.csv", "offset": 20}])");
       },
       24, false},
  };
  for (const Change& change : changes) {
    settle();
    // This first list makes the server keep a reading of the settled folder; its result is not
    // needed. Without it there would be no kept reading for the change to outdate, and the check
    // after the change would prove nothing.
    listed();
    change.make();
    const json::Value view = listed();
    EXPECT_EQ(view.at("recordedSeconds"), change.seconds) << change.what;
    // The damage is searched for inside the error instead of compared with it, because the session
    // has an error of its own, from having had no capture, whether or not its recording is
    // damaged.
    EXPECT_EQ(view.at("error").dump().find(damaged) != std::string::npos, change.damaged)
        << change.what << ": " << view.at("error");
  }

  // What the checks above rest on: a reading is kept while the folder and
  // its files keep their times, even were a file rewritten in place.
  const auto past = settle();
  EXPECT_EQ(listed().at("recordedSeconds"), 24);
  // Only the last digit differs from what the file held, so its length stays the same too, and
  // both times are put back afterwards. A fresh reading would give 20 + 5 = 25; getting 24 shows
  // that the kept one was used.
  write_file(folder / "recovery-a.csv", "recovery-a-000000.mp4,0,2\nrecovery-a-000001.mp4,2,5\n");
  fs::last_write_time(folder / "recovery-a.csv", past);
  fs::last_write_time(folder, past);
  EXPECT_EQ(listed().at("recordedSeconds"), 24);
}

// Every time in a folder moved back to long ago, a different moment at each
// call, so that the next list keeps what it read there.
void settle(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  // The count is shared by all calls, so two folders settled one after the other also get
  // different moments. The folder must exist, since the iterator throws on a missing one.
  static int calls = 0;
  const auto past =
      fs::file_time_type::clock::now() - std::chrono::hours(1) - std::chrono::minutes(++calls);
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    fs::last_write_time(entry.path(), past);
  }
  fs::last_write_time(folder, past);
}

// The list as the single-session routes, which keep nothing, tell it: each
// view with the end of its timeline's last part, in the answer's own form.
std::string list_from_single_routes(TableFixture& table, const std::vector<std::string>& sids) {
  // The result is compared as text, so the ids must be passed in the order of the list, newest
  // first.
  json::Value sessions = json::Value::array();
  for (const std::string& sid : sids) {
    json::Value view =
        table.send({.target = "/api/v1/sessions/" + sid, .headers = table.bearer()}).json();
    const json::Value segments =
        table.send({.target = "/api/v1/sessions/" + sid + "/timeline", .headers = table.bearer()})
            .json()
            .at("segments");
    // The end is copied as the JSON value the timeline gave, never passed through a C++ number, so
    // a 0.0 is written as 0.0. The integer 0 is used just for a timeline without parts.
    view["recordedSeconds"] = segments.empty() ? json::Value(0) : segments.back().at("end");
    sessions.push_back(std::move(view));
  }
  return json::write(sessions, json::kAnswer);
}

// The list keeps what it wrote for a session whose row and folder stand
// still: each change of the row, and the folder moved to another media
// root, shows in the very next list, byte for byte as the session's own
// routes answer it.
TEST(SessionRoutes, TheListShowsEachChangeOfASessionRowAtOnce) {
  namespace fs = std::filesystem;
  TableFixture table;
  const std::string older = idle_session(table, "ocupacion-1");
  const std::string sid = idle_session(table, "ocupacion-2");
  const fs::path folder = table.store().media(sid);
  write_file(folder / "part-000000.mp4", "x");
  const fs::path elsewhere = table.dir().path() / "otro-disco";
  // The second root is prepared in full before the loop, with its marker, the session's folder and
  // an index that ends at 7.25. The last change then needs to alter nothing but the root stored
  // for the session.
  mark_media_root(elsewhere, table.store().data);
  fs::create_directories(elsewhere / sid);
  write_file(elsewhere / sid / "part-000000.mp4", "x");
  write_file(elsewhere / sid / "segments.csv", "part-000000.mp4,0,7.25\n");
  const auto sql = [&](const std::string& statement) {
    // The statement is captured by value because it is a parameter that is gone by the time the
    // change runs; the table and the id outlive the changes and are held by reference. The id is
    // bound to the single placeholder that each statement must have.
    return [&table, &sid, statement] {
      table.store().db([&](sqlite::Connection& db) { db.execute(statement, sid); });
    };
  };
  // Created ahead of the loop so that the purge rows can be inserted and deleted there, and so
  // that the arrival of the table itself is not part of any change under test.
  table.store().db([](sqlite::Connection& db) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS retention_purges(session_id TEXT PRIMARY KEY,at REAL NOT "
        "NULL,state TEXT NOT NULL)");
  });

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"closed", sql("UPDATE sessions SET status='closed',closed='2024-05-01T10:00:00+00:00' "
                     "WHERE id=?")},
      {"an error noted", sql("UPDATE sessions SET error='Cámara «perdida»' WHERE id=?")},
      {"the metadata rewritten",
       sql(R"(UPDATE sessions SET metadata='{"occupancyId": "otra", "n": [1, 2.5]}' WHERE id=?)")},
      // 0 and 0.0 are equal numbers but not the same answer.
      {"a first part that ends at 0",
       [&] { write_file(folder / "segments.csv", "part-000000.mp4,0,0\n"); }},
      {"purged", sql("INSERT INTO retention_purges(session_id,at,state) VALUES(?,1700000000.5,"
                     "'done')")},
      {"the purge undone", sql("DELETE FROM retention_purges WHERE session_id=?")},
      {"moved to another media root",
       [&] {
         table.store().db([&](sqlite::Connection& db) {
           db.execute("UPDATE media_roots SET root=? WHERE session_id=?", elsewhere.string(), sid);
         });
       }},
  };
  for (const Change& change : changes) {
    settle(folder);
    // The other root is settled as well, so when the session moves there its files look just as
    // old as the ones it leaves. No recent time gives the move away; the changed root has to be
    // noticed by itself.
    settle(elsewhere / sid);
    table.send({.target = "/api/v1/sessions", .headers = table.bearer()});
    change.make();
    const RawAnswer listed = table.send({.target = "/api/v1/sessions", .headers = table.bearer()});
    ASSERT_EQ(listed.status, 200) << change.what << ": " << listed.body;
    EXPECT_EQ(listed.body, list_from_single_routes(table, {sid, older})) << change.what;
  }
  // Agreement with the single routes would also hold if both had ignored the move. Finding the
  // 7.25 that exists only in the second root's index shows that the new folder was really read.
  EXPECT_NE(table.send({.target = "/api/v1/sessions", .headers = table.bearer()})
                .body.find(R"("recordedSeconds": 7.25)"),
            std::string::npos);
}

// A session whose drive is gone says so where its video is asked for,
// rather than that nothing was recorded.
TEST(SessionRoutes, TheTimelineAndAClipOfASessionWhoseDriveIsGoneSaySo) {
  TableFixture table;
  const std::string sid = idle_session(table);
  const std::filesystem::path drive = table.dir().path() / "unidad";
  // The folder exists but holds neither a marker nor the session's folder, like the empty mount
  // point left when a drive is pulled. Its mere existence must not pass for the drive being there.
  std::filesystem::create_directories(drive);
  table.store().db([&](sqlite::Connection& db) {
    db.execute("UPDATE media_roots SET root=? WHERE session_id=?", drive.string(), sid);
  });
  http::Headers headers = table.bearer();
  headers.add("Idempotency-Key", "clip-1");
  // Both requests are sent before anything is checked. The clip carries its own idempotency key
  // and a valid span, so that the missing drive is what its answer has to name.
  const RawAnswer answers[] = {
      table.send({.target = "/api/v1/sessions/" + sid + "/timeline", .headers = table.bearer()}),
      table.send(post("/api/v1/sessions/" + sid + "/clips", headers, {{"start", 0}, {"end", 4}})),
  };
  for (const RawAnswer& answer : answers) {
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.json(),
              (json::Value{{"error",
                            "Unidad de videos no disponible; reconéctala para recuperar la "
                            "grabación"}}));
  }
  // Neither request may create a folder or file here, as it would land on the disk below the mount
  // point and make the absent drive look present.
  EXPECT_TRUE(std::filesystem::is_empty(drive));
}

// A session whose drive is gone stays in the list with why nothing of it
// shows, rather than as a session that recorded nothing, and shows its
// recording again once the drive is back.
TEST(SessionRoutes, TheListSaysWhenASessionsDriveIsMissing) {
  namespace fs = std::filesystem;
  TableFixture table;
  const std::string sid = idle_session(table);
  const fs::path point = table.dir().path() / "unidad";
  const std::string missing =
      "Unidad de videos no disponible; reconéctala para recuperar la grabación";
  std::string why;
  const auto plug = [&] {
    // Each call mounts a new volume of 16 MiB (16 << 20 bytes), which starts out empty, so the
    // marker, the session's folder and its index are written again every time. When mounting is
    // refused, the empty optional is returned with the reason left in why.
    auto drive = SmallVolume::mount(point, 16u << 20, why);
    if (!drive) return drive;
    mark_media_root(point, table.store().data);
    fs::create_directories(point / sid);
    write_file(point / sid / "part-000000.mp4", "x");
    write_file(point / sid / "segments.csv", "part-000000.mp4,0,7.25\n");
    return drive;
  };
  std::optional<SmallVolume> drive = plug();
  if (!drive) GTEST_SKIP() << why;
  table.store().db([&](sqlite::Connection& db) {
    db.execute("UPDATE media_roots SET root=? WHERE session_id=?", point.string(), sid);
  });
  const auto listed = [&]() -> json::Value {
    const RawAnswer answer = table.send({.target = "/api/v1/sessions", .headers = table.bearer()});
    EXPECT_EQ(answer.status, 200) << answer.body;
    for (const json::Value& entry : answer.json())
      if (entry.at("id") == sid) return entry;
    ADD_FAILURE() << "not listed: " << answer.body;
    return json::Value::object();
  };

  struct Row {
    const char* what;
    // The session's own error, as its row has it.
    json::Value own;
    bool plugged;
    json::Value error;
    json::Value seconds;
  };
  // The rows run in order and carry the drive's state along. The missing-drive text stands alone
  // when the session has no error or already has that very text, so it is not repeated; any other
  // error is kept in front of it, joined by "; ". The last row shows that none of this was stored,
  // since error and seconds return to what the first row had.
  const Row rows[] = {
      {"the drive there", nullptr, true, nullptr, 7.25},
      {"the drive pulled", nullptr, false, missing, 0},
      {"pulled after an interruption for it", missing, false, missing, 0},
      {"pulled after another error", "Cámara perdida", false, "Cámara perdida; " + missing, 0},
      {"the drive back", nullptr, true, nullptr, 7.25},
  };
  for (const Row& row : rows) {
    // The drive is mounted only when a row wants it and it is not there, and resetting an optional
    // that is already empty does nothing, so consecutive pulled rows are fine. A mount refused at
    // this point fails the assertion below with its reason instead of skipping.
    if (row.plugged && !drive) drive = plug();
    if (!row.plugged) drive.reset();
    ASSERT_EQ(drive.has_value(), row.plugged) << row.what << ": " << why;
    table.store().db([&](sqlite::Connection& db) {
      if (row.own.is_null()) {
        db.execute("UPDATE sessions SET error=NULL WHERE id=?", sid);
      } else {
        db.execute("UPDATE sessions SET error=? WHERE id=?", row.own.get<std::string>(), sid);
      }
    });
    const json::Value entry = listed();
    // An entry without the field reads as null, so a missing error equals an explicit null one.
    // Missing seconds would also read as null and then differ from both 0 and 7.25, so that field
    // has to be present.
    EXPECT_EQ(entry.value("error", json::Value()), row.error) << row.what;
    EXPECT_EQ(entry.value("recordedSeconds", json::Value()), row.seconds) << row.what;
    // Nothing is written in the drive's place.
    if (!row.plugged) EXPECT_TRUE(fs::is_empty(point)) << row.what;
  }
}

// While a recording runs, the list never shows less than the timeline
// showed before it was asked, nor more than the timeline shows after.
TEST(SessionRoutes, TheListKeepsUpWithALiveRecording) {
  TableFixture table;
  table.attach_camera();
  http::Headers headers = table.bearer();
  headers.add("Idempotency-Key", "clave-en-vivo");
  const RawAnswer started =
      table.send(post("/api/v1/tables/mesa-01/sessions", headers, start_body("ocupacion-1")));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string sid = started.json().at("id").get<std::string>();
  const auto timeline_end = [&] {
    const json::Value segments =
        table.send({.target = "/api/v1/sessions/" + sid + "/timeline", .headers = table.bearer()})
            .json()
            .at("segments");
    return segments.empty() ? 0.0 : segments.back().at("end").get<double>();
  };

  // Reads for 8 s at least, and on until a few parts are listed; the
  // 60 s are a bound for a loaded machine.
  double last = 0;
  const auto start = std::chrono::steady_clock::now();
  // The first condition keeps reading for 8 s whatever has been listed; the second goes on past
  // that only while the end is still at 2 s or less. With an end of 4 at the eighth second the
  // loop stops there, and with nothing listed it gives up at 60 s, leaving the check after the
  // loop to fail.
  while (std::chrono::steady_clock::now() < start + std::chrono::seconds(8) ||
         (last <= 2 && std::chrono::steady_clock::now() < start + std::chrono::seconds(60))) {
    // The recording grows between requests, so the listed value cannot be compared for equality.
    // Reading the timeline on both sides brackets it: a list that lags falls below the first
    // reading, and one that runs ahead exceeds the second. The order of the three requests must
    // stay as it is.
    const double before = timeline_end();
    const double listed = table.send({.target = "/api/v1/sessions", .headers = table.bearer()})
                              .json()
                              .at(0)
                              .at("recordedSeconds")
                              .get<double>();
    const double after = timeline_end();
    EXPECT_LE(before, listed);
    EXPECT_LE(listed, after);
    last = after;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(last, 2) << "the recording should have listed a few parts";
  table.send(post("/api/v1/sessions/" + sid + "/close", table.bearer()));
}

TEST(SessionRoutes, MarkerTimesAndNotesAreChecked) {
  TableFixture table;
  const std::string markers = "/api/v1/sessions/" + idle_session(table) + "/markers";
  // Each "é" is two bytes in UTF-8, so the longest accepted note has 1000 bytes: the limit of 500
  // counts characters. One more letter, even a single-byte one, must be refused.
  std::string note_500, note_501;
  for (int i = 0; i < 500; ++i) note_500 += "é";
  note_501 = note_500 + "x";
  struct Case {
    const char* name;
    json::Value body;
    const char* error;  // nullptr: stored
  };
  // Zero is accepted and 1000000000 is not, so the range includes its lower end and excludes its
  // upper one. A boolean is not taken as 0 or 1, nor text as a number, and a note may be left out
  // but not sent as null.
  const Case cases[] = {
      {"zero", {{"seconds", 0}}, nullptr},
      {"just below the bound", {{"seconds", 999999999.5}}, nullptr},
      {"500 characters", {{"seconds", 2}, {"note", note_500}}, nullptr},
      {"at the bound", {{"seconds", 1000000000}}, "Tiempo inválido"},
      {"negative", {{"seconds", -0.5}}, "Tiempo inválido"},
      {"as text", {{"seconds", "5"}}, "Tiempo inválido"},
      {"as boolean", {{"seconds", true}}, "Tiempo inválido"},
      {"missing", {{"note", "sin tiempo"}}, "Tiempo inválido"},
      {"501 characters", {{"seconds", 2}, {"note", note_501}}, "Nota inválida"},
      {"null note", {{"seconds", 2}, {"note", nullptr}}, "Nota inválida"},
      {"number note", {{"seconds", 2}, {"note", 7}}, "Nota inválida"},
  };
  std::size_t stored = 0;
  for (const Case& c : cases) {
    RawAnswer answer = table.send(post(markers, table.bearer(), c.body));
    if (c.error) {
      EXPECT_EQ(answer.status, 422) << c.name;
      EXPECT_EQ(answer.json(), (json::Value{{"error", c.error}})) << c.name;
    } else {
      EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body;
      // Each accepted marker is answered with the whole list, whose size must grow by exactly one.
      // The count advances only in this branch, so a refused marker that was stored anyway would
      // show up at the next accepted one or in the final check.
      EXPECT_EQ(answer.json().size(), ++stored) << c.name;
    }
  }
  // Numbers no double holds are numbers too, none of them a time.
  for (const std::string seconds :
       {"NaN", "Infinity", "-Infinity", "1e400", "100000000000000000000000"}) {
    // The body is put together as text so that these spellings arrive exactly as written. 1e400 is
    // beyond the largest double and the long integer beyond 64 bits; all of them must be refused
    // for their time, not as an unreadable request.
    const RawAnswer answer = table.send({.method = "POST",
                                         .target = markers,
                                         .headers = table.bearer(),
                                         .body = R"({"seconds": )" + seconds + "}"});
    EXPECT_EQ(answer.status, 422) << seconds;
    EXPECT_EQ(answer.json(), (json::Value{{"error", "Tiempo inválido"}})) << seconds;
  }
  // A name given twice is refused, not read as its last value.
  const RawAnswer repeated = table.send({.method = "POST",
                                         .target = markers,
                                         .headers = table.bearer(),
                                         .body = R"({"seconds": 1, "seconds": 2})"});
  // Here the request as a whole is refused, with a different message from the one for a bad time,
  // although either of the two values would have been valid alone.
  EXPECT_EQ(repeated.status, 422) << repeated.body;
  EXPECT_EQ(repeated.json(), (json::Value{{"error", "Solicitud inválida"}}));
  EXPECT_EQ(table.send({.target = markers, .headers = table.bearer()}).json().size(), stored);
}

TEST(Health, SourceAndMediaFolderShapeTheAnswer) {
  struct Case {
    json::Value extra;
    bool demo;
    const char* source_type;
    bool storage;
  };
  TempDir outside;
  // The demo flag is expected exactly where no source is configured, with "IP" as the type
  // reported then, and "USB" follows from the "usb:" prefix. For storage, a media folder that does
  // not exist and one that exists without being a marked root must both count as unavailable.
  const Case cases[] = {
      {json::Value::object(), true, "IP", true},
      {{{"source", "usb:Cámara HD"}}, false, "USB", true},
      {{{"source", "rtsp://192.168.1.64/stream"}}, false, "IP", true},
      {{{"mediaDirectory", (outside.path() / "unidad-ausente").string()}}, true, "IP", false},
      // The mount point a drive left behind, on the system disk.
      {{{"mediaDirectory", outside.path().string()}}, true, "IP", false},
  };
  for (const Case& c : cases) {
    TableFixture table(c.extra);
    // A source left in the fixture's configuration would turn the demo answer off, so it is
    // removed for the cases that do not bring one.
    if (!c.extra.contains("source")) {
      table.store().update_config([](json::Value& config) { config.erase("source"); });
    }
    RawAnswer answer = table.send({.target = "/api/v1/health", .headers = table.bearer()});
    ASSERT_EQ(answer.status, 200) << c.extra;
    json::Value health = answer.json();
    EXPECT_EQ(health.at("demo"), c.demo) << c.extra;
    EXPECT_EQ(health.at("sourceType"), c.source_type) << c.extra;
    EXPECT_EQ(health.at("mediaStorageAvailable"), c.storage) << c.extra;
    EXPECT_TRUE(health.at("freeBytes").is_number_integer());
    // Compares two truth values: free space must be above zero where the storage is available and
    // must not be where it is missing, so the space of the system disk is not reported in place of
    // an absent drive's. The field stays an integer in both situations.
    EXPECT_EQ(health.at("freeBytes").get<std::int64_t>() > 0, c.storage) << c.extra;
  }
}

}  // namespace
}  // namespace zivora::testing
