// The Center's account session against the central stand-in: its sealed
// state and what a restart keeps, the owner's login with its window of
// human control, logout, the maintenance turn and the registration of the
// Center and its output.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/program/program_paths.h"
#include "center_fixture.h"
#include "common/file_bytes.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "contract/center_link/center_error.h"
#include "contract/center_link/table_connection.h"
#include "contract/transmission_contract/fault.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_service/center_front.h"
#include "services/center/center_service/center_session.h"
#include "support/central/standin_process.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using center::Center;
using center::CenterBridge;
using center::CenterSession;
using contract::Fault;
using json::Value;

// Every profile built below carries this address as its accountEmail, and login compares against
// it: another letter case is accepted, a trailing space is refused.
constexpr const char* kEmail = "dueno@qa.korvane.test";

// The contract schema of the source tree, as a development run reads it.
const bool settled = (program::settle_program("", false), true);

Value qa_scope() {
  return {{"business_id", "qa-negocio"}, {"branch_id", "qa-sucursal"}, {"center_id", "qa-centro"}};
}

Value profile_for(const CentralStandIn& stand, bool operators = false) {
  const Value anchors = CentralStandIn::anchors();
  // The two tableIds are what complete() waits for: until the Center holds a record for each of
  // them it answers TABLES_PENDING.
  return {{"profileId", "QA-LOOPBACK-CENTER"},
          {"fieldPilot", false},
          {"tlsCaFile", CentralStandIn::ca_file().string()},
          {"tlsCaSha256DER", anchors.at("tlsCaSha256DER")},
          {"authorityOrigin", stand.origin()},
          {"tlsSpkiSha256DER", anchors.at("tlsSpkiSha256DER")},
          {"authorityPublicKey", anchors.at("authorityPublicKey")},
          {"scope", qa_scope()},
          {"tableIds", Value::array({"qa-mesa-1", "qa-mesa-2"})},
          {"accountEmail", kEmail},
          {"nativeOperators", operators},
          {"nativeMediaBridge", false}};
}

// The Fault's status and code of a call, or {0, ""} when it passed.
template <class Call>
std::pair<int, std::string> fault_of(Call&& call) {
  // Only a Fault becomes a pair. Another exception type passes through and fails the test, so a
  // transport error cannot be taken for a refusal.
  try {
    call();
  } catch (const Fault& fault) {
    return {fault.status(), fault.code()};
  }
  return {0, ""};
}

class SessionTest : public ::testing::Test {
 protected:
  // A Center whose session reads the human window on `now`.
  Center& center_with(const Value& profile) {
    // Both are dropped before the new ones are built, the session first. Assigning directly would
    // construct the second Center while the first still had the same folder open.
    session_.reset();
    center_.reset();
    // The folder is the same on each call, so calling center_with again within a test acts as a
    // restart on the state already on disk.
    center_ = std::make_unique<Center>(folder_.path() / "centro", sealer_.protector());
    // If the constructor throws, session_ stays null while center_ already holds the new Center.
    // The lambda reads now_ on each call, so a test moves time by assigning to it.
    session_ = std::make_unique<CenterSession>(*center_, profile, [this] { return now_.load(); });
    return *center_;
  }

  // Reads the state back from disk instead of asking the session, so a test sees what a restart
  // would find.
  Value stored_state() {
    const Value file =
        Value::parse(read_file_bytes(folder_.path() / "centro" / "authority" / "state.json"));
    // Called with true, the protector opens the sealed text; the result is itself JSON and is
    // parsed a second time.
    return Value::parse(sealer_.protector()(file.at("sealed").get<std::string>(), true));
  }

  CentralStandIn stand_;
  TempDir folder_;
  TestSealer sealer_;
  // Seconds on the human window's clock. It moves only when a test assigns it, which lets the 900
  // s and 28800 s limits be crossed without waiting.
  std::atomic<double> now_{1000};
  std::unique_ptr<Center> center_;
  std::unique_ptr<CenterSession> session_;
};

