// The occupancy observer inside the table server: a stand-in Korvane
// database, the real Store and the in-process client.
#include "table/pos/korvane_bridge.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "assembly/sessions/store.h"
#include "base/program/config.h"
#include "sessions/store_fixture.h"
#include "support/eventually.h"
#include "support/pos_database.h"
#include "table/discovery/devices.h"

namespace zivora::pos {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The opening time goes into the id as text, so the two ids below hold for this exact spelling.
constexpr const char* kOpened = "2026-12-17T10:00:00+00:00";
// UUIDv5(URL, ["korvane-observer-test",1,7,1,kOpened,1]) and its split at
// timer start 2.
constexpr const char* kBaseOccupancy = "6e639e3a-452e-5355-a221-ab3430785aad";
// The ids are written out and not computed here, so a change in how they are made fails the tests
// instead of changing both sides alike.
constexpr const char* kTimerOccupancy = "e10118e1-a48e-59b1-a4ab-c3708e95e994";

class BridgeTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    json::Value config =
        config_for(testing::write_recorder(temp.path(), testing::StandIn::ListsPart));
    // The bridge only waits while the mode is "standalone", so the connector's own mode is set
    // before the store is made.
    config["controlMode"] = "korvane";
    make_store(config, testing::quick_options());
  }

  // Builds a bridge from a valid file with `extra` laid over it. The new bridge replaces the one
  // before, so a reference from an earlier call must not be used afterwards, and a thread running
  // the old one has to be joined first. All of them share one state folder, so a later bridge
  // finds what an earlier one saved.
  Bridge& bridge(json::Value extra = json::Value::object()) {
    json::Value file = {{"enabled", true},
                        {"sourceDb", pos.path().string()},
                        {"installationId", "korvane-observer-test"},
                        {"tableId", "mesa-01"},
                        {"autoBindSingleTable", true},
                        {"pollSeconds", 1}};
    for (const auto& [key, value] : extra.items()) file[key] = value;
    observer = std::make_unique<Bridge>(file, store->data / "korvane-bridge",
                                        std::make_unique<LocalClient>(*store, *store->devices));
    return *observer;
  }

  json::Value status_file() const {
    return json::parse_strict(testing::read_file(store->data / "korvane-bridge" / "status.json"));
  }

  // Steps until the step reports `phase`.
  json::Value step_until(const std::string& phase) {
    // Kept outside the lambda so that a failure can show the last status seen.
    json::Value last;
    if (!testing::eventually([&] {
          last = observer->step();
          return last.at("phase") == phase;
        }))
      ADD_FAILURE() << "never " << phase << ": " << last.dump();
    return last;
  }

  testing::PosDatabase pos{temp.path() / "pos"};
  std::unique_ptr<Bridge> observer;
};

TEST_F(BridgeTest, AnOpenAccountRecordsUntilItIsClosed) {
  // add_point() takes the point before the branch and open_account() the branch before the point:
  // both lines mean point 7 of branch 1.
  pos.add_point(7, 1, "Mesa 7");
  const auto account = pos.open_account(1, 7, kOpened);
  Bridge& observer = bridge();

  // With a single point in the database one step is enough to bind the table and open the session.
  // The camera is not yet recording, hence "starting".
  const json::Value started = observer.step();
  EXPECT_EQ(started.at("phase"), "starting");
  EXPECT_EQ(started.at("message"), "Mesa abierta: conectando cámara");
  EXPECT_EQ(started.at("accountId"), "1");
  // The ids are numbers in the calls above but texts in the status.
  EXPECT_EQ(started.at("binding"),
            json::Value({{"branchId", "1"}, {"pointId", "7"}, {"tableId", "mesa-01"}}));
  EXPECT_NE(testing::read_file(store->data / "korvane-bridge" / "status.json")
                .find("\"message\": \"Mesa abierta: conectando cámara\""),
            std::string::npos);
  const std::string sid = started.at("sessionId").get<std::string>();
  const json::Value metadata = store->session(sid).at("metadata");
  EXPECT_EQ(metadata.at("occupancyId"), kBaseOccupancy);
  EXPECT_EQ(metadata.at("externalInstallationId"), "korvane-observer-test");

  // "recording" takes further steps, as it depends on the recorder having come up.
  EXPECT_EQ(step_until("recording").at("message"), "Mesa abierta: grabando");
  EXPECT_EQ(status_file().at("phase"), "recording");

  pos.close_account(account, "2026-12-17T11:00:00+00:00");
  const json::Value ready = observer.step();
  EXPECT_EQ(ready.at("phase"), "ready");
  EXPECT_EQ(ready.at("message"), "Vinculado: esperando apertura de mesa");
  EXPECT_EQ(testing::status_of(*store, sid), "closed");
  // The event's detail tells a close made by the bridge from one made by staff, which the next
  // test makes as "manual".
  EXPECT_EQ(testing::event_details(*store, sid, "session.closed"),
            std::vector<std::string>{"korvane_released_or_closed"});
}

