/*
 * Checks who may hold a Center lease on a table and what becomes of the recording that a lease
 * starts. Invites and permits decide whether a grant is allowed; acquire then stores a lease and,
 * if nothing is being recorded, starts a session that the Center owns. The tests follow that
 * session to its end by release, expiry, lost permission, a start at the table or an interruption.
 * make_leases comes first in each test, because it builds the store and the leases that the other
 * helpers use. The recorder and the monitor work on their own threads, so what they change is
 * polled with eventually, while the effects of a direct call are checked at once.
 */
#include "services/table/table_lease/center_capture.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/sha256.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "table_lease/lease_fixture.h"

namespace zivora::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Both ends leave the session "closed", so the detail stored with its session.closed event is what
// tells a lost Center from a takeover by the table.
constexpr const char* kCenterGone = "Centro cerrado, desconectado o permiso retirado";
constexpr const char* kTableTookOver = "Centro: continúa una partida iniciada desde la mesa o Plov";

// Reduces a call to one number: the status of the ApiError it throws, or 200 if it returns. Any
// other exception passes through and fails the test, so a database error cannot be taken for a
// refusal.
int status_code(const std::function<void()>& call) {
  try {
    call();
  } catch (const ApiError& error) {
    return error.status();
  }
  return 200;
}

using CenterPermissionTest = LeaseTest;

TEST_F(CenterPermissionTest, AnInviteBecomesThePermissionOfTheGrantThatRedeemsItsCode) {
  make_leases(StandIn::Idle);
  add_grant("g1");
  add_grant("g2");
  leases->invite("12345678", true);
  // The invite was issued for 12345678, so this pairing finds it only if the hyphen is dropped
  // before the code is hashed.
  leases->paired("1234-5678", "g1");
  EXPECT_TRUE(leases->allowed("g1"));
  // Consumed: a second pairing with the same code changes nothing.
  leases->paired("1234 5678", "g2");
  EXPECT_FALSE(leases->allowed("g2"));

  // The later invite of a code wins, and a refusal replaces a permission.
  leases->invite("87654321", true);
  leases->invite("87654321", false);
  // g1 is still allowed through the first code, so the false below can only come from the refusal
  // being written over that permission.
  leases->paired("87654321", "g1");
  EXPECT_FALSE(leases->allowed("g1"));
  // A tab is not a separator; the code is hashed as issued.
  leases->invite("11112222", true);
  leases->paired("1111\t2222", "g2");
  EXPECT_FALSE(leases->allowed("g2"));
  // A pairing that matches no invite must not use one up: the row is still there under the hash of
  // the bare digits.
  EXPECT_TRUE(store->db([](sqlite::Connection& c) {
    return c.query_one("SELECT 1 FROM center_invites WHERE code_hash=?", sha256_hex("11112222"))
        .has_value();
  }));
}

TEST_F(CenterPermissionTest, PermitRefusesAnythingButABooleanForAnUnrevokedGrant) {
  make_leases(StandIn::Idle);
  add_grant("g1");
  add_grant("revocado");
  revoke("revocado");
  struct Case {
    Value body;
    int status;
  };
  // The expected statuses fix the order of the checks. An unknown grant with "x" gives 422 and the
  // same grant with true gives 404, so the type of "allowed" is judged before the grant is looked
  // up. A missing id, or one that is an array, counts as an unknown grant.
  const Case cases[] = {
      {{{"id", "g1"}, {"allowed", 1}}, 422},
      {{{"id", "g1"}, {"allowed", "true"}}, 422},
      {{{"id", "g1"}}, 422},
      {{{"id", "no-existe"}, {"allowed", "x"}}, 422},
      {{{"id", "no-existe"}, {"allowed", true}}, 404},
      {{{"allowed", true}}, 404},
      {{{"id", Value::array()}, {"allowed", true}}, 404},
      {{{"id", "revocado"}, {"allowed", true}}, 404},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_code([&] { leases->permit(c.body); }), c.status) << c.body;
  }
  EXPECT_FALSE(leases->allowed("revocado"));
  set_permission("g1", true);
  EXPECT_TRUE(leases->allowed("g1"));
  set_permission("g1", false);
  EXPECT_FALSE(leases->allowed("g1"));
  // g1 has been set twice and the refused bodies came before that, so a count of 1 shows that a
  // permission is replaced in place and that a refusal stores nothing.
  EXPECT_EQ(store->db([](sqlite::Connection& c) {
    return c.query_one("SELECT COUNT(*) FROM center_permissions")->get<std::int64_t>(0);
  }),
            1);
  // Revocation does not touch the stored permission.
  set_permission("g1", true);
  revoke("g1");
  // allowed answers from the stored permission alone. A revoked grant loses its lease through the
  // monitor instead, as the "revoked" case further down shows.
  EXPECT_TRUE(leases->allowed("g1"));
}

