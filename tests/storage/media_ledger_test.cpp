#include "shared/media/media_ledger.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/sqlite.h"
#include "platform/errors.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

const std::string kSid(32, 'a');

class MediaLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp / "data");
    data = fs::canonical(temp / "data");
  }
  void create_tables() { sqlite::Connection::open(data / "zud.avorir").exec(media::kLedgerSchema); }
  std::vector<std::pair<std::string, std::string>> rows() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& row :
         sqlite::Connection::open(data / "zud.avorir")
             .query("SELECT path,session_id FROM retention_cache ORDER BY path")) {
      found.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
    }
    return found;
  }

  TempDir temp;
  fs::path data;
};

void expect_outside(const fs::path& data, const fs::path& path) {
  try {
    media::register_derived(data, kSid, path);
    ADD_FAILURE() << path;
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), "Caché fuera de la carpeta de videos") << path;
  }
}

TEST_F(MediaLedgerTest, RegisterStoresTheFirstOwnerOfADataFolderPath) {
  // Without a database or without the ledger no copy can be owned: the
  // writer hears of it and makes none.
  const auto refused = [&] {
    try {
      media::register_derived(data, kSid, data / "replay-cache" / "x.webm");
      return std::string();
    } catch (const OsError& error) {
      return std::string(error.what());
    }
  };
  const std::string unrecorded = "La base de la mesa no registra copias de video; inicia la mesa";
  EXPECT_EQ(refused(), unrecorded);
  EXPECT_FALSE(fs::exists(data / "zud.avorir"));
  sqlite::Connection::open(data / "zud.avorir").exec("CREATE TABLE other(x)");
  EXPECT_EQ(refused(), unrecorded);

  create_tables();
  media::register_derived(temp / "data", kSid, data / "replay-cache" / "x.webm");
  media::register_derived(data, std::string(32, 'b'), data / "replay-cache" / "x.webm");
  media::register_derived(data, kSid, data / "table-review-cache" / "dvr" / "p.ts");
  EXPECT_EQ(rows(), (std::vector<std::pair<std::string, std::string>>{
                        {"replay-cache/x.webm", kSid}, {"table-review-cache/dvr/p.ts", kSid}}));
}

TEST_F(MediaLedgerTest, RegisterRefusesPathsOutsideTheDataFolder) {
  // Refused before the database is looked at.
  expect_outside(data, temp / "elsewhere.webm");
  expect_outside(data, data / ".." / "elsewhere.webm");
  expect_outside(data, temp / "data-old" / "x.webm");
  create_tables();
  fs::create_directories(temp / "outside");
  fs::create_directory_symlink(temp / "outside", data / "replay-cache");
  expect_outside(data, data / "replay-cache" / "x.webm");
  EXPECT_TRUE(rows().empty());
}

TEST_F(MediaLedgerTest, PurgedNeedsAMarkInAnyState) {
  EXPECT_FALSE(media::purged(data, kSid));
  sqlite::Connection::open(data / "zud.avorir").exec("CREATE TABLE other(x)");
  EXPECT_FALSE(media::purged(data, kSid));
  create_tables();
  sqlite::Connection::open(data / "zud.avorir")
      .execute("INSERT INTO retention_purges VALUES(?,1,'pending')", kSid);
  EXPECT_TRUE(media::purged(data, kSid));
  EXPECT_FALSE(media::purged(data, std::string(32, 'b')));
}

TEST_F(MediaLedgerTest, DiscardDeletesOnlyUnownedReviewFiles) {
  const std::string key(24, 'a');
  const std::string other(24, 'b');
  const fs::path review = data / "table-review-cache";
  const fs::path dvr = review / "dvr";
  struct Entry {
    fs::path path;
    bool deleted;
  };
  const std::vector<Entry> entries = {
      {review / (key + ".mp4"), true},
      {review / (key + ".partial.mp4"), true},
      {review / (key + ".txt"), true},
      {dvr / (key + ".ts"), true},
      {dvr / (key + ".partial.ts"), true},
      {review / (other + ".mp4"), false},                 // registered
      {review / (std::string(24, 'A') + ".mp4"), false},  // upper case
      {review / (std::string(23, 'a') + ".mp4"), false},  // 23 digits
      {review / (key + ".webm"), false},                  // another kind
      {dvr / (key + ".mp4"), false},                      // a review name in the DVR folder
      {data / "replay-cache" / (key + ".txt"), false},    // never looked into
      {data / "broadcast-buffer" / (key + ".webm"), false},
  };
  for (const Entry& entry : entries) {
    fs::create_directories(entry.path.parent_path());
    std::ofstream(entry.path) << "x";
  }
  fs::create_directories(review / (key + ".txt.d") / "inner");
  fs::create_directory(review / (other + ".txt"));  // a folder whose name matches
  std::ofstream(temp / "target.mp4") << "x";
  fs::create_symlink(temp / "target.mp4", review / (std::string(24, 'c') + ".mp4"));

  // No ledger table: nothing is deleted.
  sqlite::Connection::open(data / "zud.avorir").exec("CREATE TABLE other(x)");
  media::discard_legacy_cache(data);
  for (const Entry& entry : entries) EXPECT_TRUE(fs::exists(entry.path)) << entry.path;

  create_tables();
  sqlite::Connection::open(data / "zud.avorir")
      .execute("INSERT INTO retention_cache VALUES(?,?)", "table-review-cache/" + other + ".mp4",
               kSid);
  media::discard_legacy_cache(temp / "data");
  for (const Entry& entry : entries)
    EXPECT_EQ(!fs::exists(entry.path), entry.deleted) << entry.path;
  EXPECT_TRUE(fs::is_directory(review / (other + ".txt")));
  EXPECT_TRUE(fs::is_symlink(review / (std::string(24, 'c') + ".mp4")));
  EXPECT_TRUE(fs::exists(temp / "target.mp4"));
}

TEST_F(MediaLedgerTest, DiscardSkipsCacheFoldersReachedThroughLinks) {
  create_tables();
  const std::string name = std::string(24, 'a') + ".ts";
  fs::create_directories(temp / "elsewhere" / "dvr");
  std::ofstream(temp / "elsewhere" / name) << "x";
  std::ofstream(temp / "elsewhere" / "dvr" / name) << "x";
  fs::create_directories(data / "table-review-cache");
  fs::create_directory_symlink(temp / "elsewhere" / "dvr", data / "table-review-cache" / "dvr");
  media::discard_legacy_cache(data);
  EXPECT_TRUE(fs::exists(temp / "elsewhere" / "dvr" / name));

  fs::remove_all(data / "table-review-cache");
  fs::create_directory_symlink(temp / "elsewhere", data / "table-review-cache");
  media::discard_legacy_cache(data);
  EXPECT_TRUE(fs::exists(temp / "elsewhere" / "dvr" / name));
}

}  // namespace
}  // namespace zivora::testing
