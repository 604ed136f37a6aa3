// The Center's way to its tables: the address rule, the plain and the pinned
// HTTPS connection, the one JSON call with its bounded answer, and the one
// deadline of every call, whoever makes it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <vector>

#include "center_fixture.h"
#include "common/clock.h"
#include "common/http_server.h"
#include "common/paced_relay.h"
#include "contract/center_link/center_error.h"
#include "contract/center_link/table_body.h"
#include "contract/center_link/table_connection.h"
#include "contract/center_link/upstream.h"
#include "contract/transmission_contract/device_tls.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_front.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/loopback_port.h"
#include "support/paced_reader.h"
#include "support/slow_answer.h"
#include "table_server/scripted_service.h"

namespace {

using zivora::center_link::CenterError;
using zivora::center_link::safe_base;
using zivora::center_link::table_connection;
using zivora::center_link::TableConnection;
using zivora::center_link::upstream;
using zivora::json::Value;
using zivora::testing::FakeTable;
using zivora::testing::refusal;
using zivora::testing::ScriptedService;
using zivora::testing::TempDir;
using zivora::testing::TestSealer;

using zivora::testing::kNoAnswer;
using namespace std::chrono_literals;
constexpr const char* kUnverified =
    "No se verificó el certificado o el pin de la mesa. No se usará HTTP.";

TEST(SafeBase, NormalisesLocalAddressesAndRefusesTheRest) {
  const struct {
    Value typed;
    const char* expected;  // the base, or the refusal's message
  } cases[] = {
      {"192.168.1.40", "http://192.168.1.40:8765"},
      {"192.168.1.40:9000", "http://192.168.1.40:9000"},
      {"HTTP://192.168.1.40:8765/", "http://192.168.1.40:8765"},
      {"http://192.168.1.40", "http://192.168.1.40:80"},
      {"192.168.1.40:", "http://192.168.1.40:80"},
      {"192.168.1.40:0", "http://192.168.1.40:80"},
      {"192.168.1.40:8765/", "http://192.168.1.40:8765"},
      {"127.0.0.1", "http://127.0.0.1:8765"},
      {"10.0.0.5:8765", "http://10.0.0.5:8765"},
      {"192.168.1.40/", "Solo se permiten direcciones IPv4 de la red local"},
      {"", "Utiliza la IP local y el puerto de la mesa"},
      {nullptr, "Escribe la dirección IP de la mesa"},
      {8765, "Escribe la dirección IP de la mesa"},
      {"mesa-1.local", "Utiliza la IP local y el puerto de la mesa"},
      {"192.168.01.40", "Utiliza la IP local y el puerto de la mesa"},
      {"192.168.1.40:70000", "Utiliza la IP local y el puerto de la mesa"},
      {"192.168.1.40:80a", "Utiliza la IP local y el puerto de la mesa"},
      {"8.8.8.8", "Solo se permiten direcciones IPv4 de la red local"},
      {"169.254.10.1", "Solo se permiten direcciones IPv4 de la red local"},
      {"0.0.0.0", "Solo se permiten direcciones IPv4 de la red local"},
      {"100.64.0.1", "Solo se permiten direcciones IPv4 de la red local"},
      {"192.0.0.9", "Solo se permiten direcciones IPv4 de la red local"},
      {"https://192.168.1.40:8765", "Solo se permiten direcciones IPv4 de la red local"},
      {"http://[::1]:8765", "Solo se permiten direcciones IPv4 de la red local"},
      {"http://ana@192.168.1.40:8765", "Solo se permiten direcciones IPv4 de la red local"},
      {"http://192.168.1.40:8765/?x=1", "Solo se permiten direcciones IPv4 de la red local"},
      {"http://192.168.1.40:8765/#a", "Solo se permiten direcciones IPv4 de la red local"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Base and refusal end in the same variable, so one comparison serves both kinds of row. A bad
    // address that is let through fails too, because the returned base differs from the expected
    // message.
    try {
      got = safe_base(c.typed);
    } catch (const CenterError& error) {
      EXPECT_EQ(error.status, 422) << c.typed;
      got = error.message;
    }
    EXPECT_EQ(got, c.expected) << c.typed;
  }
}

TEST(Upstream, SendsTheMarkerAndTokenAndReadsTheAnswer) {
  // The declared length has to match the body: `[1, "dos", 3]` is 13 bytes. Change one and the
  // other must follow.
  ScriptedService table("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n[1, \"dos\", 3]");
  const std::string base = "127.0.0.1:" + std::to_string(table.port());
  // An empty object is still a body, so the call goes out as a POST carrying `{}`. Leaving the
  // body out, as in the "state" call below, makes it a GET with nothing after the headers.
  EXPECT_EQ(upstream(base, "prepare", Value::object(), "secreto"), Value::parse(R"([1,"dos",3])"));
  const std::string sent = table.request();
  EXPECT_TRUE(sent.starts_with("POST /api/v1/obs-local/prepare HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("X-Zivora-Center: 1\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Authorization: Bearer secreto\r\n"), std::string::npos);
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{}")) << sent;

  FakeTable fake;
  fake.answer("state", 200, {{"name", "Mesa ñ"}});
  EXPECT_EQ(upstream(fake.address(), "state"), (Value{{"name", "Mesa ñ"}}));
  const auto seen = fake.seen().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.headers.value("Content-Type"), "application/json");
  // This call was given no token, so the header must be missing altogether, not sent with an empty
  // value.
  EXPECT_FALSE(seen.headers.contains("Authorization"));
  EXPECT_FALSE(seen.headers.contains("Origin"));

  fake.answer("pair", 200, Value::object());
  upstream(fake.address(), "pair", Value{{"name", "Centro OBS · Mesa"}});
  EXPECT_EQ(fake.seen().at(1).body, R"({"name": "Centro OBS \u00b7 Mesa"})");
}

TEST(Upstream, TurnsEveryFailureIntoTheOperatorsMessage) {
  FakeTable fake;
  // The bound counts the bytes of the body, quotes included. 65534 letters and two quotes make
  // 65536 bytes, which are still accepted; the "big" route has one letter more, 65537 bytes, and
  // is refused. The string read back has 65534 characters because parsing drops the quotes.
  const std::string exactly = "\"" + std::string(65534, 'a') + "\"";
  fake.answer_text("exact", 200, exactly);
  EXPECT_EQ(upstream(fake.address(), "exact").get<std::string>().size(), 65534u);
  fake.answer_text("big", 200, "\"" + std::string(65535, 'a') + "\"");
  fake.answer("busy", 409, {{"error", "Selecciona de nuevo el equipo correcto"}});
  fake.answer("plain", 500, {{"detail", "x"}});
  fake.answer_text("html", 500, "<html>error</html>");
  fake.answer_text("empty", 200, "");

  // An error answer keeps the table's status. Its own "error" text is passed on when there is one,
  // and a general message stands in when there is not. A body that is not JSON counts as no answer
  // whatever the status, so "html" with 500 and "empty" with 200 both end as 503.
  const struct {
    std::string route;
    int status;
    std::string message;
  } cases[] = {
      {"big", 502, "Respuesta de mesa demasiado grande"},
      {"busy", 409, "Selecciona de nuevo el equipo correcto"},
      {"plain", 500, "Mesa no disponible"},
      {"html", 503, kNoAnswer},
      {"empty", 503, kNoAnswer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { upstream(fake.address(), c.route); }),
              std::make_pair(c.status, c.message))
        << c.route;
  }

  const std::string nobody = "127.0.0.1:" + std::to_string(zivora::testing::unused_port());
  EXPECT_EQ(refusal([&] { upstream(nobody, "info"); }),
            std::make_pair(503, std::string(kNoAnswer)));
  // The last argument is the time allowed in seconds. With 0.3 the test need not sit out a longer
  // limit, and running out of time gives the same 503 as a port where nobody listens.
  ScriptedService silent("", ScriptedService::Mode::kSilent);
  EXPECT_EQ(refusal([&] {
              upstream("127.0.0.1:" + std::to_string(silent.port()), "info", std::nullopt, {}, 0.3);
            }),
            std::make_pair(503, std::string(kNoAnswer)));
  // A bad address keeps its own 422 and is not folded into the 503 of a table that fails to
  // answer.
  EXPECT_EQ(refusal([&] { upstream("mesa.local:8765", "info"); }).first, 422);
}

// A table's secure listener on loopback with the identity of a DeviceTLS.
class PinnedTable : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so the real one is known only from the running
  // server; `row` reads it from there.
  PinnedTable() : tls_(dir_ / "tls.json", sealer_.protector()) {
    zivora::http::ServerOptions options;
    options.port = 0;
    options.tls = tls_.context("127.0.0.1");
    server_ = std::make_unique<zivora::http::Server>(
        options, [this](zivora::http::Request& request, zivora::http::Response& response) {
          // Counts only requests that reach the handler. A connection given up during the
          // handshake leaves it unchanged, which is what lets the tests tell a refusal before the
          // request from one after it.
          ++requests_;
          response.send(200, {{"Content-Type", "application/json"}}, R"({"ok": true})");
        });
    server_->start();
  }

  // Builds the stored record of a table bound to this listener. The pin is a parameter, while the
  // certificate always comes from `tls_`.
  Value row(const std::string& pin) const {
    return Value{{"address", "https://127.0.0.1:" + std::to_string(server_->port())},
                 {"centralBinding", {{"kind", "zivora.table-binding.v1"}}},
                 {"centralTLSCertificate", *tls_.public_certificate()},
                 {"centralTLSPin", pin}};
  }

  // The order of these members matters. `tls_` is built from `dir_` and `sealer_`, so both must
  // come before it. `server_` comes last so that it is destroyed first, while the counter its
  // handler uses still exists.
  TempDir dir_;
  TestSealer sealer_;
  zivora::contract::DeviceTLS tls_;
  std::atomic<int> requests_{0};
  std::unique_ptr<zivora::http::Server> server_;
};

TEST_F(PinnedTable, TrustsOnlyTheStoredCertificateAndItsPin) {
  const Value good = row(tls_.pin());
  // The base "unused" is not an IPv4 address, so this call can succeed only if the destination
  // comes from the row, through the callback. The callback receives the call's time limit and
  // hands it to the connection.
  const Value answer = upstream("unused", "state", std::nullopt, "t", 5,
                                [&](double timeout) { return table_connection(good, timeout); });
  EXPECT_EQ(answer, (Value{{"ok", true}}));
  EXPECT_EQ(requests_, 1);

  TempDir other_dir;
  zivora::contract::DeviceTLS other(other_dir / "tls.json", sealer_.protector());
  other.context("127.0.0.1");
  // Each variant spoils a single field of the good row, so a refusal can be put down to that field
  // alone. The foreign certificate keeps the right pin and the foreign pin keeps the right
  // certificate: neither is enough without the other.
  Value foreign_certificate = good;
  foreign_certificate["centralTLSCertificate"] = *other.public_certificate();
  Value foreign_pin = good;
  foreign_pin["centralTLSPin"] = other.pin();
  Value other_scheme = good;
  other_scheme["address"] = "ftp://127.0.0.1:" + std::to_string(server_->port());
  Value no_pin = good;
  no_pin.erase("centralTLSPin");
  Value public_host = good;
  public_host["address"] = "https://8.8.8.8:" + std::to_string(server_->port());
  for (const Value& refused :
       {foreign_certificate, foreign_pin, other_scheme, no_pin, public_host}) {
    // Only `table_connection` is called, without opening a request on the result, so the checks
    // have to happen while the connection is being made.
    EXPECT_EQ(refusal([&] { table_connection(refused, 5); }),
              std::make_pair(503, std::string(kUnverified)))
        << refused.dump();
  }
  // Refused before any byte of a request was sent.
  EXPECT_EQ(requests_, 1);

  // With a binding in the row, plain HTTP is refused with 403 and does not become an unprotected
  // connection. Once the binding is erased the same address is accepted, although the certificate
  // and pin are still in the row: the binding is what demands HTTPS.
  Value plain = good;
  plain["address"] = "http://127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(refusal([&] { table_connection(plain); }),
            std::make_pair(403, std::string("El vínculo central exige HTTPS")));
  plain.erase("centralBinding");
  EXPECT_FALSE(table_connection(plain)->secure());
}