TEST_F(BridgeTest, AStaffCloseWaitsForTheNextTimerStart) {
  pos.add_point(7, 1, "Mesa 7");
  const auto account = pos.open_account(1, 7, kOpened);
  Bridge& observer = bridge();
  const std::string first = observer.step().at("sessionId").get<std::string>();
  // Closed through the store, behind the bridge's back, while the account stays open in Korvane.
  store->close(first, "manual");

  // Two passes, because the bridge must go on leaving the table closed and not open a new session
  // for the same occupancy on the next poll.
  for (int pass = 0; pass < 2; ++pass) {
    const json::Value closed = observer.step();
    EXPECT_EQ(closed.at("phase"), "closed");
    EXPECT_EQ(closed.at("message"),
              "La sesión RUR fue cerrada; libera y vuelve a abrir la mesa para una nueva sesión");
  }

  // A new timer start on the same account counts as a new occupancy, so recording resumes without
  // the account being reopened.
  pos.start_timer(account, "2099-01-01T00:00:00Z");
  const json::Value split = observer.step();
  EXPECT_EQ(split.at("phase"), "starting");
  const json::Value view = store->session(split.at("sessionId").get<std::string>());
  EXPECT_EQ(view.at("metadata").at("occupancyId"), kTimerOccupancy);
  EXPECT_EQ(view.at("metadata").at("startReason"), "timer_start");
  // The state maps the account's base id to the one now in force and keeps the number of the timer
  // start it has handled, here 2.
  EXPECT_EQ(observer.state_for_test().at("effectiveOccupancies").at(kBaseOccupancy),
            kTimerOccupancy);
  EXPECT_EQ(observer.state_for_test().at("timerStarts").at(kBaseOccupancy), 2);
}

TEST_F(BridgeTest, PhasesBeforeABindingAndFailuresThatTouchNothing) {
  Bridge& observer = bridge();
  EXPECT_EQ(observer.step().at("message"), "Esperando que registres una mesa en Korvane");
  pos.add_point(7, 1, "Mesa 7");
  pos.add_point(8, 1, "Mesa 8");
  // With two points autoBindSingleTable has no single one to take, so the choice is left to the
  // venue and no state is saved.
  EXPECT_EQ(observer.step().at("phase"), "choose_table");
  EXPECT_FALSE(fs::exists(observer.state_path));

  // The binding is given with numbers here and works like the texts that the bridge reports
  // itself.
  Bridge& bound = bridge({{"binding", {{"branchId", 1}, {"pointId", 7}, {"tableId", "mesa-01"}}}});
  EXPECT_EQ(bound.step().at("phase"), "ready");
  pos.open_account(1, 7, kOpened);
  // A second open account on the same point. The bridge cannot tell which one is at the table and
  // throws instead of choosing.
  pos.open_account(1, 7, kOpened);
  try {
    bound.step();
    ADD_FAILURE() << "two accounts passed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Hay más de una cuenta abierta en la mesa; revisar Korvane");
  }
  // Point 7 exists in branch 1 only, so a binding that names branch 2 matches nothing.
  Bridge& elsewhere =
      bridge({{"binding", {{"branchId", 2}, {"pointId", 7}, {"tableId", "mesa-01"}}}});
  EXPECT_THROW(elsewhere.step(), std::runtime_error);
  // Counted in the store's own database: neither failure may leave a session behind.
  EXPECT_EQ(testing::StoreTest::store->db([](sqlite::Connection& db) {
    return db.query_one("SELECT COUNT(*) FROM sessions")->get<std::int64_t>(0);
  }),
            0);
}

