// One pass of support-watch over a real outbox, with its clocks and sealing
// in the test's hands: what the snapshot makes it do, which automatic report
// it asks for, and how failures postpone its network step.
#include "services/support_watch/support_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "shared/support/support_diagnostics.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using support::SupportDiagnostics;
using support_watch::SupportWatch;

const std::string kSealed = "sellado:";

// Sealing that only this test's protector opens.
std::string fake_protect(std::string_view value, bool decode) {
  if (!decode) return kSealed + std::string(value);
  if (!value.starts_with(kSealed)) throw InvalidValue("no se pudo abrir");
  return std::string(value.substr(kSealed.size()));
}

class TestOwner final : public support::SupportOwner {
 public:
  explicit TestOwner(fs::path data) : data_(std::move(data)) {}
  json::Value config() const override { return {{"dataDir", data_.string()}}; }
  fs::path data() const override { return data_; }
  std::optional<std::string> installation_id() const override { return std::nullopt; }

 private:
  fs::path data_;
};

// The fingerprint of the automatic report asked for `code`.
std::string automatic_fingerprint(const std::string& code) {
  return sha256_hex("[\"performance\", \"" + code +
                    "\", \"Error cr\\u00edtico detectado por supervisor.\"]");
}

class SupportWatchTest : public ::testing::Test {
 protected:
  SupportWatchTest() { fs::create_directories(support_); }

  SupportWatch& watch(std::optional<support::SupportProfile> profile = std::nullopt) {
    watch_.emplace(json::Value{{"dataDir", data_.string()}, {"tableId", "mesa-01"}},
                   support_watch::WatchOptions{.protector = fake_protect,
                                               .clock = [this] { return now_; },
                                               .monotonic = [this] { return monotonic_; },
                                               .profile = profile});
    return *watch_;
  }

  // The table's outbox as the table server sees it.
  SupportDiagnostics outbox() {
    return SupportDiagnostics(owner_, {.protector = fake_protect,
                                       .clock = [this] { return now_; },
                                       .free_space = [](const fs::path&) { return 1ull << 40; },
                                       .profile = std::optional<support::SupportProfile>()});
  }

  void write_snapshot(const json::Value& snapshot) {
    write_file(support_ / "performance.protected",
               json::Value{{"encrypted", fake_protect(snapshot.dump(), false)}}.dump());
  }

  json::Value snapshot(json::Value events = json::Value::array()) const {
    return {{"installationId", "instalacion-1"}, {"events", events}, {"collectedAt", now_}};
  }

  // The fingerprints of the stored reports, newest first.
  std::vector<std::string> reports() {
    std::vector<std::string> found;
    SupportDiagnostics box = outbox();
    for (const json::Value& entry : box.list())
      found.push_back(box.record(entry.at("id")).at("fingerprint").get<std::string>());
    return found;
  }

  void choose_automatic() { outbox().configure({{"mode", "automatic"}, {"consent", true}}); }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  fs::path support_ = data_ / "support";
  TestOwner owner_{data_};
  double now_ = unix_now();
  double monotonic_ = 1000;
  std::optional<SupportWatch> watch_;
};

TEST_F(SupportWatchTest, ASnapshotThatIsNotThereIsNoFailureAndOneThatDoesNotOpenIs) {
  const std::string big(support_watch::kSnapshotLimit + 1, ' ');
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    bool fails;
  };
  const fs::path file = support_ / "performance.protected";
  const Case cases[] = {
      {"missing", [] {}, false},
      {"a folder", [&] { fs::create_directory(file); }, false},
      {"a link",
       [&] {
         write_file(dir_ / "real",
                    json::Value{{"encrypted", fake_protect("{\"a\":1}", false)}}.dump());
         fs::create_symlink(dir_ / "real", file);
       },
       false},
      {"above 2 MiB", [&] { write_file(file, big); }, false},
      {"an empty object", [&] { write_snapshot(json::Value::object()); }, false},
      {"not JSON", [&] { write_file(file, "{"); }, true},
      {"without encrypted", [&] { write_file(file, "{\"schema\":1}"); }, true},
      {"sealed otherwise", [&] { write_file(file, "{\"encrypted\":\"ajeno\"}"); }, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(support_);
    fs::create_directories(support_);
    c.lay_out();
    SupportWatch& w = watch();
    w.pass();
    EXPECT_EQ(w.backoff(), c.fails ? 10 : 5) << c.what;
    EXPECT_EQ(w.next_network(), c.fails ? monotonic_ + 10 : 0) << c.what;
    // Nothing was opened: no outbox, no clean-up.
    EXPECT_FALSE(fs::exists(support_ / "support.sqlite")) << c.what;
  }
  // A snapshot of exactly 2 MiB is read (and here fails as no JSON).
  fs::remove_all(support_);
  fs::create_directories(support_);
  write_file(file, std::string(support_watch::kSnapshotLimit, ' '));
  SupportWatch& w = watch();
  w.pass();
  EXPECT_EQ(w.backoff(), 10);
}

