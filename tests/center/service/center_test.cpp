// The Center's state file, its sealing, and its operations on tables that
// stand-in servers play: preparation, state reads, changes and closing.
#include "services/center/center_service/center.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "center_fixture.h"
#include "common/clock.h"
#include "contract/center_link/center_error.h"
#include "contract/center_protect/center_protect.h"
#include "platform/errors.h"
#include "services/center/center_accounts/center_authority.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using zivora::center::Center;
using zivora::center_link::CenterError;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::FakeTable;
using zivora::testing::read_file;
using zivora::testing::refusal;
using zivora::testing::TempDir;
using zivora::testing::TestSealer;
using zivora::testing::write_file;
using namespace std::chrono_literals;

using zivora::testing::eventually;

// Sealing and reading back are the same call, told apart by the last argument. The failures come
// as two types: text that cannot be decoded raises InvalidValue, while well-formed text sealed
// under another key raises OsError.
TEST(CenterProtect, SealsForThisAccountAndReadsBackLenientBase64) {
  TestSealer account;
  const auto& sealer = account.sealer();
  using zivora::center_protect::protect;
  const std::string first = protect(sealer, "Señal ñandú");
  const std::string second = protect(sealer, "Señal ñandú");
  // Sealing the same text twice gives different results, so sealed texts cannot be compared to
  // learn whether two secrets are equal. Both still open to the same text.
  EXPECT_NE(first, second);
  EXPECT_EQ(protect(sealer, first, true), "Señal ñandú");
  EXPECT_EQ(protect(sealer, second, true), "Señal ñandú");
  std::string wrapped = first;
  // A line break and a space ten characters in stand for text that was wrapped on its way;
  // decoding has to skip them.
  wrapped.insert(10, "\r\n ");
  EXPECT_EQ(protect(sealer, wrapped, true), "Señal ñandú");
  EXPECT_THROW(protect(sealer, first.substr(1), true), zivora::InvalidValue);
  EXPECT_THROW(protect(sealer, first + "é", true), zivora::InvalidValue);

  // Both sealers write the same machine-id text, so the refusal has to come from what differs
  // between them: each has its own folder, with its own keys in it.
  TestSealer other;
  try {
    protect(other.sealer(), first, true);
    FAIL() << "another account unsealed the text";
  } catch (const zivora::OsError& error) {
    EXPECT_STREQ(error.what(), "El sistema no pudo proteger el acceso del centro");
  }
}

class CenterTest : public ::testing::Test {
 protected:
  // Every call with the same fixture uses the same folder and sealer, so a second make() is a
  // restart on the state the first one left. An inactive Center sends no "prepare" to its tables.
  std::unique_ptr<Center> make(bool active = false) {
    return std::make_unique<Center>(dir_ / "datos" / "centro", sealer_.protector(), active, 0.1);
  }
  // A paired table row for a stand-in table, valid for an hour.
  Value row(const std::string& id, const FakeTable& table, double expires = 0) {
    // An `expires` of 0 means an hour from now; any other value is taken as given, so unix_now() -
    // 1 makes a row that has already expired. The token is sealed with the Center's own sealer, so
    // the Center can open it and send "token-a" for id "a".
    return Value{{"id", id},
                 {"name", "Mesa " + id},
                 {"address", table.address()},
                 {"serverId", "srv-" + id},
                 {"tableId", "mesa-" + id},
                 {"expires", expires ? expires : zivora::unix_now() + 3600},
                 {"token", sealer_.protector()("token-" + id, false)}};
  }
  // Appends the row straight to the stored sources, without any exchange with the table, so the
  // requests a FakeTable records come from the Center's later work alone.
  void pair(Center& center, const Value& row) {
    center.edit([&](Value& data) { data["sources"].push_back(row); });
  }
  static Value change(Center& center, const Value& body) { return center.change(body); }

  TempDir dir_;
  // The protectors handed out keep a pointer to this object, so it has to outlive the Centers. It
  // does, because they are locals of the test bodies.
  TestSealer sealer_;
};

