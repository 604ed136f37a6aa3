// The OBS-local adapter's calls of the replay service, against a stand-in
// replay service on a loopback port: what it sends, how the answers map to
// refusals, the local test codes and the scoreboard projection.
#include "services/table/obs_local/obs_local.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/api_error.h"
#include "common/http_server.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "sessions/store_fixture.h"
#include "table/pos/plov_integration.h"

namespace zivora::testing {
namespace {

// Holds copies, because the request is gone by the time a test looks at it.
struct Seen {
  std::string method;
  std::string path;
  http::Headers headers;
  std::string body;
};

// The Store is configured to use a small HTTP server as its replay service. That server records
// each request and gives the answer last set with answer(), so tests set the answer, call
// `adapter`, then read seen().
class ObsLocalTest : public StoreTest {
 protected:
  // With a Center profile the Store builds the table's Center link too.
  explicit ObsLocalTest(json::Value center_profile = nullptr) {
    replay_ = std::make_unique<http::Server>(
        http::ServerOptions{}, [this](http::Request& request, http::Response& response) {
          // The body is read, up to 1 MiB, before the lock is taken, so a slow sender does not
          // hold up a test that calls answer() or seen().
          request.read_body(1 << 20);
          std::lock_guard guard(lock_);
          seen_.push_back({request.method(), request.path(), request.headers(), request.body()});
          response.send(status_, {{"Content-Type", "application/json"}}, answer_);
        });
    // Must come before the config is written, since the port is read from the running server.
    replay_->start();
    json::Value config = config_for(write_recorder(temp.path(), StandIn::Idle));
    config["replayPort"] = replay_->port();
    config["apiToken"] = "clave-de-administracion-de-prueba-0001";
    sessions::StoreOptions options = quick_options();
    // Brings the adapter into the Store; the lookup by OBSLocal::of() below depends on it.
    options.center_components = obs_local::center_components();
    if (!center_profile.is_null()) options.center_profile = std::move(center_profile);
    make_store(std::move(config), std::move(options));
    adapter = obs_local::OBSLocal::of(*store);
  }
  // Its handler uses the members below it: it goes, waiting for the
  // handler, before they do.
  ~ObsLocalTest() override { replay_.reset(); }

  // Stays in force for all later requests until it is called again.
  void answer(int status, std::string body) {
    std::lock_guard guard(lock_);
    status_ = status;
    answer_ = std::move(body);
  }
  // Returns a copy, so a test can go through it while the handler appends.
  std::vector<Seen> seen() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  // No row gives nullopt, which differs from a row whose `allowed` is 0. The table holds the
  // SHA-256 of the code, so the lookup hashes it first.
  std::optional<std::int64_t> invite(const std::string& code) {
    return store->db([&](sqlite::Connection& db) -> std::optional<std::int64_t> {
      const auto row =
          db.query_one("SELECT allowed FROM center_invites WHERE code_hash=?", sha256_hex(code));
      if (!row) return std::nullopt;
      return row->get<std::int64_t>(0);
    });
  }

  obs_local::OBSLocal* adapter = nullptr;

 private:
  std::unique_ptr<http::Server> replay_;
  std::mutex lock_;
  // A test that never calls answer() gets a 200 with an empty object.
  int status_ = 200;           // guarded by lock_
  std::string answer_ = "{}";  // guarded by lock_
  std::vector<Seen> seen_;     // guarded by lock_
};

TEST_F(ObsLocalTest, ReplayCallsCarryBothMarkersAndTheRightCredential) {
  adapter->replay_json("/api/state", {}, "token-de-la-laptop");
  // The final `true` makes the adapter send the configured `apiToken` and drop the laptop token
  // passed beside it.
  adapter->replay_json("/api/control", json::Value{{"name", "Ñandú"}}, "token-de-la-laptop", true);
  const auto calls = seen();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].headers.value("Authorization"), "Bearer token-de-la-laptop");
  EXPECT_EQ(calls[1].method, "POST");
  EXPECT_EQ(calls[1].headers.value("Authorization"),
            "Bearer " + store->config()->at("apiToken").get<std::string>());
  EXPECT_EQ(calls[1].body, R"({"name": "\u00d1and\u00fa"})");
  for (const Seen& call : calls) {
    EXPECT_EQ(call.headers.value("X-Rur-Install"), "1");
    EXPECT_EQ(call.headers.value("X-Rur-Replay"), "1");
    EXPECT_EQ(call.headers.value("Content-Type"), "application/json");
    EXPECT_FALSE(call.headers.get("Origin"));
    EXPECT_FALSE(call.headers.get("Cookie"));
  }
}

TEST_F(ObsLocalTest, RefusalsOfTheReplayServiceKeepTheirStatus) {
  // Only an `error` text is passed on; a `detail` is replaced by the general message. A body that
  // is not JSON counts as malformed input whatever its status, and so does the last row, which is
  // valid JSON under a 200 but 70,009 bytes long.
  const struct {
    int status;
    std::string body;
    int expected;  // 0: malformed input
    const char* message;
  } cases[] = {
      {409, R"({"error": "X"})", 409, "X"},
      {500, R"({"detail": "X"})", 500, "No se pudo consultar la transmisión"},
      {401, R"({"error": "Acceso vencido o revocado"})", 401, "Acceso vencido o revocado"},
      {503, "<html>caído</html>", 0, ""},
      {200, R"({"x": ")" + std::string(70000, 'a') + "\"}", 0, ""},
  };
  for (const auto& test : cases) {
    answer(test.status, test.body);
    try {
      adapter->replay_json("/api/state", {}, "t");
      ADD_FAILURE() << test.status << " was taken";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), test.expected) << test.status;
      EXPECT_EQ(error.message(), test.message) << test.status;
    } catch (const InvalidValue&) {
      // An InvalidValue where a status was expected fails here too, as 409, for example, is not 0.
      EXPECT_EQ(test.expected, 0) << test.status;
    }
  }
}

