// Quick replay preparation against a stand-in table server: the request it
// sends, the states it leaves, its refusals and the internal table grant.
#include "services/replay/replay_core/quick_replay.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/errors.h"
#include "replay/replay_fixture.h"
#include "services/replay/replay_core/live_frames.h"
#include "services/replay/replay_core/replay_error.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/ts_source.h"

namespace zivora::testing {
namespace {

using namespace std::chrono_literals;

// script_table() plays the table's side on the server's threads, settled() waits until a
// preparation has ended, and TearDown() does so for each token in `tokens`. A test that starts a
// preparation must therefore put its token there, through grant_token() or by hand.
class QuickReplayTest : public ReplayTest {
 protected:
  // A table server whose timeline ends at `end` and whose clip export is
  // ready at once with its VP8 file in place, unless `clip_status` says
  // otherwise. Requests wait while the gate is closed.
  void script_table(double end, int clip_answer = 200, std::string clip_status = "ready") {
    // The arguments are captured by value because the handler goes on answering long after
    // script_table() has returned.
    on_table_request([=, this](http::Request& request, http::Response& response) {
      while (!gate_open) std::this_thread::sleep_for(10ms);
      const std::string& path = request.path();
      if (path.ends_with("/timeline")) {
        json::Value segments = json::Value::array();
        // An end of 0 leaves the list empty, which is a session with no video recorded yet.
        if (end > 0) segments.push_back({{"file", "p.mp4"}, {"start", 0.0}, {"end", end}});
        send_json(response, 200, {{"session", json::Value::object()}, {"segments", segments}});
        return;
      }
      if (path.ends_with("/clips") && request.method() == "POST") {
        {
          // Handlers may run at the same time, so both lists grow under one lock and stay in step:
          // clip_keys[i] belongs to clip_bodies[i]. The request is noted before a scripted
          // refusal, so refused ones are listed too.
          std::lock_guard guard(seen_lock);
          clip_bodies.push_back(json::parse_strict(request.body()));
          clip_keys.push_back(request.header("Idempotency-Key"));
        }
        if (clip_answer != 200) return send_json(response, clip_answer, {{"error", "no"}});
        // "/api/v1/sessions/" is 17 characters long, and the 32 after it are the session id, 16
        // random bytes in hexadecimal.
        const std::string sid = path.substr(17, 32);
        const json::Value body = json::parse_strict(request.body());
        // The clip's row and its file are in place before the answer goes out. The answer itself
        // says "exporting" whatever clip_status is, so a failed export shows in the row and not
        // here.
        const std::string cid =
            add_clip(sid, body["start"].get<double>(), body["end"].get<double>(), clip_status);
        std::filesystem::create_directories(data / "replay-cache");
        write_file(data / "replay-cache" / (cid + ".webm"), "webm");
        send_json(response, 200,
                  {{"id", cid},
                   {"session_id", sid},
                   {"start", body["start"]},
                   {"end", body["end"]},
                   {"status", "exporting"}});
        return;
      }
      send_json(response, 404, {{"error", "no"}});
    });
  }

  // Polls until the grant's view is no longer busy, then reads the view afresh. On a timeout the
  // expectation fails, but the last view is still returned.
  json::Value settled(const replay::Grant& grant) {
    EXPECT_TRUE(eventually([&] { return !replay->current(grant)["busy"].get<bool>(); }));
    return replay->current(grant);
  }

  // The order matters: open the gate, wait for the preparations, then let the base class end the
  // service and the table server.
  void TearDown() override {
    // A preparation still waiting at the gate would hold the service's end.
    gate_open = true;
    // Preparations hold the state owner; let them end first.
    if (replay) {
      std::vector<replay::Grant> grants;
      for (const std::string& token : tokens) grants.push_back(replay->auth(token));
      for (const auto& grant : grants) settled(grant);
    }
    ReplayTest::TearDown();
  }

  std::string grant_token() {
    tokens.push_back(add_grant());
    return tokens.back();
  }