using CenterLeaseTest = LeaseTest;

TEST_F(CenterLeaseTest, AGrantWithoutPermissionOnlyReadsTheTable) {
  make_leases(StandIn::Idle);
  const Value grant = add_grant("g1");
  const Value status = leases->acquire(grant);
  // Lacking permission is no error for acquire: it returns the plain status and stores no lease.
  // The whole object is compared, so a key added to the status fails here too.
  EXPECT_EQ(status, (Value{{"status", "idle"},
                           {"active", false},
                           {"ready", false},
                           {"allowed", false},
                           {"ownedByCenter", false},
                           {"error", nullptr}}));
  EXPECT_EQ(lease_count(), 0);
  EXPECT_FALSE(leases->current());
}

TEST_F(CenterLeaseTest, TheLastLeaseToEndClosesTheCenterOwnedRecording) {
  make_leases(StandIn::ListsPart);
  const Value g1 = add_grant("g1");
  const Value g2 = add_grant("g2");
  set_permission("g1", true);
  set_permission("g2", true);
  // Taken just before acquire, so the stored expiry should be this time plus the 20 s lease. If it
  // is 1000, expires may lie from 1018 to 1022.
  const double asked = unix_now();
  Value status = leases->acquire(g1);
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["ownedByCenter"], true);
  const std::string sid = owned();
  ASSERT_FALSE(sid.empty());
  EXPECT_NEAR(store->db([](sqlite::Connection& c) {
    return c.query_one("SELECT expires FROM center_leases")->get<double>(0);
  }),
              asked + 20, 2);
  const Value metadata = store->session(sid).at("metadata");
  EXPECT_EQ(metadata.at("centerCapture"), true);
  EXPECT_EQ(metadata.at("pointId"), "mesa-01");
  EXPECT_EQ(metadata.at("occupancyId").get<std::string>().size(), 36u);
  // Readiness depends on the recorder, so it is polled. The check for "recording" after the first
  // release relies on this wait, as a new session begins in "starting".
  ASSERT_TRUE(eventually([&] { return leases->status("g2").at("ready") == true; }));

  // A second Center shares it; either release leaves it to the other.
  EXPECT_EQ(leases->acquire(g2)["ownedByCenter"], true);
  EXPECT_EQ(owned(), sid);
  EXPECT_EQ(leases->release(g1), (Value{{"released", true}}));
  EXPECT_EQ(status_of(*store, sid), "recording");
  EXPECT_EQ(leases->release(g2), (Value{{"released", true}}));
  EXPECT_EQ(status_of(*store, sid), "closed");
  EXPECT_EQ(event_details(*store, sid, "session.closed"), std::vector<std::string>{kCenterGone});
  EXPECT_EQ(owned(), "");
  // Nothing left to release is no error.
  EXPECT_EQ(leases->release(g2), (Value{{"released", true}}));

  // The operator closed it meanwhile: the next lease starts a new one.
  leases->acquire(g1);
  const std::string next = owned();
  // This close does not go through leases, so g1's lease still stands. The renewal has to look at
  // the session as well as the lease, or the Center would hold on to a closed recording.
  store->close(next, "operador");
  leases->acquire(g1);
  EXPECT_NE(owned(), next);
  EXPECT_EQ(leases->status("g1")["ownedByCenter"], true);
}