TEST_F(ObsLocalTest, LocalTestCodesLastOneToTwentyFourHours) {
  // The first three are numbers out of range, the others have the wrong type. An explicit null is
  // refused, although leaving `hours` out is accepted below.
  for (const char* hours : {"0", "24.5", "25", "true", "\"12\"", "null"}) {
    try {
      adapter->issue({{"hours", json::Value::parse(hours)}}, "");
      ADD_FAILURE() << hours << " was taken";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 422);
      EXPECT_EQ(error.message(), "Autoriza entre una y 24 horas para esta prueba local");
    }
  }
  // The refusals come before any request to the replay service.
  EXPECT_TRUE(seen().empty());

  // Fractions within the range pass. Only a JSON true in `centerRecording` sets `allowed`; 1 and
  // "true" still issue the code, with `allowed` at 0.
  const struct {
    json::Value body;
    const char* code;
    std::int64_t allowed;
  } cases[] = {
      {json::Value::object(), "11111111", 0},
      {{{"hours", 1.5}, {"centerRecording", true}}, "22222222", 1},
      {{{"hours", 24.0}, {"centerRecording", 1}}, "33333333", 0},
      {{{"hours", 1}, {"centerRecording", "true"}, {"centralMapping", true}}, "44444444", 0},
  };
  for (const auto& test : cases) {
    // The code comes from the replay service's answer and is different in each row, so invite()
    // cannot find the row of an earlier case.
    answer(200, json::answer_text({{"id", "i"}, {"code", test.code}}));
    const json::Value issued = adapter->issue(test.body, "http://192.168.1.20:8765");
    EXPECT_EQ(issued["address"], "http://192.168.1.20:8765");
    EXPECT_EQ(issued["serverId"], store->plov->server_id);
    EXPECT_EQ(invite(test.code), test.allowed) << test.body;
    // The body is forwarded as it was given, including the values that did not count as true.
    EXPECT_EQ(seen().back().body, json::write(test.body, json::kSpacedAscii));
    EXPECT_EQ(seen().back().path, "/api/install-admin/codes");
  }
}

TEST_F(ObsLocalTest, TheOverlayCountsAnOpenCaromInning) {
  // `turn` counts from zero, so 1 is player B, whose score shows as 5 + 3 = 8 while A keeps 10.
  const json::Value board = {{"editable", true},    {"tableId", "mesa-01"}, {"mode", "carambola"},
                             {"names", {"A", "B"}}, {"scores", {10, 5}},    {"turn", 1},
                             {"pendingRun", 3},     {"revision", 7}};
  answer(200, json::answer_text(board));
  const json::Value projection = adapter->score("t");
  // Compared as text, which fixes the order of the keys too. `editable`, `tableId` and
  // `pendingRun` do not reach the overlay.
  EXPECT_EQ(json::answer_text(projection),
            R"({"mode": "carambola", "names": ["A", "B"], "scores": [10, 8], "turn": 1, )"
            R"("revision": 7})");
  EXPECT_EQ(adapter->score("t")["scores"], json::Value({10, 8}));

  json::Value pool = board;
  // The pending run is still 3, but outside `carambola` it is not added.
  pool["mode"] = "pool";
  answer(200, json::answer_text(pool));
  EXPECT_EQ(adapter->score("t")["scores"], json::Value({10, 5}));

  json::Value closed = board;
  closed.erase("pendingRun");
  answer(200, json::answer_text(closed));
  EXPECT_EQ(adapter->score("t")["scores"], json::Value({10, 5}));

  json::Value turnless = board;
  // With a run pending there is no player to credit it to, so the call throws instead of showing a
  // wrong score.
  turnless.erase("turn");
  answer(200, json::answer_text(turnless));
  EXPECT_THROW(adapter->score("t"), json::Value::out_of_range);
}

class ObsLocalLinkTest : public ObsLocalTest {
 protected:
  // The profile makes the Store build its Center link, which the mapping invitations are tested
  // with.
  ObsLocalLinkTest()
      : ObsLocalTest({{"profileId", "QA-LOOPBACK-CENTER"}, {"nativeMediaBridge", false}}) {}

  // Only the presence of the row counts; the value of `expires` is not looked at.
  bool mapping_invite(const std::string& code) {
    return store->db([&](sqlite::Connection& db) {
      return db
          .query_one("SELECT expires FROM center_mapping_invites WHERE code_hash=?",
                     sha256_hex(code))
          .has_value();
    });
  }
};

TEST_F(ObsLocalLinkTest, LocalTestCodesInviteCentralMappingOnlyWhenAskedWithTrue) {
  // Without the link, the rows that expect no invitation would prove nothing.
  ASSERT_NE(store->table_center_link, nullptr);
  const struct {
    json::Value mapping;
    const char* code;
    bool invited;
  } cases[] = {
      {true, "55555555", true},    {false, "66666666", false},   {1, "77777777", false},
      {"true", "88888888", false}, {nullptr, "99999999", false},
  };
  for (const auto& test : cases) {
    answer(200, json::answer_text({{"id", "i"}, {"code", test.code}}));
    json::Value body = {{"hours", 1}};
    // A null in the table means that the key is left out of the body, not that a JSON null is
    // sent.
    if (!test.mapping.is_null()) body["centralMapping"] = test.mapping;
    adapter->issue(body, "");
    EXPECT_EQ(mapping_invite(test.code), test.invited) << test.mapping;
  }
}

}  // namespace
}  // namespace zivora::testing