TEST_F(SessionTest, FirstStartWritesSealedStateThatRestartsKeep) {
  center_with(profile_for(stand_));
  const fs::path root = folder_.path() / "centro" / "authority";
  const Value file = Value::parse(read_file_bytes(root / "state.json"));
  // The file holds one member, the sealed text, so no part of the state stands beside it in the
  // clear.
  ASSERT_EQ(file.size(), 1u);
  const Value state = stored_state();
  EXPECT_EQ(state.at("profileId"), "QA-LOOPBACK-CENTER");
  EXPECT_TRUE(state.at("deviceId").get<std::string>().starts_with("host-"));
  EXPECT_TRUE(state.at("outputId").get<std::string>().starts_with("output-"));
  EXPECT_EQ(state.at("locked"), false);
  EXPECT_EQ(state.at("pending"), Value::object());
  EXPECT_TRUE(session_->guard->enabled());
  EXPECT_TRUE(session_->public_view().at("operator").is_null());
  // The profile has nativeOperators off, and in that case no operator key is written.
  EXPECT_FALSE(fs::exists(root / "operator-key.json"));
  // The whole file is kept for comparison, not just its fields: a restart that sealed the same
  // state again could change the bytes and would be noticed.
  const std::string before = read_file_bytes(root / "state.json");

  session_.reset();
  center_with(profile_for(stand_));
  EXPECT_EQ(read_file_bytes(root / "state.json"), before);
  EXPECT_EQ(session_->state().at("deviceId"), state.at("deviceId"));

  // Another environment's profile, or an altered CA, builds no session and
  // changes nothing.
  session_.reset();
  Value other = profile_for(stand_);
  other["profileId"] = "OTRO";
  // center_with has already built a new Center on the folder when the session is refused, so the
  // byte comparison at the end covers that step as well.
  EXPECT_EQ(fault_of([&] { center_with(other); }),
            std::make_pair(403, std::string("PROFILE_MISMATCH")));
  Value altered = profile_for(stand_);
  altered["tlsCaSha256DER"] = std::string(64, '0');
  EXPECT_EQ(fault_of([&] { center_with(altered); }),
            std::make_pair(403, std::string("INVALID_CA")));
  EXPECT_EQ(read_file_bytes(root / "state.json"), before);
}

TEST_F(SessionTest, LoginOpensAHumanWindowThatTimeAndIdlenessClose) {
  center_with(profile_for(stand_));
  // Refused before anything is sent: not text, blank, too long, another account.
  for (const Value& email :
       {Value(), Value(42), Value("   "), Value(std::string(190, 'a') + "@qa.test.xx"),
        Value("otra@qa.korvane.test"), Value(std::string(kEmail) + " ")}) {
    // The long address has 190 + 11 = 201 characters. The last one is the right account plus a
    // space, which shows that login does not trim what it is given. All six give the same code, so
    // the answer does not tell which check failed.
    EXPECT_EQ(fault_of([&] {
                session_->login({{"email", email}, {"password", "x"}});
              }),
              std::make_pair(403, std::string("WRONG_QA_ACCOUNT")))
        << email;
  }
  EXPECT_TRUE(stand_.requests().empty());

  const Value view = session_->login({{"email", "Dueno@QA.korvane.test"}, {"password", "x"}});
  EXPECT_EQ(view.at("loggedIn"), true);
  EXPECT_EQ(view.at("humanControlAllowed"), true);

  // 899.9 s after the login is still inside the 900 s of idleness. The accepted require_human()
  // below counts as an action and starts those 900 s again.
  now_ = 1000 + 899.9;
  EXPECT_NO_THROW(session_->require_human());
  // The clock now reads 2699.9, exactly 900 s after the last accepted action, and that is already
  // refused: the limit itself lies outside the window.
  now_ = 1000 + 899.9 + 900;
  EXPECT_EQ(fault_of([&] { session_->require_human(); }),
            std::make_pair(401, std::string("LOGIN_REQUIRED")));

  // Eight hours after the login the window closes however recent the
  // last action.
  session_->login({{"email", kEmail}});
  const double login_at = now_;
  // Steps of 800 s stay under the 900 s of idleness, and each accepted call renews it. What
  // finally closes the window can then only be the time since the login.
  for (double at = login_at + 800; at < login_at + 28800; at += 800) {
    now_ = at;
    ASSERT_NO_THROW(session_->require_human()) << at - login_at;
  }
  // The last accepted action is about 800 s old, so idleness alone would still allow this call;
  // the 28800 s since the login do not.
  now_ = login_at + 28800;
  EXPECT_EQ(fault_of([&] { session_->require_human(); }),
            std::make_pair(401, std::string("LOGIN_REQUIRED")));
}

