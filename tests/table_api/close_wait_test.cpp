// Every close of a recording whose encoder will not end (it hears neither
// its stop command nor SIGTERM, as ffmpeg once its input or its output
// hangs): whichever caller closes, the encoder is ended outside the Store's
// lock, so that a start, a clip of another session, the list and health are
// all answered meanwhile, each within its own deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "assembly/sessions/store.h"
#include "common/clock.h"
#include "e2e/sessions.h"
#include "services/table/table_lease/center_capture.h"
#include "support/eventually.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kForced = "Cierre forzado: revisar último fragmento";

class CloseWaitTest : public ::testing::Test {
 protected:
  CloseWaitTest()
      : table({}, [](sessions::StoreOptions& options) {
          options.center_components = [](sessions::Store& store) {
            store.center_capture = std::make_unique<table_lease::CenterCapture>(store);
          };
        }) {
    table.attach_camera();
  }

  RawAnswer post(const std::string& target, const json::Value& body, const std::string& key = {}) {
    http::Headers headers = table.bearer();
    if (!key.empty()) headers.add("Idempotency-Key", key);
    return table.send(
        {.method = "POST", .target = target, .headers = headers, .body = body.dump()});
  }
  std::string start(const std::string& occupancy) {
    const RawAnswer started =
        post("/api/v1/tables/mesa-01/sessions", session_opening(occupancy), occupancy);
    EXPECT_EQ(started.status, 200) << started.body;
    return started.json().at("id").get<std::string>();
  }
  bool listed(const std::string& sid) {
    return eventually([&] { return !table.store().segments(sid).empty(); }, 60s);
  }
  // From now on every recorder is one that will not end.
  void deaf_recorders() {
    table.store().update_config(
        [](json::Value& config) { config["ffmpeg"] = ZIVORA_DEAF_ENCODER; });
  }

  // A paired screen's request, with its cookie and marker.
  RawAnswer screen(const std::string& target, const std::string& credential,
                   const json::Value& body, const std::string& key = {}) {
    http::Headers headers{{"X-Rur-Device", "1"}};
    if (!credential.empty()) headers.add("Cookie", "dur_urorado=" + credential);
    if (!key.empty()) headers.add("Idempotency-Key", key);
    return table.send(
        {.method = "POST", .target = target, .headers = headers, .body = body.dump()});
  }
  std::string paired_screen() {
    const RawAnswer code = post("/api/v1/devices/pairing", json::Value::object());
    EXPECT_EQ(code.status, 200) << code.body;
    const RawAnswer pairing =
        screen("/api/v1/device/pair", "", {{"code", code.json().at("code")}, {"name", "Tablet"}});
    EXPECT_EQ(pairing.status, 200) << pairing.body;
    return display_credential(pairing);
  }

  TableFixture table;
};

TEST_F(CloseWaitTest, EveryCloseEndsItsEncoderOutsideTheLockWhileRequestsAreAnswered) {
  // A session recorded by the ordinary encoder, whose clip is asked below.
  const std::string older = start("anterior");
  ASSERT_TRUE(listed(older));
  ASSERT_EQ(table.store().close(older, "manual")["status"], "closed");
  deaf_recorders();

  struct Row {
    const char* name;
    // Starts the session to close; "" when the close itself starts it.
    std::function<std::string()> open;
    // Closes it, however long that takes.
    std::function<void(const std::string& sid)> close;
  };
  std::string credential;
  const Row rows[] = {
      {"a close by hand", [&] { return start("a-mano"); },
       [&](const std::string& sid) {
         EXPECT_EQ(post("/api/v1/sessions/" + sid + "/close", json::Value::object()).status, 200);
       }},
      {"a point-of-sale close", [&] { return start("caja"); },
       [&](const std::string& sid) {
         const RawAnswer closed =
             post("/api/v1/integrations/korvane/events", {{"eventId", "cierre-caja"},
                                                          {"type", "occupancy.closed"},
                                                          {"sessionId", sid},
                                                          {"occupancyId", "caja"}});
         EXPECT_EQ(closed.status, 200) << closed.body;
       }},
      {"a screen's standalone close",
       [&] {
         credential = paired_screen();
         const RawAnswer started =
             screen("/api/v1/device/start", credential, {{"occupancyId", "pantalla"}}, "pantalla");
         EXPECT_EQ(started.status, 200) << started.body;
         return started.json().at("id").get<std::string>();
       },
       [&](const std::string& sid) {
         const RawAnswer closed =
             screen("/api/v1/device/sessions/" + sid + "/close", credential, json::Value::object());
         EXPECT_EQ(closed.status, 200) << closed.body;
       }},
      {"a lease's failed acquire", [] { return std::string(); },
       [&](const std::string&) {
         // Its Center-owned recording cannot be written as the Center's:
         // the lease closes the recording it started.
         sessions::Store& store = table.store();
         const double now = unix_now();
         store.db([&](sqlite::Connection& connection) {
           connection.execute(
               "INSERT INTO broadcast_grants(id,name,table_id,token_hash,created,expires) "
               "VALUES('g1','Centro','mesa-01','hash',?,?)",
               now, now + 3600);
         });
         auto& leases = *table_lease::CenterCapture::of(store);
         leases.permit({{"id", "g1"}, {"allowed", true}});
         store.db([](sqlite::Connection& connection) {
           connection.exec(
               "CREATE TRIGGER refused_ownership BEFORE INSERT ON center_owned BEGIN "
               "SELECT RAISE(ABORT, 'rechazado'); END");
         });
         EXPECT_THROW(
             leases.acquire({{"id", "g1"}, {"table_id", "mesa-01"}, {"expires", now + 3600}}),
             sqlite::Error);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string sid = row.open();
    if (!sid.empty()) ASSERT_TRUE(listed(sid));
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      row.close(sid);
      closed = true;
    });
    // Asked while the close ends the encoder: its grace of 10 s, then 5 s
    // for SIGTERM, then the kill.
    struct Probe {
      const char* name;
      std::function<RawAnswer()> ask;
    };
    const Probe probes[] = {
        // Refused under the lock, where it checks its key, and changing
        // nothing.
        {"a start",
         [&] {
           return post("/api/v1/tables/mesa-01/sessions", session_opening("otra"), "anterior");
         }},
        {"a clip of another session",
         [&] {
           return post("/api/v1/sessions/" + older + "/clips", {{"start", 0}, {"end", 1}},
                       std::string("clip-") + row.name);
         }},
        {"the list",
         [&] { return table.send({.target = "/api/v1/sessions", .headers = table.bearer()}); }},
        {"health",
         [&] { return table.send({.target = "/api/v1/health", .headers = table.bearer()}); }},
    };
    for (int round = 0; round < 3 && !closed; ++round) {
      for (const Probe& probe : probes) {
        const auto asked = std::chrono::steady_clock::now();
        const RawAnswer answer = probe.ask();
        EXPECT_NE(answer.status, 0) << probe.name;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, scaled(5s))
            << probe.name << " waited for the close";
      }
      std::this_thread::sleep_for(500ms);
    }
    closer.join();
    if (sid.empty()) continue;
    const json::Value view = table.store().session(sid);
    EXPECT_EQ(view.at("status"), "closed");
    EXPECT_EQ(view.at("error"), kForced);
  }
}

}  // namespace
}  // namespace zivora::testing
