/*
 * Exercises the retention of recorded media from policy to deleted files, on a Store in a
 * temporary folder. Tests put rows straight into the Store's tables and files beside them; a sweep
 * then marks expired sessions in retention_purges, queues their files in retention_targets and
 * adds a row to retention_runs. The fixture feeds Retention its clocks and disk figures, so
 * expiry, preview lifetime and schedule follow what a test sets. Saving an enabled policy needs
 * the token of an earlier preview, so the tests that sweep go through preview_and_save first.
 */
#include "table/storage/retention.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "common/api_error.h"
#include "common/sqlite.h"
#include "platform/errors.h"
#include "sessions/store_fixture.h"
#include "shared/media/media_ledger.h"
#include "support/media_marker.h"
#include "support/update_pending.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

// A fixed "now": 2026-01-31T00:00:00Z.
constexpr double kNow = 1769817600;

// With a digit or a letter from a to f this has the form of a session id. An uppercase letter
// gives one that is refused, which the candidates test uses.
std::string id_of(char digit) { return std::string(32, digit); }
// Clip ids are UUIDs in their 36-character form.
std::string clip_of(char digit) {
  // For 'c' the cuts at 8, 12, 16 and 20 give groups of 8, 4, 4, 4 and 12 c's: 32 digits and 4
  // hyphens, 36 characters in all.
  const std::string hex(32, digit);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

class RetentionTest : public StoreTest {
 protected:
  void SetUp() override {
    make_store(StandIn::Idle);
    // Built after the Store, to which it is given a reference.
    retention = std::make_unique<storage::Retention>(*store, clocks_and_volume());
  }
  // The test's own clocks and volume figures.
  storage::Retention::Options clocks_and_volume() {
    storage::Retention::Options options;
    // The lambdas read the fixture's members at each call, so a test moves time or changes the
    // disk by assigning to mono, wall or volume, without building Retention again. The volume
    // function ignores the folder it is asked about.
    options.monotonic = [this] { return mono; };
    options.wall = [this] { return wall; };
    options.volume = [this](const fs::path&) { return volume; };
    return options;
  }
  // Retention goes first because destroying it joins its worker, and a sweep still running there
  // uses the Store and the clocks of this fixture.
  void TearDown() override { retention.reset(); }

  // A created value that is not text is stored as "x", which is no time, and a closed value that
  // is not text becomes NULL. Table and occupancy are derived from the id, so several sessions can
  // stand side by side. Pass with_folder as false when the session's media lies under another root
  // or is absent.
  void add_session(const std::string& sid, const std::string& status, const json::Value& created,
                   const json::Value& closed = nullptr, bool with_folder = true) {
    store->db([&](sqlite::Connection& db) {
      db.execute(
          "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created,closed) "
          "VALUES(?,?,?,?,?,?,?)",
          sid, "mesa-" + sid, "occ-" + sid, "{}", status,
          created.is_string() ? created.get<std::string>() : std::string("x"),
          closed.is_string() ? std::optional<std::string>(closed.get<std::string>())
                             : std::nullopt);
    });
    if (with_folder) fs::create_directories(store->data / sid);
  }
  // The clip id doubles as the request key, so clips with different ids also have different keys.
  void add_clip(const std::string& cid, const std::string& sid, const std::string& status) {
    store->db([&](sqlite::Connection& db) {
      db.execute(
          "INSERT INTO clips(id,session_id,start,end,status,created,request_key) "
          "VALUES(?,?,0,1,?,0,?)",
          cid, sid, status, cid);
    });
  }
  void set_config(const std::string& key, const json::Value& value) {
    store->update_config([&](json::Value& config) { config[key] = value; });
  }
  template <typename... Args>
  void sql(const std::string& text, const Args&... args) {
    store->db([&](sqlite::Connection& db) { db.execute(text, args...); });
  }
  // The row is used without a check, so the query must yield one; SELECT COUNT(*) does so even on
  // an empty table.
  std::int64_t count(const std::string& text) {
    return store->db(
        [&](sqlite::Connection& db) { return db.query_one(text)->get<std::int64_t>(0); });
  }
  // Expiry is reckoned from kNow here, whatever wall holds, and the ids keep the order in which
  // candidates returns them.
  std::vector<std::string> candidate_ids(std::int64_t days) {
    std::vector<std::string> ids;
    for (const json::Value& row : retention->candidates(days, kNow)) ids.push_back(row["id"]);
    return ids;
  }
  // Thirty days before kNow, so well past the ten-day limit that the tests use.
  std::string old_time() const { return "2026-01-01T00:00:00+00:00"; }
  json::Value enabled_body(std::int64_t days, std::int64_t revision) const {
    return {{"enabled", true}, {"days", days}, {"dailyHours", 12}, {"revision", revision}};
  }
  // Preview then save with the preview's token.
  json::Value preview_and_save(std::int64_t days) {
    // The revision is read from the current policy because save refuses any other. The token is
    // then added to the very body that was previewed, since it confirms no other days or hours.
    // Rows meant to count must be in place before this call: a change between preview and save
    // makes the token stale.
    const std::int64_t revision = retention->policy()["revision"];
    json::Value body = enabled_body(days, revision);
    const json::Value preview = retention->preview(body);
    body["previewToken"] = preview["previewToken"];
    body["confirmPermanentDeletion"] = true;
    return retention->save(body);
  }

  double mono = 1000;
  double wall = kNow;
  // Total bytes first, then free bytes: a volume of 1 TB with 600 GB free.
  platform::VolumeSpace volume{1'000'000'000'000, 600'000'000'000};
  std::unique_ptr<storage::Retention> retention;
};

// Demands the status and the exact text. An exception of another type is not caught here and fails
// the test when it reaches the framework.
template <typename Fn>
void expect_api_error(Fn&& fn, int status, const std::string& message, const std::string& label) {
  try {
    fn();
    ADD_FAILURE() << label << ": no refusal";
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), status) << label;
    EXPECT_EQ(error.message(), message) << label;
  }
}

