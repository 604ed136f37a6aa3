// The orderly stop of a serving table server: extra listeners first, then
// every live recording closed as "server_shutdown" with playable parts, and
// the main listener last.
#include "services/table/table_server/shutdown.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "api_token.h"
#include "common/local_http.h"
#include "common/sqlite.h"
#include "platform/process.h"
#include "scripted_service.h"
#include "support/temp_dir.h"
#include "table/pos/korvane_bridge.h"

namespace {
namespace fs = std::filesystem;
using zivora::http::json_request;
using zivora::json::Value;
using zivora::table_server::Listener;
using zivora::table_server::make_server;
using zivora::table_server::StartedServices;
using zivora::table_server::table_routes;
using zivora::testing::accepts_connections;
using zivora::testing::TempDir;
using namespace std::chrono_literals;

zivora::http::Headers administrator() {
  return {{"Authorization", std::string("Bearer ") + kApiToken},
          {"Content-Type", "application/json"}};
}

// The parts that the session's index lists, in order.
std::vector<fs::path> listed_parts(const fs::path& folder) {
  // A missing index reads as no lines and gives an empty list, which lets record() poll before the
  // recorder has written anything.
  std::vector<fs::path> parts;
  std::ifstream index(folder / "segments.csv");
  for (std::string line; std::getline(index, line);) {
    // The name is the text before the first comma: "a.ts,0,4" gives folder / "a.ts". A line with
    // no comma is taken whole.
    if (!line.empty()) parts.push_back(folder / line.substr(0, line.find(',')));
  }
  return parts;
}

// Decodes the whole part and throws the frames away. With "-v error" only errors are printed, so
// any text on stderr fails the part even when ffmpeg exits with 0.
bool playable(const fs::path& part) {
  const auto result =
      zivora::platform::run({"ffmpeg", "-v", "error", "-i", part.string(), "-f", "null", "-"}, 60s);
  return result.exit_code == 0 && result.stderr_tail.empty();
}

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = make_server({{"apiToken", kApiToken},
                           {"host", "127.0.0.1"},
                           {"port", 0},
                           {"tableId", "mesa-01"},
                           {"source", "testsrc"},
                           {"minimumFreeMB", 1},
                           {"dataDir", (dir_ / "data").string()}});
    // Each test begins with the main listener already serving.
    server_->main->start();
  }
  void TearDown() override {
    // server_ is null when a test has reset it or SetUp threw. After a test that called shutdown
    // this retires a server already stopped, so retire has to accept one.
    if (server_) zivora::table_server::retire(*server_, 5s);
  }

  std::uint16_t port() const { return server_->main->port(); }

  // Starts a session over HTTP and waits until its recorder has listed parts.
  std::string record() {
    const Value body = {{"externalInstallationId", "instalacion"},
                        {"branchId", "sucursal"},
                        {"pointId", "punto"},
                        {"accountId", "cuenta"},
                        {"occupancyId", "ocupación-1"}};
    zivora::http::Headers start_headers = administrator();
    // A constant key is enough, because record() runs at most once on a test's own data folder.
    start_headers.add("Idempotency-Key", "apertura-1");
    const Value started =
        json_request(port(), "/api/v1/tables/mesa-01/sessions", body, start_headers);
    const std::string sid = started.at("id").get<std::string>();
    zivora::http::Headers headers = administrator();
    // 600 rounds with a pause of 100 ms give the recorder at least 60 seconds.
    for (int i = 0; i < 600; ++i) {
      const Value view = json_request(port(), "/api/v1/sessions/" + sid, std::nullopt, headers);
      // The status alone is not enough, since a session could be recording with no part listed
      // yet; two listed parts show that the recorder has moved past its first.
      if (view.at("status") == "recording" && listed_parts(server_->store->media(sid)).size() >= 2)
        return sid;
      std::this_thread::sleep_for(100ms);
    }
    // ADD_FAILURE marks the test failed but does not end it, so the caller still gets the id.
    ADD_FAILURE() << "the session never recorded";
    return sid;
  }

  // Reads the database file directly and not through the Store, so it works after the stop. It
  // gives one entry per closing event, so a session closed twice would show two reasons.
  std::vector<std::string> close_reasons(const std::string& sid) {
    auto connection = zivora::sqlite::Connection::open(dir_ / "data" / "zud.avorir");
    std::vector<std::string> reasons;
    for (const auto& row : connection.query(
             "SELECT detail FROM events WHERE session_id=? AND kind='session.closed'", sid))
      reasons.push_back(row.get<std::string>(0));
    return reasons;
  }

  // Declared before server_ and so destroyed after it: the folder outlives the server that writes
  // in it.
  TempDir dir_;
  std::unique_ptr<zivora::table_server::TableServer> server_;
};

