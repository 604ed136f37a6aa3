// The in-process observer inside a Store on a temporary data folder: the
// archive of the previous signals, the publications and their bounds.
#include "services/table/supervisor_probe/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "sessions/store_fixture.h"
#include "shared/supervisor/evidence.h"
#include "shared/supervisor/signals.h"
#include "supervisor/mirror_seal.h"
#include "support/eventually.h"

namespace zivora::supervisor {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

// Files that the observer should find at its start must be written before start(), because the
// previous signals are dealt with by the time start() returns.
class ProbeTest : public testing::StoreTest {
 protected:
  fs::path root() const { return temp / "data" / "support-pilot" / "evidence"; }

  // A Store whose observer seals with the mirror; `probe_` names it.
  void start(bool mirrored = true) {
    sessions::StoreOptions options = testing::quick_options();
    options.diagnostic_probe = [this, mirrored](sessions::Store& store) {
      // The mirrored way builds the Probe directly, so that published() can open what it writes.
      // The other goes through install(), which is given no mirror and may answer with no observer
      // at all.
      std::unique_ptr<store::DiagnosticObserver> made =
          mirrored ? std::make_unique<supervisor_probe::Probe>(store, mirror)
                   : supervisor_probe::install(store);
      // The returned pointer carries the ownership away, so `probe_` is only borrowed and must not
      // be used once the Store is gone. A null observer casts to null, which also clears the
      // pointer of an earlier start.
      probe_ = dynamic_cast<supervisor_probe::Probe*>(made.get());
      return made;
    };
    make_store(testing::StandIn::Idle, options);
  }

  // The published document, null before the first publication.
  Value published() {
    const fs::path file = root() / kSignalsFile;
    if (!fs::exists(file)) return nullptr;
    const Value sealed = Value::parse(testing::read_file(file));
    return Value::parse(mirror(sealed["encrypted"].get<std::string>(), true));
  }

  // The condition is never called with a null document. When the wait runs out the result is null,
  // which callers catch with their is_object() assertions.
  Value published_until(const std::function<bool(const Value&)>& condition) {
    Value document;
    const bool seen = testing::eventually([&] {
      document = published();
      return !document.is_null() && condition(document);
    });
    return seen ? document : Value();
  }

  std::vector<fs::path> archives() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root())) {
      // The observer's own name rule decides what counts, so a foreign file with a similar name is
      // left out. The order of the result is that of the directory and means nothing.
      if (supervisor_probe::archive_name(entry.path().filename().string()))
        found.push_back(entry.path());
    }
    return found;
  }

  supervisor_probe::Probe* probe_ = nullptr;
};

TEST_F(ProbeTest, PublishesTheServerAndThePageThenEndsWithTheStore) {
  start();
  ASSERT_NE(probe_, nullptr);
  EXPECT_TRUE(archives().empty());
  const Value first = published_until([](const Value&) { return true; });
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["roles"], (Value{{"application", ::getpid()}}));
  EXPECT_EQ(first["capture"], Value::object());
  EXPECT_EQ(first["ui"], Value::object());
  EXPECT_FALSE(first.contains("uiHeartbeatAgeSeconds"));

  // A heartbeat rides the next regular publication, without its transitions.
  EXPECT_EQ(store->diagnostic_probe->heartbeat(
                {{"ui", {{"visible", false}, {"currentTime", 4.5}, {"videoWidth", 3}}},
                 {"transitions", {{{"kind", "seek"}, {"at", 1}}}}}),
            (Value{{"received", true}}));
  // The first document had no heartbeat age, so the key's presence marks a publication made after
  // the heartbeat.
  const Value beat =
      published_until([](const Value& d) { return d.contains("uiHeartbeatAgeSeconds"); });
  ASSERT_TRUE(beat.is_object());
  EXPECT_EQ(beat["ui"], (Value{{"visible", false}, {"currentTime", 4.5}}));
  EXPECT_EQ(beat["transitions"], Value::array());
  EXPECT_GE(beat["uiHeartbeatAgeSeconds"].get<double>(), 0);
  EXPECT_EQ(probe_->error(), std::nullopt);

  // Transitions are published soon, the newest 20; unknown kinds are not.
  EXPECT_EQ(probe_->transition({{"kind", "stop"}}), (Value{{"received", false}}));
  EXPECT_EQ(probe_->transition(Value::object()), (Value{{"received", false}}));
  const auto asked = std::chrono::steady_clock::now();
  // Twenty pauses and one return_live are all accepted, but the list holds 20: the first pause
  // drops out and return_live must be the last entry.
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(probe_->transition({{"kind", i == 20 ? "return_live" : "pause"}}),
              (Value{{"received", true}}));
  }
  const Value moved = published_until([](const Value& d) { return d["transitions"].size() == 20; });
  ASSERT_TRUE(moved.is_object());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  EXPECT_EQ(moved["transitions"].back()["kind"], "return_live");

  const auto stopping = std::chrono::steady_clock::now();
  // Destroying the Store also ends its observer, and the time limit would catch one that holds up
  // the shutdown.
  store.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
}