// The error type is named by the caller, which tells a refused path (InvalidValue) from an
// unavailable drive (OsError).
template <typename Error, typename Fn>
void expect_error(Fn&& fn, const std::string& message, const std::string& label) {
  try {
    fn();
    ADD_FAILURE() << label << ": no failure";
  } catch (const Error& error) {
    EXPECT_EQ(std::string(error.what()), message) << label;
  }
}

// --- policy ---------------------------------------------------------------

TEST_F(RetentionTest, TheDefaultPolicyIsAFreshRecordEachTime) {
  json::Value first = retention->policy();
  EXPECT_EQ(first.dump(),
            R"({"configured":false,"enabled":false,"days":null,"dailyHours":12,"revision":0})");
  first["enabled"] = true;
  EXPECT_FALSE(retention->policy()["enabled"].get<bool>());
  // A stored body is returned as stored, without defaults filled in.
  sql("INSERT INTO retention_policy VALUES(1,?)",
      std::string(R"({"enabled": false, "revision": 4})"));
  EXPECT_EQ(retention->policy().dump(), R"({"enabled":false,"revision":4})");
}

TEST_F(RetentionTest, ValidationOfPolicyRequests) {
  const std::string kPolicy = "Elige el tipo de conservación y las horas de uso diario";
  const std::string kDays = "El plazo debe ser de 1 a 365 días";
  struct Case {
    const char* body;
    const char* expected;  // the settings, or the refusal
  };
  // With retention off, days is ignored and becomes null, so even 0 passes; absent hours become
  // 12. With it on, days must be an integer from 1 to 365: true, "30" and 30.0 are refused. Hours
  // that are given must be an integer from 1 to 24, so null is not the same as absent. The last
  // case breaks both limits and gets the policy message, which shows that days are judged last.
  const std::vector<Case> cases = {
      {R"({"enabled":false})", R"({"enabled":false,"days":null,"dailyHours":12})"},
      {R"({"enabled":false,"days":0})", R"({"enabled":false,"days":null,"dailyHours":12})"},
      {R"({"enabled":true,"days":365,"dailyHours":24})",
       R"({"enabled":true,"days":365,"dailyHours":24})"},
      {R"({"enabled":true,"days":1,"dailyHours":1})",
       R"({"enabled":true,"days":1,"dailyHours":1})"},
      {R"({"enabled":true,"days":366})", "days"},
      {R"({"enabled":true,"days":0})", "days"},
      {R"({"enabled":true,"days":true})", "days"},
      {R"({"enabled":true,"days":"30"})", "days"},
      {R"({"enabled":true})", "days"},
      {R"({"enabled":true,"days":30.0})", "days"},
      {R"({"enabled":1,"days":30})", "policy"},
      {R"({"days":30})", "policy"},
      {R"({"enabled":false,"dailyHours":0})", "policy"},
      {R"({"enabled":false,"dailyHours":25})", "policy"},
      {R"({"enabled":false,"dailyHours":12.0})", "policy"},
      {R"({"enabled":false,"dailyHours":true})", "policy"},
      {R"({"enabled":false,"dailyHours":null})", "policy"},
      {R"({"enabled":true,"days":0,"dailyHours":0})", "policy"},
  };
  for (const Case& c : cases) {
    // Parsed from text so that 30.0 stays a float, 1 an integer and true a boolean; the cases rest
    // on those differences.
    const json::Value body = json::parse_strict(c.body);
    const std::string expected = c.expected;
    if (expected == "days" || expected == "policy") {
      expect_api_error([&] { retention->validate(body); }, 422,
                       expected == "days" ? kDays : kPolicy, c.body);
    } else {
      EXPECT_EQ(retention->validate(body).dump(), expected) << c.body;
    }
  }
}

