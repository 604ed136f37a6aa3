// The observer's reader of the point-of-sale database: stable snapshots from
// byte copies, never a write to the source, and its refusals.
#include "table/pos/source_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/sqlite.h"
#include "platform/errors.h"
#include "support/pos_database.h"
#include "support/temp_dir.h"

namespace zivora::pos {
namespace {
namespace fs = std::filesystem;
using testing::read_file;

// Runs the reader against a test database with a write-ahead log and checks what it reports, how
// it notices changes and which sources it refuses. `read` gives the finished snapshot, while
// `signature`, `capture` and `unchanged_since_capture` are also driven directly. A capture sets
// the bytes that later comparisons are made against, so it has to come before them. `pos` plays
// the till that goes on writing between calls, and the `snapshots` folder under `temp` is the
// workspace, which must hold no leftover snapshot folder after a read or a refusal.
class SourceReaderTest : public ::testing::Test {
 protected:
  // The iterator throws on a missing folder, so call this only once a reader has set up the
  // workspace. Entries with other names are ignored.
  bool snapshot_folder_left() const {
    for (const auto& entry : fs::directory_iterator(temp / "snapshots")) {
      if (entry.path().filename().string().starts_with("snapshot-")) return true;
    }
    return false;
  }
  // Empty text means the read succeeded, so a comparison with an expected message fails.
  // Filesystem errors are runtime errors too and come back as text here.
  std::string message_of_read(SourceReader& reader) {
    try {
      reader.read();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "";
  }

  testing::TempDir temp;
  // Declared after `temp` because it is built from its path: the folder is made first and removed
  // last.
  testing::PosDatabase pos{temp.path()};
};

TEST_F(SourceReaderTest, ReadsPointsAndOpenAccountsWithTheirEvents) {
  pos.add_point(7, 1, "Mesa 7");
  // Text ids and an inactive point: both must reach the snapshot unchanged, neither converted to
  // numbers nor left out.
  pos.add_point("b-2", "sur", "Barra", "barra", 0);
  const auto first = pos.open_account(1, 7, "2026-12-17T10:00:00+00:00");
  pos.start_timer(first, "2026-12-17T10:05:00+00:00");
  pos.start_timer(first, "2026-12-17T10:09:00+00:00");
  // Same point but already closed, so it must not appear among the occupied accounts.
  const auto closed = pos.open_account(1, 7, "2026-12-17T09:00:00+00:00");
  pos.close_account(closed, "2026-12-17T09:30:00+00:00");

  SourceReader reader(pos.path(), temp / "snapshots");
  const json::Value snapshot = reader.read();
  EXPECT_EQ(snapshot.at("points").dump(),
            R"([{"id":7,"branch":1,"name":"Mesa 7","kind":"mesa","active":1},)"
            R"({"id":"b-2","branch":"sur","name":"Barra","kind":"barra","active":0}])");
  ASSERT_EQ(snapshot.at("occupied").size(), 1u);
  const json::Value& account = snapshot.at("occupied")[0];
  EXPECT_EQ(account.at("account"), first);
  EXPECT_EQ(account.at("opened"), "2026-12-17T10:00:00+00:00");
  EXPECT_EQ(account.at("boundary"), 1);
  // Of the two starts the later one counts: id 3 with 10:09, not the one at 10:05.
  EXPECT_EQ(account.at("timerStartId"), 3);
  EXPECT_EQ(account.at("timerStartedAt"), "2026-12-17T10:09:00+00:00");
  EXPECT_FALSE(snapshot_folder_left());
}

TEST_F(SourceReaderTest, NeverWritesTheSourceAndAnswersFromTheCacheWhileUnchanged) {
  pos.add_point(1, 1, "Mesa 1");
  // A copy of the database and its log as a writer left them, without the
  // shared-memory index.
  const fs::path copied = temp / "copia" / "korvane.db";
  fs::create_directories(copied.parent_path());
  fs::copy_file(pos.path(), copied);
  fs::copy_file(pos.path().string() + "-wal", copied.string() + "-wal");
  const std::string database = read_file(copied);
  const std::string log = read_file(copied.string() + "-wal");
  // With an empty log the test would say nothing about a source whose latest writes still sit in
  // the log.
  ASSERT_FALSE(log.empty());

  SourceReader reader(copied, temp / "snapshots");
  EXPECT_EQ(reader.read().at("points").size(), 1u);
  EXPECT_EQ(reader.read().at("points").size(), 1u);
  EXPECT_EQ(read_file(copied), database);
  EXPECT_EQ(read_file(copied.string() + "-wal"), log);
  // SQLite normally creates this index when it opens a database in write-ahead mode, so its
  // absence shows that the source itself was not opened that way.
  EXPECT_FALSE(fs::exists(copied.string() + "-shm"));
  EXPECT_FALSE(snapshot_folder_left());
}

TEST_F(SourceReaderTest, TheLatestTimerStartComparesWholeNumberIdsByValue) {
  struct Case {
    json::Value ids;  // of the account's timer starts, in the order written
    json::Value latest;
  };
  // As text "9" sorts above "10", but by value 10 wins. "010" counts as 10 and is still reported
  // with its zero. The 30-digit id does not fit in 64 bits, so the comparison cannot go through a
  // machine integer. In the last case "7" beats "b", although "b" sorts higher as text.
  const std::vector<Case> cases = {
      {json::Value::array({"9", "10"}), "10"},
      {json::Value::array({"10", "9"}), "10"},
      {json::Value::array({"010", "9"}), "010"},
      {json::Value::array({8, "10"}), "10"},
      {json::Value::array({"11", 10}), "11"},
      {json::Value::array({"123456789012345678901234567890", "99999999999999999999"}),
       "123456789012345678901234567890"},
      // Other ids in SQLite's order, after the whole numbers.
      {json::Value::array({"a", "b"}), "b"},
      {json::Value::array({"b", "7"}), "7"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A file and a reader for each case, so no cached answer carries over from the one before.
    const fs::path path = temp / ("till-" + std::to_string(i) + ".db");
    {
      // A till whose ids have no declared type keeps texts and integers.
      sqlite::Connection till = sqlite::Connection::open(path);
      till.exec(
          "CREATE TABLE service_points(id, branch_id, name, kind, active);"
          "CREATE TABLE accounts(id, branch_id, point_id, opened_at, status);"
          "CREATE TABLE account_events(id, account_id, action, created_at);"
          "INSERT INTO service_points VALUES(7, 1, 'Mesa 7', 'mesa', 1);"
          "INSERT INTO accounts VALUES(1, 1, 7, '2026-12-17T10:00:00+00:00', 'abierta');");
      for (const json::Value& id : c.ids) {
        // The time is made from the id, so the later check on `timerStartedAt` proves that both
        // values come from the same row.
        const std::string at = "at-" + (id.is_string() ? id.get<std::string>() : id.dump());
        // Binding by type matters: the columns have no declared type, so the id is stored as the
        // text or integer it is bound as.
        if (id.is_string()) {
          till.execute("INSERT INTO account_events VALUES(?, 1, 'timer_start', ?)",
                       id.get<std::string>(), at);
        } else {
          till.execute("INSERT INTO account_events VALUES(?, 1, 'timer_start', ?)",
                       id.get<std::int64_t>(), at);
        }
      }
    }
    SourceReader reader(path, temp / "snapshots");
    const json::Value account = reader.read().at("occupied").at(0);
    EXPECT_EQ(account.at("timerStartId"), c.latest) << c.ids;
    // Reads `latest` as a string, which holds because the expected ids in the table are texts; a
    // numeric one would throw here.
    EXPECT_EQ(account.at("timerStartedAt"), "at-" + c.latest.get<std::string>()) << c.ids;
  }
}

TEST_F(SourceReaderTest, SignatureAndCaptureFollowTheCompanionFiles) {
  SourceReader reader(pos.path(), temp / "snapshots");
  const Signature before = reader.signature();
  // Stops the test on another size, since entries 0 to 3 are indexed below.
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0].suffix, "");
  EXPECT_EQ(before[0].figures->header.size(), 136u);
  // An entry is kept for a companion file that does not exist; it just has no figures.
  EXPECT_FALSE(before[3].figures.has_value());
  reader.capture();
  EXPECT_EQ(*reader.captured(""), read_file(pos.path()));
  // A copy of its own, so the bytes of this capture can still be compared after the next one.
  const std::string log(*reader.captured("-wal"));
  EXPECT_EQ(log, read_file(pos.path().string() + "-wal"));
  EXPECT_TRUE(reader.unchanged_since_capture());

