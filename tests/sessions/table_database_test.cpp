/*
 * Checks what the table's database holds and how it is read back: time texts, event codes and
 * severities, the repair and file sweep on opening, the rule of one live session per table, the
 * session view and the media roots. Tests that need a session in a given state insert its row
 * directly instead of running a recorder. The restart tests keep one order: fill the database and
 * folders, reset the Store, then open another on the same data folder, since the repair and the
 * sweep happen on opening. BareStoreCore serves where the schema has to stand without the rest of
 * the Store.
 */
#include <gtest/gtest.h>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/sqlite.h"
#include "sessions/store_fixture.h"
#include "table/store/store_core.h"

namespace zivora::testing {
namespace {
namespace chrono = std::chrono;
namespace fs = std::filesystem;

// sys_days counts from midnight UTC, so the expected texts carry +00:00 whatever the machine's
// time zone.
chrono::system_clock::time_point at(int year, unsigned month, unsigned day, int hour, int minute,
                                    int second, int micros) {
  return chrono::sys_days(chrono::year(year) / month / day) + chrono::hours(hour) +
         chrono::minutes(minute) + chrono::seconds(second) + chrono::microseconds(micros);
}

TEST(TimeText, WritesMicrosecondsOnlyWhenThereAreAny) {
  struct Case {
    chrono::system_clock::time_point time;
    const char* text;
  };
  const Case cases[] = {
      {at(2025, 3, 1, 18, 4, 9, 250000), "2025-03-01T18:04:09.250000+00:00"},
      {at(2025, 3, 1, 18, 4, 9, 0), "2025-03-01T18:04:09+00:00"},
      {at(2025, 3, 1, 18, 4, 9, 1), "2025-03-01T18:04:09.000001+00:00"},
      {at(1999, 12, 31, 23, 59, 59, 999999), "1999-12-31T23:59:59.999999+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::time_text(c.time), c.text);
    EXPECT_EQ(store::parse_time_text(c.text), c.time) << c.text;
  }
  // Reading accepts more forms than writing produces. 20:04:09.5+02:00 less its two hours is
  // 18:04:09.5 UTC, and .5 s is 500000 microseconds.
  EXPECT_EQ(store::parse_time_text("2025-03-01T18:04:09Z"), at(2025, 3, 1, 18, 4, 9, 0));
  EXPECT_EQ(store::parse_time_text("2025-03-01T20:04:09.5+02:00"),
            at(2025, 3, 1, 18, 4, 9, 500000));
  for (const char* bad : {"", "2025-03-01", "2025-13-01T00:00:00+00:00", "2025-03-01T18:04:09x"}) {
    EXPECT_THROW(store::parse_time_text(bad), InvalidValue) << bad;
  }
}

TEST(EventRelay, NamesAndSeveritiesForThePerformanceMonitor) {
  struct Case {
    const char* kind;
    const char* code;
    const char* severity;
  };
  // The code is the kind with the dot turned into an underscore. Of these kinds the two failures
  // and the interruption are critical, while the one that asks for review is only info.
  const Case cases[] = {
      {"session.recording_failed", "session_recording_failed", "critical"},
      {"session.recording_interrupted", "session_recording_interrupted", "critical"},
      {"session.automatic_reconnection_failed", "session_automatic_reconnection_failed",
       "critical"},
      {"clip.ready", "clip_ready", "info"},
      {"session.reconnection_requires_review", "session_reconnection_requires_review", "info"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::event_code(c.kind), c.code);
    EXPECT_EQ(store::event_severity(c.kind), c.severity) << c.kind;
  }
}

class TableDatabaseTest : public StoreTest {
 protected:
  // Writes the row directly, so a session can be in a state no recorder brought it to. Each id
  // gets its own table and occupancy, which lets several live sessions stand side by side under
  // the rule of one per table.
  void insert(sessions::Store& store, const std::string& id, const std::string& status,
              const std::optional<std::string>& error = std::nullopt) {
    store.db([&](sqlite::Connection& connection) {
      connection.execute(
          "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created,error) "
          "VALUES(?,?,?,?,?,?,?)",
          id, "mesa-" + id, "occ-" + id, R"({"occupancyId": "o", "n": 1})", status,
          "2025-03-01T18:04:09+00:00", error);
    });
  }
};

TEST_F(TableDatabaseTest, RestartRepairInterruptsOnlySessionsThatWereRunning) {
  make_store(StandIn::Idle);
  const std::string restart = "Servidor reiniciado: revisar cobertura antes de reanudar";
  struct Case {
    std::string id, before;
    std::optional<std::string> error;
    std::string after;
    std::optional<std::string> error_after;
  };
  // Starting, recording and closing mean a recorder was at work. A session already interrupted
  // keeps its own error, and closed and failed ones are left as they are.
  const std::vector<Case> cases = {
      {std::string(32, 'a'), "starting", std::nullopt, "interrupted", restart},
      {std::string(32, 'b'), "recording", std::nullopt, "interrupted", restart},
      {std::string(32, 'c'), "closing", std::nullopt, "interrupted", restart},
      {std::string(32, 'd'), "interrupted", "Cámara o motor detenido; consulta registro local",
       "interrupted", "Cámara o motor detenido; consulta registro local"},
      {std::string(32, 'e'), "closed", std::nullopt, "closed", std::nullopt},
      {std::string(32, 'f'), "failed", "503: x", "failed", "503: x"},
  };
  for (const Case& c : cases) insert(*store, c.id, c.before, c.error);
  store.reset();

  make_store(StandIn::Idle);
  for (const Case& c : cases) {
    const json::Value view = store->session(c.id);
    EXPECT_EQ(view["status"], c.after) << c.before;
    EXPECT_EQ(view["error"], c.error_after ? json::Value(*c.error_after) : json::Value(nullptr))
        << c.before;
    // The repair changes the rows without recording an event.
    EXPECT_TRUE(event_kinds(*store, c.id).empty());
  }
}

// A start finds the folders of the sessions a stopped server left live with
// whatever their recorders were writing when they died: the recorder's parts
// that no index lists go, everything else stays.
TEST_F(TableDatabaseTest, TheStartSweepsTheTornPartsOfTheSessionsItFindsInterrupted) {
  make_store(StandIn::Idle);
  const std::string recovery = "recovery-" + std::string(32, '7');
  struct Entry {
    std::string name;
    bool kept;
  };
  const std::vector<Entry> entries = {
      {"part-000000.mp4", true},          // listed by segments.csv
      {"part-000001.mp4", false},         // torn
      {recovery + "-000000.mp4", true},   // listed by the recovery run's index
      {recovery + "-000001.mp4", false},  // torn
      {"part-1000000.mp4", false},        // torn, past a million parts
      {"part-000002.mp4.tmp", true},      // no part of the recorder's
      {"clip-000003.mp4", true},          // no part of the recorder's
      {"ffmpeg.log", true},
      {"segments.csv", true},
      {recovery + ".csv", true},
      {"recoveries.json", true},
  };
  const auto fill = [&](const std::string& sid) {
    const fs::path folder = temp / "data" / sid;
    fs::create_directories(folder);
    // The same text goes into each file first; the indexes and the run list then get their real
    // contents, because being listed is what decides whether a part stays.
    for (const Entry& entry : entries) write_file(folder / entry.name, "x");
    write_file(folder / "segments.csv", "part-000000.mp4,0.000000,2.000000\n");
    write_file(folder / (recovery + ".csv"), recovery + "-000000.mp4,0.000000,2.000000\n");
    write_file(folder / "recoveries.json",
               json::Value::array({{{"index", recovery + ".csv"}, {"offset", 10}}}).dump());
    // A folder and a link under a part's name are no torn part.
    fs::create_directory(folder / "part-000004.mp4");
    write_file(temp / "outside.mp4", "x");
    // The link's target lies outside the session folder; the sweep must remove neither the link
    // nor the file behind it, which the last check confirms.
    fs::create_symlink(temp / "outside.mp4", folder / "part-000005.mp4");
  };
  const std::string live(32, 'b'), interrupted(32, 'd'), closed(32, 'e');
  insert(*store, live, "recording");
  insert(*store, interrupted, "interrupted", "Disco insuficiente");
  insert(*store, closed, "closed");
  for (const std::string& sid : {live, interrupted, closed}) fill(sid);
  store.reset();

  make_store(StandIn::Idle);
  for (const std::string& sid : {live, interrupted, closed}) {
    const fs::path folder = temp / "data" / sid;
    for (const Entry& entry : entries) {
      // The live session is interrupted by the repair and swept like the one found interrupted.
      // The closed one keeps even its torn parts.
      EXPECT_EQ(fs::exists(folder / entry.name), entry.kept || sid == closed)
          << sid.substr(0, 1) << ": " << entry.name;
    }
    EXPECT_TRUE(fs::is_directory(folder / "part-000004.mp4"));
    EXPECT_TRUE(fs::is_symlink(folder / "part-000005.mp4"));
  }
  EXPECT_TRUE(fs::exists(temp / "outside.mp4"));
}

TEST_F(TableDatabaseTest, TheDatabaseRefusesASecondLiveSessionOfATable) {
  make_store(StandIn::Idle);
  auto insert_for_table = [&](const std::string& id, const std::string& status) {
    store->db([&](sqlite::Connection& connection) {
      connection.execute(
          "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) "
          "VALUES(?,'mesa-01',?,'{}',?,'t')",
          id, "occ-" + id, status);
    });
  };
  // A closed or failed session leaves the table free, an interrupted one holds it. The rows go
  // past Store::start, so the refusal of the third comes from the database itself, as a
  // sqlite::Error and not an ApiError.
  insert_for_table(std::string(32, '1'), "closed");
  insert_for_table(std::string(32, '2'), "interrupted");
  EXPECT_THROW(insert_for_table(std::string(32, '3'), "starting"), sqlite::Error);
  insert_for_table(std::string(32, '4'), "failed");
}

TEST_F(TableDatabaseTest, SessionViewCarriesElevenMembersInEveryState) {
  make_store(StandIn::Idle);
  const std::vector<std::string> states = {"starting",    "recording", "closing",
                                           "interrupted", "closed",    "failed"};
  char letter = 'a';
  for (const std::string& state : states) {
    const std::string id(32, letter++);
    insert(*store, id, state);
    const json::Value view = store->session(id);
    std::vector<std::string> names;
    for (const auto& item : view.items()) names.push_back(item.key());
    // The order is compared as well as the names, so adding or moving a member of the view has to
    // be matched here.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "table_id", "occupancy", "metadata", "status",
                                               "created", "closed", "error", "recordingConfirmed",
                                               "mediaAvailable", "deletedAt"}));
    EXPECT_EQ(view["metadata"], (json::Value{{"occupancyId", "o"}, {"n", 1}}));
    EXPECT_EQ(view["recordingConfirmed"], state == "recording") << state;
    EXPECT_TRUE(view["closed"].is_null());
    EXPECT_TRUE(view["error"].is_null());
    // No state takes the media away by itself, not even failed; the next test shows that a purge
    // row does.
    EXPECT_EQ(view["mediaAvailable"], true);
    EXPECT_TRUE(view["deletedAt"].is_null());
  }
}