TEST_F(RetentionTest, StampReadsStoredTimes) {
  struct Case {
    json::Value text;
    std::optional<double> seconds;
  };
  // Offsets are applied: 01:01:00 at +01:00 is 00:01:00 UTC, 60 seconds. One minute before the
  // epoch gives -60. Values that are not text, and days or hours that do not exist, such as 30
  // February or 25:00, give no time instead of an error.
  const std::vector<Case> cases = {
      {"1970-01-01T00:01:00Z", 60},
      {"1970-01-01T00:01:00+00:00", 60},
      {"1970-01-01T01:01:00+01:00", 60},
      {"1970-01-01T00:01:00.250000+00:00", 60.25},
      {"1969-12-31T23:59:00+00:00", -60},
      {"2026-01-31T00:00:00+00:00", kNow},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {12, std::nullopt},
      {"ayer", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-01-01T25:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(storage::stamp(c.text), c.seconds) << c.text.dump();
}

// --- candidates -----------------------------------------------------------

TEST_F(RetentionTest, CandidatesAreExpiredClosedSessionsInInsertionOrder) {
  // No supervision of the stand-in recorder entry below.
  ASSERT_TRUE(store->stop(std::chrono::seconds(10)));
  // Ten days before kNow exactly, and one second later.
  const std::string boundary = "2026-01-21T00:00:00+00:00";
  const std::string after = "2026-01-21T00:00:01+00:00";
  // In the notes on these rows "kept" means that the session stays in the list of candidates, so
  // its media is due for deletion. This row comes first in the result because it was inserted
  // first, although its id sorts after the others.
  add_session(id_of('9'), "closed", old_time(), old_time());         // oldest row, kept
  // The cutoff is kNow less 10 times 86400 seconds, which is exactly this closing time. A session
  // at the cutoff has expired; one closed a second later has not.
  add_session(id_of('1'), "closed", old_time(), boundary);           // on the boundary: kept
  add_session(id_of('2'), "closed", old_time(), after);              // a second late
  add_session(id_of('3'), "failed", old_time());                     // judged by created
  // A closing time that cannot be read leaves the session out, although its creation time is old
  // enough. Creation time counts for the row above, which has no closing time.
  add_session(id_of('4'), "closed", old_time(), "no es una fecha");  // no fallback
  add_session(id_of('5'), "closed", "1960-01-01T00:00:00Z", "1960-01-01T00:00:00Z");  // before 1970
  add_session(std::string(32, 'A'), "closed", old_time(), old_time());  // not a lowercase id
  add_session("not-an-id", "closed", old_time(), old_time());
  add_session(id_of('6'), "recording", old_time());           // live
  add_session(id_of('7'), "closed", old_time(), old_time());  // purged
  sql("INSERT INTO retention_purges VALUES(?,?,?)", id_of('7'), 1.0, std::string("done"));
  add_session(id_of('8'), "closed", old_time(), old_time());  // held
  sql("INSERT INTO zivora_privacy_holds VALUES(?,?,?,?)", id_of('8'), std::string("r"), 1.0, 1);
  add_session(id_of('a'), "closed", old_time(), old_time());  // hold withdrawn: kept
  // The last column tells whether the hold is in force: 1 above shields the session, 0 here does
  // not.
  sql("INSERT INTO zivora_privacy_holds VALUES(?,?,?,?)", id_of('a'), std::string("r"), 1.0, 0);
  add_session(id_of('b'), "closed", old_time(), old_time());  // export running
  // An export still reads the session's video, so the session waits until no clip of it is being
  // exported.
  add_clip(id_of('c'), id_of('b'), "exporting");
  add_session(id_of('d'), "closed", old_time(), old_time());  // ready clip: kept
  add_clip(id_of('e'), id_of('d'), "ready");
  add_session(id_of('f'), "closed", old_time(), old_time(), false);  // root elsewhere, absent
  sql("INSERT INTO media_roots VALUES(?,?)", id_of('f'), (temp / "unplugged").string());
  // The mount point a drive left behind, on the system disk.
  add_session(id_of('0'), "closed", old_time(), old_time(), false);
  fs::create_directories(temp / "punto-vacio");
  sql("INSERT INTO media_roots VALUES(?,?)", id_of('0'), (temp / "punto-vacio").string());

  EXPECT_EQ(candidate_ids(10),
            (std::vector<std::string>{id_of('9'), id_of('1'), id_of('3'), id_of('a'), id_of('d')}));
  // A recorder still registered keeps the session; a drive that is back
  // brings its session in.
  store->spawn(id_of('1'));
  // Marking the folder is what makes it count as this session's media root. Session 'f' enters the
  // list, while '0' stays out: its folder exists but bears no marker, so nothing is concluded from
  // its being empty.
  mark_media_root(temp / "unplugged", store->data);
  EXPECT_EQ(candidate_ids(10),
            (std::vector<std::string>{id_of('9'), id_of('3'), id_of('a'), id_of('d'), id_of('f')}));
}

// --- preview and save -----------------------------------------------------

TEST_F(RetentionTest, PreviewCountsWhatWouldBeDeletedAndSaveNeedsIt) {
  add_session(id_of('1'), "closed", old_time(), old_time());
  add_clip(id_of('a'), id_of('1'), "ready");
  add_clip(id_of('b'), id_of('1'), "expired");
  // Closed one day before kNow, so a ten-day limit leaves it out and the preview reports one
  // session.
  add_session(id_of('2'), "closed", "2026-01-30T00:00:00Z", "2026-01-30T00:00:00Z");

  json::Value body = enabled_body(10, 0);
  const json::Value preview = retention->preview(body);
  std::vector<std::string> keys;
  for (const auto& item : preview.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "days", "dailyHours", "previewToken",
                                            "expires", "sessions", "clips"}));
  EXPECT_EQ(preview["sessions"], 1);
  EXPECT_EQ(preview["clips"], 1);  // the expired clip is not counted
  EXPECT_EQ(preview["expires"].get<double>(), kNow + 300);
  EXPECT_EQ(preview["previewToken"].get<std::string>().size(), 32u);

  const std::string kAgain = "Revisa de nuevo la vista previa y confirma la eliminación permanente";
  // Without the token, and with a confirmation that is not the value true.
  expect_api_error([&] { retention->save(body); }, 409, kAgain, "no token");
  body["previewToken"] = preview["previewToken"];
  // Confirmation has to be the boolean true. A 1, the text "true" and null are refused although
  // the token is valid.
  for (const json::Value& confirm : {json::Value(1), json::Value("true"), json::Value()}) {
    body["confirmPermanentDeletion"] = confirm;
    expect_api_error([&] { retention->save(body); }, 409, kAgain, confirm.dump());
  }
  body["confirmPermanentDeletion"] = true;
  body["dailyHours"] = 10;  // another proposal than the preview's
  expect_api_error([&] { retention->save(body); }, 409, kAgain, "other hours");
  body["dailyHours"] = 12;
  // Equal to 0 by value but not an integer, so it is refused as a changed configuration, not as a
  // missing confirmation.
  body["revision"] = 0.0;
  expect_api_error([&] { retention->save(body); }, 409,
                   "La configuración cambió; vuelve a cargarla", "revision as a float");
  body["revision"] = 0;

  // The token ends at kNow + 300, so one second before that it still confirms. The next test shows
  // the refusal at exactly 300.
  wall = kNow + 299;
  const json::Value saved = retention->save(body);
  // Comparing the dumps checks the order of the members as well as their values.
  EXPECT_EQ(saved.dump(), json::Value({{"enabled", true},
                                       {"days", 10},
                                       {"dailyHours", 12},
                                       {"configured", true},
                                       {"revision", 1},
                                       {"updatedAt", kNow + 299}})
                              .dump());
  // Zero makes a sweep due at the next tick, so a new policy does not wait out the current
  // interval.
  EXPECT_EQ(retention->next_run_for_test(), 0);
  EXPECT_EQ(retention->policy(), saved);
  const std::string stored = store->db([](sqlite::Connection& db) {
    return db.query_one("SELECT body FROM retention_policy")->get<std::string>(0);
  });
  // The stored text has a space after each colon and comma, unlike the output of dump(), so it is
  // checked as text.
  EXPECT_TRUE(stored.starts_with(R"({"enabled": true, "days": 10, "dailyHours": 12, )")) << stored;
  // One preview confirms one save: the revision has moved on.
  body["revision"] = 1;
  // The revision sent is now the current one, so this refusal comes from the token: it was issued
  // for revision 0.
  expect_api_error([&] { retention->save(body); }, 409, kAgain, "second use");
}