  pos.touch();
  const Signature after = reader.signature();
  // In write-ahead mode a commit goes to the log first, so the database's entry stays equal and
  // the next one, the log's, changes.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_FALSE(reader.unchanged_since_capture());
  reader.capture();
  EXPECT_NE(*reader.captured("-wal"), log);
  EXPECT_TRUE(reader.unchanged_since_capture());

}

TEST_F(SourceReaderTest, AnyChangeOfTheBytesSinceTheCaptureIsSeen) {
  // Several blocks of the comparison's reads.
  pos.fill(3u << 20);
  // Puts bytes in the log, which the flip at offset 0 below needs.
  pos.touch();
  const fs::path log = pos.path().string() + "-wal";
  // Inverts the lowest bit of one byte and leaves the size alone, so only a comparison of contents
  // can notice. The second seek is required when a file stream turns from reading to writing.
  const auto flip = [](const fs::path& path, std::size_t at) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(at));
    const char was = static_cast<char>(file.get());
    file.seekp(static_cast<std::streamoff>(at));
    file.put(static_cast<char>(was ^ 1));
  };
  const std::size_t size = fs::file_size(pos.path());
  // The changes pile up in this order. The last byte is flipped while the file still has its full
  // size, growth starts from the shortened file, and the log is moved away only after its own byte
  // was changed.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a byte in the middle", [&] { flip(pos.path(), size / 2); }},
      {"the last byte", [&] { flip(pos.path(), size - 1); }},
      {"a byte of the log", [&] { flip(log, 0); }},
      {"one byte fewer", [&] { fs::resize_file(pos.path(), size - 1); }},
      {"grown by three blocks", [&] { fs::resize_file(pos.path(), size + (3u << 20)); }},
      {"the log gone", [&] { fs::rename(log, temp / "log"); }},
  };
  SourceReader reader(pos.path(), temp / "snapshots");
  for (const auto& [change, make] : changes) {
    reader.capture();
    ASSERT_TRUE(reader.unchanged_since_capture()) << change;
    make();
    EXPECT_FALSE(reader.unchanged_since_capture()) << change;
    // Captures work on bare bytes, so a file already damaged as a database can still be the new
    // base of comparison.
    reader.capture();
    EXPECT_EQ(*reader.captured(""), read_file(pos.path())) << change;
    EXPECT_TRUE(reader.unchanged_since_capture()) << change;
  }
  // With the log moved away the latest capture holds none, rather than the bytes of an earlier
  // one.
  EXPECT_FALSE(reader.captured("-wal").has_value());
}

