// The listener every table server address is made of, and the main listener
// with its Store.
#include "services/table/table_server/server_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api_token.h"
#include "platform/errors.h"
#include "scripted_service.h"
#include "support/temp_dir.h"
#include "table/capture/capture.h"

namespace {
namespace fs = std::filesystem;
using zivora::InvalidValue;
using zivora::json::Value;
using zivora::table_server::Listener;
using zivora::table_server::make_server;
using zivora::table_server::RequestGate;
using zivora::table_server::server_header;
using zivora::testing::exchange_bytes;
using zivora::testing::TempDir;
using namespace std::chrono_literals;

// The blank line at the end closes the header block, so two results joined together make two
// complete requests on one connection.
std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Without a line break, find gives npos and substr keeps the whole text, so an empty answer gives
// an empty status line instead of throwing.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The search stops at the first blank line, so text in the body cannot match. The line break in
// front makes the name match from its start: "Server: a" is not found inside "X-Server: a".
bool has_header(const std::string& answer, const std::string& line) {
  return answer.substr(0, answer.find("\r\n\r\n")).find("\r\n" + line + "\r\n") !=
         std::string::npos;
}

// A listener on a free loopback port whose handler counts its calls and
// answers 200 for "/" and 404 for anything else.
struct CountingListener {
  std::atomic<int> calls{0};
  // Declared after calls and so destroyed before it, while the counter that its handler writes
  // still exists. Port 0 lets the system pick a free port, which port() then reports.
  Listener listener{"127.0.0.1", 0};
  CountingListener() {
    listener.attach([this](zivora::http::Request& request, zivora::http::Response& response) {
      // Counted before the path is looked at, so a 404 counts as a call too.
      ++calls;
      const bool found = request.path() == "/";
      response.send(found ? 200 : 404, {{"Content-Type", "text/plain"}}, found ? "ok" : "no");
    });
    // Serving starts only once the handler is attached, so no request can find the listener
    // without one.
    listener.start();
  }
};

TEST(Listener, EveryAnswerIsHttp10WithTheServerHeader) {
  CountingListener served;
  const std::string header = "Server: " + server_header();
  EXPECT_TRUE(server_header().starts_with("KorvaneZivoraZ9Q/0.1 ")) << server_header();

  struct Case {
    std::string request;
    std::string status;
  };
  // The GETs reach the handler, which picks 200 or 404 by path; OPTIONS and PUT are answered 501
  // by the listener itself. The requests say HTTP/1.1, yet the answers must say HTTP/1.0.
  const Case cases[] = {
      {get("/"), "HTTP/1.0 200 OK"},
      {get("/missing"), "HTTP/1.0 404 Not Found"},
      {"OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
  };
  for (const Case& c : cases) {
    const std::string answer = exchange_bytes(served.listener.port(), c.request);
    EXPECT_EQ(status_line(answer), c.status) << answer;
    EXPECT_TRUE(has_header(answer, header)) << answer;
    EXPECT_NE(answer.find("\r\nDate: "), std::string::npos) << answer;
  }
  // The two refused methods never reached the handler.
  EXPECT_EQ(served.calls, 2);
}

TEST(Listener, AnswersOneRequestPerConnectionEvenWhenAskedToKeepAlive) {
  CountingListener served;
  // Both requests go out together. If the second were served, its 404 would follow the first
  // answer in the same bytes.
  const std::string answer = exchange_bytes(
      served.listener.port(),
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n" + get("/missing"));
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
  // The search starts at 1 to step over the status line at 0, so a hit would be a second answer.
  EXPECT_EQ(answer.find("HTTP/1.0", 1), std::string::npos) << answer;
  EXPECT_EQ(served.calls, 1);
}

TEST(Listener, AnErrorEscapingTheHandlerClosesOnlyThatConnection) {
  Listener listener("127.0.0.1", 0);
  listener.attach([](zivora::http::Request& request, zivora::http::Response& response) {
    // Thrown before anything is sent, which is why the client must read an empty answer and not a
    // partial one.
    if (request.path() == "/fail") throw std::runtime_error("fallo de prueba");
    response.send(200, {}, "ok");
  });
  listener.start();
  testing::internal::CaptureStderr();
  const std::string failed = exchange_bytes(listener.port(), get("/fail"));
  // Read as soon as the exchange returns, so the listener has to write the error's text before it
  // closes the connection.
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed, "");
  EXPECT_NE(trace.find("fallo de prueba"), std::string::npos) << trace;
  EXPECT_EQ(status_line(exchange_bytes(listener.port(), get("/"))), "HTTP/1.0 200 OK");
}

TEST(Listener, StopServingLetsRequestsInProgressFinishAndAnswersNewOnesThatItStops) {
  Listener listener("127.0.0.1", 0);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  listener.attach([&](zivora::http::Request&, zivora::http::Response& response) {
    // Only the first call signals and waits. A second set_value on the same promise would throw,
    // and a later call that waited would hang the late request below.
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    response.send(200, {}, "ok");
  });
  auto serving = std::async(std::launch::async, [&] { listener.serve_forever(); });
  auto in_progress =
      std::async(std::launch::async, [&] { return exchange_bytes(listener.port(), get("/")); });
  // From here a request is known to be inside the handler, so the stop cannot come before it.
  entered.get_future().wait();

  listener.stop_serving();
  // This returns while the first request is still held, so serve_forever must not wait for
  // requests in progress.
  serving.get();  // serving has ended
  // The port still accepts after the stop. The 503 comes from the listener, as the final count of
  // one call shows.
  const std::string late = exchange_bytes(listener.port(), get("/late"));
  EXPECT_EQ(status_line(late), "HTTP/1.0 503 Service Unavailable");
  EXPECT_NE(late.find("Servidor deteniéndose"), std::string::npos) << late;
  release.set_value();
  EXPECT_EQ(status_line(in_progress.get()), "HTTP/1.0 200 OK");
  EXPECT_EQ(calls, 1);

  // Closing, not stop_serving, is what makes the port refuse connections.
  listener.close();
  EXPECT_FALSE(zivora::testing::accepts_connections(listener.port()));
}

TEST(Listener, BindsOnlyFreeIpv4AddressesAndRebindsAfterClose) {
  std::uint16_t port = 0;
  {
    Listener first("127.0.0.1", 0);
    port = first.port();
    EXPECT_NE(port, 0);
    EXPECT_THROW(Listener("127.0.0.1", port), std::system_error);
  }
  // The inner block has destroyed first, so its port must be free to bind again at once.
  EXPECT_NO_THROW(Listener("127.0.0.1", port));
  EXPECT_THROW(Listener("::1", 0), std::invalid_argument);
}

TEST(RequestGate, RetiresOnlyWhenNoRequestIsInside) {
  RequestGate gate;
  std::promise<void> entered;
  std::promise<void> release;
  auto inside = std::async(std::launch::async, [&] {
    return gate.pass([&] {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  // With a callable inside, retire gives up after its time limit and returns false. The gate can
  // be retired again later, as the second call shows.
  EXPECT_FALSE(gate.retire(50ms));
  release.set_value();
  EXPECT_TRUE(inside.get());
  EXPECT_TRUE(gate.retire(5s));
  bool ran = false;
  // Once retired, pass returns false and does not run the callable.
  EXPECT_FALSE(gate.pass([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

class MakeServer : public ::testing::Test {
 protected:
  // Keys in extra are written last, so they replace a default of the same name.
  Value config(const Value& extra) const {
    Value config = {{"apiToken", kApiToken}, {"dataDir", (dir_ / "data").string()}};
    for (const auto& [key, value] : extra.items()) config[key] = value;
    return config;
  }
  bool store_built() const { return fs::exists(dir_ / "data" / "zud.avorir"); }

  TempDir dir_;
};

TEST_F(MakeServer, RefusesBeforeBuildingTheStore) {
  // In order: no host or port, no port, no host, a port given as text, and a port above 65535.
  const Value incomplete[] = {
      Value::object(),
      {{"host", "127.0.0.1"}},
      {{"port", 0}},
      {{"host", "127.0.0.1"}, {"port", "8765"}},
      {{"host", "127.0.0.1"}, {"port", 70000}},
  };
  for (const Value& extra : incomplete) {
    EXPECT_THROW(make_server(config(extra)), InvalidValue) << extra.dump();
  }
  // This configuration is valid but its port is taken, so the error comes from binding. The Store
  // must still not exist, which means the port is bound before the Store is built.
  Listener taken("127.0.0.1", 0);
  EXPECT_THROW(make_server(config({{"host", "127.0.0.1"}, {"port", taken.port()}})),
               std::system_error);
  EXPECT_FALSE(store_built());
}

TEST_F(MakeServer, ServesTheTableRoutesOnTheBoundPort) {
  const auto server = make_server(config({{"host", "127.0.0.1"}, {"port", 0}}));
  ASSERT_TRUE(store_built());
  // The port is known before start(), because make_server already binds it.
  ASSERT_NE(server->main->port(), 0);
  server->main->start();

  const std::string answer =
      exchange_bytes(server->main->port(),
                     "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                         std::string(kApiToken) + "\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK") << answer;
  EXPECT_TRUE(has_header(answer, "Server: " + server_header())) << answer;
  EXPECT_TRUE(has_header(answer, "Content-Type: application/json; charset=utf-8")) << answer;
  EXPECT_NE(answer.find(R"({"status": "ok", )"), std::string::npos) << answer;

  // get() sends no Authorization header, so the route must answer 401, still with the Server
  // header.
  const std::string refused = exchange_bytes(server->main->port(), get("/api/v1/sessions"));
  EXPECT_EQ(status_line(refused), "HTTP/1.0 401 Unauthorized") << refused;
  EXPECT_TRUE(has_header(refused, "Server: " + server_header())) << refused;
  // The listener closes first, so no new request reaches a Store that is stopping.
  server->main->close();
  server->store->stop(10s);
}

TEST_F(MakeServer, PublishesTheCaptureAddressOnLoopbackWithTheBoundPort) {
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    const auto server = make_server(config({{"host", host}, {"port", 0}}));
    const auto& capture = *server->store->capture;
    EXPECT_EQ(capture.key.size(), 43u);
    EXPECT_EQ(capture.url(), "http://127.0.0.1:" + std::to_string(server->main->port()) +
                                 "/capture/" + capture.key + ".ts")
        << host;
    server->main->close();
    // Both rounds use the same data folder, so this Store has to stop before the next one opens
    // it.
    server->store->stop(10s);
  }
}

}  // namespace