  // Atomic because the test's thread sets it while handler threads poll it.
  std::atomic<bool> gate_open{true};
  std::mutex seen_lock;
  std::vector<json::Value> clip_bodies;
  std::vector<std::string> clip_keys;
  std::vector<std::string> tokens;
};

TEST_F(QuickReplayTest, RecentPreparesTheLastSecondsAndPlaysThemOnceThenLive) {
  start();
  const std::string token = grant_token();
  const replay::Grant grant = grant_of(token);
  add_session("recording");
  script_table(30.0);
  // With the gate closed the preparation hangs at its first table request, so the busy state can
  // be examined without a race.
  gate_open = false;

  const json::Value started = replay->quick->recent(grant, token, 10);
  EXPECT_EQ(started["busy"], true);
  EXPECT_EQ(started["mode"], "live");
  EXPECT_EQ(started["requestedSeconds"], 10);
  EXPECT_EQ(started["revision"], 1);
  // The same grant is refused with 409 while its preparation runs. The refusal takes no revision:
  // the start made it 1 and the outcome makes it 2.
  try {
    replay->quick->recent(grant, token, 10);
    ADD_FAILURE() << "a second preparation was accepted";
  } catch (const replay::ReplayError& error) {
    EXPECT_EQ(error.status, 409);
    EXPECT_EQ(error.message, "Ya se está preparando la repetición");
  }
  gate_open = true;

  const json::Value done = settled(grant);
  EXPECT_EQ(done["mode"], "clip");
  EXPECT_EQ(done["autoReturn"], true);
  EXPECT_EQ(done["paused"], false);
  EXPECT_EQ(done["duration"], 10.0);
  EXPECT_EQ(done["revision"], 2);
  EXPECT_EQ(done["error"], "");
  ASSERT_EQ(clip_bodies.size(), 1u);
  // The recording ends at 30.0 and 10 seconds were asked for, so the clip runs from 20.0 to 30.0.
  EXPECT_EQ(json::answer_text(clip_bodies[0]),
            "{\"start\": 20.0, \"end\": 30.0, \"broadcastReplay\": true}");
  EXPECT_TRUE(clip_keys[0].starts_with("quick-replay:" + grant.id + ":1:")) << clip_keys[0];

  // Moves the service's clock by the clip's whole length without sleeping. The next read of the
  // state finds the clip played out and back at live.
  now = now + 10;
  const json::Value after = replay->current(grant);
  EXPECT_EQ(after["mode"], "live");
  EXPECT_EQ(after["paused"], true);

  // A later preparation of a short recording asks for what exists, with a
  // key of its own.
  script_table(6.0);
  // Ten seconds back from 6.0 would be -4, so the start is held at 0.0 and the duration becomes
  // 6.0.
  replay->quick->recent(grant, token, 10);
  EXPECT_EQ(settled(grant)["duration"], 6.0);
  EXPECT_EQ(json::answer_text(clip_bodies[1]),
            "{\"start\": 0.0, \"end\": 6.0, \"broadcastReplay\": true}");
  EXPECT_NE(clip_keys[0], clip_keys[1]);
}

TEST_F(QuickReplayTest, SecondsOutsideFiveToOneHundredTwentyAreRefusedUnchanged) {
  start();
  const std::string token = grant_token();
  const replay::Grant grant = grant_of(token);
  // 4 and 121 lie just outside the range. 10.0, true and "10" fail by type: a float, a boolean or
  // a string is refused even where its value would fit.
  for (const json::Value& seconds : {json::Value(4), json::Value(121), json::Value(10.0),
                                     json::Value(true), json::Value("10")}) {
    try {
      replay->quick->recent(grant, token, seconds);
      ADD_FAILURE() << seconds.dump();
    } catch (const replay::ReplayError& error) {
      EXPECT_EQ(error.status, 422);
      EXPECT_EQ(error.message, "Elige entre 5 y 120 segundos");
    }
  }
  // A refusal happens before the state is touched, so no revision is used up.
  EXPECT_EQ(replay->current(grant)["revision"], 0);
}

TEST_F(QuickReplayTest, FailuresEndInTheControlStateWithTheirDetail) {
  start();
  // The rows fail at successive stages: no session, a closed one, an empty timeline, 0.9 s of
  // video, a refused clip request, and an accepted request whose clip then fails.
  const struct {
    std::string session;
    double end;
    int clip_answer;
    std::string clip_status;
    std::string error;
  } cases[] = {
      {"", 30, 200, "ready", "No hay una grabación activa para esta mesa"},
      {"closed", 30, 200, "ready", "No hay una grabación activa para esta mesa"},
      {"starting", 0, 200, "ready", "Espera a que haya video grabado"},
      {"recording", 0.9, 200, "ready", "Espera a que haya video grabado"},
      {"recording", 30, 409, "ready",
       "La mesa rechazó la preparación (HTTP 409). Vuelve a intentar."},
      {"recording", 30, 200, "failed", "No se pudo preparar el clip"},
  };
  int table = 0;
  for (const auto& c : cases) {
    // Each row has a table of its own, so a session added for an earlier row cannot be found by a
    // later one.
    const std::string name = "mesa-f" + std::to_string(++table);
    tokens.push_back(add_grant(name));
    const replay::Grant grant = grant_of(tokens.back());
    if (!c.session.empty()) add_session(c.session, name);
    script_table(c.end, c.clip_answer, c.clip_status);
    replay->quick->recent(grant, tokens.back(), 15);
    const json::Value done = settled(grant);
    EXPECT_EQ(done["error"], c.error);
    EXPECT_EQ(done["mode"], "live");
    // A failure takes two revisions just like a success, one for the start and one for the
    // outcome, and the view stays at live.
    EXPECT_EQ(done["revision"], 2);
  }
}

TEST_F(QuickReplayTest, TwoPreparationsAtATimeForTheWholeService) {
  start();
  std::vector<replay::Grant> grants;
  // All three grants belong to the same table but have separate control states, so the refusal
  // below comes from the shared limit and not from a busy grant.
  for (int i = 0; i < 3; ++i) grants.push_back(grant_of(grant_token()));
  add_session("recording");
  script_table(30.0);
  gate_open = false;
  replay->quick->recent(grants[0], tokens[0], 10);
  replay->quick->recent(grants[1], tokens[1], 10);
  try {
    replay->quick->recent(grants[2], tokens[2], 10);
    ADD_FAILURE() << "a third preparation was accepted";
  } catch (const replay::ReplayError& error) {
    // 429 marks the service's limit; a grant that is itself busy gets 409.
    EXPECT_EQ(error.status, 429);
    EXPECT_EQ(error.message, "Espera a que termine la preparación");
  }
  EXPECT_EQ(replay->current(grants[2])["busy"], false);
  EXPECT_EQ(replay->current(grants[2])["revision"], 0);
}

TEST_F(QuickReplayTest, ACommandDuringPreparationSupersedesItsOutcomeButNotForever) {
  start();
  const std::string token = grant_token();
  const replay::Grant grant = grant_of(token);
  const std::string sid = add_session("recording");
  const std::string old = add_clip(sid, 0, 4);
  // Revisions from here on: select makes it 1, recent 2, pause 3 and the end of the superseded
  // preparation 4. Each command must name the revision it was based on.
  replay->command(grant, {{"revision", 0}, {"action", "select"}, {"clipId", old}});
  script_table(30.0);

  // "pause" keeps the view busy; the end of the preparation ends it without
  // writing the prepared clip.
  gate_open = false;
  replay->quick->recent(grant, token, 10);
  json::Value view = replay->command(grant, {{"revision", 2}, {"action", "pause"}});
  EXPECT_EQ(view["busy"], true);
  gate_open = true;
  view = settled(grant);
  EXPECT_EQ(view["clipId"], old);
  EXPECT_EQ(view["revision"], 4);

  // "live" ends the busy state at once; the outcome is not written, and a
  // new preparation is accepted meanwhile.
  gate_open = false;
  // This start makes it 5, live 6, the next start 7 and that one's outcome 8. The dropped
  // preparation adds no step, or the count would end higher.
  replay->quick->recent(grant, token, 10);
  view = replay->command(grant, {{"revision", 5}, {"action", "live"}});
  EXPECT_EQ(view["busy"], false);
  // The dropped preparation is still held at the gate, so two are now under way, as many as the
  // service allows.
  replay->quick->recent(grant, token, 10);
  gate_open = true;
  view = settled(grant);
  EXPECT_EQ(view["mode"], "clip");
  EXPECT_EQ(view["revision"], 8);
}

TEST_F(QuickReplayTest, InternalTableGrantIsCachedAndRenewedBeforeItLapses) {
  start();
  std::atomic<int> issued{0};
  std::atomic<double> validity{3600};
  json::Value asked;
  on_table_request([&](http::Request& request, http::Response& response) {
    // Anything but the grant request carrying the administration token gets 404, so a token coming
    // back proves that both the path and the header were right.
    if (request.path() != "/api/v1/broadcast-grants" ||
        request.header("Authorization") != "Bearer " + config["apiToken"].get<std::string>())
      return send_json(response, 404, {{"error", "no"}});
    asked = json::parse_strict(request.body());
    // The counter goes into the token's text, so each expectation shows which issue the answer
    // came from and whether the cache was used.
    const int n = ++issued;
    send_json(response, 200,
              {{"id", "g"},
               {"token", "interno-" + std::to_string(n)},
               {"expires", unix_now() + validity.load()}});
  });
  EXPECT_EQ(replay->quick->table_token("mesa-01"), "interno-1");
  EXPECT_EQ(json::answer_text(asked),
            "{\"tableId\": \"mesa-01\", \"name\": \"Vista interna de mesa\", \"hours\": 1, "
            "\"local\": true}");
  EXPECT_EQ(replay->quick->table_token("mesa-01"), "interno-1");
  // A grant with 59.5 s left is not reused, unlike the first one with 3600 s. mesa-02 has nothing
  // cached, so its first call has to ask; the second call is the one that shows the renewal.
  validity = 59.5;
  EXPECT_EQ(replay->quick->table_token("mesa-02"), "interno-2");
  EXPECT_EQ(replay->quick->table_token("mesa-02"), "interno-3");
  on_table_request([](http::Request&, http::Response& response) {
    send_json(response, 503, {{"error", "no"}});
  });
  // The last grant was short-lived too, so this call must ask the table again, and the 503
  // surfaces as an exception.
  EXPECT_THROW(replay->quick->table_token("mesa-02"), std::system_error);
}

TEST_F(QuickReplayTest, ARefusedInternalGrantIsDroppedAndRenewedAtOnce) {
  start();
  std::atomic<int> issued{0};
  on_table_request([&](http::Request& request, http::Response& response) {
    if (request.path() != "/api/v1/broadcast-grants")
      return send_json(response, 404, {{"error", "no"}});
    // A real grant row is written here, because the service checks the token against the database
    // when the feed is opened.
    const std::string token = add_grant("mesa-01");
    ++issued;
    send_json(response, 200, {{"token", token}, {"expires", unix_now() + 3600}});
  });
  const std::string first = replay->quick->table_token("mesa-01");
  // The cached token still has most of an hour by its expiry, so only the refusal itself can show
  // that it is no longer valid.
  revoke_all();
  // The renewed grant reaches the feed; this table server has no live
  // stream, so the picture itself is missing, not the access.
  EXPECT_THROW(replay->quick->table_frame("mesa-01"), InvalidValue);
  // One issue for the first token and one for the renewal: a missing picture does not set off
  // further renewals.
  EXPECT_EQ(issued, 2);
  EXPECT_NE(replay->quick->table_token("mesa-01"), first);
}

}  // namespace
}  // namespace zivora::testing
