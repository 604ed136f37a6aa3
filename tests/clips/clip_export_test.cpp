/*
 * Runs the clip service of a session store against real recordings and checks what a request to
 * export an interval leaves behind. A request is checked first, then stored as a row, and a
 * background job with one of two slots runs ffmpeg and turns the row to ready or failed. The tests
 * follow that path through the row, the files, the event and the freed slot. Scripts in place of
 * ffmpeg hold a job at a gate, make it fail or show that it ran. Jobs outlive the create call, so
 * a test has to wait for them before it looks at files or counts on a free slot.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string_view>
#include <utility>

#include "clips/clip_fixture.h"
#include "common/api_error.h"
#include "common/sqlite.h"
#include "support/ts_source.h"
#include "support/update_pending.h"
#include "table/clips/clip_service.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

using clips::ClipService;

// Takes JSON values instead of numbers, so a test can send text, a boolean, or 6 instead of 6.0 as
// a client might.
json::Value interval(const json::Value& start, const json::Value& end) {
  return {{"start", start}, {"end", end}};
}

// The status and message of the refusal, or 0 and "" when it was accepted.
std::pair<int, std::string> refusal(const std::function<void()>& call) {
  // Catches ApiError alone. A database error or other exception passes through and fails the test
  // instead of looking like a refusal.
  try {
    call();
  } catch (const ApiError& error) {
    return {error.status(), error.message()};
  }
  return {0, ""};
}

// Counts the rows of all sessions and formats, unlike list, so it can show that a refused request
// stored nothing at all.
std::size_t clip_rows(sessions::Store& store) {
  return store.db([](sqlite::Connection& db) {
    return db.query_one("SELECT count(*) FROM clips")->get<std::size_t>(0);
  });
}

// Makes the next `failures` commits that inserted a clip row fail, on every
// connection opened while it lives: SQLite turns a commit whose hook says
// no into a rollback and an error.
class FailingClipCommits {
 public:
  // The count is set before the registration, so no connection can meet the hooks with an old
  // value. The registration covers the whole process but just the connections opened after it, so
  // a create call is affected when it opens its connection while this object lives.
  explicit FailingClipCommits(int failures) {
    remaining_ = failures;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  // Cancelling stops the hooks for new connections, but those already open keep theirs. Setting
  // the count to zero makes the remaining hooks let every commit through.
  ~FailingClipCommits() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    remaining_ = 0;
  }
  // A copy would cancel the registration and clear the count at its own end, while the first
  // object is still meant to be working.
  FailingClipCommits(const FailingClipCommits&) = delete;
  FailingClipCommits& operator=(const FailingClipCommits&) = delete;

 private:
  // SQLite calls this for each newly opened connection. The hooks belong to that one connection,
  // so all three have to be set here.
  static int install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    // The lambdas capture nothing, as they must to become plain C function pointers; their state
    // is therefore in the static members.
    sqlite3_update_hook(
        db,
        [](void*, int operation, const char*, const char* table, sqlite3_int64) {
          if (operation == SQLITE_INSERT && std::string_view(table) == "clips") inserted_ = true;
        },
        nullptr);
    sqlite3_commit_hook(
        db,
        [](void*) -> int {
          // Reads the mark and clears it in one step. A commit without a new clip row passes here
          // and uses up none of the planned failures.
          if (!std::exchange(inserted_, false)) return 0;
          // fetch_sub returns the value before the subtraction. Starting from 2, the first two
          // commits see 2 and 1 and are refused; the third sees 0 and passes. Further commits take
          // the count below zero, which passes too.
          return remaining_.fetch_sub(1) > 0 ? 1 : 0;
        },
        nullptr);
    // Without this, an insert that was rolled back would leave its mark, and the next commit on
    // the same thread would be taken for one with a clip.
    sqlite3_rollback_hook(
        db, [](void*) { inserted_ = false; }, nullptr);
    // Any other result would make the opening of the connection itself fail.
    return SQLITE_OK;
  }

  // Shared by all objects of the class, so two of them must not live at the same time. Atomic
  // because commits can come from the test's thread and from the export jobs.
  static inline std::atomic<int> remaining_{0};
  // Hooks run on the thread that commits.
  static inline thread_local bool inserted_ = false;
};

class ClipExportTest : public ClipsTest {};

TEST_F(ClipExportTest, ExportsTheIntervalAsAPlayableMp4) {
  sessions::Store& store = make_store();
  const std::string sid = add_session(store);

  const json::Value record = store.clips->create(sid, interval(6, 18), "clave-1");
  std::vector<std::string> keys;
  // Collected in the order they come, because the comparison below is for the order of the fields
  // as well as their names.
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "start", "end", "status", "created",
                                            "request_key", "error"}));
  EXPECT_EQ(record.at("id").get<std::string>().size(), 36u);
  EXPECT_EQ(record.at("session_id"), sid);
  // The request sent the integer 6; the record must give it back as a floating-point number.
  EXPECT_TRUE(record.at("start").is_number_float());
  EXPECT_EQ(record.at("end"), 18.0);
  EXPECT_EQ(record.at("request_key"), "clave-1");
  EXPECT_TRUE(record.at("error").is_null());

  const std::string cid = record.at("id");
  const json::Value done = finished_clip(store, cid);
  // Stops the test here on a failed export, with the row in the output, since the file checks
  // below would say nothing more.
  ASSERT_EQ(done.at("status"), "ready") << done;
  EXPECT_TRUE(done.at("error").is_null());

  const fs::path folder = store.data / "clips";
  const fs::path file = folder / (cid + ".mp4");
  const Probe probed = probe(file);
  EXPECT_EQ(probed.codec, "h264");
  // 18 - 6 = 12 s, with 2 s of room on either side.
  EXPECT_NEAR(probed.duration, 12.0, 2.0);
  // The frames come from seconds 6 to 17 of the recording, in order.
  const std::vector<int> seconds = frame_seconds(file);
  ASSERT_FALSE(seconds.empty());
  // The end of the interval is exclusive: a clip from 6 to 18 has its last frame within second 17.
  EXPECT_EQ(seconds.front(), 6);
  EXPECT_EQ(seconds.back(), 17);
  EXPECT_TRUE(std::is_sorted(seconds.begin(), seconds.end()));

  // Only the clip stays: no concat list, no temporary output, no error log.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{cid + ".mp4"});

  // A finished export must be announced exactly once, with the clip's id as the detail.
  const auto events = store.db([&](sqlite::Connection& db) {
    return db.query("SELECT detail FROM events WHERE session_id=? AND kind='clip.ready'", sid);
  });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get<std::string>(0), cid);
}

TEST_F(ClipExportTest, BroadcastExportIsAWebmReplayCopyOutsideTheClipList) {
  sessions::Store& store = make_store();
  const std::string sid = add_session(store);

  // The interval is 22.5 - 2.5 = 20 s, more than the 15 s allowed by default, so the call passes
  // its own limit of 120. The last argument asks for the broadcast format.
  const std::string cid =
      store.clips->create(sid, interval(2.5, 22.5), "repeticion", 120, true).at("id");
  ASSERT_EQ(finished_clip(store, cid).at("status"), "ready");
  const Probe probed = probe(store.data / "replay-cache" / (cid + ".webm"));
  EXPECT_EQ(probed.codec, "vp8");
  EXPECT_NEAR(probed.duration, 20.0, 2.0);
  // Not even the folder may appear: a broadcast export must not touch the place of the ordinary
  // clips.
  EXPECT_FALSE(fs::exists(store.data / "clips"));
  EXPECT_EQ(store.clips->list(sid), json::Value::array());
}

TEST_F(ClipExportTest, RefusesInvalidRequestsWithTheirMessages) {
  sessions::Store& store = make_store();
  const std::string sid = add_session(store);
  const std::string gap = add_session(store);
  fs::remove(store.media(gap) / "part-000004.mp4");  // seconds 8 to 10 missing

  const std::string invalid15 = "Selecciona inicio y fin válidos; duración máxima de 15 segundos";
  const std::string key_needed = "Idempotency-Key requerido para exportar";
  const std::string not_recorded = "El intervalo todavía no está grabado o no está disponible";
  struct Case {
    std::string name;
    std::string session;
    json::Value body;
    std::optional<std::string> key;
    int status;
    std::string message;
  };
  // Each case breaks one rule, except the one with neither a valid interval nor a key, which fixes
  // the order of those two checks. The interval from 20 to 30 starts inside the recording, from
  // which the broadcast test exports up to 22.5 s, and runs past its end.
  const std::vector<Case> cases = {
      {"start equal to end", sid, interval(5, 5), "k", 422, invalid15},
      {"negative start", sid, interval(-1, 5), "k", 422, invalid15},
      {"start as text", sid, interval("1", 5), "k", 422, invalid15},
      {"start as true", sid, interval(true, 5), "k", 422, invalid15},
      {"end missing", sid, {{"start", 1}}, "k", 422, invalid15},
      {"longer than 15 s", sid, interval(0, 15.00001), "k", 422, invalid15},
      {"interval checked before the key", sid, interval(3, 2), std::nullopt, 422, invalid15},
      {"no key", sid, interval(0, 5), std::nullopt, 422, key_needed},
      {"empty key", sid, interval(0, 5), "", 422, key_needed},
      {"key of 201 characters", sid, interval(0, 5), std::string(201, 'k'), 422, key_needed},
      {"unknown session", "0123456789abcdef0123456789abcdef", interval(0, 5), "k", 404,
       "Sesión no encontrada"},
      {"after the recording", sid, interval(20, 30), "k", 422, not_recorded},
      {"session without parts", add_session(store, false), interval(0, 5), "k", 422, not_recorded},
      {"gap in the recording", gap, interval(6, 12), "k", 422,
       "El intervalo contiene un hueco de grabación"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { store.clips->create(c.session, c.body, c.key); }),
              std::make_pair(c.status, c.message))
        << c.name;
  }
  // All the refusals above must come before a row is stored, or a retry with the same key would
  // meet a leftover.
  EXPECT_EQ(clip_rows(store), 0u);

  // The limits themselves pass: 15 s plus rounding, a 200-character key,
  // and a part that only touches the interval is not needed for it.
  const auto accepted = [&](const std::function<void()>& call) {
    const bool ok = refusal(call).first == 0;
    // Waits for each accepted export, because three follow one another and there are two slots.
    // Without it the third could be refused for lack of a slot, not for its limit.
    store.clips->wait_for_exports(std::chrono::seconds(120));
    return ok;
  };
  // One millionth of a second over the limit passes, while the hundred-thousandth in the table
  // above is refused.
  EXPECT_TRUE(accepted([&] { store.clips->create(sid, interval(0, 15.000001), "a"); }));
  EXPECT_TRUE(accepted([&] { store.clips->create(sid, interval(0, 1), std::string(200, 'k')); }));
  // The missing part covers seconds 8 to 10 and this interval begins at 10, so they share a
  // boundary but no footage.
  EXPECT_TRUE(accepted([&] { store.clips->create(gap, interval(10, 12), "b"); }));

  // The request is valid in itself, so the pending update is the sole reason for the refusal.
  set_update_pending(store, true);
  EXPECT_EQ(refusal([&] { store.clips->create(sid, interval(0, 1), "c"); }),
            std::make_pair(409, std::string("Actualización en curso; espera a que termine")));
  set_update_pending(store, false);
  EXPECT_TRUE(store.clips->wait_for_exports(std::chrono::seconds(120)));
}

TEST_F(ClipExportTest, ThirdConcurrentExportIsRefusedUntilASlotFrees) {
  // The gate keeps both exports running until the test opens it. With the plain ffmpeg the first
  // could finish early and free its slot before the third request.
  sessions::Store& store = make_store({{"ffmpeg", gated_ffmpeg().string()}});
  const std::string sid = add_session(store);

  const json::Value first = store.clips->create(sid, interval(0, 4), "uno");
  store.clips->create(sid, interval(4, 8), "dos");
  EXPECT_EQ(refusal([&] { store.clips->create(sid, interval(8, 12), "tres"); }),
            std::make_pair(429, std::string("Hay dos exportaciones en curso; inténtalo de nuevo")));
  EXPECT_EQ(clip_rows(store), 2u);
  // A repeat is answered from its row, even with both slots taken.
  EXPECT_EQ(store.clips->create(sid, interval(0, 4), "uno").at("id"), first.at("id"));

  open_gate();
  EXPECT_EQ(finished_clip(store, first.at("id")).at("status"), "ready");
  // Waits for the second export too, so that both slots have been given back before the next
  // request.
  EXPECT_TRUE(store.clips->wait_for_exports(std::chrono::seconds(120)));
  // The refused key left nothing behind and now starts its export.
  const json::Value third = store.clips->create(sid, interval(8, 12), "tres");
  EXPECT_EQ(finished_clip(store, third.at("id")).at("status"), "ready");
  // Three rows for three exports: the refused attempt with the key "tres" must not have added a
  // fourth.
  EXPECT_EQ(clip_rows(store), 3u);
}

TEST_F(ClipExportTest, ACommitThatFailsGivesItsSlotBack) {
  sessions::Store& store = make_store({{"ffmpeg", gated_ffmpeg().string()}});
  const std::string sid = add_session(store);
  {
    // Two failures, one for each slot. If a failed commit kept its slot, both would be gone and
    // the next request would be refused with 429. The block ends the failures before the requests
    // that have to succeed.
    FailingClipCommits failing(2);
    EXPECT_THROW(store.clips->create(sid, interval(0, 4), "uno"), sqlite::Error);
    EXPECT_THROW(store.clips->create(sid, interval(4, 8), "dos"), sqlite::Error);
  }
  EXPECT_EQ(clip_rows(store), 0u);
  // Both slots are free again: two exports run side by side, a third waits.
  const json::Value first = store.clips->create(sid, interval(0, 4), "uno");
  store.clips->create(sid, interval(4, 8), "dos");
  // The refusal also shows that no slot was given back twice: with a spare one, this third export
  // would be accepted.
  EXPECT_EQ(refusal([&] { store.clips->create(sid, interval(8, 12), "tres"); }).first, 429);
  open_gate();
  EXPECT_EQ(finished_clip(store, first.at("id")).at("status"), "ready");
  EXPECT_TRUE(store.clips->wait_for_exports(std::chrono::seconds(120)));
}

TEST_F(ClipExportTest, AJobEndsFailedAndFreesItsSlotOnAFailureOfAnyKind) {
  sessions::StoreOptions options;
  // Not a std::exception: what a job must survive too.
  options.free_space = [](const fs::path&) -> std::uintmax_t { throw 42; };
  sessions::Store& store = make_store(json::Value::object(), options);
  const std::string sid = add_session(store);

  // One more round than there are slots, so a job that kept its slot after failing would show up
  // as a refused request.
  for (const char* key : {"uno", "dos", "tres"}) {
    const std::string cid = store.clips->create(sid, interval(0, 2), key).at("id");
    const json::Value row = finished_clip(store, cid);
    EXPECT_EQ(row.at("status"), "failed");
    EXPECT_EQ(row.at("error"), "No se pudo exportar el video; revisar espacio y origen");
    // A thrown value that is no std::exception has no text of its own, so the log gets a general
    // one. The row carries the message meant for the user in either case.
    EXPECT_EQ(read_file(store.data / "clips" / (cid + ".error.log")), "Error: error desconocido");
    EXPECT_TRUE(store.clips->wait_for_exports(std::chrono::seconds(10)));
  }
}

TEST_F(ClipExportTest, KeyNamesOneExportPerSession) {
  // With the gate closed the exports stay unfinished, so the repeats are answered while the first
  // one is still running.
  sessions::Store& store = make_store({{"ffmpeg", gated_ffmpeg().string()}});
  const std::string sid = add_session(store);
  const std::string other = add_session(store);

  const json::Value first = store.clips->create(sid, interval(10, 12), "clave");
  // 10 and 10.0 are the same interval.
  EXPECT_EQ(store.clips->create(sid, interval(10.0, 12.0), "clave").at("id"), first.at("id"));
  EXPECT_EQ(
      refusal([&] { store.clips->create(sid, interval(10, 13), "clave"); }),
      std::make_pair(409, std::string("Clave de exportación reutilizada con otro intervalo")));
  // Same session, key and times; asking for the broadcast format is what makes it a different
  // request.
  EXPECT_EQ(refusal([&] { store.clips->create(sid, interval(10, 12), "clave", 120, true); }),
            std::make_pair(409, std::string("Clave de exportación reutilizada con otro formato")));
  // The key counts within its session, so the same text in another session starts an export of its
  // own.
  const json::Value elsewhere = store.clips->create(other, interval(10, 12), "clave");
  EXPECT_NE(elsewhere.at("id"), first.at("id"));
  // Five requests, two rows: the repeat and the two refusals stored nothing.
  EXPECT_EQ(clip_rows(store), 2u);
  open_gate();
  EXPECT_TRUE(store.clips->wait_for_exports(std::chrono::seconds(120)));
}

TEST_F(ClipExportTest, FailedFfmpegLeavesAFailedRowAndItsErrorLog) {
  // Stands in for an ffmpeg that cannot read its input: it writes one line to the error stream and
  // ends with status 1.
  const fs::path failing = write_script(temp / "ffmpeg-failing.sh",
                                        "echo 'Invalid data found when processing input' >&2\n"
                                        "exit 1\n");
  sessions::Store& store = make_store({{"ffmpeg", failing.string()}});
  const std::string sid = add_session(store);

  for (const char* key : {"uno", "dos", "tres"}) {
    // Every failure gives its slot back: the third export is accepted too.
    const std::string cid = store.clips->create(sid, interval(0, 2), key).at("id");
    const json::Value row = finished_clip(store, cid);
    EXPECT_EQ(row.at("status"), "failed");
    EXPECT_EQ(row.at("error"), "No se pudo exportar el video; revisar espacio y origen");
    const fs::path folder = store.data / "clips";
    // Compares the end of the log alone: the tool's own output comes last, on a new line after
    // whatever the service wrote first.
    EXPECT_TRUE(read_file(folder / (cid + ".error.log"))
                    .ends_with("\nInvalid data found when processing input\n"));
    // The list of parts, the unfinished output and the clip itself must all be absent, so a failed
    // export cannot be taken for a finished one.
    EXPECT_FALSE(fs::exists(folder / (cid + ".txt")));
    EXPECT_FALSE(fs::exists(folder / (cid + ".partial.mp4")));
    EXPECT_FALSE(fs::exists(folder / (cid + ".mp4")));
  }
  EXPECT_TRUE(store.clips->wait_for_exports(std::chrono::seconds(10)));
  // A repeat of a failed export answers the failed row; a new try needs a new key.
  EXPECT_EQ(store.clips->create(sid, interval(0, 2), "uno").at("status"), "failed");
}

TEST_F(ClipExportTest, FreeSpaceIsCheckedBeforeFfmpegRuns) {
  const fs::path marker = temp / "ffmpeg-ran";
  // Leaves a marker file and then becomes the real ffmpeg with the same arguments, so the test can
  // tell whether it ran and still get a proper clip.
  const fs::path recording = write_script(temp / "ffmpeg-marking.sh",
                                          ": > '" + marker.string() + "'\nexec ffmpeg \"$@\"\n");
  sessions::Store& store = make_store({{"ffmpeg", recording.string()}, {"minimumFreeMB", 100}});
  const std::string sid = add_session(store);

  // The minimum of 100 MB is 100 * 1048576 = 104857600 bytes; this is one byte less.
  free_bytes = 100 * 1048576 - 1;
  // The request itself is accepted. The lack of space is found by the job and ends up in the row
  // and the log, not in an exception here.
  const std::string short_of_space = store.clips->create(sid, interval(0, 2), "uno").at("id");
  EXPECT_EQ(finished_clip(store, short_of_space).at("status"), "failed");
  EXPECT_EQ(read_file(store.data / "clips" / (short_of_space + ".error.log")),
            "ExportFailure: Espacio insuficiente para exportar");
  // Shows that the space was checked first: the script would have left its marker even if the
  // export had failed later.
  EXPECT_FALSE(fs::exists(marker));

  free_bytes = 100 * 1048576;  // exactly the minimum is enough
  const std::string enough = store.clips->create(sid, interval(0, 2), "dos").at("id");
  EXPECT_EQ(finished_clip(store, enough).at("status"), "ready");
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ClipExportTest, RestartFailsExportsThatWereRunning) {
  sessions::Store& store = make_store();
  const std::string sid = add_session(store);
  // A row in this state with no job behind it, as a process that stopped in the middle of an
  // export would leave.
  const std::string cid = add_clip(store, sid, 0, 2, "exporting");

  // Construction alone is the restart: it has to fail the rows still marked as exporting. The
  // object is not used afterwards.
  ClipService restarted(store);
  // Asks through the store's older service, which has to answer from the database and so sees the
  // change made by the new one. The repeated key finds the interrupted row and starts no new
  // export.
  const json::Value row = store.clips->create(sid, interval(0.0, 2.0), "clave-" + cid);
  EXPECT_EQ(row.at("id"), cid);
  EXPECT_EQ(row.at("status"), "failed");
  EXPECT_EQ(row.at("error"), "Exportación interrumpida por reinicio; crear otra solicitud");
}

TEST_F(ClipExportTest, ListShowsTheSessionsOwnClipsNewestFirst) {
  sessions::Store& store = make_store();
  // The rows are inserted directly, so these sessions need no recorded parts and no export runs.
  const std::string sid = add_session(store, false);
  const std::string other = add_session(store, false);
  const std::string older = add_clip(store, sid, 0, 2, "ready");
  add_clip(store, sid, 2, 4, "expired");
  add_clip(store, sid, 4, 6, "ready", true);
  add_clip(store, other, 0, 2, "ready");
  const std::string newer = add_clip(store, sid, 6, 8, "failed");

  const json::Value listed = store.clips->list(sid);
  // Four rows belong to this session; the expired one and the one added with the extra flag are
  // left out. A failed clip stays in the list, so the user can see how it ended.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id"), newer);
  EXPECT_EQ(listed[0].at("status"), "failed");
  EXPECT_EQ(listed[1].at("id"), older);
  EXPECT_EQ(listed[1].at("start"), 0.0);
  // A session without clips gives an empty list, while an unknown session is refused with 404; the
  // two must stay apart.
  EXPECT_EQ(store.clips->list(add_session(store, false)), json::Value::array());
  EXPECT_EQ(refusal([&] { store.clips->list("0123456789abcdef0123456789abcdef"); }),
            std::make_pair(404, std::string("Sesión no encontrada")));
}

}  // namespace
}  // namespace zivora::testing
