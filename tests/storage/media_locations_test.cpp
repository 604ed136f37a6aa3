/*
 * Checks which folder a session's media is looked for in: the root recorded for it in media_roots
 * if there is one, else the data folder, even while another media folder is configured. The
 * fixture supplies a temporary data folder, a config that names it and a database with or without
 * the media_roots table. The tests add rows or set mediaDirectory and compare the resulting paths.
 * The last one builds a Store twice over the same data to show that recorded roots outlive it.
 */
#include "shared/media/media_locations.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "platform/errors.h"
#include "sessions/store_fixture.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

class MediaLocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp / "data");
    config = {{"dataDir", (temp / "data").string()}};
  }
  // The table database as a caller passes it: a connection of its own.
  sqlite::Connection database(bool with_media_roots) {
    // Each call opens the same file, so a test can ask first for a database without media_roots
    // and later for one with it; IF NOT EXISTS lets the second call pass over the clips table made
    // by the first.
    auto connection = sqlite::Connection::open(temp / "data" / "zud.avorir");
    connection.exec(
        "CREATE TABLE IF NOT EXISTS clips(id TEXT PRIMARY KEY,session_id TEXT,status TEXT)");
    if (with_media_roots) {
      connection.exec(
          "CREATE TABLE IF NOT EXISTS media_roots(session_id TEXT PRIMARY KEY,root TEXT NOT NULL)");
    }
    return connection;
  }

  TempDir temp;
  json::Value config;
  const std::string sid = std::string(16, 'a') + std::string(16, '0');
};

TEST_F(MediaLocationsTest, CurrentRootIsTheMediaFolderElseTheDataFolder) {
  fs::create_directories(temp / "media");
  fs::create_directory_symlink(temp / "media", temp / "link");
  // Resolved before comparing, because the temporary directory may itself lie behind a link and
  // current_root is expected to give a resolved path.
  const fs::path data = fs::canonical(temp / "data");
  struct Case {
    const char* name;
    json::Value media;
    fs::path expected;
  };
  // Null, empty text and false all count as no media folder. A folder that does not exist cannot
  // be resolved, yet it is returned as configured: falling back to the data folder would hide that
  // the drive is missing.
  const std::vector<Case> cases = {
      {"null", nullptr, data},
      {"empty", "", data},
      {"false", false, data},
      {"through a link", (temp / "link").string(), fs::canonical(temp / "media")},
      {"drive not connected", "/no/such/drive/videos", "/no/such/drive/videos"},
  };
  EXPECT_EQ(media::current_root(config), data);
  for (const Case& c : cases) {
    json::Value with = config;
    with["mediaDirectory"] = c.media;
    EXPECT_EQ(media::current_root(with), c.expected) << c.name;
  }
}

TEST_F(MediaLocationsTest, ASessionWithoutARecordedRootLiesInTheDataFolder) {
  const fs::path data = fs::canonical(temp / "data");
  // A configured media folder does not change the answer for a session without a row, whether the
  // table or just the row is absent.
  config["mediaDirectory"] = (temp / "media").string();
  // A database without the table.
  sqlite::Connection connection = database(false);
  EXPECT_EQ(media::session_root(config, connection, sid), data);
  EXPECT_EQ(media::session_dir(config, connection, sid), data / sid);
  // A table without the row.
  connection = database(true);
  EXPECT_EQ(media::session_root(config, connection, sid), data);
}

TEST_F(MediaLocationsTest, ARecordedRootIsReturnedExactlyAsStored) {
  sqlite::Connection connection = database(true);
  // The stored path does not exist and holds a "..". Since fs::path compares element by element, a
  // result normalised to /gone/videos would fail here.
  connection.execute("INSERT INTO media_roots VALUES(?,?)", sid, "/gone/drive/../videos");
  EXPECT_EQ(media::session_root(config, connection, sid), fs::path("/gone/drive/../videos"));
  EXPECT_EQ(media::session_dir(config, connection, sid), fs::path("/gone/drive/../videos") / sid);
}

// A list of sessions gets every root in one query: the same answers as one
// look-up each, the data folder for those without a row.
TEST_F(MediaLocationsTest, ManyRootsAnswerAsOneLookUpEach) {
  const fs::path data = fs::canonical(temp / "data");
  const std::string other = std::string(32, 'b');
  const std::string third = std::string(32, 'c');
  sqlite::Connection connection = database(false);
  EXPECT_EQ(media::session_roots(config, connection, {sid, other}),
            (std::map<std::string, fs::path, std::less<>>{{sid, data}, {other, data}}));
  connection = database(true);
  connection.execute("INSERT INTO media_roots VALUES(?,?),(?,?)", sid, "/videos/a", third,
                     "/videos/c");
  const auto roots = media::session_roots(config, connection, {sid, other, third});
  EXPECT_EQ(roots, (std::map<std::string, fs::path, std::less<>>{
                       {sid, "/videos/a"}, {other, data}, {third, "/videos/c"}}));
  for (const auto& [id, root] : roots) EXPECT_EQ(media::session_root(config, connection, id), root);
  EXPECT_TRUE(media::session_roots(config, connection, {}).empty());
  // One malformed id refuses the whole call, even with a valid one before it.
  EXPECT_THROW(media::session_roots(config, connection, {sid, "../otra"}), InvalidValue);
}

TEST_F(MediaLocationsTest, OnlySessionIdsAreJoinedIntoPaths) {
  sqlite::Connection connection = database(true);
  for (const char* id :
       {"", "..", "../../etc", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"}) {
    EXPECT_THROW(media::session_dir(config, connection, id), InvalidValue) << id;
  }
}

TEST_F(MediaLocationsTest, AClipLiesUnderTheRootOfItsSession) {
  sqlite::Connection connection = database(true);
  connection.execute("INSERT INTO media_roots VALUES(?,?)", sid, (temp / "old-root").string());
  connection.execute("INSERT INTO clips VALUES('clip-1',?,'ready')", sid);
  // The configured folder now differs from the recorded one. The clip is still found under
  // old-root, because its row leads to the session and the session to its recorded root.
  config["mediaDirectory"] = (temp / "new-root").string();
  EXPECT_EQ(media::clip_file(config, connection, "clip-1"),
            temp / "old-root" / "clips" / "clip-1.mp4");
  try {
    media::clip_file(config, connection, "clip-2");
    ADD_FAILURE();
  } catch (const OsError& error) {
    EXPECT_STREQ(error.what(), "Clip no disponible");
  }
}

using VideoStorageTest = StoreTest;

TEST_F(VideoStorageTest, BuildingAgainKeepsTheRecordedRoots) {
  make_store(StandIn::Idle);
  const std::string sid = store->start("mesa-01", start_body("o-1"), "k")["id"];
  store->close(sid, "manual");
  const fs::path folder = store->media(sid);
  store.reset();
  make_store(StandIn::Idle);
  EXPECT_EQ(store->media(sid), folder);
}

}  // namespace
}  // namespace zivora::testing
