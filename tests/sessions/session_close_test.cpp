/*
 * Closes sessions whose recorder obeys, ignores the stop command, has already ended or was never
 * started, and checks the final view. A close that ends a recorder by force or finds an earlier
 * cause keeps an error in the view, and a session already closed or failed is answered unchanged.
 */
#include <gtest/gtest.h>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "sessions/store_fixture.h"

namespace zivora::testing {
namespace {

using SessionCloseTest = StoreTest;

TEST_F(SessionCloseTest, ARecorderThatStopsOnTheCommandClosesCleanly) {
  make_store(StandIn::ListsPart);
  const std::string sid = store->start("mesa-01", start_body("o-1"), "k")["id"];
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "recording"; }));

  const json::Value view = store->close(sid, "server_shutdown");
  EXPECT_EQ(view["status"], "closed");
  EXPECT_TRUE(view["closed"].is_string());
  // A null error is what sets this close apart from a forced one, whose status is "closed" as
  // well.
  EXPECT_TRUE(view["error"].is_null());
  EXPECT_EQ(event_details(*store, sid, "session.closed"),
            std::vector<std::string>{"server_shutdown"});
  EXPECT_FALSE(store->recording(sid));
}

TEST_F(SessionCloseTest, ARecorderThatIgnoresTheCommandIsKilledAndTheCloseMarkedForced) {
  make_store(StandIn::Deaf);
  const json::Value started = store->start("mesa-01", start_body("o-1"), "k");
  const std::string sid = started["id"];
  // Read before the close, while there is still a live run to ask for its pid.
  const int pid = store->recorder_pid(sid).value();

  const json::Value view = store->close(sid, "manual");
  EXPECT_EQ(view["status"], "closed");
  EXPECT_EQ(view["error"], "Cierre forzado: revisar último fragmento");
  EXPECT_FALSE(platform::process_alive(pid));
}

TEST_F(SessionCloseTest, ClosingAnInterruptedSessionKeepsItsCause) {
  make_store(StandIn::Exits);
  const std::string sid = store->start("mesa-01", start_body("o-1"), "k")["id"];
  // The close must find the cause already written, so the test waits for the monitor to interrupt
  // the session.
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; }));
  const json::Value view = store->close(sid, "manual");
  EXPECT_EQ(view["status"], "closed");
  EXPECT_EQ(view["error"], "Cámara o motor detenido; consulta registro local");
}

TEST_F(SessionCloseTest, FinalSessionsAreAnsweredAsTheyAre) {
  make_store(StandIn::Idle);
  const std::string sid = store->start("mesa-01", start_body("o-1"), "k1")["id"];
  const json::Value closed = store->close(sid, "manual");
  // The second reason is dropped: the events below hold a single session.closed.
  EXPECT_EQ(store->close(sid, "otra vez"), closed);
  EXPECT_EQ(event_kinds(*store, sid),
            (std::vector<std::string>{"session.start_requested", "session.closed"}));

  // With no space left the start answers a failed session instead of throwing, which gives the
  // second final status to close.
  free_bytes = 0;
  const json::Value failed = store->start("mesa-01", start_body("o-2"), "k2");
  ASSERT_EQ(failed["status"], "failed");
  EXPECT_EQ(store->close(failed["id"].get<std::string>(), "manual"), failed);

  try {
    store->close(std::string(32, 'a'), "manual");
    ADD_FAILURE();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 404);
  }
}

}  // namespace
}  // namespace zivora::testing