TEST_F(CenterTest, ANewStateHoldsTwoSealedTokensAndSurvivesARestart) {
  std::string control;
  std::string output;
  {
    // This Center is gone at the end of the block, so the file is examined, and later rewritten by
    // the test, with no Center running on it.
    const auto center = make();
    control = center->control();
    output = center->output();
  }
  const std::regex token("[A-Za-z0-9_-]{43}");
  EXPECT_TRUE(std::regex_match(control, token)) << control;
  EXPECT_TRUE(std::regex_match(output, token)) << output;
  EXPECT_NE(control, output);
  const fs::path file = dir_ / "datos" / "centro" / "center.json";
  const Value saved = Value::parse(read_file(file));
  // The whole text is compared, so compact form, key order and the set of fields all count. There
  // is no "showScoreboard" in a new file; the public view shows it as true until a change stores
  // it.
  EXPECT_EQ(read_file(file),
            R"({"control":)" + saved["control"].dump() + R"(,"layout":"single","output":)" +
                saved["output"].dump() +
                R"(,"selected":[],"sources":[],"theme":"technology","version":1})");
  EXPECT_EQ(read_file(file).find(control), std::string::npos);
  EXPECT_EQ(sealer_.protector()(saved["control"].get<std::string>(), true), control);

  // Fields of another version are kept as they are.
  Value newer = saved;
  newer["version"] = 2;
  newer["extra"] = {{"a", 1}};
  write_file(file, newer.dump());
  // What a Center killed while saving left is swept at the next start.
  const std::vector<fs::path> left = {file.parent_path() / ".center.json.0123456789abcdef.tmp",
                                      file.parent_path() / "center.json.fedcba9876543210.tmp"};
  // Both name forms are swept, with and without the leading dot. The files are dated an hour back,
  // as leavings of an earlier run would be, not a save still in progress.
  for (const fs::path& temporary : left) {
    write_file(temporary, "{");
    fs::last_write_time(temporary, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const auto again = make();
  for (const fs::path& temporary : left) EXPECT_FALSE(fs::exists(temporary)) << temporary;
  EXPECT_EQ(again->control(), control);
  EXPECT_EQ(again->output(), output);
  // A change makes the Center write its file again, so the checks below read fields that went
  // through loading and saving, not the text the test wrote.
  change(*again, {{"action", "theme"}, {"theme", "club"}});
  const Value rewritten = Value::parse(read_file(file));
  EXPECT_EQ(rewritten["version"], 2);
  EXPECT_EQ(rewritten["extra"], (Value{{"a", 1}}));
}

TEST_F(CenterTest, ADamagedStateStopsTheStartAndStaysAsItWas) {
  const fs::path file = dir_ / "datos" / "centro" / "center.json";
  // The Center is destroyed at the end of this statement and leaves a sound file to damage.
  make();
  const Value saved = Value::parse(read_file(file));
  Value without_control = saved;
  without_control.erase("control");
  Value foreign = saved;
  foreign["output"] = TestSealer().protector()("otro", false);
  // Four kinds of damage: text that is not JSON, JSON that is not an object, a missing token, and
  // a token sealed under another key. None may be met by starting afresh, since new tokens would
  // overwrite the state that was there.
  for (const std::string& text :
       {std::string("{no es json"), std::string("[]"), without_control.dump(), foreign.dump()}) {
    write_file(file, text);
    EXPECT_ANY_THROW(make()) << text;
    EXPECT_EQ(read_file(file), text);
  }
}

TEST_F(CenterTest, ChangesCheckEveryValueBeforeTheyStoreIt) {
  auto center = make();
  FakeTable table;
  pair(*center, row("a", table));
  pair(*center, row("b", table));
  pair(*center, row("old", table, zivora::unix_now() - 1));

  // The layout follows the number of tables chosen: two give "grid", one gives "single".
  EXPECT_EQ(change(*center, {{"action", "select"}, {"selected", {"b", "a"}}})["layout"], "grid");
  Value view = change(*center, {{"action", "select"}, {"selected", {"a"}}});
  EXPECT_EQ(view["selected"], (Value{"a"}));
  EXPECT_EQ(view["layout"], "single");

  // The cases also fix the order of the checks. Eleven ids, most of them unknown, get the 422
  // about the count and not the 404, so the size is checked before the ids are looked up. A known
  // id does not excuse an unknown one beside it, names are case sensitive ("Club" is not "club"),
  // and the number 1 does not pass for true.
  const struct {
    Value body;
    int status;
    std::string message;
  } refused[] = {
      {{{"action", "select"}, {"selected", Value::array()}}, 422, "Elige de una a diez mesas"},
      {{{"action", "select"}, {"selected", {"a", "a"}}}, 422, "Elige de una a diez mesas"},
      {{{"action", "select"}, {"selected", "a"}}, 422, "Elige de una a diez mesas"},
      {{{"action", "select"},
        {"selected", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}}},
       422,
       "Elige de una a diez mesas"},
      {{{"action", "select"}, {"selected", {"b", "nadie"}}}, 404, "Mesa no autorizada"},
      {{{"action", "select"}, {"selected", {"old"}}},
       401,
       "El permiso de esta mesa venció. Genera otro código en ella."},
      {{{"action", "theme"}, {"theme", "Club"}}, 422, "Aspecto inválido"},
      {{{"action", "scoreboard"}, {"visible", 1}}, 422, "Elige mostrar u ocultar los marcadores"},
      {{{"action", "reset"}}, 422, "Acción no disponible"},
      {Value::object(), 422, "Acción no disponible"},
  };
  for (const auto& c : refused) {
    // A change that is wrongly accepted gives {0, "no error"}, which matches no row of the table,
    // so it fails here too.
    EXPECT_EQ(refusal([&] { change(*center, c.body); }), std::make_pair(c.status, c.message))
        << c.body;
  }
  // None of the refused changes may leave a trace: the selection is still the one made before the
  // loop, and theme and scoreboard keep their defaults.
  view = center->public_view();
  EXPECT_EQ(view["selected"], (Value{"a"}));
  EXPECT_EQ(view["theme"], "technology");
  EXPECT_EQ(view["showScoreboard"], true);

  EXPECT_EQ(change(*center, {{"action", "scoreboard"}, {"visible", false}})["showScoreboard"],
            false);
  const std::string old_output = center->output();
  change(*center, {{"action", "revoke-output"}});
  EXPECT_NE(center->output(), old_output);
  EXPECT_EQ(center->output().size(), 43u);

  // An inactive Center forgets without calling the table.
  view = change(*center, {{"action", "forget"}, {"id", "a"}});
  // Forgetting the only selected table also takes it out of the selection, and the layout falls
  // back to "single".
  EXPECT_EQ(view["selected"], Value::array());
  EXPECT_EQ(view["layout"], "single");
  EXPECT_EQ(view["sources"].size(), 2u);
  EXPECT_TRUE(table.seen().empty());
  // Forgetting an unknown id is no error and removes nothing: the two remaining rows stay.
  EXPECT_EQ(change(*center, {{"action", "forget"}, {"id", "nadie"}})["sources"].size(), 2u);

  // Every choice is in the file for the next start.
  const Value output_sealed = center->document()["output"];
  const std::string new_output = center->output();
  // The first Center must be gone before another opens the same folder.
  center.reset();
  const auto restarted = make();
  EXPECT_EQ(restarted->output(), new_output);
  EXPECT_EQ(restarted->public_view()["showScoreboard"], false);
  // As each sealing gives a different text, an equal one shows that the restart kept the stored
  // token as it was instead of sealing it again.
  EXPECT_EQ(restarted->document()["output"], output_sealed);
}

TEST_F(CenterTest, ChangesMadeAtOnceLeaveTheFileAsTheCenterHoldsIt) {
  // Each change writes the file after its lock: of two writes that meet, the
  // newer copy must be the one that stays. Every round ends on such a race.
  const auto center = make();
  const char* themes[] = {"technology", "club", "modern"};
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> changers;
    for (int t = 0; t < 12; ++t) {
      changers.emplace_back([&, t] {
        // Each thread alternates between the two kinds of change. Thread 0 starts with a theme and
        // thread 1 with the scoreboard, so both fields are being written at the same time, 48
        // changes in a round.
        for (int i = 0; i < 4; ++i) {
          if ((t + i) % 2 == 0)
            change(*center, {{"action", "theme"}, {"theme", themes[(round + t * 7 + i) % 3]}});
          else
            change(*center, {{"action", "scoreboard"}, {"visible", (round + t + i) % 4 == 1}});
        }
      });
    }
    // Only with every thread joined is nothing writing any more, so the file and the Center's copy
    // can be compared.
    for (std::thread& changer : changers) changer.join();
    const Value saved = Value::parse(read_file(dir_ / "datos" / "centro" / "center.json"));
    const Value held = center->document();
    EXPECT_EQ(saved["theme"], held["theme"]) << round;
    EXPECT_EQ(saved["showScoreboard"], held["showScoreboard"]) << round;
  }
}