TEST_F(SupportWatchTest, OnlyTheAutomaticModeAsksForReportsAndOnlyTheLastRecentCriticalEvent) {
  const json::Value events = {
      {{"severity", "critical"}, {"at", now_ - 30}, {"code", "capture_no_bytes"}},
      {{"severity", "critical"}, {"at", now_ - 10}, {"code", "recorder_supervisor_unresponsive"}},
      {{"severity", "critical"}, {"at", now_ - 120}, {"code", "demasiado_antiguo"}},
      {{"severity", "warning"}, {"at", now_ - 1}, {"code", "browser_heartbeat_missing"}},
  };
  write_snapshot(snapshot(events));
  for (const char* mode : {"manual", "ask"}) {
    outbox().configure({{"mode", mode}});
    watch().pass();
    EXPECT_EQ(reports(), std::vector<std::string>()) << mode;
    EXPECT_EQ(watch_->backoff(), 5) << mode;
  }

  choose_automatic();
  watch().pass();
  // The same trigger again: the earlier report answers it.
  watch_->pass();
  EXPECT_EQ(reports(),
            std::vector<std::string>{automatic_fingerprint("recorder_supervisor_unresponsive")});
  EXPECT_EQ(outbox().list().at(0).at("phase"), "queued");

  // Only warnings, and a critical event of exactly 120 s: nothing.
  write_snapshot(snapshot({events[2], events[3]}));
  watch_->pass();
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(watch_->backoff(), 5);
}

TEST_F(SupportWatchTest, AStaleSnapshotComesFirstOnceTheWatchHasRunAMinute) {
  choose_automatic();
  json::Value stale =
      snapshot({{{"severity", "critical"}, {"at", now_ - 5}, {"code", "capture_no_bytes"}}});
  stale["collectedAt"] = now_ - 61;
  write_snapshot(stale);
  SupportWatch& w = watch();
  // Just started: the old snapshot is the table's last one before this
  // start, and the recent critical event is what counts.
  w.pass();
  EXPECT_EQ(reports(), std::vector<std::string>{automatic_fingerprint("capture_no_bytes")});

  monotonic_ += 60;
  now_ += 1;
  w.pass();
  EXPECT_EQ(reports().at(0), automatic_fingerprint("diagnostic_heartbeat_missing"));

  // Exactly 60 s old is not stale; without collectedAt it is.
  fs::remove_all(support_);
  fs::create_directories(support_);
  stale["collectedAt"] = now_ - 60;
  stale["events"] = json::Value::array();
  write_snapshot(stale);
  choose_automatic();
  w.pass();
  EXPECT_EQ(reports(), std::vector<std::string>());
  stale.erase("collectedAt");
  write_snapshot(stale);
  w.pass();
  EXPECT_EQ(reports(),
            std::vector<std::string>{automatic_fingerprint("diagnostic_heartbeat_missing")});
}

TEST_F(SupportWatchTest, FailedPassesPostponeTheNetworkStepUpToFifteenMinutes) {
  const support::SupportProfile profile{
      {{"baseUrl", "https://127.0.0.1:9"}, {"allowedOrigins", {"https://127.0.0.1:9"}}}, ""};
  json::Value anonymous = snapshot();
  anonymous.erase("installationId");
  write_snapshot(anonymous);
  SupportWatch& w = watch(profile);
  for (const double expected : {10, 20, 40, 80, 160, 320, 640, 900, 900}) {
    w.pass();
    EXPECT_EQ(w.backoff(), expected);
    EXPECT_EQ(w.next_network(), monotonic_ + expected);
    // Before the pause is over no network step is tried, so nothing fails.
    w.pass();
    EXPECT_EQ(w.backoff(), expected);
    monotonic_ += expected;
  }
  // With nothing to deliver a network step succeeds: the next comes 30 s on.
  write_snapshot(snapshot());
  w.pass();
  EXPECT_EQ(w.backoff(), 5);
  EXPECT_EQ(w.next_network(), monotonic_ + 30);

  // An event without a code fails the pass too, before any network step.
  choose_automatic();
  write_snapshot(snapshot({{{"severity", "critical"}, {"at", now_}}}));  // no code
  w.pass();
  EXPECT_EQ(w.backoff(), 10);
  EXPECT_EQ(w.next_network(), monotonic_ + 10);
}

}  // namespace
}  // namespace zivora::testing