TEST_F(BridgeTest, TheLoopWaitsInStandaloneAndRecordsFailures) {
  store->devices->set_control_mode("standalone");
  // A poll time that is no number does not keep the observer from running, although
  // read_bridge_file() refuses such a file.
  Bridge& observer = bridge({{"pollSeconds", "nada"}});
  std::thread loop([&] { observer.run(); });
  // last_status() is null until the loop has finished a pass, so this waits for the first one.
  EXPECT_TRUE(testing::eventually([&] { return observer.last_status() != nullptr; }));
  // Asked to stop before the join, which would otherwise wait for a loop that goes on polling.
  observer.request_stop();
  loop.join();
  EXPECT_TRUE(observer.finished());
  EXPECT_EQ(observer.last_status()->at("message"),
            "Modo independiente: el conector Korvane está en espera");
  EXPECT_EQ(status_file().at("phase"), "standalone");

  store->devices->set_control_mode("korvane");
  // Without its database a pass fails. step() lets such errors out to its caller, while run() has
  // to turn them into an "error" status, since an exception leaving the thread would end the
  // process.
  fs::remove(pos.path());
  Bridge& failing = bridge();
  std::thread second([&] { failing.run(); });
  EXPECT_TRUE(testing::eventually([&] { return failing.last_status() != nullptr; }));
  failing.request_stop();
  second.join();
  EXPECT_EQ(failing.last_status()->at("phase"), "error");
}

TEST_F(BridgeTest, ABrokenStateFileStopsTheConstruction) {
  // A state file cut off in the middle is refused, not taken for an empty state, which would
  // forget the occupancies already handled.
  testing::write_file(store->data / "korvane-bridge" / "state.json", "{\"intents\":");
  EXPECT_THROW(bridge(), InvalidValue);
  // Removed first, so that the next refusal can come only from the null sourceDb.
  fs::remove(store->data / "korvane-bridge" / "state.json");
  EXPECT_THROW(bridge({{"sourceDb", nullptr}}), json::Value::type_error);
}

TEST(TimerStartIds, WholeNumbersCompareByValueWhateverTheirForm) {
  struct Case {
    json::Value id;
    json::Value handled;
    bool after;
  };
  // As texts "10" would sort before "9", so digits are compared by value and "010" equals "10".
  // The 30-digit id is beyond 64 bits, so it cannot be compared by way of an integer type.
  const std::vector<Case> cases = {
      {"10", "9", true},
      {"9", "10", false},
      {"10", "10", false},
      {"010", "10", false},
      {10, "9", true},
      {"10", 9, true},
      {"9", 10, false},
      {"123456789012345678901234567890", "99999999999999999999", true},
      {2, 0, true},
      {"1", 0, true},
      {0, 0, false},
      // Anything else as JSON values: texts by their characters, a text
      // after a number.
      {"b", "a", true},
      {"a", "b", false},
      {"x", 5, true},
      {"-3", "2", false},
      {-1, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timer_start_after(c.id, c.handled), c.after) << c.id << " after " << c.handled;
  }
}

TEST(KorvaneFiles, IdentifiersTimesAndFiles) {
  EXPECT_EQ(uuid5_url("python.org"), "7af94e2b-4dd9-50f0-9c9a-8a48519bdef0");
  EXPECT_EQ(json::write(json::Value::array({"ñ\x7f"}), json::kCompactAscii), "[\"\\u00f1\x7f\"]");
  // The fraction is either absent or six digits long, and the zone is written as +00:00, not Z.
  EXPECT_TRUE(
      std::regex_match(stamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));

  testing::TempDir temp;
  // The folder "a" does not exist yet and is created by the save. The comparison below fixes the
  // exact bytes: two spaces of indent, members in the order given, empty containers on one line
  // and no line break at the end.
  save_json(temp / "a" / "status.json", {{"message", "cámara"},
                                         {"points", json::Value::array()},
                                         {"binding", json::Value::object()}});
  EXPECT_EQ(testing::read_file(temp / "a" / "status.json"),
            "{\n  \"message\": \"cámara\",\n  \"points\": [],\n  \"binding\": {}\n}");
  // Only the target stays: the temporary was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp / "a"), fs::directory_iterator()), 1);

  const json::Value first = default_config();
  // Each call makes a new installationId. That id is part of every occupancy id, so a
  // configuration has to be kept and not built afresh.
  EXPECT_NE(first.at("installationId"), default_config().at("installationId"));
  EXPECT_TRUE(first.at("sourceDb").get<std::string>().ends_with("/KorvanePOS/korvane.db"));
}