TEST_F(CenterTest, AnActiveCenterLeasesEveryTableAndReleasesThemWhenItCloses) {
  FakeTable table;
  FakeTable silent;
  // Its row points at a port where nobody answers, which must give an error for that table alone
  // and not hold up the others.
  silent.stop();
  table.answer("prepare", 200, {{"status", "recording"}, {"active", true}, {"bufferVersion", 1}});
  table.answer("release", 200, {{"released", true}});
  // A table that offers its buffer has its manifest read after each "prepare".
  table.answer(
      "buffer", 200,
      {{"version", 1}, {"sessionId", nullptr}, {"segments", Value::array()}, {"readySeconds", 0}});
  const auto center = make(true);
  pair(*center, row("a", table));
  pair(*center, row("b", silent));
  Value damaged = row("c", table);
  // This is valid base64 but nothing the sealer made. The failure comes before any request, so the
  // row gets the general message and not the one about the network.
  damaged["token"] = "AAAA";
  pair(*center, damaged);

  // Preparation runs in the background and is empty until a table's first attempt ends. The test
  // stops here if one never does, as the checks below need all three.
  ASSERT_TRUE(eventually([&] {
    const Value sources = center->public_view()["sources"];
    return !sources[0]["preparation"].empty() && !sources[1]["preparation"].empty() &&
           !sources[2]["preparation"].empty();
  }));
  const Value sources = center->public_view()["sources"];
  EXPECT_EQ(
      sources[0]["preparation"],
      (Value{{"ok", true},
             {"recording", {{"status", "recording"}, {"active", true}, {"bufferVersion", 1}}}}));
  EXPECT_EQ(
      sources[1]["preparation"],
      (Value{{"ok", false}, {"error", "No responde la mesa. Revisa su red y la dirección IP."}}));
  EXPECT_EQ(sources[2]["preparation"],
            (Value{{"ok", false}, {"error", "No se pudo preparar esta mesa"}}));
  // Not even the sealed form of a token may appear in the public view.
  for (const Value& entry : sources) {
    EXPECT_FALSE(entry.contains("token"));
  }
  // Renewed again and again, each with the table's token.
  ASSERT_TRUE(eventually([&] { return table.seen().size() >= 3; }));
  const auto seen = table.seen();
  EXPECT_EQ(seen[0].method + " " + seen[0].route, "POST prepare");
  EXPECT_EQ(seen[0].headers.value("Authorization"), "Bearer token-a");
  EXPECT_EQ(seen[0].body, "{}");
  EXPECT_EQ(seen[1].method + " " + seen[1].route, "GET buffer");

  center->close();
  const auto routes = table.routes();
  // The release has to be the last request: a "prepare" arriving after it would lease the table
  // again.
  EXPECT_EQ(routes.back(), "POST release");
  const std::size_t before = routes.size();
  // Renewals were coming repeatedly before the close, so a silence of this length shows that they
  // have stopped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(table.routes().size(), before);
}

