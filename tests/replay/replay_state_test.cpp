// The state owner: the grant check, the clip catalog and lookup, and the
// shared control state with its revision-checked commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/sqlite.h"
#include "replay/replay_fixture.h"
#include "services/replay/replay_core/quick_replay.h"
#include "services/replay/replay_core/replay_error.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

using replay::ReplayError;

// The status and message of the refusal `action` raises; {0, ""} when none.
template <class Action>
std::pair<int, std::string> refusal(Action action) {
  // Only ReplayError is caught here. Any other exception leaves the helper and fails the test, so
  // a matching pair also proves that the owner refused with its own error type. What the action
  // returns is dropped.
  try {
    action();
  } catch (const ReplayError& error) {
    return {error.status, error.message};
  }
  return {0, ""};
}

// The tokens of 19 and 101 characters are stored as unexpired, unrevoked grants too, so only their
// length can get them refused. The accepted lengths of 20 and 100 sit right beside them and pin
// both ends of the range as inclusive.
TEST_F(ReplayTest, GrantCheckAcceptsOnlyValidTokensOfTheAllowedLength) {
  replay::Replay& owner = start();
  const std::string valid20 = add_grant("mesa-01", 3600, false, std::string(20, 'a'));
  const std::string valid100 = add_grant("mesa-01", 3600, false, std::string(100, 'b'));
  add_grant("mesa-01", 3600, false, std::string(19, 'c'));
  add_grant("mesa-01", 3600, false, std::string(101, 'd'));
  const std::string lapsed = add_grant("mesa-01", -1);
  const std::string revoked = add_grant("mesa-01", 3600, true);

  EXPECT_EQ(owner.auth(valid20).table_id, "mesa-01");
  EXPECT_EQ(owner.auth(valid100).name, "Laptop OBS");
  // Every refusal is a 401, but the message tells two cases apart. A value that is not a string of
  // 20 to 100 characters gets the first text, while a well-formed token that is unknown, lapsed or
  // revoked gets the second.
  const struct {
    json::Value token;
    std::string message;
  } cases[] = {
      {std::string(19, 'c'), "Acceso de transmisión requerido"},
      {std::string(101, 'd'), "Acceso de transmisión requerido"},
      {12345678901234567890.0, "Acceso de transmisión requerido"},
      {nullptr, "Acceso de transmisión requerido"},
      {std::string(30, 'z'), "Acceso vencido o revocado"},
      {lapsed, "Acceso vencido o revocado"},
      {revoked, "Acceso vencido o revocado"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { owner.auth(c.token); }), std::make_pair(401, c.message))
        << c.token.dump();
  }
}

// SQLite's default open mode creates a file that does not exist. The throw alone would not rule
// that out, because an open could leave an empty database behind and fail later, so the file's
// absence is checked as well.
TEST_F(ReplayTest, QueryNeverCreatesAMissingDatabase) {
  replay::Replay& owner = start();
  std::filesystem::remove(data / "zud.avorir");
  EXPECT_ANY_THROW(owner.query("SELECT 1"));
  EXPECT_FALSE(std::filesystem::exists(data / "zud.avorir"));
}

// Start-up clears review windows that no ledger row owns. A table server
// writing to the database delays that; one holding it past the wait only
// postpones it to a later start (the start itself still needs the install
// tables within their own wait).
TEST_F(ReplayTest, StartUpWaitsForABusyDatabaseAndNeverFailsForIt) {
  const std::filesystem::path leftover =
      data / "table-review-cache" / (std::string(24, 'a') + ".mp4");
  std::filesystem::create_directories(leftover.parent_path());
  write_file(leftover, "x");

  // Starts the service while another connection holds the database's write
  // lock for `seconds`.
  const auto start_while_held = [&](int seconds) {
    // The promise makes the start wait until the exclusive lock is really held. Without it the
    // service could start before the thread has opened its connection, and the test would pass
    // without any contention.
    std::promise<void> held;
    std::thread writer([&] {
      sqlite::Connection holder = sqlite::Connection::open(data / "zud.avorir");
      // EXCLUSIVE takes the lock at this statement. A plain BEGIN is deferred and would lock
      // nothing until the first read or write, which this transaction does not have.
      holder.exec("BEGIN EXCLUSIVE");
      held.set_value();
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      holder.exec("COMMIT");
    });
    held.get_future().wait();
    // EXPECT_NO_THROW records a throw and goes on, so the join below is still reached. An
    // exception leaving the lambda would destroy a joinable thread and end the whole test program.
    EXPECT_NO_THROW(start());
    writer.join();
  };

  // A moment, as a commit of the table server takes.
  start_while_held(1);
  EXPECT_FALSE(std::filesystem::exists(leftover));

  // The first start removed the leftover, so it is written again for the second one. Stopping
  // first is what makes the next call a new start-up with its own clearing.
  stop();
  write_file(leftover, "x");
  // Past the clearing's 10-s wait, and given back well within the following
  // 10-s wait of the install tables, which a start needs.
  start_while_held(15);
  // The clearing gives up after 10 s and the lock is released at 15 s, about halfway through the
  // second wait. The surviving file shows that the clearing was skipped, and the working grant
  // below shows that the start still finished.
  EXPECT_TRUE(std::filesystem::exists(leftover));
  const std::string token = add_grant();
  EXPECT_EQ(grant_of(token).table_id, "mesa-01");
}