// The bridge file the configuration names, as a venue may leave it: each
// member the bridge reads of its own kind, what an enabled bridge needs
// there, and a file that is readable JSON at all. Every refusal is one
// line naming the file, before any observer is built.
TEST(BridgeFile, EveryMemberTheBridgeReadsIsCheckedAgainstItsKind) {
  testing::TempDir temp;
  const fs::path file = temp / "bridge.local.json";
  const std::string named = "el conector Korvane " + file.string();
  // Each changed case differs from this accepted file in one member, so its refusal can come only
  // from that member.
  const json::Value good = default_config();
  const auto with = [&](const char* key, const json::Value& value) {
    json::Value changed = good;
    changed[key] = value;
    return changed.dump();
  };
  const auto without = [&](const char* key) {
    json::Value changed = good;
    changed.erase(key);
    return changed.dump();
  };
  struct Case {
    std::string text;
    std::string refusal;  // "" when accepted
  };
  // Kinds are not converted: 5 is no text, and "true" is no boolean. pollSeconds is the exception,
  // as the text "2.5" passes while "cada segundo" does not. A null binding counts as none, and
  // members may be absent only where the bridge is not enabled.
  const std::vector<Case> cases = {
      {good.dump(), ""},
      {with("pollSeconds", "2.5"), ""},
      {with("binding", {{"branchId", "1"}, {"pointId", 7}, {"tableId", "mesa-01"}}), ""},
      {with("binding", nullptr), ""},
      // A bridge left off needs nothing more.
      {json::Value{{"enabled", false}}.dump(), ""},
      {with("installationId", 5), "El valor de installationId en " + named + " debe ser un texto"},
      {with("installationId", json::Value::object()),
       "El valor de installationId en " + named + " debe ser un texto"},
      {with("sourceDb", nullptr), "El valor de sourceDb en " + named + " debe ser un texto"},
      {with("tableId", 1), "El valor de tableId en " + named + " debe ser un texto"},
      {with("enabled", "true"), "El valor de enabled en " + named + " debe ser verdadero o falso"},
      {with("autoBindSingleTable", 1),
       "El valor de autoBindSingleTable en " + named + " debe ser verdadero o falso"},
      {with("pollSeconds", "cada segundo"),
       "El valor de pollSeconds en " + named + " debe ser un número de segundos"},
      {with("binding", "mesa-01"), "El valor de binding en " + named + " debe ser un objeto"},
      {without("sourceDb"), "Falta sourceDb en " + named},
      {without("installationId"), "Falta installationId en " + named},
      {without("tableId"), "Falta tableId en " + named},
      {"{\"enabled\": true,",
       "El archivo del conector Korvane " + file.string() + " no es JSON válido en UTF-8"},
      {"[]", "El archivo del conector Korvane " + file.string() + " debe ser un objeto JSON"},
  };
  for (const Case& c : cases) {
    testing::write_file(file, c.text);
    try {
      const json::Value read = read_bridge_file(file);
      // Reached only when the file was accepted, so a case that expects a refusal fails here.
      EXPECT_EQ(c.refusal, "") << c.text;
      // The file comes back as written, with no defaults added: {"enabled": false} stays a single
      // member.
      EXPECT_EQ(read, json::Value::parse(c.text));
    } catch (const program::ConfigRefusal& refusal) {
      EXPECT_EQ(refusal.what(), c.refusal) << c.text;
    }
  }
  fs::remove(file);
  // A file that is not there gets a message of its own, apart from the one for a file that is not
  // valid JSON.
  try {
    read_bridge_file(file);
    ADD_FAILURE() << "read a missing file";
  } catch (const program::ConfigRefusal& refusal) {
    EXPECT_EQ(refusal.what(), "No se pudo leer " + named);
  }
}

}  // namespace
}  // namespace zivora::pos