// Once its row is gone and saved, a table stays forgotten whatever its
// release meets, and its copy of the buffer goes with it.
TEST_F(CenterTest, ForgettingHoldsWhateverTheReleaseMeetsAndDropsTheTablesCopy) {
  const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string chunk = std::string(32, 'a') + "/" + std::string(24, 'b') + ".webm";
  const struct {
    int status;
    std::string body;
  } releases[] = {
      {500, "[1]"}, {502, "\"caída\""}, {200, "null"}, {503, "no es json"}, {200, "{}"},
  };
  // The answers cover error statuses and successes, with bodies that are JSON but not an object,
  // an empty object, or no JSON at all. All rounds share one state folder, and each leaves it
  // without tables for the next.
  for (const auto& c : releases) {
    FakeTable table;
    table.answer_text("release", c.status, c.body);
    const auto center = make(true);
    pair(*center, row(id, table));
    // Stands for a chunk already copied from this table, so that there is something to remove.
    write_file(center->buffer.root() / id / chunk, "x");
    Value view;
    ASSERT_NO_THROW(view = change(*center, {{"action", "forget"}, {"id", id}})) << c.body;
    EXPECT_EQ(view["sources"], Value::array()) << c.body;
    // The file must have lost the row as well, or a restart would bring the table back.
    EXPECT_EQ(Value::parse(read_file(center->path))["sources"], Value::array()) << c.body;
    EXPECT_FALSE(fs::exists(center->buffer.root() / id)) << c.body;
    // Looked for anywhere in the list, because an active Center may send requests of its own
    // around the release.
    const auto routes = table.routes();
    EXPECT_NE(std::find(routes.begin(), routes.end(), "POST release"), routes.end()) << c.body;
  }
}