TEST_F(CenterLeaseTest, ALeaseEndsWhenItRunsOutOrItsGrantOrPermissionGoes) {
  struct Case {
    const char* what;
    std::chrono::milliseconds lease;
    const char* change;  // run on the grant's id
  };
  // Each statement changes the database behind the back of leases, so only the monitor can notice
  // it. The 60 s leases cannot run out during the wait, which leaves the change as the cause; the
  // last statement changes nothing, which leaves the 300 ms lease as the cause.
  const Case cases[] = {
      {"revoked", 60s, "UPDATE broadcast_grants SET revoked=1 WHERE id=?1"},
      {"permission withdrawn", 60s, "UPDATE center_permissions SET allowed=0 WHERE grant_id=?1"},
      {"permission row gone", 60s, "DELETE FROM center_permissions WHERE grant_id=?1"},
      {"grant expired", 60s, "UPDATE broadcast_grants SET expires=1 WHERE id=?1"},
      {"grant deleted", 60s, "DELETE FROM broadcast_grants WHERE id=?1"},
      {"lease ran out", 300ms, "UPDATE broadcast_grants SET name=name WHERE id=?1"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.reset();
    make_leases(StandIn::Idle, c.lease);
    // The ids run from g1 to g6, one for each round, so a change can only hit the grant of its own
    // round.
    const std::string gid = "g" + std::to_string(++round);
    const Value grant = add_grant(gid);
    set_permission(gid, true);
    leases->acquire(grant);
    // Read straight after acquire: in the last round the lease lasts 300 ms, and once the monitor
    // has ended it owned() is empty.
    const std::string sid = owned();
    ASSERT_FALSE(sid.empty());
    store->db([&](sqlite::Connection& connection) { connection.execute(c.change, gid); });
    // The monitor's tick ends it, the ownership row right after the close.
    EXPECT_TRUE(eventually([&] { return status_of(*store, sid) == "closed" && owned().empty(); }));
    EXPECT_EQ(lease_count(), 0);
    EXPECT_EQ(event_details(*store, sid, "session.closed"), std::vector<std::string>{kCenterGone});
  }
}

TEST_F(CenterLeaseTest, AStartAtTheTableTakesOverOnlyFromARunningCenterRecording) {
  make_leases(StandIn::Idle);
  const Value grant = add_grant("g1");
  set_permission("g1", true);
  leases->acquire(grant);
  const std::string center = owned();
  // An id other than that of the owned session is turned down, and the Center's recording is left
  // as it was.
  EXPECT_FALSE(leases->handoff("otra-sesion"));
  EXPECT_EQ(status_of(*store, center), "starting");

  // Nothing here calls handoff for the Center's session: the start itself has to find that
  // recording, close it and then go on with its own.
  const Value game = store->start("mesa-01", start_body("partida"), "clave-1");
  EXPECT_EQ(status_of(*store, center), "closed");
  EXPECT_EQ(event_details(*store, center, "session.closed"),
            std::vector<std::string>{kTableTookOver});
  EXPECT_EQ(owned(), "");
  // The lease stays and only shares the table's recording now.
  const Value shared = leases->acquire(grant);
  EXPECT_EQ(shared["active"], true);
  EXPECT_EQ(shared["ownedByCenter"], false);
  EXPECT_EQ(lease_count(), 1);
  // A table recording is never closed by the Center, nor given up to
  // another start.
  leases->release(grant);
  EXPECT_EQ(status_of(*store, game.at("id").get<std::string>()), "starting");
  EXPECT_EQ(status_code([&] { store->start("mesa-01", start_body("otra"), "clave-2"); }), 409);
}

// The start at the table waits for no Center recorder's end: one that
// hears neither its stop command nor the terminate signal (held here until
// the test kills it) ends on its own thread, and its cut part goes then.
TEST_F(CenterLeaseTest, AStartAtTheTableWaitsForNoCenterRecorderToEnd) {
  sessions::StoreOptions options = quick_options();
  // With ten minutes of grace the store will not force the recorder to end during the test, so the
  // SIGKILL below is what ends it.
  options.stop_grace = std::chrono::minutes(10);
  make_leases(StandIn::Stubborn, std::chrono::seconds(20), options);
  const Value grant = add_grant("g1");
  set_permission("g1", true);
  leases->acquire(grant);
  const std::string center = owned();
  ASSERT_TRUE(eventually([&] { return status_of(*store, center) == "recording"; }));
  const int pid = store->recorder_pid(center).value_or(-1);
  const std::filesystem::path cut = store->media(center) / "part-000009.mp4";
  // Stands for a part that is still being written. It has to outlive the close of the session and
  // go only when the run ends, since the process may still have it open.
  write_file(cut, "escribiéndose");

  const Value game = store->start("mesa-01", start_body("partida"), "clave-1");
  EXPECT_EQ(game.at("status"), "starting");
  EXPECT_EQ(status_of(*store, center), "closed");
  EXPECT_EQ(owned(), "");
  // If the old recorder were already gone, the quick return of start would not prove that it
  // waited for nobody.
  ASSERT_TRUE(platform::process_alive(pid));
  EXPECT_TRUE(std::filesystem::exists(cut));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The checks that follow do not wait, so the run has to count as live until the cut part is
  // removed and the error is stored.
  ASSERT_TRUE(eventually([&] { return !store->has_live_run(center); }));
  EXPECT_FALSE(std::filesystem::exists(cut));
  EXPECT_EQ(store->session(center).at("error"), "Cierre forzado: revisar último fragmento");
  EXPECT_TRUE(eventually(
      [&] { return status_of(*store, game.at("id").get<std::string>()) == "recording"; }));
}

TEST_F(CenterLeaseTest, AnInterruptedRecordingRefusesTheLeaseButKeepsIt) {
  make_leases(StandIn::ListsAndExits);
  const Value grant = add_grant("g1");
  set_permission("g1", true);
  leases->acquire(grant);
  const std::string sid = owned();
  ASSERT_TRUE(eventually([&] { return status_of(*store, sid) == "interrupted"; }));
  // The refusal does not undo the lease, so the Center keeps its place and can go on asking; the
  // count below would be 0 otherwise.
  EXPECT_EQ(status_code([&] { leases->acquire(grant); }), 409);
  EXPECT_EQ(lease_count(), 1);
  EXPECT_EQ(leases->status("g1")["status"], "interrupted");
  EXPECT_EQ(leases->status("g1")["active"], false);
  // The panel cannot start over it either.
  EXPECT_EQ(status_code([&] { store->start("mesa-01", start_body("p"), "k"); }), 409);
  // The Center still owns the interrupted session, so the last release closes it rather than
  // leaving it for the table to settle.
  leases->release(grant);
  EXPECT_EQ(status_of(*store, sid), "closed");
}

// The refusal says what the person at the table may do for the cause of
// the interruption; the Center's own recording, as the table's start-up
// repair left it, goes on for the Center instead, nobody being at the table.
TEST_F(CenterLeaseTest, AnInterruptedRecordingSaysWhatToDoOrGoesOnWhenItIsTheCentersOwn) {
  const std::string review =
      "Revisa o finaliza la grabación interrumpida en la mesa antes de continuar";
  struct Case {
    const char* name;
    const char* error;
    bool centers_own;
    std::string refusal;  // none: resumed
    int status = 409;
    bool drive_gone = false;
    bool reconnecting = false;
  };
  const std::string free_space =
      "Libera espacio en el disco de videos de la mesa; la grabación seguirá sola";
  const std::string reconnect =
      "Reconecta la unidad de videos de la mesa; la grabación seguirá sola";
  // The answer depends on the stored error, on the owner and on what stands in the way.
  // kRestartRepaired gives the review text for a game at the table but a resumed recording for the
  // Center's own; with the drive gone that resumption fails with 503 instead of 409.
  const Case cases[] = {
      {"a stalled recorder with no reconnection pending", store::kRecorderStopped, true, review},
      {"a stalled recorder that reconnects", store::kRecorderStopped, true,
       "La mesa está reanudando su grabación interrumpida; la grabación seguirá sola", 409, false,
       true},
      {"too little space", store::kDiskLow, true, free_space},
      {"the drive gone", store::kDriveMissing, true, reconnect},
      {"a game at the table, cut by a restart", store::kRestartRepaired, false, review},
      {"the Center's own, cut by a restart", store::kRestartRepaired, true, ""},
      // The lease tries again in its next round: nothing is for the table.
      {"the Center's own, cut by a restart, its drive gone", store::kRestartRepaired, true,
       reconnect, 503, true},
  };
  make_leases(StandIn::Idle);
  const Value grant = add_grant("g1");
  set_permission("g1", true);
  int occupancy = 0;
  for (const Case& c : cases) {
    std::string sid;
    if (c.centers_own) {
      leases->acquire(grant);
      sid = owned();
    } else {
      const std::string number = std::to_string(++occupancy);
      sid = store->start("mesa-01", start_body("o-" + number), "k-" + number)["id"];
    }
    ASSERT_FALSE(sid.empty()) << c.name;
    // Closing the session and then rewriting its row gives the state an interruption leaves
    // behind, with the chosen error and without having to cause the real fault.
    store->close(sid, "manual");
    store->db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE sessions SET status='interrupted',error=? WHERE id=?", c.error,
                         sid);
    });
    drive_missing = c.drive_gone;
    // The error is the same as in the first case; only this pending reconnection turns the advice
    // from reviewing the recording to waiting for it.
    if (c.reconnecting) store->serialized([&] { store->recording_recovery->schedule(sid); });
    if (c.refusal.empty()) {
      // Resuming keeps the session: the id stays the same and one recovery event is added, where a
      // replacement would have a new id.
      const Value answer = leases->acquire(grant);
      EXPECT_EQ(answer["status"], "starting") << c.name;
      EXPECT_EQ(answer["ownedByCenter"], true) << c.name;
      EXPECT_EQ(owned(), sid) << c.name;
      EXPECT_EQ(event_details(*store, sid, "session.recovery_requested").size(), 1u) << c.name;
    } else {
      EXPECT_EQ(refusal([&] { leases->acquire(grant); }), std::make_pair(c.status, c.refusal))
          << c.name;
      EXPECT_EQ(status_of(*store, sid), "interrupted") << c.name;
    }
    // Both resets are for the next case. A missing drive or a session left interrupted would
    // refuse its acquire or start before its own state is set up.
    drive_missing = false;
    store->close(sid, "manual");
  }
}