TEST_F(RetentionTest, ASavedPreviewGoesStaleWhenTimeOrTheSessionsChange) {
  add_session(id_of('1'), "closed", old_time(), old_time());
  const std::string kAgain = "Revisa de nuevo la vista previa y confirma la eliminación permanente";
  struct Case {
    const char* label;
    std::function<void()> change;
    std::function<void()> undo;
  };
  // Each change happens between preview and save and leaves the proposal itself alone. The save is
  // refused because time has run out or because what would be deleted is no longer what was shown.
  // Every undo restores the starting state, so that each case fails for its own reason.
  const std::vector<Case> cases = {
      {"300 s later", [&] { wall = kNow + 300; }, [&] { wall = kNow; }},
      {"a clip added", [&] { add_clip(id_of('a'), id_of('1'), "ready"); },
       [&] { sql("DELETE FROM clips"); }},
      {"a hold placed",
       [&] {
         sql("INSERT INTO zivora_privacy_holds VALUES(?,?,?,?)", id_of('1'), std::string("r"), 1.0,
             1);
       },
       [&] { sql("DELETE FROM zivora_privacy_holds"); }},
      {"a session became old enough",
       [&] { add_session(id_of('2'), "closed", old_time(), old_time()); },
       [&] { sql("DELETE FROM sessions WHERE id=?", id_of('2')); }},
  };
  for (const Case& c : cases) {
    json::Value body = enabled_body(10, 0);
    body["previewToken"] = retention->preview(body)["previewToken"];
    body["confirmPermanentDeletion"] = true;
    c.change();
    expect_api_error([&] { retention->save(body); }, 409, kAgain, c.label);
    c.undo();
  }
  // A preview of "keep everything" confirms no expiry.
  json::Value off = {{"enabled", false}, {"revision", 0}};
  // Zero sessions, since nothing expires under this policy. The token is live, but it belongs to a
  // proposal with retention off and cannot confirm one that deletes after ten days.
  const json::Value preview = retention->preview(off);
  EXPECT_EQ(preview["sessions"], 0);
  json::Value body = enabled_body(10, 0);
  body["previewToken"] = preview["previewToken"];
  body["confirmPermanentDeletion"] = true;
  expect_api_error([&] { retention->save(body); }, 409, kAgain, "preview of another policy");
}

TEST_F(RetentionTest, RevisionsAndUpdatesRefuseSaves) {
  const std::string kStale = "La configuración cambió; vuelve a cargarla";
  // Keeping everything needs no preview, only the revision.
  expect_api_error([&] { retention->save({{"enabled", false}}); }, 409, kStale, "no revision");
  EXPECT_EQ(retention->save({{"enabled", false}, {"revision", 0}})["revision"], 1);
  expect_api_error(
      [&] {
        retention->save({{"enabled", false}, {"revision", 0}});
      },
      409, kStale, "old revision");
  // A preview compares by value, a save needs the integer.
  EXPECT_NO_THROW(retention->preview({{"enabled", false}, {"revision", 1.0}}));
  // True equals 1 by value and so matches the revision saved above. The same value is refused
  // further down when given to save.
  EXPECT_NO_THROW(retention->preview({{"enabled", false}, {"revision", true}}));
  expect_api_error(
      [&] {
        retention->preview({{"enabled", false}, {"revision", "1"}});
      },
      409, kStale, "text revision");
  expect_api_error(
      [&] {
        retention->save({{"enabled", false}, {"revision", true}});
      },
      409, kStale, "boolean revision");
  set_update_pending(*store, true);
  expect_api_error(
      [&] {
        retention->save({{"enabled", false}, {"revision", 1}});
      },
      409, "Espera a que termine la actualización", "update");
  // Validation comes first.
  expect_api_error(
      [&] {
        // This body has no revision and an update is still pending, yet the answer is 422: the
        // settings are judged before either of those.
        retention->save({{"enabled", 1}});
      },
      422, "Elige el tipo de conservación y las horas de uso diario", "invalid first");
  set_update_pending(*store, false);
  // The refused saves left the revision at 1, so this request gets as far as its token. A token
  // that is not text ends in TypeError, not in the 409 given for an unknown one.
  EXPECT_THROW(retention->save({{"enabled", true},
                                {"days", 3},
                                {"revision", 1},
                                {"previewToken", json::Value::array()}}),
               TypeError);
}