TEST_F(CenterTest, AStartDropsTheCopiesOfTablesNoLongerPaired) {
  FakeTable table;
  const std::string held = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string gone = "1f0e0d0c-0b0a-4908-8706-050403020100";
  const std::string chunk = std::string(32, 'a') + "/" + std::string(24, 'b') + ".webm";
  fs::path root;
  {
    const auto center = make();
    pair(*center, row(held, table));
    // The saved row is what the next start has to go by when it decides which copies to keep.
    center->save();
    root = center->buffer.root();
  }
  // Written while no Center is running, so only the next start can remove them. The two copies
  // differ in nothing but whether their id is among the saved sources.
  for (const std::string& id : {held, gone}) write_file(root / id / chunk, "x");
  // Nothing this buffer did not name is touched.
  write_file(root / "notas" / "leeme.txt", "x");
  const auto center = make();
  EXPECT_TRUE(fs::exists(root / held / chunk));
  EXPECT_FALSE(fs::exists(root / gone));
  EXPECT_TRUE(fs::exists(root / "notas" / "leeme.txt"));
}

// A guard that grants everything.
class OpenGuard : public zivora::accounts::AccessGuard {
 public:
  Value check(const std::string&, const std::optional<zivora::accounts::TableBinding>&) override {
    return Value::object();
  }
  void poll() override {}
  void invalidate() override {}
  Value public_record() override { return Value::object(); }
};

// A session whose maintenance tick hangs in its central call until let go,
// or fails at once.
class StuckSession : public zivora::testing::IdleSession {
 public:
  explicit StuckSession(bool hang) : hang_(hang) {}
  void tick() override {
    std::unique_lock guard(mutex_);
    // Counted before the tick fails or hangs, so ticked() sees a tick that has begun, not one that
    // has finished.
    ++ticks_;
    changed_.notify_all();
    if (!hang_) throw std::runtime_error("central caído");
    // Waiting gives up the mutex, which lets ticked() and release() in while the tick hangs.
    changed_.wait(guard, [this] { return released_; });
  }
  zivora::accounts::AccessGuard& access() const override { return guard_; }

  // Waits up to 10 s for at least this many ticks, since the loop may already have run past the
  // number; false means they did not come.
  bool ticked(int times) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, 10s, [&] { return ticks_ >= times; });
  }
  void release() {
    std::lock_guard guard(mutex_);
    // Stays true from here on, so a later tick returns at once.
    released_ = true;
    changed_.notify_all();
  }

 private:
  const bool hang_;
  // Mutable because access() is const and still has to hand out a guard that can be changed.
  mutable OpenGuard guard_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int ticks_ = 0;
  bool released_ = false;
};