TEST_F(ShutdownTest, ClosesEveryLiveRecordingWithPlayablePartsAndClosesListenersLast) {
  // The recorder reads the table's own test camera through the main listener.
  const std::string sid = record();

  StartedServices started;
  started.lan_server = std::make_unique<Listener>("127.0.0.1", 0);
  // The extra listener shares the handler and the gate with the main one, so its requests pass the
  // same gate.
  started.lan_server->attach(table_routes(*server_->handler, server_->gate));
  started.lan_server->start();
  // Kept in a local so that the port can be probed after the shutdown without asking the listener.
  const std::uint16_t lan_port = started.lan_server->port();

  // A listener that has stopped serving still accepts connections, so the check on port() below
  // passes only if shutdown closes it.
  server_->main->stop_serving();
  zivora::table_server::shutdown(started, *server_);

  EXPECT_TRUE(server_->store->stopping);
  EXPECT_FALSE(accepts_connections(lan_port));
  EXPECT_FALSE(accepts_connections(port()));
  EXPECT_TRUE(server_->store->recording_sessions().empty());
  EXPECT_EQ(server_->store->session(sid).at("status"), "closed");
  // Comparing with a list of one also proves that the session was closed exactly once.
  EXPECT_EQ(close_reasons(sid), std::vector<std::string>{"server_shutdown"});
  const auto parts = listed_parts(server_->store->media(sid));
  // Without this, an empty index would skip the loop and pass.
  ASSERT_FALSE(parts.empty());
  for (const fs::path& part : parts) EXPECT_TRUE(playable(part)) << part;
}

TEST_F(ShutdownTest, WithNothingStartedOnlyStopsTheStoreAndTheMainListener) {
  // lan_server is null here and no bridge thread was started; shutdown has to take both as nothing
  // to stop.
  StartedServices started;
  server_->main->stop_serving();
  zivora::table_server::shutdown(started, *server_);
  EXPECT_TRUE(server_->store->stopping);
  EXPECT_FALSE(accepts_connections(port()));
}

// A request still inside when the server retires goes on with the Store it
// uses: the process keeps the handler and the Store to its end, held, not
// lost (which a sanitized build's leak check at that end tells apart).
TEST_F(ShutdownTest, ARequestStillInsideKeepsTheHandlerAndTheStoreToTheProcessEnd) {
  // Taken now because retire empties server_->store, while the request goes on using the object.
  zivora::sessions::Store* const store = server_->store.get();
  std::promise<void> inside;
  std::promise<void> leave;
  std::thread request([&] {
    server_->gate->pass([&] {
      inside.set_value();
      leave.get_future().wait();
      EXPECT_TRUE(store->recording_sessions().empty());
    });
  });
  // Waits until the request is inside, so retire is sure to find the gate occupied.
  inside.get_future().wait();
  server_->main->close();
  // The request cannot leave before leave is set, so these 100 ms run out and retire must let go
  // of the handler and the Store without destroying them.
  zivora::table_server::retire(*server_, 100ms);
  EXPECT_EQ(server_->store, nullptr);
  EXPECT_EQ(server_->handler, nullptr);
  // Only now does the request query the Store, after retire has returned.
  leave.set_value();
  // The thread reaches the gate through server_, so it has to end before the reset. The reset then
  // leaves TearDown nothing to do.
  request.join();
  server_.reset();
}

// The observer's loop records its failures and goes on; only a failure
// that is no standard exception gets out of it.
class BrokenClient : public zivora::pos::SessionClient {
 public:
  Value sessions() override { return Value::array(); }
  std::optional<Value> lookup(const std::string&) override { return std::nullopt; }
  Value open(const Value&) override { return Value::object(); }
  // An int does not derive from std::exception, so a handler for that type lets it through. The
  // other replies are empty but well formed, leaving this call as the one that fails.
  std::optional<std::string> control_mode() override { throw 42; }
};

TEST_F(ShutdownTest, AnObserverWhoseLoopFailsEndsServingAndTheTableServer) {
  const Value bridge_file = {{"enabled", true},
                             {"sourceDb", (dir_ / "korvane.db").string()},
                             {"installationId", "korvane-observer-test"},
                             {"tableId", "mesa-01"}};
  // Used again after shutdown, so it relies on shutdown leaving the Store alive when no request is
  // inside.
  zivora::sessions::Store& store = *server_->store;
  store.bridge = std::make_unique<zivora::pos::Bridge>(bridge_file, store.data / "korvane-bridge",
                                                       std::make_unique<BrokenClient>());
  // A second listener plays the one being served, so the failing observer stops this one through
  // its stopper and not the main listener.
  Listener serving_listener("127.0.0.1", 0);
  StartedServices started;
  // The observer starts before serve_forever and may fail first, so a stop that comes before
  // serving begins must still end it.
  started.bridge_thread.start(*store.bridge, serving_listener.stopper());
  auto serving = std::async(std::launch::async, [&] { serving_listener.serve_forever(); });
  ASSERT_EQ(serving.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(started.bridge_thread.failed());

  try {
    // The main listener was never told to stop here, so shutdown must cope with one that is still
    // serving.
    zivora::table_server::shutdown(started, *server_);
    ADD_FAILURE() << "the shutdown hid the observer's failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "El conector Korvane se detuvo por un error inesperado; el servidor de la mesa "
                 "se cierra para que vuelva a iniciarse");
  }
  // These hold after the exception, so shutdown has to finish the stop before it reports the
  // observer's failure.
  EXPECT_TRUE(store.bridge->finished());
  EXPECT_TRUE(store.stopping);
  EXPECT_FALSE(accepts_connections(port()));
}

}  // namespace