TEST_F(ReplayTest, CatalogListsReadyClipsOfTheTableNewestFirstWithTheirAddresses) {
  // The two trailing slashes must not reach the clip addresses: the URL expected below has a
  // single slash between the host and "broadcast-media".
  config["publicBaseUrl"] = "https://mesa.local//";
  replay::Replay& owner = start();
  const std::string token = add_grant();
  const std::string sid = add_session("closed");
  const std::string other = add_session("closed", "mesa-02");
  const std::string older = add_clip(sid, 2, 12, "ready", 100);
  const std::string newer = add_clip(sid, 20, 26.5, "ready", 200);
  // These three clips carry the latest creation time, 300. If the status or table filter let one
  // through, it would take the first place as well as raise the count.
  add_clip(sid, 0, 5, "exporting", 300);
  add_clip(sid, 0, 5, "failed", 300);
  add_clip(other, 0, 5, "ready", 300);
  // Only the newer clip gets a WebM file in the cache. It is therefore listed with a relative
  // "/replay-media/" address, while the older one, without such a file, is listed with the MP4
  // address under the public base URL.
  std::filesystem::create_directories(data / "replay-cache");
  write_file(owner.quick->webm_path(newer), "webm");

  const json::Value clips = owner.clips(owner.auth(token), token);
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0]["id"], newer);
  EXPECT_EQ(clips[0]["duration"], 6.5);
  EXPECT_EQ(clips[0]["url"], "/replay-media/" + token + "/" + newer + ".webm");
  EXPECT_EQ(clips[1]["url"], "https://mesa.local/broadcast-media/" + token + "/" + older + ".mp4");
  // The keys are gathered in iteration order and compared as a list, so a field that is added,
  // dropped or moved fails the test, not just a wrong value.
  std::vector<std::string> keys;
  for (const auto& [key, value] : clips[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "start", "end", "created", "duration", "url"}));
}

TEST_F(ReplayTest, CatalogFallsBackToTheTableServerAddressAndKeepsTheNewest200) {
  config.erase("host");
  config.erase("port");
  config["lanHost"] = "";
  replay::Replay& owner = start();
  const std::string token = add_grant();
  const std::string sid = add_session("closed");
  // Creation times run from 1000 to 1204, so the cap of 200 has to drop the five oldest, 1000 to
  // 1004. A limit applied in insertion order before sorting would keep 1000 to 1199 and show 1199
  // first.
  for (int i = 0; i < 205; ++i) add_clip(sid, 0, 2, "ready", 1000 + i);
  const json::Value clips = owner.clips(owner.auth(token), token);
  ASSERT_EQ(clips.size(), 200u);
  EXPECT_EQ(clips[0]["created"], 1204.0);
  EXPECT_TRUE(
      clips[0]["url"].get<std::string>().starts_with("http://127.0.0.1:8765/broadcast-media/"));
}

TEST_F(ReplayTest, ClipIsFoundOnlyWhenReadyAndOfTheGrantsTable) {
  replay::Replay& owner = start();
  const replay::Grant grant = owner.auth(add_grant());
  const std::string sid = add_session("closed");
  const std::string ready = add_clip(sid, 1, 3);
  const std::string exporting = add_clip(sid, 1, 3, "exporting");
  const std::string foreign = add_clip(add_session("closed", "mesa-02"), 1, 3);
  EXPECT_EQ(owner.clip(grant, ready)["end"], 3.0);
  // An unfinished clip, another table's clip, an unknown id and values that are not strings all
  // get the same 404, so the answer does not reveal whether a clip exists elsewhere.
  for (const json::Value& cid : {json::Value(exporting), json::Value(foreign), json::Value("x"),
                                 json::Value(nullptr), json::Value(7)})
    EXPECT_EQ(refusal([&] { owner.clip(grant, cid); }),
              std::make_pair(404, std::string("Clip no autorizado")));
}