TEST_F(CenterTest, MaintenanceSurvivesAFailingTickAndCloseOutwaitsNoStuckOne) {
  for (const bool hang : {false, true}) {
    StuckSession* session = nullptr;
    auto center =
        std::make_unique<Center>(dir_ / (hang ? "colgado" : "fallido"), sealer_.protector(), true,
                                 0.05, Value{{"profileId", "prueba"}}, [&](Center&, const Value&) {
                                   auto made = std::make_unique<StuckSession>(hang);
                                   // The Center owns the session; this pointer only lets the test
                                   // reach it, and is good until the Center is destroyed.
                                   session = made.get();
                                   return made;
                                 });
    ASSERT_NE(session, nullptr);
    if (!hang) {
      // The loop goes on after a failed tick.
      EXPECT_TRUE(session->ticked(3));
      center->close();
      continue;
    }
    ASSERT_TRUE(session->ticked(1));
    // The stuck pass gets 5 s, and nothing else of this Center (no table,
    // no job) has anything to wait for.
    auto closing = std::async(std::launch::async, [&] { center->close(); });
    // The extra 2 s are slack for a loaded machine on top of the 5 s that close() may take.
    const bool closed = closing.wait_for(5s + 2s) == std::future_status::ready;
    // Not an ASSERT: leaving here would skip release(), and the future's destructor would then
    // wait for a close() that may itself be waiting for the stuck tick.
    EXPECT_TRUE(closed) << "close waited past its 5 s for the stuck pass";
    session->release();
    closing.wait();
    // Comes after the release, because the mutex and condition the tick waits on are destroyed
    // with the session.
    center.reset();
  }
}

TEST_F(CenterTest, StatesShowCachedReadsOfTheSelectedTablesOnly) {
  FakeTable table;
  FakeTable other;
  table.answer("state", 200, {{"revision", 3}});
  const auto center = make();
  pair(*center, row("a", table));
  pair(*center, row("b", other));
  pair(*center, row("c", table));
  change(*center, {{"action", "select"}, {"selected", {"c", "a"}}});

  // The first call answers at once from what it has, which is nothing yet, and sets the reads
  // going; hence the "Conectando mesa" entries.
  Value state = center->states();
  // In the order of the stored tables, not of the selection.
  EXPECT_EQ(state["states"], (Value{{{"id", "a"}, {"ok", false}, {"error", "Conectando mesa"}},
                                    {{"id", "c"}, {"ok", false}, {"error", "Conectando mesa"}}}));
  // Each poll also asks for the state again, which keeps the reads coming while the test waits.
  ASSERT_TRUE(eventually([&] { return center->states()["states"][0]["ok"] == true; }));
  state = center->states();
  // With the Center's buffer figures laid over the table's answer.
  EXPECT_EQ(
      state["states"][0],
      (Value{{"id", "a"},
             {"ok", true},
             {"state", {{"revision", 3}, {"bufferReadySeconds", 0.0}, {"bufferVersion", 0}}}}));
  // Only "states" is narrowed to the selection; "sources" still lists all three tables.
  EXPECT_EQ(state["sources"].size(), 3u);
  for (const auto& seen : table.seen()) EXPECT_EQ(seen.route, "state");
  EXPECT_TRUE(other.seen().empty());

  // Nobody asked for 3 s: the last read is too old to show. A call above may
  // have begun one more read, stored when it ends, within its 2 s (a loaded
  // machine may take them all).
  std::this_thread::sleep_for(6s);
  // A table that was read once and then went stale says "Sin señal", unlike one that has not been
  // read yet.
  EXPECT_EQ(center->states()["states"][0],
            (Value{{"id", "a"}, {"ok", false}, {"error", "Sin señal"}}));

  table.answer("state", 401, {{"error", "Acceso vencido o revocado"}});
  // Polled, because a call shows the last stored read and the refusal appears only once a newer
  // one ends. The message is the table's own, passed on unchanged.
  ASSERT_TRUE(eventually([&] {
    return center->states()["states"][0] ==
           Value{{"id", "a"}, {"ok", false}, {"error", "Acceso vencido o revocado"}};
  }));
}

}  // namespace