TEST_F(SessionTest, RefusedScopeKeepsTheEarlierSession) {
  center_with(profile_for(stand_));
  session_->login({{"email", kEmail}, {"password", "x"}});
  // Copied as a string, because a later login could replace the session it came from.
  const std::string earlier = session_->session()->token;
  stand_.control("/state", {{"account_scope",
                             {{"business_id", "b"}, {"branch_id", "s"}, {"center_id", "c"}}}});
  EXPECT_EQ(fault_of([&] {
              session_->login({{"email", kEmail}});
            }),
            std::make_pair(403, std::string("SCOPE_MISMATCH")));
  // Checked with ASSERT because the next line dereferences the optional, which would be undefined
  // behaviour if the refused login had cleared it.
  ASSERT_TRUE(session_->session().has_value());
  EXPECT_EQ(session_->session()->token, earlier);
}

TEST_F(SessionTest, LogoutLocksTheAccountAcrossRestarts) {
  center_with(profile_for(stand_));
  session_->login({{"email", kEmail}, {"password", "x"}});
  const Value view = session_->logout();
  EXPECT_EQ(view.at("loggedIn"), false);
  // The lock is read from the sealed file, since it has to outlive this process for the restart
  // below.
  EXPECT_EQ(stored_state().at("locked"), true);
  EXPECT_EQ(fault_of([&] { session_->account("context"); }),
            std::make_pair(401, std::string("LOGIN_REQUIRED")));
  EXPECT_EQ(fault_of([&] { session_->require_human(); }),
            std::make_pair(401, std::string("LOGIN_REQUIRED")));

  session_.reset();
  center_with(profile_for(stand_));
  // On a first start the guard is enabled; here the stored lock keeps it disabled although the
  // profile is the same.
  EXPECT_FALSE(session_->guard->enabled());
  stand_.control("/clear");
  // Neither the maintenance turn nor restore() may contact the central for a locked account;
  // otherwise a logout would be undone without the owner logging in.
  session_->tick();
  session_->restore();
  EXPECT_TRUE(stand_.requests().empty());
}

TEST_F(SessionTest, MutationPutsItsThreeFieldsFirst) {
  center_with(profile_for(stand_));
  // With no fields given, the result is just the three that mutation() supplies, and the expected
  // revision starts at 0.
  const Value plain = session_->mutation();
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain.at("expected_revision"), 0);
  const Value scoped = session_->mutation({{"scope", qa_scope()}});
  // Keys are collected by iteration because their order is what is being tested; comparing two
  // objects would not make that point as plainly.
  std::vector<std::string> keys;
  for (auto it = scoped.begin(); it != scoped.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"operation_id", "expected_revision", "issued_at", "scope"}));
  // A caller may not supply one of the three names itself. That raises std::logic_error, a
  // programming mistake, and not a Fault that would be answered to a user.
  EXPECT_THROW(session_->mutation({{"operation_id", "x"}}), std::logic_error);
}

TEST_F(SessionTest, CompleteNeedsEveryTableThenRegistersOnce) {
  Center& center = center_with(profile_for(stand_));
  // The login is checked before the tables: both are missing here and the answer is
  // LOGIN_REQUIRED. Once logged in, the same call gets as far as TABLES_PENDING.
  EXPECT_EQ(fault_of([&] { session_->complete(); }),
            std::make_pair(401, std::string("LOGIN_REQUIRED")));
  session_->login({{"email", kEmail}, {"password", "x"}});
  EXPECT_EQ(fault_of([&] { session_->complete(); }),
            std::make_pair(409, std::string("TABLES_PENDING")));

  // Records of both logical tables, as enrolment leaves them.
  for (const char* table : {"qa-mesa-2", "qa-mesa-1"}) {
    center.edit([&](Value& data) {
      data["sources"].push_back({{"id", table}, {"centralTableId", table}});
    });
  }
  stand_.control("/clear");
  const Value view = session_->complete();
  EXPECT_EQ(view.at("connected"), true);
  EXPECT_EQ(view.at("outputConnected"), true);
  const Value state = stored_state();
  // Both grants are in the sealed state, and pending is empty again because each registration was
  // answered.
  EXPECT_TRUE(state.contains("controlGrant"));
  EXPECT_TRUE(state.contains("outputGrant"));
  EXPECT_EQ(state.at("pending"), Value::object());

  // Registered once: a later completion sends no registration.
  stand_.control("/clear");
  session_->complete();
  for (const Value& request : stand_.requests()) {
    EXPECT_FALSE(request.at("target").get<std::string>().ends_with("/centers/register"));
    EXPECT_FALSE(request.at("target").get<std::string>().ends_with("/outputs"));
  }

  // A plain record among them is never a set of table ids.
  center.edit([&](Value& data) { data["sources"].push_back({{"id", "plain"}}); });
  // A record without centralTableId adds a null entry to the set. The set is then null plus the
  // two ids, and no longer equals the profile's tables.
  EXPECT_EQ(session_->configured_tables().count(Value()), 1u);
}