// A table whose video drive cannot record refuses each lease round in the
// lease's words, and records no session until it can: the Center renews
// every 3 s, and a failed session for each round would push the table's
// own out of its lists.
TEST_F(CenterLeaseTest, ALeaseOnATableThatCannotRecordSaysSoAndRecordsNoSession) {
  struct Case {
    const char* name;
    // Called with true to bring the fault on and with false to lift it again.
    std::function<void(bool)> lack;
    int status;
    std::string refusal;
  };
  const Case cases[] = {
      {"the drive gone", [this](bool gone) { drive_missing = gone; }, 503,
       "Reconecta la unidad de videos de la mesa; la grabación seguirá sola"},
      {"too little space", [this](bool full) { free_bytes = full ? 0 : UINTMAX_MAX; }, 507,
       "Libera espacio en el disco de videos de la mesa; la grabación seguirá sola"},
      {"a drive that does not answer", [this](bool hung) { drive_hangs = hung; }, 503,
       "La unidad de videos de la mesa no responde; la grabación seguirá sola"},
  };
  make_leases(StandIn::Idle);
  const Value grant = add_grant("g1");
  set_permission("g1", true);
  const auto sessions = [&] {
    return store->db([](sqlite::Connection& connection) {
      return connection.query_one("SELECT COUNT(*) FROM sessions")->get<std::int64_t>(0);
    });
  };
  for (const Case& c : cases) {
    const std::int64_t before = sessions();
    // After the first case this may still name the session closed at the end of the case before,
    // so success is judged by a different id and not by a non-empty one.
    const std::string previous = owned();
    c.lack(true);
    for (int round = 0; round < 5; ++round) {
      EXPECT_EQ(refusal([&] { leases->acquire(grant); }), std::make_pair(c.status, c.refusal))
          << c.name << " " << round;
    }
    EXPECT_EQ(sessions(), before) << c.name;
    EXPECT_EQ(lease_count(), 1) << c.name;

    c.lack(false);
    // Once a call that hung has returned, the drive answers again.
    ASSERT_TRUE(eventually([&] {
      return status_code([&] { leases->acquire(grant); }) == 200 && owned() != previous;
    })) << c.name;
    // The polling may have called acquire many times, yet refused rounds add no session and the
    // first success ends the loop, so exactly one is new.
    EXPECT_EQ(sessions(), before + 1) << c.name;
    store->close(owned(), "manual");
  }
}

TEST_F(CenterLeaseTest, ARecordingWhoseOwnershipCannotBeWrittenIsClosedAtOnce) {
  make_leases(StandIn::Idle);
  const Value grant = add_grant("g1");
  set_permission("g1", true);
  // Without its table the ownership cannot be stored, and that failure comes only after the
  // session has been started.
  store->db([](sqlite::Connection& c) { c.execute("DROP TABLE center_owned"); });
  EXPECT_THROW(leases->acquire(grant), sqlite::Error);
  // The failed acquire must not leave this session running: with no ownership stored, a later
  // release would take it for the table's recording and never close it.
  const auto session = leases->current();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->at("status"), "closed");
  EXPECT_EQ(event_details(*store, session->at("id").get<std::string>(), "session.closed"),
            std::vector<std::string>{kCenterGone});
}

}  // namespace
}  // namespace zivora::testing