TEST_F(RetentionTest, MoreThanTwentyLivePreviewsAreAllDropped) {
  std::vector<std::string> tokens;
  const json::Value body = enabled_body(10, 0);
  // All 21 previews are made at the same wall time, so none of them runs out during the test.
  for (int i = 0; i < 21; ++i) tokens.push_back(retention->preview(body)["previewToken"]);
  auto confirmed = [&](const std::string& token) {
    json::Value request = body;
    request["previewToken"] = token;
    request["confirmPermanentDeletion"] = true;
    try {
      retention->save(request);
      // Saving does not use up the token; it merely stops matching once the revision moves on.
      // With the row gone the revision is 0 again and the token matches as before, so 21 previews
      // are still live when the next one is made.
      sql("DELETE FROM retention_policy");  // back to revision 0 for the next try
      return true;
    } catch (const ApiError&) {
      return false;
    }
  };
  // With 20 live the 21st joined them; the 22nd drops all 21.
  EXPECT_TRUE(confirmed(tokens.front()));
  retention->preview(body);
  // The request is the same one that was confirmed two lines earlier, so it can fail only because
  // the token was dropped.
  EXPECT_FALSE(confirmed(tokens.front()));
  EXPECT_FALSE(confirmed(tokens.back()));
}

// --- confinement ------------------------------------------------------------

TEST_F(RetentionTest, SafePathConfinesEveryKindOfPath) {
  const std::string sid = id_of('1');
  const std::string cid = clip_of('c');
  add_session(sid, "closed", old_time(), old_time());
  // Resolved before it is recorded, so that the expected paths below match even if the temporary
  // directory lies behind a link.
  const fs::path media = fs::canonical(temp.path()) / "media";
  mark_media_root(media, store->data);
  fs::create_directories(media / sid);
  sql("INSERT INTO media_roots VALUES(?,?)", sid, media.string());
  const fs::path data = store->data;
  fs::create_directories(temp / "elsewhere");
  fs::create_directories(data / "table-review-cache");
  // A link in the middle of the path: the file name asked for below it is well formed, and the
  // refusal comes from the folder.
  fs::create_directory_symlink(temp / "elsewhere", data / "table-review-cache" / "dvr");

  struct Case {
    std::string relative;
    std::string expected;  // a path, or the refusal's text
  };
  // The first part of a name chooses the place. media/<session>/ leads to the session's recorded
  // root, clip-media/<session>/ to the clips folder under that root, and the rest to the data
  // folder. There are three texts for names: one for a path that is empty, absolute or climbs with
  // "..", one for a known folder with a file name that is not accepted, and one for any other
  // shape. Doubled slashes and "." pass after a bare session id but not after clips.
  const std::vector<Case> cases = {
      {"media/" + sid + "/part-000001.mp4", (media / sid / "part-000001.mp4").string()},
      {"media/" + sid + "/recovery-" + id_of('e') + "-000002.mp4",
       (media / sid / ("recovery-" + id_of('e') + "-000002.mp4")).string()},
      {"clip-media/" + sid + "/" + cid + ".partial.mp4",
       (media / "clips" / (cid + ".partial.mp4")).string()},
      {sid + "//./segments.csv", (data / sid / "segments.csv").string()},
      {"clips/" + cid + ".mp4", (data / "clips" / (cid + ".mp4")).string()},
      {"replay-cache/" + cid + ".webm", (data / "replay-cache" / (cid + ".webm")).string()},
      {"broadcast-buffer/" + std::string(24, 'a') + ".webm",
       (data / "broadcast-buffer" / (std::string(24, 'a') + ".webm")).string()},
      {"", "Ruta de video inválida"},
      {".", "Ruta de video inválida"},
      {"/", "Ruta de video inválida"},
      {"/etc/passwd", "Ruta de video inválida"},
      {"media/" + sid + "/../../x", "Ruta de video inválida"},
      {"media/" + sid + "/notes.txt", "Archivo ajeno a los videos"},
      {"clip-media/" + sid + "/" + cid + ".webm", "Archivo ajeno a los videos"},
      {"media/" + sid + "/x/part-000001.mp4", "Archivo ajeno a la conservación de videos"},
      {"media/" + std::string(32, 'A') + "/part-000001.mp4",
       "Archivo ajeno a la conservación de videos"},
      {"media\\" + sid + "\\part-000001.mp4", "Archivo ajeno a la conservación de videos"},
      {"clips//" + cid + ".mp4", "Archivo ajeno a la conservación de videos"},
      {"broadcast-buffer/" + std::string(24, 'A') + ".webm",
       "Archivo ajeno a la conservación de videos"},
      {"replay-cache/" + sid + ".webm", "Archivo ajeno a la conservación de videos"},
      {"zud.avorir", "Archivo ajeno a la conservación de videos"},
      {"table-review-cache/dvr/" + std::string(24, 'b') + ".ts", "No se eliminan enlaces"},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(retention->safe_path(c.relative).string(), c.expected) << c.relative;
    } catch (const InvalidValue& error) {
      EXPECT_EQ(error.what(), c.expected) << c.relative;
    }
  }
  // A session folder that became a link, and a media root that is gone.
  fs::remove_all(media / sid);
  // The same name was accepted in the first case. The check therefore looks at the disk on each
  // call and does not rest on an earlier answer.
  fs::create_directory_symlink(temp / "elsewhere", media / sid);
  expect_error<InvalidValue>([&] { retention->safe_path("media/" + sid + "/part-000001.mp4"); },
                             "No se eliminan enlaces", "linked session folder");
  fs::remove_all(media);
  // An absent root gives OsError, not InvalidValue: the name is fine and the drive may return, so
  // a caller can tell waiting from refusing.
  expect_error<OsError>([&] { retention->safe_path("media/" + sid + "/part-000001.mp4"); },
                        "La unidad de videos no está disponible", "absent root");
  expect_error<OsError>([&] { retention->targets(sid); }, "La unidad de videos no está disponible",
                        "targets of an absent root");
}

