// A broadcast export's replay copy lies outside the session's folder; the
// export registers it in the derived media ledger, so that expiry deletes it
// with its session.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clips/clip_fixture.h"
#include "common/sqlite.h"
#include "shared/media/media_ledger.h"
#include "table/clips/clip_service.h"
#include "table/storage/retention.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

class BroadcastExpiryTest : public ClipsTest {};

TEST_F(BroadcastExpiryTest, ExpiryDeletesTheRegisteredReplayCopyWithItsSession) {
  sessions::Store& store = make_store();
  const std::string sid = add_session(store);
  const std::string cid =
      store.clips->create(sid, {{"start", 2}, {"end", 4}}, "repeticion", 120, true).at("id");
  ASSERT_EQ(finished_clip(store, cid).at("status"), "ready");
  const fs::path copy = store.data / "replay-cache" / (cid + ".webm");
  ASSERT_TRUE(fs::exists(copy));

  std::vector<std::string> registered;
  store.db([&](sqlite::Connection& db) {
    for (const auto& row :
         db.query("SELECT path FROM retention_cache WHERE session_id=? ORDER BY path", sid)) {
      registered.push_back(row.get<std::string>(0));
    }
  });
  EXPECT_EQ(registered,
            (std::vector<std::string>{
                "replay-cache/" + cid + ".error.log", "replay-cache/" + cid + ".partial.webm",
                "replay-cache/" + cid + ".txt", "replay-cache/" + cid + ".webm"}));

  // The session closed long ago; a saved policy starts the sweep at the
  // monitor's next pass.
  store.db([&](sqlite::Connection& db) {
    db.execute("UPDATE sessions SET closed='2020-01-01T00:00:00+00:00' WHERE id=?", sid);
  });
  json::Value body = {{"enabled", true}, {"days", 1}, {"dailyHours", 12}, {"revision", 0}};
  body["previewToken"] = store.retention->preview(body).at("previewToken");
  body["confirmPermanentDeletion"] = true;
  store.retention->save(body);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto done = [&] {
    return store.db([&](sqlite::Connection& db) {
      return db.query_one("SELECT 1 FROM retention_purges WHERE session_id=? AND state='done'", sid)
          .has_value();
    });
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done());
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(store.data / "replay-cache" / (cid + ".txt")));
  EXPECT_FALSE(fs::exists(store.media(sid)));
  EXPECT_TRUE(media::purged(store.data, sid));
}

}  // namespace
}  // namespace zivora::testing
