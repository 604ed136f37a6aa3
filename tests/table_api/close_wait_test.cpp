// Requests while a close waits for a recorder that does not answer: the
// close holds the Store's lock for up to its grace period, and nothing that
// a request does may wait for that lock.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "assembly/sessions/store.h"
#include "support/eventually.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {

TEST(CloseWait, RequestsAreAnsweredWhileACloseWaitsForAFrozenRecorder) {
  TableFixture table;
  table.attach_camera();
  write_file(table.root() / "web" / "table.html", "<!doctype html><title>Mesa</title>");

  http::Headers start_headers = table.bearer();
  start_headers.add("Idempotency-Key", "clave-cierre-1");
  const json::Value body = {{"externalInstallationId", "instalacion-1"},
                            {"branchId", "sucursal-1"},
                            {"pointId", "mesa-01"},
                            {"accountId", "cuenta-1"},
                            {"occupancyId", "ocupacion-1"}};
  RawAnswer started = table.send({.method = "POST",
                                  .target = "/api/v1/tables/mesa-01/sessions",
                                  .headers = start_headers,
                                  .body = body.dump()});
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string sid = started.json().at("id").get<std::string>();
  const std::string timeline = "/api/v1/sessions/" + sid + "/timeline";
  json::Value segments = json::Value::array();
  ASSERT_TRUE(eventually(
      [&] {
        segments =
            table.send({.target = timeline, .headers = table.bearer()}).json().at("segments");
        return !segments.empty();
      },
      std::chrono::seconds(60)))
      << "the recorder listed no part";
  const std::string part = segments[0].at("file").get<std::string>();

  // The recorder stops reading its input: the stop command goes unheard.
  const int recorder = table.store().recorder_pid(sid).value();
  ASSERT_EQ(::kill(recorder, SIGSTOP), 0);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    table.send({.method = "POST",
                .target = "/api/v1/sessions/" + sid + "/close",
                .headers = table.bearer(),
                .body = "{}"});
    closed = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (table.store().session(sid).at("status") != "closing" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(table.store().session(sid).at("status"), "closing");

  struct Case {
    std::string target;
    http::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"/api/v1/health", table.bearer(), 200}, {"/", {}, 200},
      {timeline, table.bearer(), 200},         {"/media/" + sid + "/" + part, table.bearer(), 200},
      {"/api/v1/sessions", {}, 401},
  };
  for (const Case& c : cases) {
    const RawAnswer answer = table.send({.target = c.target, .headers = c.headers});
    EXPECT_EQ(answer.status, c.status) << c.target << ": " << answer.body;
    // The close waits its whole grace period of 10 s; an answer that had
    // waited for it would come only after the close.
    EXPECT_FALSE(closed) << c.target << " was answered only after the close";
  }

  closer.join();
  EXPECT_EQ(table.store().session(sid).at("error"), "Cierre forzado: revisar último fragmento");
}

}  // namespace
}  // namespace zivora::testing