TEST_F(SessionTest, LostOutputAnswerIsRecoveredWithoutASecondRegistration) {
  Center& center = center_with(profile_for(stand_));
  session_->login({{"email", kEmail}, {"password", "x"}});
  for (const char* table : {"qa-mesa-1", "qa-mesa-2"}) {
    center.edit([&](Value& data) {
      data["sources"].push_back({{"id", table}, {"centralTableId", table}});
    });
  }
  stand_.control("/state", {{"lose", Value::array({"/outputs"})}});
  EXPECT_ANY_THROW(session_->complete());
  // The unanswered operation stays in the sealed state, which is what the next completion works
  // from. The Center's own registration was answered earlier in the same call, so it has left no
  // entry.
  const Value pending = stored_state().at("pending");
  ASSERT_TRUE(pending.contains("output"));
  EXPECT_FALSE(pending.contains("center"));

  stand_.control("/clear");
  // With an entry pending, completion asks the central what became of that operation instead of
  // sending a new one, which could register the output twice.
  session_->complete();
  std::size_t outputs = 0, recoveries = 0;
  for (const Value& request : stand_.requests()) {
    const std::string target = request.at("target");
    // Each comparison adds 1 or 0 to its counter.
    outputs += target.ends_with("/outputs");
    recoveries += target.ends_with("/operations/recover");
  }
  EXPECT_EQ(outputs, 0u);
  EXPECT_EQ(recoveries, 1u);
  // The recovered answer settles the entry; left in place, it would be recovered again on later
  // completions.
  EXPECT_EQ(stored_state().at("pending"), Value::object());
}

TEST_F(SessionTest, TickRecoversOnceEveryThirtySecondsAndReportsAFailure) {
  Center& center = center_with(profile_for(stand_));
  session_->login({{"email", kEmail}, {"password", "x"}});
  for (const char* table : {"qa-mesa-1", "qa-mesa-2"}) {
    center.edit([&](Value& data) {
      data["sources"].push_back({{"id", table}, {"centralTableId", table}});
    });
  }
  session_->complete();
  // Drops the trust in the connection but not the login, so the next tick can restore it without
  // the owner.
  session_->invalidate();
  EXPECT_EQ(session_->public_view().at("connected"), false);
  session_->tick();
  EXPECT_EQ(session_->public_view().at("connected"), true);

  // Within 30 s of that check nothing is asked, even with the trust gone.
  session_->invalidate();
  stand_.control("/clear");
  // This turn follows the previous one at once, well inside the 30 s, so it returns without a
  // request.
  session_->tick();
  EXPECT_TRUE(stand_.requests().empty());
  // A skipped turn is not a failure and leaves no error behind.
  EXPECT_TRUE(session_->last_error() == std::nullopt);
}

}  // namespace
}  // namespace zivora::testing