TEST_F(ReplayTest, FirstViewIsLiveAtRevisionZeroAndReadingChangesNothing) {
  replay::Replay& owner = start();
  const replay::Grant grant = owner.auth(add_grant());
  const json::Value first = owner.current(grant);
  // The comparison is made on the text because it also fixes the order of the keys and the form of
  // the numbers, such as 0 for "preparationSeconds" but 0.0 for "position".
  EXPECT_EQ(json::answer_text(first),
            "{\"instanceId\": \"" + owner.instance_id +
                "\", \"mode\": \"live\", \"busy\": false, \"preparationSeconds\": 0, "
                "\"requestedSeconds\": 15, \"error\": \"\", \"autoReturn\": false, \"clipId\": "
                "null, \"position\": 0.0, \"duration\": 0.0, \"paused\": true, \"rate\": 1.0, "
                "\"revision\": 0}");
  EXPECT_EQ(owner.instance_id.size(), 24u);
  EXPECT_EQ(owner.current(grant), first);
}

TEST_F(ReplayTest, PlaybackIsCarriedForwardByTheClockAndEndsAtTheClip) {
  replay::Replay& owner = start();
  const replay::Grant grant = owner.auth(add_grant());
  const std::string sid = add_session("closed");
  const std::string ten = add_clip(sid, 0, 10);
  owner.command(grant, {{"revision", 0}, {"action", "select"}, {"clipId", ten}});
  owner.command(grant, {{"revision", 1}, {"action", "seek"}, {"value", 3}});
  owner.command(grant, {{"revision", 2}, {"action", "rate"}, {"value", 2}});
  owner.command(grant, {{"revision", 3}, {"action", "play"}});
  // Moving the clock is enough, with no command in between: from position 3, 1.5 s at rate 2 gives
  // 3 + 1.5 * 2 = 6.
  now = now + 1.5;
  json::Value view = owner.current(grant);
  EXPECT_DOUBLE_EQ(view["position"].get<double>(), 6.0);
  EXPECT_EQ(view["paused"], false);
  EXPECT_EQ(view["rate"], 2);
  // Ten more seconds would give 26, which is held at the clip's length of 10 and shown as paused.
  // Reaching the end is not a command, so the revision stays at 4 and the next command still names
  // 4.
  now = now + 10;
  view = owner.current(grant);
  EXPECT_EQ(view["position"], 10.0);
  EXPECT_EQ(view["paused"], true);
  EXPECT_EQ(view["mode"], "clip");

  // "play" at the end starts again; "pause" keeps the position reached.
  view = owner.command(grant, {{"revision", 4}, {"action", "play"}});
  EXPECT_EQ(view["position"], 0.0);
  // The rate of 2 survives the restart from zero, so one second of clock time moves the position
  // to 2.0.
  now = now + 1;
  view = owner.command(grant, {{"revision", 5}, {"action", "pause"}});
  EXPECT_DOUBLE_EQ(view["position"].get<double>(), 2.0);
  EXPECT_EQ(view["revision"], 6);
}