TEST_F(TableDatabaseTest, APurgeRowMakesTheMediaUnavailableWhateverItsState) {
  make_store(StandIn::Idle);
  const std::string id(32, 'a');
  insert(*store, id, "closed");
  store->db([&](sqlite::Connection& connection) {
    connection.exec(
        "CREATE TABLE IF NOT EXISTS retention_purges(session_id TEXT PRIMARY KEY,at REAL NOT "
        "NULL,state TEXT NOT NULL)");
    connection.execute(
        "INSERT INTO retention_purges(session_id,state,at) VALUES(?,'pending',1700000000.5)", id);
  });
  // A purge still pending already hides the media. deletedAt is the row's own number, not a time
  // text, and 1700000000.5 has an exact double, so plain equality holds.
  const json::Value view = store->session(id);
  EXPECT_EQ(view["mediaAvailable"], false);
  EXPECT_EQ(view["deletedAt"], 1700000000.5);
}

TEST_F(TableDatabaseTest, UnknownSessionIsNotFound) {
  make_store(StandIn::Idle);
  // An id of the wrong form, such as a path, gets the same 404 as a well-formed id that no row
  // has.
  for (const char* id : {"", "0123456789abcdef0123456789abcdef", "../x"}) {
    try {
      store->session(id);
      ADD_FAILURE() << id;
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 404);
      EXPECT_EQ(error.message(), "Sesión no encontrada");
    }
  }
}