namespace zivora::testing {
namespace {

// A Center whose built-in profile builds its own session: the session's
// guard decides every central permission, and its refusals reach the user in
// the Center's words.
TEST_F(SessionTest, TheMediaBridgeIsBuiltOnlyWhenTheProfileAsksAndNeedsBothGrants) {
  center_with(profile_for(stand_));
  // With nativeMediaBridge false there is neither a bridge object nor an identity to send with the
  // login.
  EXPECT_EQ(session_->media_bridge, nullptr);
  EXPECT_EQ(session_->bridge(), std::nullopt);

  Value bridged = profile_for(stand_);
  bridged["nativeMediaBridge"] = true;
  // This Center gets the profile as its last argument and builds its own session, reached through
  // `native`. It uses a folder of its own, apart from the fixture's Center.
  Center built(folder_.path() / "puente", sealer_.protector(), false, 3.0, bridged);
  ASSERT_NE(built.native, nullptr);
  CenterBridge* bridge = built.native->center_bridge();
  ASSERT_NE(bridge, nullptr);
  // The operator's login speaks for the same execution as the bridge.
  EXPECT_EQ(dynamic_cast<CenterSession&>(*built.native).bridge(),
            std::make_pair(bridge->instance(), bridge->session()));
  EXPECT_TRUE(bridge->instance().starts_with("execution-"));
  EXPECT_TRUE(bridge->session().starts_with("session-"));

  // Without its grants the Center sends a bridged table nothing.
  const Value row = {{"id", "row-1"}, {"address", "http://127.0.0.1:1"}};
  try {
    built.bridged(row, "state", std::nullopt, {{"Authorization", "Bearer t"}});
    // Without this line a call that did not throw would pass the test unnoticed.
    ADD_FAILURE() << "headers without grants";
  } catch (const center_link::CenterError& error) {
    EXPECT_EQ(std::make_pair(error.status, error.message),
              std::make_pair(403, std::string("Bridge parents required")));
  }
  // The same missing grants also make the lease invalid, here reported as false and not as an
  // exception.
  EXPECT_FALSE(built.lease_valid(row));
}

TEST_F(SessionTest, CenterAnswersForItsCentralPermissions) {
  Center built(folder_.path() / "propio", sealer_.protector(), false, 3.0, profile_for(stand_));
  ASSERT_NE(built.native, nullptr);
  const Value view = built.public_view();
  EXPECT_EQ(view.at("mode"), "restricted-hybrid-qa");
  EXPECT_EQ(view.at("centralAccountEnabled"), true);
  EXPECT_EQ(view.at("authority").at("profileId"), "QA-LOOPBACK-CENTER");

  // A granted permission gives {0, "", ""}. The error's code is optional, and an absent one is
  // turned into an empty string so that the tuples can be compared.
  const auto refused = [&](const std::optional<Value>& row) {
    try {
      built.require_authority("broadcast.view", row);
    } catch (const center_link::CenterError& error) {
      return std::make_tuple(error.status, error.code.value_or(""), error.message);
    }
    return std::make_tuple(0, std::string(), std::string());
  };
  const std::string not_valid =
      "El permiso central no está vigente para esta mesa. Revisa Mesas y permisos.";
  // Without a row the question is about the Center as a whole, which is not registered yet. With a
  // row, below, the code differs but the user reads the same sentence.
  EXPECT_EQ(refused(std::nullopt),
            std::make_tuple(403, std::string("CENTRAL_SETUP_REQUIRED"), not_valid));
  EXPECT_EQ(refused(Value{{"id", "plain"}, {"centralTableId", "qa-mesa-1"}}),
            std::make_tuple(403, std::string("CENTRAL_GUARD_REJECTED"), not_valid));
  // Adding a table by address and code alone is refused under a central profile: its identity has
  // to be linked to the account first.
  EXPECT_EQ(refusal([&] {
              built.add({{"address", "127.0.0.1:1"}, {"name", "Mesa"}, {"code", "1"}});
            }),
            std::make_pair(403, std::string("Primero vincula la identidad de esta mesa con la "
                                            "cuenta central del Centro")));

  // Registered, then the trust of the clock dropped (a suspend): the user is
  // asked to retry while the Center revalidates.
  built.native->login({{"email", kEmail}, {"password", "x"}});
  for (const char* table : {"qa-mesa-1", "qa-mesa-2"}) {
    built.edit([&](Value& data) {
      data["sources"].push_back({{"id", table}, {"centralTableId", table}});
    });
  }
  built.native->complete();
  // The same question that was refused above now passes, which shows that login, both records and
  // completion were what was missing.
  EXPECT_EQ(refused(std::nullopt), std::make_tuple(0, std::string(), std::string()));
  // Lost trust gives 503, a passing condition, where a missing permission gives 403. A caller can
  // tell by the status whether a retry makes sense.
  built.native->invalidate();
  EXPECT_EQ(
      refused(std::nullopt),
      std::make_tuple(503, std::string("CLOCK_UNTRUSTED"),
                      std::string("Revalidando la conexión segura. Reintenta en unos segundos.")));

  built.native->logout();
  EXPECT_EQ(refused(std::nullopt), std::make_tuple(403, std::string("LOGIN_REQUIRED"), not_valid));
}

// The update routes of a Center with an account session: the status for
// the control token alone, every operation behind the owner's window and the
// owner check, whose refusals carry no code. The QA profile names no owner.
TEST_F(SessionTest, EnrolmentNeverFallsBackToPlainHttpForATablesStatedAddress) {
  Center& center = center_with(profile_for(stand_));
  session_->login({{"email", kEmail}, {"password", "x"}});
  // A table whose "tls-info" names a plain-HTTP address on its own host: the
  // binding's pinned certificate would then never be checked.
  std::mutex asked_lock;
  std::vector<std::string> asked;
  http::Server table(http::ServerOptions{}, [&](http::Request& request, http::Response& response) {
    // The handler runs on the server's threads, so the list is filled under the lock. The test
    // reads it without one, but only after table.stop().
    std::lock_guard guard(asked_lock);
    asked.push_back(request.path());
    response.send(200, {{"Content-Type", "application/json"}},
                  Value({{"certificate", read_file(CentralStandIn::fixtures() / "stranger.pem")},
                         {"address", "http://127.0.0.1:" + std::to_string(table.port())},
                         {"deviceId", "mini-1"},
                         {"serverId", "servidor-1"}})
                      .dump());
  });
  table.start();
  // A document without sources reads as an empty array, so the comparison before and after works
  // in either case.
  const auto sources = [&] { return center.document().value("sources", Value::array()); };
  const Value sources_before = sources();
  try {
    session_->enroll({{"tableId", "qa-mesa-1"},
                      {"name", "Mesa 1"},
                      {"address", "127.0.0.1:" + std::to_string(table.port())},
                      {"code", "1234"}});
    ADD_FAILURE() << "enrolled over plain HTTP";
  } catch (const center_link::CenterError& refused) {
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.message, "El vínculo central exige HTTPS");
  }
  table.stop();
  // The enrolment stopped after its first question: no second request went out, and so the code
  // 1234 did not reach the table over plain HTTP.
  EXPECT_EQ(asked, std::vector<std::string>{"/api/v1/obs-local/tls-info"});
  // The refused enrolment left no record, not even a partial one that complete() could count as a
  // table.
  EXPECT_EQ(sources(), sources_before);
}

TEST_F(SessionTest, UpdateOperationsNeedTheApprovedOwner) {
  Center built(folder_.path() / "propio", sealer_.protector(), false, 3.0, profile_for(stand_));
  // Port 0 lets the system pick a free one, so the calls below have to ask server.port() after the
  // start.
  http::Server server(center::listener_options(0), center::listener_handler(built, [] {}));
  server.start();
  const auto call = [&](const std::string& method, const std::string& path) {
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    request.headers = {{"Authorization", "Bearer " + built.control()}};
    // Writing calls carry the X-Zivora-Center header and a JSON body besides the control token;
    // the GET for the status sends the token alone.
    if (method == "POST") {
      request.headers.add("X-Zivora-Center", "1");
      request.headers.add("Content-Type", "application/json");
      request.body = "{}";
    }
    request.timeout = std::chrono::seconds(30);
    const http::ClientResponse answer = http::fetch(request);
    return std::make_pair(answer.status, Value::parse(answer.body));
  };
  EXPECT_EQ(call("GET", "/api/updates").first, 200);
  // Nobody has logged in, so the answer is 401. After the login it becomes 403: the window is
  // open, but the account is not the approved owner.
  const auto outside = call("POST", "/api/updates/check");
  EXPECT_EQ(outside.first, 401);
  EXPECT_TRUE(outside.second.at("code").is_null());

  built.native->login({{"email", kEmail}, {"password", "x"}});
  // The unknown action gets the same 403 as the real ones, so the owner check comes before the
  // action's name is looked at.
  for (const char* action : {"check", "install", "bogus"}) {
    const auto refused = call("POST", std::string("/api/updates/") + action);
    EXPECT_EQ(refused.first, 403) << action;
    EXPECT_EQ(refused.second,
              Value({{"error", "La cuenta no corresponde al dueño aprobado de este Centro"},
                     {"code", nullptr}}))
        << action;
  }
  // None of the refused operations got as far as writing an update configuration.
  EXPECT_FALSE(fs::exists(folder_.path() / "propio" / "center-update-config.json"));
  server.stop();
}

// A selection of the wrong shape is refused for its shape before the
// owner's window or an operator's grant is asked about its entries.
TEST_F(SessionTest, ASelectionOfTheWrongShapeIsRefusedBeforeTheGate) {
  // Each mode has its own folder, so the second Center does not start from the state and login the
  // first one left.
  for (const bool operators : {false, true}) {
    Center built(folder_.path() / (operators ? "operadores" : "propio"), sealer_.protector(), false,
                 3.0, profile_for(stand_, operators));
    http::Server server(center::listener_options(0), center::listener_handler(built, [] {}));
    server.start();
    // Ten is the most a selection may hold, so eleven distinct names are one too many and fail for
    // their number alone, not for a duplicate.
    Value eleven = Value::array();
    for (int i = 0; i < 11; ++i) eleven.push_back("mesa-" + std::to_string(i));
    const std::vector<Value> shapes = {"nope", Value::array(), eleven, Value({"a", "a"}), nullptr,
                                       5};
    // The round without a login has to come first, since the login stays in force for the rest of
    // this Center's life. A gate asked too early would answer there with something other than 422.
    for (const bool with_owner : {false, true}) {
      if (with_owner) built.native->login({{"email", kEmail}, {"password", "x"}});
      for (const Value& selected : shapes) {
        http::ClientRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/change";
        request.headers = {{"Authorization", "Bearer " + built.control()},
                           {"X-Zivora-Center", "1"}};
        request.body = Value({{"action", "select"}, {"selected", selected}}).dump();
        request.timeout = std::chrono::seconds(30);
        const http::ClientResponse answer = http::fetch(request);
        EXPECT_EQ(answer.status, 422) << selected << operators << with_owner;
        EXPECT_EQ(Value::parse(answer.body),
                  Value({{"error", "Elige de una a diez mesas"}, {"code", nullptr}}))
            << selected << operators << with_owner;
      }
    }
    server.stop();
  }
}

// An account operation is "/api/authority/" and one word: a deeper path or
// an unknown word is no operation, whether the owner is logged in or not.
TEST_F(SessionTest, AccountOperationsAreNamedByTheirWholePath) {
  Center built(folder_.path() / "propio", sealer_.protector(), false, 3.0, profile_for(stand_));
  http::Server server(center::listener_options(0), center::listener_handler(built, [] {}));
  server.start();
  const auto post = [&](const std::string& path) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    request.headers = {{"Authorization", "Bearer " + built.control()}, {"X-Zivora-Center", "1"}};
    request.body = "{}";
    request.timeout = std::chrono::seconds(30);
    const http::ClientResponse answer = http::fetch(request);
    return std::make_pair(answer.status, Value::parse(answer.body));
  };
  // Uses require_human() as a probe: it throws when the window is closed, and any exception counts
  // as not logged in.
  const auto logged_in = [&] {
    try {
      built.native->require_human();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Two of these end in the name of a real operation and one has a slash after it. A route that
  // matched just the last or the first word would log the owner out.
  const std::vector<std::string> paths = {"/api/authority/x/logout", "/api/authority/login/logout",
                                          "/api/authority/bogus", "/api/authority/",
                                          "/api/authority/logout/"};
  for (const bool with_owner : {false, true}) {
    if (with_owner) built.native->login({{"email", kEmail}, {"password", "x"}});
    for (const std::string& path : paths) {
      EXPECT_EQ(
          post(path),
          std::make_pair(404, Value({{"error", "Operación no disponible"}, {"code", nullptr}})))
          << path;
      // The status alone would not show a logout that happened before the 404 was sent, so the
      // window is checked after each path.
      EXPECT_EQ(logged_in(), with_owner) << path;
    }
  }
  // The exact path does work, which shows that the refusals above came from the paths and not from
  // the token or the headers.
  EXPECT_EQ(post("/api/authority/logout").first, 200);
  EXPECT_FALSE(logged_in());
  server.stop();
}

}  // namespace
}  // namespace zivora::testing