TEST_F(RetentionTest, TargetsListRecordedFilesLedgerRowsAndClipsOnceSorted) {
  const std::string sid = id_of('1');
  add_session(sid, "closed", old_time(), old_time());
  // The first three are names the recorder's folder may hold; notes.txt is not and must be missing
  // from the result.
  for (const char* name : {"part-000001.mp4", "segments.csv", "ffmpeg.log", "notes.txt"}) {
    write_file(store->data / sid / name, "x");
  }
  add_clip(clip_of('c'), sid, "ready");
  add_clip(id_of('c'), sid, "ready");  // a session id's form is no clip id
  sql("INSERT INTO retention_cache VALUES(?,?)",
      std::string("table-review-cache/") + std::string(24, 'a') + ".mp4", sid);
  // This ledger row names a file that the session folder also yields; it must appear once in the
  // result.
  sql("INSERT INTO retention_cache VALUES(?,?)", "media/" + sid + "/segments.csv", sid);
  const std::string c = clip_of('c');
  // No clip file was written, yet the clip brings four names in clip-media and two in
  // replay-cache. Clip names are derived from the clip's row, not from what is on disk, so
  // leftovers such as a partial file are covered too.
  EXPECT_EQ(
      retention->targets(sid),
      (std::vector<std::string>{
          "clip-media/" + sid + "/" + c + ".error.log", "clip-media/" + sid + "/" + c + ".mp4",
          "clip-media/" + sid + "/" + c + ".partial.mp4", "clip-media/" + sid + "/" + c + ".txt",
          "media/" + sid + "/ffmpeg.log", "media/" + sid + "/part-000001.mp4",
          "media/" + sid + "/segments.csv", "replay-cache/" + c + ".partial.webm",
          "replay-cache/" + c + ".webm", "table-review-cache/" + std::string(24, 'a') + ".mp4"}));
}

// --- sweep --------------------------------------------------------------------

TEST_F(RetentionTest, ASweepDeletesExactlyTheExpiredMediaAndNothingOutside) {
  const fs::path data = store->data;
  const std::string expired = id_of('1');
  const std::string held = id_of('2');
  const std::string recent = id_of('3');
  const std::string clip = clip_of('c');
  for (const std::string& sid : {expired, held}) {
    add_session(sid, "closed", old_time(), old_time());
    write_file(data / sid / "part-000001.mp4", "video");
    // The line is 20 characters long with its newline and the part holds 5 bytes; both sizes enter
    // the total checked below.
    write_file(data / sid / "segments.csv", "part-000001.mp4,0,2\n");
  }
  add_session(recent, "closed", "2026-01-30T00:00:00Z", "2026-01-30T00:00:00Z");
  write_file(data / recent / "part-000001.mp4", "video");
  sql("INSERT INTO zivora_privacy_holds VALUES(?,?,?,?)", held, std::string("r"), 1.0, 1);
  // The expired session's exported clip, its broadcast copy in the ledger,
  // and a share link to it.
  add_clip(clip, expired, "ready");
  write_file(data / "clips" / (clip + ".mp4"), "clip");
  // The clip's row yields this same name, so the copy is reached in two ways and must still count
  // as one file.
  media::register_derived(data, expired, data / "replay-cache" / (clip + ".webm"));
  write_file(data / "replay-cache" / (clip + ".webm"), "copy");
  sql("INSERT INTO shares(token,kind,target,expires,revoked) VALUES('t1','clip',?,9e9,0)", clip);
  sql("INSERT INTO shares(token,kind,target,expires,revoked) VALUES('t2','session',?,9e9,0)",
      expired);
  // A recorder file that is a link to a file outside, and ledger rows that
  // point outside the data folder.
  write_file(temp / "outside.mp4", "precious");
  fs::create_symlink(temp / "outside.mp4", data / expired / "part-000002.mp4");
  sql("INSERT INTO retention_cache VALUES(?,?)", std::string("../outside.mp4"), expired);
  sql("INSERT INTO retention_cache VALUES(?,?)", std::string("replay-cache/../../outside.mp4"),
      expired);

  // Saved once all rows are in place, so the previewed counts still hold at the save.
  preview_and_save(10);
  const json::Value result = retention->sweep();

  EXPECT_FALSE(fs::exists(data / expired / "part-000001.mp4"));
  EXPECT_FALSE(fs::exists(data / expired / "segments.csv"));
  EXPECT_FALSE(fs::exists(data / "clips" / (clip + ".mp4")));
  EXPECT_FALSE(fs::exists(data / "replay-cache" / (clip + ".webm")));
  // Neither the link nor anything through it is deleted.
  EXPECT_EQ(read_file(temp / "outside.mp4"), "precious");
  EXPECT_TRUE(fs::is_symlink(data / expired / "part-000002.mp4"));
  EXPECT_TRUE(fs::exists(data / held / "part-000001.mp4"));
  EXPECT_TRUE(fs::exists(data / recent / "part-000001.mp4"));
  // Four files deleted; the link and the two ledger rows leading outside
  // are refused and stay queued, so the session stays "deleting".
  EXPECT_EQ(result["files"], 4);
  // The part, its index, the clip and the broadcast copy. Derived names without a file, such as
  // the clip's error log, count neither as files nor as errors.
  EXPECT_EQ(result["bytes"], 5 + 20 + 4 + 4);
  EXPECT_EQ(result["errors"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_targets"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_purges WHERE state='deleting'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_runs WHERE files=4 AND errors=3"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_purges"), 1);
  // The session counts as purged while it is still "deleting", so its media is treated as gone
  // before the last file is dealt with.
  EXPECT_TRUE(media::purged(data, expired));
  EXPECT_FALSE(media::purged(data, held));
  // The clip's row survives with a new status and a reason; just its file is deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clips WHERE status='expired' AND "
                  "error='Plazo de conservación vencido'"),
            1);
  // Both the share of the clip and the share of the session itself are revoked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM shares WHERE revoked=1"), 2);
  EXPECT_EQ(event_kinds(*store, expired), std::vector<std::string>{"session.media_expired"});
  EXPECT_FALSE(store->session(expired)["mediaAvailable"].get<bool>());
}