// The Store's state alone, without the components the Store builds.
class BareStoreCore : public store::StoreCore {
 public:
  using StoreCore::StoreCore;
  double broadcast_until() const override { return 0; }
};

// Where each session was recorded belongs to the Store's own schema, so it
// stands before any component is built; a database of an earlier version
// keeps working, whether it holds the table with its rows or not yet.
TEST_F(TableDatabaseTest, TheStoreStateHoldsTheRecordedMediaRoots) {
  const std::string sid(32, 'a');
  const std::string usb = (temp / "usb").string();
  using Earlier = std::function<void(const json::Value& config, sqlite::Connection& database)>;
  struct Case {
    const char* name;
    Earlier earlier;   // what an earlier version left in the database
    std::string root;  // where the session lies then; empty: the data folder
  };
  const std::vector<Case> cases = {
      {"a new database", [](const json::Value&, sqlite::Connection&) {}, ""},
      {"an earlier database without the table",
       [](const json::Value& config, sqlite::Connection& database) {
         { const BareStoreCore earlier(config, {}); }
         // Building the core first gives the full schema, and dropping one table leaves a database
         // that lacks only that one. The core lived in a block of its own and is gone by now.
         database.exec("DROP TABLE media_roots");
       },
       ""},
      {"an earlier database with the table and its rows",
       [&](const json::Value&, sqlite::Connection& database) {
         // Runs before any core has opened this database, so the core has to accept a table that
         // exists and keep its rows.
         database.exec("CREATE TABLE media_roots(session_id TEXT PRIMARY KEY,root TEXT NOT NULL)");
         database.execute("INSERT INTO media_roots VALUES(?,?)", sid, usb);
       },
       usb},
  };
  for (const Case& c : cases) {
    TempDir folder;
    json::Value config = config_for("ffmpeg");
    config["dataDir"] = (folder / "data").string();
    fs::create_directories(folder / "data");
    {
      // In a block of its own so that this connection is closed before the core opens the same
      // file.
      sqlite::Connection database = sqlite::Connection::open(folder / "data" / "zud.avorir");
      c.earlier(config, database);
    }
    const BareStoreCore core(config, {});
    const fs::path data = fs::canonical(folder / "data");
    // A session with no row falls back to the resolved data folder; one with a row lies under the
    // stored root.
    EXPECT_EQ(core.media(sid), (c.root.empty() ? data : fs::path(c.root)) / sid) << c.name;
    core.db([&](sqlite::Connection& connection) {
      // Works in all three cases only if the table stands. The usb folder is never created, so the
      // stored root is given back without needing to exist.
      connection.execute("INSERT INTO media_roots VALUES(?,?)", std::string(32, 'b'), usb);
    });
    EXPECT_EQ(core.media_root(std::string(32, 'b')), usb) << c.name;
  }
}

TEST_F(TableDatabaseTest, DataFolderIsResolvedAndCreated) {
  fs::create_directories(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  json::Value config = config_for("ffmpeg");
  // Goes through a link and a folder x that does not exist, and steps back out of it. The path has
  // to come out as real/data, where the database file must then lie.
  config["dataDir"] = (temp / "link" / "x" / ".." / "data").string();
  make_store(config, quick_options());
  EXPECT_EQ(store->data, fs::canonical(temp / "real" / "data"));
  EXPECT_TRUE(fs::exists(temp / "real" / "data" / "zud.avorir"));
}

}  // namespace
}  // namespace zivora::testing