// A table's body relayed by the Center to a reader slower than the table,
// over a plain and a pinned connection: the table's writes wait only a few
// seconds for a take, and every row reads slowly for longer than that.
TEST_F(PinnedTable, AReaderSlowerThanTheTableIsNeverCutByIt) {
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  std::string body(kSize, '\0');
  // The pattern shows up misplaced data as well as missing data. `i * 7` alone repeats every 256
  // bytes, so the second term shifts it by one every 4093. Byte 0 is 0 and byte 4096 is 28672 + 1,
  // which ends as 1, so a block moved by 4096 bytes does not match.
  for (std::size_t i = 0; i < kSize; ++i) body[i] = char(i * 7 + i / 4093);
  // The server outlives this lambda, so its handler may refer to `body`, which belongs to the
  // test, but not to `options` or `secure`, which are gone once the lambda returns. `body` must
  // stay declared before the tables that send it.
  const auto impatient_table = [&](bool secure) {
    zivora::http::ServerOptions options;
    options.port = 0;
    options.write_timeout = 15s;
    if (secure) options.tls = tls_.context("127.0.0.1");
    auto table = std::make_unique<zivora::http::Server>(
        options, [&](zivora::http::Request&, zivora::http::Response& response) {
          response.send(200, {{"Content-Type", "video/webm"}}, body);
        });
    table->start();
    return table;
  };
  const auto plain_table = impatient_table(false);
  const auto pinned_table = impatient_table(true);
  // Only the address needs replacing: this table uses the same `tls_` as the fixture's listener,
  // so the certificate and pin in the row still match.
  Value pinned = row(tls_.pin());
  pinned["address"] = "https://127.0.0.1:" + std::to_string(pinned_table->port());
  const std::map<std::string, Value> rows{
      {"/plain", Value{{"address", "http://127.0.0.1:" + std::to_string(plain_table->port())}}},
      {"/pinned", pinned}};
  zivora::http::Server relay(
      {}, [&](zivora::http::Request& request, zivora::http::Response& response) {
        // The connection must outlive `source`, which reads from it. The head is read first
        // because the relay's own answer repeats the table's status and Content-Length before any
        // of the body is passed on.
        const auto connection = table_connection(rows.at(request.path()));
        const auto head = connection->open("GET", "/api/v1/obs-local/clip/x.webm", {});
        if (!response.start(head.status, {{"Content-Length", *head.headers.get("Content-Length")}}))
          return;
        zivora::center_link::TableBody source(*connection);
        zivora::http::relay_at_readers_pace(response, source, {}, [] { return true; });
      });
  relay.start();

  // Both connections at once, each with its slow readers.
  std::vector<std::future<std::vector<std::string>>> rows_read;
  for (const auto& [path, unused] : rows)
    rows_read.push_back(std::async(std::launch::async, [&, path = path] {
      // The 20 s here exceed the 15 s the table allows a write. A relay that held the table back
      // to the reader's pace would therefore run into that limit and lose the rest of the body.
      std::vector<std::string> failures = zivora::testing::slow_reader_failures(
          relay.port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {1024, 30 * 1024},
          body, 20s);
      for (std::string& failure : failures) failure = path + " at " + failure;
      return failures;
    }));
  std::vector<std::string> failures;
  // `get` waits for each reader and rethrows whatever it threw. Failures are gathered from both
  // paths before the check, so one broken connection does not hide the other.
  for (auto& row : rows_read)
    for (std::string& failure : row.get()) failures.push_back(std::move(failure));
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

// A table whose routes answer 200 behind a long Content-Length and then a
// byte every 300 ms, for as long as the client reads; a route of `quick`
// answers its body at once.
class DrippingTable {
 public:
  explicit DrippingTable(std::map<std::string, std::string> quick = {}) : quick_(std::move(quick)) {
    zivora::http::ServerOptions options;
    options.port = 0;
    server_ = std::make_unique<zivora::http::Server>(options, [this](zivora::http::Request& request,
                                                                     zivora::http::Response&
                                                                         response) {
      // Takes the route from what follows the prefix, so "/api/v1/obs-local/buffer" becomes
      // "buffer". The prefix itself is not checked, and a path shorter than it would make `substr`
      // throw.
      const std::string route = request.path().substr(std::string("/api/v1/obs-local/").size());
      if (const auto found = quick_.find(route); found != quick_.end()) {
        response.send(200, {{"Content-Type", "application/json"}}, found->second);
        return;
      }
      // At one byte every 300 ms, 60000 bytes would take 18000 s, far beyond any limit tested
      // here. The length also stays under the 65536 bytes allowed to a JSON answer, so the call
      // cannot end early for being too large.
      if (!response.start(200, {{"Content-Type", "application/json"}, {"Content-Length", "60000"}}))
        return;
      // Something arrives every 300 ms, so a limit on each single read would keep being renewed;
      // only a deadline on the whole call ends it. The loop stops when the server is stopping or a
      // write fails.
      while (!response.stopping() && response.write(" "))
        zivora::testing::answer_late(response, std::chrono::milliseconds(300));
    });
    server_->start();
  }
  ~DrippingTable() { stop(); }
  void stop() { server_->stop(); }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  // Constant, and filled before the server starts, so handlers can read it without a lock.
  const std::map<std::string, std::string> quick_;
  std::unique_ptr<zivora::http::Server> server_;
};

TEST(TableCallDeadline, EveryCallerGivesUpOnATableThatAnswersAByteAtATime) {
  constexpr const char* kA = "0a1b2c3d-0000-4000-8000-00000000000a";
  constexpr const char* kB = "0a1b2c3d-0000-4000-8000-00000000000b";
  DrippingTable dripping;
  // A table whose manifest comes at once and whose chunk drips.
  DrippingTable chunks(
      {{"buffer",
        Value{{"version", 1},
              {"sessionId", "5e6f7a8b11114222833344445555666a"},
              {"segments",
               {{{"key", "0123456789abcdef01234567"}, {"start", 0}, {"end", 2}, {"bytes", 1000}}}},
              {"latestRecordedEnd", 2},
              {"readySeconds", 2},
              {"error", ""}}
            .dump()}});
  TempDir dir;
  TestSealer sealer;
  zivora::center::Center center(dir / "centro", sealer.protector());
  center.edit([&](Value& data) {
    for (const auto& [id, address] : {std::pair{kA, dripping.address()}, {kB, chunks.address()}})
      data["sources"].push_back({{"id", id},
                                 {"name", "Mesa"},
                                 {"address", address},
                                 {"serverId", std::string("srv-") + id},
                                 {"tableId", std::string("mesa-") + id},
                                 {"expires", zivora::unix_now() + 3600},
                                 {"token", sealer.protector()("token", false)}});
    // `state_record` takes entry 0 of the states, which must belong to kA. It is the first source
    // added and the only one selected; keep that if sources are added.
    data["selected"] = Value::array({kA});
  });
  zivora::http::Server front(zivora::center::listener_options(0),
                             zivora::center::listener_handler(center, [] {}));
  front.start();
  const Value a = center.source(kA);
  const Value b = center.source(kB);

  const auto state_record = [&] { return center.states()["states"][0]; };
  const auto preparation = [&] {
    // The view is kept in a local because the loop holds references into it. Looping straight over
    // a part of the temporary could leave them dangling.
    const Value view = center.public_view();
    for (const Value& source : view["sources"])
      if (source["id"] == kA) return source["preparation"];
    return Value();
  };
  // Each caller of a table with the time its call is given, and how it
  // ends with the table that never finishes.
  const struct {
    const char* caller;
    double limit;  // seconds
    std::function<std::string()> call;
    std::string outcome;
  } rows[] = {
      {"state read", 2,
       [&] {
         // The first read sets the state going and its result is dropped. The row then polls until
         // the interim text "Conectando mesa" gives way to the final error. The 60 s are only a
         // backstop, since the 2 s limit is checked from outside.
         state_record();
         zivora::testing::eventually([&] { return state_record()["error"] != "Conectando mesa"; },
                                     std::chrono::seconds(60));
         return state_record().value("error", "");
       },
       kNoAnswer},
      {"preparation", 4,
       [&] {
         // The failure is not thrown to the caller here; it is read afterwards from the source's
         // "preparation" in the public view.
         center.prepare(a);
         return preparation().value("error", "");
       },
       kNoAnswer},
      {"replay control", 12,
       [&] {
         return refusal([&] { center.command({{"id", kA}, {"command", "pause"}}); }).second;
       },
       kNoAnswer},
      {"release", 12,
       [&] {
         // Nothing is reported when the table fails to answer, so returning at all is the outcome.
         // An exception would surface at `get` and fail the test.
         center.release(a);
         return std::string("given up");
       },
       "given up"},
      {"buffer manifest", 4,
       [&] { return refusal([&] { center.buffer.sync(a, center.table_token(a)); }).second; },
       kNoAnswer},
      {"buffer chunk", 5,
       [&] {
         // The manifest of kB arrives at once, so it is the chunk that runs out of time. That
         // shows as a `system_error` with Beast's timeout code, not as the operator's message the
         // manifest row gives.
         try {
           center.buffer.sync(b, center.table_token(b));
         } catch (const boost::system::system_error& error) {
           return std::string(error.code() == boost::beast::error::timeout ? "timed out"
                                                                           : error.what());
         }
         return std::string("taken");
       },
       "timed out"},
  };
  struct Running {
    std::chrono::steady_clock::time_point began;
    std::future<std::string> outcome;
  };
  std::vector<Running> running;
  // The start time is taken before the thread is launched, since a braced list is evaluated from
  // left to right. `std::launch::async` makes the callers run side by side; a deferred call would
  // not begin until its result was asked for.
  for (const auto& row : rows)
    running.push_back({std::chrono::steady_clock::now(), std::async(std::launch::async, row.call)});
  // A relayed body goes at the table's pace, however slow: its bound is on
  // each wait for the table, which never falls silent here.
  const auto relay_began = std::chrono::steady_clock::now();
  auto relay = std::async(std::launch::async, [&] {
    const auto relayed = zivora::testing::fetch_local(
        front.port(), "GET", std::string("/media/") + kA + "/frame.jpg",
        {{"Authorization", "Bearer " + center.output()}});
    return std::string(relayed.body.size() < 60000 ? "cut short" : "whole");
  });
  // Each bound is a fixed moment, the caller's own start plus its limit and 3 s of slack: 5000 ms
  // for the state read. Waiting for one caller thus gives the next no extra time. The checks must
  // not return early, because the futures are destroyed before the tables and would block until
  // their calls end.
  for (std::size_t i = 0; i < running.size(); ++i) {
    const auto bound = running[i].began + std::chrono::milliseconds(
                                              static_cast<long long>(rows[i].limit * 1000) + 3000);
    EXPECT_EQ(running[i].outcome.wait_until(bound), std::future_status::ready)
        << rows[i].caller << " still waits past its " << rows[i].limit << " s";
  }
  // Here a timeout is the pass. After 15 s, longer than the largest limit above, only some 50 of
  // the 60000 bytes can have come through, and the relay must still be running.
  EXPECT_EQ(relay.wait_until(relay_began + std::chrono::seconds(12 + 3)),
            std::future_status::timeout)
      << "the relay of a table still sending was cut";
  // A caller still waiting ends with the tables.
  dripping.stop();
  chunks.stop();
  for (std::size_t i = 0; i < running.size(); ++i)
    EXPECT_EQ(running[i].outcome.get(), rows[i].outcome) << rows[i].caller;
  // The relay ends only because its table was stopped, so the reader is left with fewer than the
  // 60000 bytes promised.
  EXPECT_EQ(relay.get(), "cut short");
  front.stop();
}

}  // namespace