TEST_F(RetentionTest, SessionsFinishOnceTheirQueueIsEmpty) {
  const fs::path data = store->data;
  // Seven expired sessions: five per sweep. One keeps a foreign file.
  for (char digit : std::string("1234567")) {
    add_session(id_of(digit), "closed", old_time(), old_time());
    write_file(data / id_of(digit) / "part-000001.mp4", "");
  }
  write_file(data / id_of('1') / "keep.txt", "not ours");
  preview_and_save(10);
  json::Value result = retention->sweep();
  EXPECT_EQ(result.dump(), R"({"files":0,"bytes":0,"errors":0})");  // empty parts count no file
  // Session '1' is among the five although its folder still holds keep.txt: a foreign file keeps
  // the folder but does not hold up the session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_purges WHERE state='done'"), 5);
  EXPECT_TRUE(fs::exists(data / id_of('1') / "keep.txt"));
  EXPECT_FALSE(fs::exists(data / id_of('2')));  // the empty folder is removed
  EXPECT_TRUE(fs::exists(data / id_of('6')));
  retention->sweep();
  // The saved policy still applies, so the second sweep takes sessions '6' and '7' without another
  // preview.
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_purges WHERE state='done'"), 7);
  // Nothing to do still records a run.
  retention->sweep();
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_runs"), 3);
}

TEST_F(RetentionTest, APendingSessionOnAnAbsentDriveWaitsWithoutStoppingOthers) {
  const fs::path data = store->data;
  const std::string away = id_of('1');
  const std::string here = id_of('2');
  add_session(away, "closed", old_time(), old_time(), false);
  // Marked and present at first, so that session 'away' is a candidate like the other when the
  // policy is previewed and saved.
  mark_media_root(temp / "usb", store->data);
  fs::create_directories(temp / "usb" / away);
  sql("INSERT INTO media_roots VALUES(?,?)", away, (temp / "usb").string());
  add_session(here, "closed", old_time(), old_time());
  write_file(data / here / "part-000001.mp4", "video");
  preview_and_save(10);
  // Marked while present, then unplugged before its files were listed.
  sql("INSERT INTO retention_purges VALUES(?,?,?)", away, kNow, std::string("pending"));
  // Renaming the root stands for unplugging the drive: the recorded path no longer exists while
  // the files do.
  fs::rename(temp / "usb", temp / "usb-away");
  const json::Value result = retention->sweep();
  EXPECT_EQ(result["files"], 1);
  EXPECT_EQ(result["errors"], 1);
  EXPECT_FALSE(fs::exists(data / here / "part-000001.mp4"));
  // The absent drive costs one error and the row keeps its state. Treating the missing files as
  // deleted would finish the session with its video still on the drive.
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_purges WHERE state='pending'"), 1);
}

TEST_F(RetentionTest, EntryChecksLeaveEverythingAlone) {
  add_session(id_of('1'), "closed", old_time(), old_time());
  // Never saved: not enabled.
  EXPECT_EQ(retention->sweep().dump(), R"({"files":0,"bytes":0,"errors":0})");
  preview_and_save(10);
  set_update_pending(*store, true);
  EXPECT_EQ(retention->sweep().dump(), R"({"files":0,"bytes":0,"errors":0})");
  set_update_pending(*store, false);
  // A sweep with nothing to do returns the same zeros but records a run. The empty table shows
  // that both calls stopped at the entry checks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_runs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_purges"), 0);
}

TEST_F(RetentionTest, TheScheduleWaitsThirtySecondsAndRunsSoonAfterASave) {
  add_session(id_of('1'), "closed", old_time(), old_time());
  preview_and_save(10);  // sets next_run to 0
  retention->set_next_run_for_test(mono + 30);
  mono += 29;
  retention->tick();
  // At 1029 the sweep is one second short of due, so tick leaves the time as it was. At 1030 it is
  // due, and the next one is set 60 seconds ahead, at 1090.
  EXPECT_EQ(retention->next_run_for_test(), 1030);
  mono += 1;
  retention->tick();
  EXPECT_EQ(retention->next_run_for_test(), 1090);
  retention.reset();  // joins the worker
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_runs"), 1);
}

TEST_F(RetentionTest, AWorkerThatCannotStartLeavesTheNextSweepPossible) {
  add_session(id_of('1'), "closed", old_time(), old_time());
  int starts = 0;
  storage::Retention::Options options = clocks_and_volume();
  options.start_worker = [&starts](std::function<void()> work) {
    // std::thread reports a lack of resources with this kind of exception, so the first start
    // fails as a real one would.
    if (++starts == 1) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(work));
  };
  retention.reset();
  retention = std::make_unique<storage::Retention>(*store, std::move(options));
  preview_and_save(10);  // due at once
  EXPECT_THROW(retention->tick(), std::system_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_runs"), 0);
  mono += 60;
  // A minute after the failed start, a tick starts a worker again. If the failure had left a sweep
  // marked as running, starts would stay at 1.
  retention->tick();
  EXPECT_EQ(starts, 2);
  retention.reset();  // joins the worker
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_runs"), 1);
}