TEST_F(SourceReaderTest, RefusalsLeaveTheCacheAndNoFolder) {
  pos.add_point(1, 1, "Mesa 1");
  SourceReader reader(pos.path(), temp / "snapshots");
  const json::Value first = reader.read();

  // Changes the log so that the cached answer no longer fits and the next read must go to the
  // source, where it meets the journal.
  pos.touch();
  pos.write_journal();
  EXPECT_EQ(message_of_read(reader),
            "Korvane está escribiendo con journal; esperando una lectura estable");
  // An empty journal does not block reading. The answer equals the first one because the touch
  // changed no point or account.
  fs::resize_file(pos.path().string() + "-journal", 0);
  EXPECT_EQ(reader.read(), first);

  // The log keeps changing under the reader, which gives up with a message instead of returning a
  // mixed copy. The writer is stopped before the folder is checked.
  pos.keep_log_growing();
  EXPECT_EQ(message_of_read(reader),
            "La base cambió durante la lectura; se reintentará sin alterar la grabación");
  pos.stop_log();
  EXPECT_FALSE(snapshot_folder_left());

  testing::write_file(temp / "texto.db", "no soy una base de datos");
  SourceReader text(temp / "texto.db", temp / "snapshots");
  EXPECT_EQ(message_of_read(text), "El archivo seleccionado no es una base SQLite compatible");
  SourceReader missing(temp / "nada.db", temp / "snapshots");
  // A missing source surfaces as a filesystem error, so its type is checked instead of a message.
  EXPECT_THROW(missing.read(), fs::filesystem_error);
  EXPECT_FALSE(snapshot_folder_left());
}

TEST_F(SourceReaderTest, RefusesASourceInsideItsWorkspace) {
  // Covers the workspace itself and a path below it that was never created, so the refusal rests
  // on the path and not on a file being there.
  for (const fs::path& source : {temp / "snapshots", temp / "snapshots" / "x" / "korvane.db"}) {
    EXPECT_THROW(SourceReader(source, temp / "snapshots"), InvalidValue) << source;
  }
  EXPECT_TRUE(fs::is_directory(temp / "snapshots"));
  // A source beside the workspace is accepted, since sharing a parent folder does not put it
  // inside.
  EXPECT_NO_THROW(SourceReader(pos.path(), pos.path().parent_path() / "snapshots"));
}

}  // namespace
}  // namespace zivora::pos