TEST_F(ProbeTest, ThePreviousSignalsAreArchivedAndTheNewestArchivesKept) {
  fs::create_directories(root());
  // With the two braces the file is exactly 65536 bytes, the largest that is still archived; the
  // next test uses one byte more. The text is not JSON, so the archive has to be a plain copy of
  // the bytes.
  const std::string previous = std::string(65536 - 2, 'p');
  testing::write_file(root() / kSignalsFile, "{" + previous + "}");
  // Number 0 is the oldest at 100 hours and number 24 the newest at 76.
  for (int i = 0; i < 25; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "previous-signals-%032x.protected", i);
    testing::write_file(root() / name, "old");
    fs::last_write_time(root() / name,
                        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  // The name has the archive prefix but no 32-digit id, so it is neither counted among the 20 nor
  // removed.
  testing::write_file(root() / "previous-signals-foreign.protected", "kept");
  start();
  ASSERT_NE(probe_, nullptr);
  const std::vector<fs::path> kept = archives();
  ASSERT_EQ(kept.size(), 20u);
  int copies = 0;
  for (const fs::path& archive : kept) {
    if (testing::read_file(archive) == "{" + previous + "}") ++copies;
  }
  EXPECT_EQ(copies, 1);
  char oldest_kept[64];
  // The 25 old archives and the new copy make 26, so the six oldest, 0 to 5, go. Number 6 is then
  // the oldest left, and 19 old ones remain beside the copy.
  std::snprintf(oldest_kept, sizeof oldest_kept, "previous-signals-%032x.protected", 6);
  EXPECT_TRUE(fs::exists(root() / oldest_kept));
  EXPECT_TRUE(fs::exists(root() / "previous-signals-foreign.protected"));
}

TEST_F(ProbeTest, NoObserverForAnOversizedOrLinkedPreviousFile) {
  fs::create_directories(root());
  testing::write_file(root() / kSignalsFile, std::string(65537, 'p'));
  start(false);
  EXPECT_EQ(probe_, nullptr);
  EXPECT_EQ(store->diagnostic_probe, nullptr);
  EXPECT_TRUE(archives().empty());
  // The refused file stays where it was at its full size.
  EXPECT_EQ(testing::read_file(root() / kSignalsFile).size(), 65537u);
  store.reset();

  fs::remove(root() / kSignalsFile);
  testing::write_file(temp / "elsewhere", "x");
  // The link's target holds a single byte, so its size cannot be the reason for the refusal.
  fs::create_symlink(temp / "elsewhere", root() / kSignalsFile);
  start(false);
  EXPECT_EQ(store->diagnostic_probe, nullptr);
}

}  // namespace
}  // namespace zivora::supervisor