// --- status and recommendation --------------------------------------------------

TEST_F(RetentionTest, RecommendationFollowsTheWorkedExamples) {
  set_config("minimumFreeMB", 2048);
  // The reserve of 150 GB is 15% of the volume and exceeds the 2048 MB floor, which leaves 600 -
  // 150 = 450 GB. At 6 Mb/s, 12 hours take 32.4 GB; a quarter more gives 40.5 GB a day, and 450 /
  // 40.5 is 11 whole days.
  json::Value initial = retention->recommendation(12);
  EXPECT_EQ(initial.dump(), json::Value({{"totalBytes", 1'000'000'000'000},
                                         {"freeBytes", 600'000'000'000},
                                         {"reservedBytes", 150'000'000'000},
                                         {"videoBudgetBytes", 450'000'000'000},
                                         {"estimatedBytesPerDay", 40'500'000'000},
                                         {"estimatedMbps", 6.0},
                                         {"dailyHours", 12},
                                         {"capacityDays", 11},
                                         {"suggestedDays", 7},
                                         {"fitsOneDay", true},
                                         {"basis", "Estimación inicial conservadora: 6 Mb/s"}})
                                .dump());
  // A session whose last parts cover 40 s in 4e7 bytes.
  const std::string sid = id_of('1');
  add_session(sid, "closed", old_time(), old_time());
  write_file(store->data / sid / "segments.csv", "part-000001.mp4,0,20\npart-000002.mp4,20,40\n");
  for (const char* name : {"part-000001.mp4", "part-000002.mp4"}) {
    write_file(store->data / sid / name, "");
    // Gives each part its size without the test writing 20 MB.
    fs::resize_file(store->data / sid / name, 20'000'000);
  }
  json::Value measured = retention->recommendation(12);
  // 40,000,000 bytes in 40 seconds are 8 Mb/s, and the estimate is half as much again, 12. That
  // makes 81 GB a day with the same quarter added, so 450 GB last 5 whole days.
  EXPECT_EQ(measured["estimatedMbps"], 12.0);
  EXPECT_EQ(measured["capacityDays"], 5);
  EXPECT_EQ(measured["suggestedDays"], 3);
  EXPECT_EQ(measured["basis"], "Basada en video reciente, con margen para variaciones");
  // An index that does not parse abandons the whole measurement.
  write_file(store->data / sid / "segments.csv",
             "part-000001.mp4,0,20\npart-000002.mp4,veinte,40\n");
  // The first line alone would give a rate, but it is not used: the estimate returns to the
  // initial 6 Mb/s.
  EXPECT_EQ(retention->recommendation(12)["estimatedMbps"], 6.0);

  // Small volume, full volume, and the suggestions around the choices.
  set_config("minimumFreeMB", 512);
  volume = {2'000'000'000, 100'000'000};
  json::Value full = retention->recommendation(12);
  // Now the configured floor decides: 512 times 1048576 bytes is more than 15% of 2 GB. The 100 MB
  // free lie below the reserve, so the budget stops at 0 instead of going negative. The suggestion
  // does not fall below one day, and fitsOneDay tells that even this does not fit.
  EXPECT_EQ(full["reservedBytes"], 536870912);
  EXPECT_EQ(full["videoBudgetBytes"], 0);
  EXPECT_EQ(full["suggestedDays"], 1);
  EXPECT_EQ(full["fitsOneDay"], false);
}

TEST_F(RetentionTest, StatusValidatesHoursAndReportsTheLastRun) {
  const std::string kHours = "Las horas de uso deben estar entre 1 y 24";
  // Hours must be an integer from 1 to 24. 12.0 and true are refused by type, not by value.
  for (const json::Value& hours : {json::Value(0), json::Value(25), json::Value(12.5),
                                   json::Value(12.0), json::Value(true), json::Value("12")}) {
    expect_api_error([&] { retention->status(hours); }, 422, kHours, hours.dump());
  }
  json::Value status = retention->status();
  EXPECT_EQ(status["recommendation"]["dailyHours"], 12);
  EXPECT_TRUE(status["lastCleanup"].is_null());
  EXPECT_EQ(status["pending"], 0);
  EXPECT_EQ(retention->status(1)["recommendation"]["dailyHours"], 1);
  sql("INSERT INTO retention_runs VALUES(5,1,2,3)");
  sql("INSERT INTO retention_runs VALUES(9,4,5,6)");
  sql("INSERT INTO retention_purges VALUES('a',1,'pending'),('b',1,'deleting'),('c',1,'done')");
  status = retention->status(24);
  // The later run is reported, with its time as a float. The columns are time, files, bytes and
  // errors.
  EXPECT_EQ(status["lastCleanup"].dump(), R"({"at":9.0,"files":4,"bytes":5,"errors":6})");
  // Sessions marked "pending" and "deleting" both count as unfinished; the one that is "done" does
  // not.
  EXPECT_EQ(status["pending"], 2);
  // A drive that cannot be read is no failure.
  set_config("mediaDirectory", (temp / "unplugged").string());
  // Built without options, so that the real volume is asked for. The fixture's volume function
  // answers for any folder and would hide the missing drive.
  storage::Retention plain(*store);
  json::Value away = plain.recommendation(8);
  EXPECT_EQ(away["available"], false);
  EXPECT_EQ(away["dailyHours"], 8);
  EXPECT_EQ(away["suggestedDays"], 1);
}

}  // namespace
}  // namespace zivora::testing