TEST_F(ReplayTest, CommandsAreRefusedInTheirOrder) {
  replay::Replay& owner = start();
  const replay::Grant grant = owner.auth(add_grant());
  const std::string sid = add_session("closed");
  const std::string cid = add_clip(sid, 0, 8);
  const std::string gone = add_clip(sid, 0, 8);
  // The rows follow the order of the checks. Revision 5 with the unknown action "nada" gets the
  // 409 of a stale revision, not the 403 of a forbidden action, so the revision is looked at
  // first. A missing revision, or one sent as the string "0", counts as stale.
  const struct {
    json::Value body;
    int status;
    std::string message;
  } before_selection[] = {
      {{{"action", "live"}}, 409, "El control cambió en otra pantalla; vuelve a intentar"},
      {{{"revision", "0"}, {"action", "live"}},
       409,
       "El control cambió en otra pantalla; vuelve a intentar"},
      {{{"revision", 5}, {"action", "nada"}},
       409,
       "El control cambió en otra pantalla; vuelve a intentar"},
      {{{"revision", 0}}, 403, "Solo se permite controlar la repetición"},
      {{{"revision", 0}, {"action", "recent"}}, 403, "Solo se permite controlar la repetición"},
      {{{"revision", 0}, {"action", "play"}}, 409, "Selecciona un clip primero"},
      {{{"revision", 0}, {"action", "seek"}, {"value", 1}}, 409, "Selecciona un clip primero"},
      {{{"revision", 0}, {"action", "select"}, {"clipId", "otro"}}, 404, "Clip no autorizado"},
  };
  for (const auto& c : before_selection)
    EXPECT_EQ(refusal([&] { owner.command(grant, c.body); }), std::make_pair(c.status, c.message))
        << c.body.dump();
  EXPECT_EQ(owner.current(grant)["revision"], 0);

  // The revision is compared as a number, so 0.0 matches 0.
  owner.command(grant, {{"revision", 0.0}, {"action", "select"}, {"clipId", cid}});
  const struct {
    json::Value value;
    std::string message;
  } rates[] = {{0.75, "Velocidad no permitida"},
               {true, "Valor de reproducción inválido"},
               {"2", "Valor de reproducción inválido"},
               {nullptr, "Valor de reproducción inválido"}};
  for (const auto& c : rates)
    EXPECT_EQ(refusal([&] {
                // Each of these refusals leaves the revision at 1, which is why the seek after the
                // loop can still name 1. True is not read as 1, nor "2" as a number.
                owner.command(grant, {{"revision", 1}, {"action", "rate"}, {"value", c.value}});
              }),
              std::make_pair(422, c.message));
  EXPECT_EQ(owner.command(grant, {{"revision", 1}, {"action", "seek"}, {"value", -5}})["position"],
            0.0);
  EXPECT_EQ(owner.command(grant, {{"revision", 2}, {"action", "seek"}, {"value", 99}})["position"],
            8.0);

  // A selection that is no longer ready refuses playback but not "live".
  owner.command(grant, {{"revision", 3}, {"action", "select"}, {"clipId", gone}});
  set_clip_status(gone, "expired");
  EXPECT_EQ(refusal([&] {
              owner.command(grant, {{"revision", 4}, {"action", "play"}});
            }),
            std::make_pair(404, std::string("Clip no autorizado")));
  // The refused "play" did not use up revision 4. Going live neither checks the selected clip nor
  // forgets it, so its id and its duration of 8 stay in the view.
  const json::Value live = owner.command(grant, {{"revision", 4}, {"action", "live"}});
  EXPECT_EQ(live["mode"], "live");
  EXPECT_EQ(live["clipId"], gone);
  EXPECT_EQ(live["duration"], 8.0);
}

TEST_F(ReplayTest, AGoneSelectionIsClearedForTheStateRouteSoScreensCanGoOn) {
  replay::Replay& owner = start();
  const replay::Grant grant = owner.auth(add_grant());
  const std::string cid = add_clip(add_session("closed"), 0, 8);
  owner.command(grant, {{"revision", 0}, {"action", "select"}, {"clipId", cid}});
  EXPECT_EQ(owner.current_playable(grant)["clipId"], cid);
  set_clip_status(cid, "expired");
  const json::Value view = owner.current_playable(grant);
  EXPECT_TRUE(view["clipId"].is_null());
  EXPECT_EQ(view["mode"], "live");
  // The selection made revision 1 and clearing it made revision 2, so screens can notice the
  // change. The second read finds nothing left to clear and stays at 2.
  EXPECT_EQ(view["revision"], 2);
  EXPECT_EQ(owner.current_playable(grant)["revision"], 2);
}

TEST_F(ReplayTest, ExpiredStatesAreDroppedByTheNextReadOfAnyGrant) {
  replay::Replay& owner = start();
  const replay::Grant grant = owner.auth(add_grant());
  const replay::Grant other = owner.auth(add_grant());
  owner.command(grant, {{"revision", 0}, {"action", "live"}});
  // Reading alone creates a state for this grant, which is the second one counted below.
  owner.current(other);
  EXPECT_EQ(owner.state_count(), 2u);
  // The grant lapses while its state is kept.
  replay::Grant lapsed = grant;
  // The expiry is changed only in this copy. The command below passes it to the owner, and the
  // state is still counted afterwards. It goes with the next read, even though that read is for
  // the other grant.
  lapsed.expires = unix_now() - 0.001;
  owner.command(lapsed, {{"revision", 1}, {"action", "live"}});
  EXPECT_EQ(owner.state_count(), 2u);
  owner.current(other);
  EXPECT_EQ(owner.state_count(), 1u);
}

}  // namespace
}  // namespace zivora::testing
