/*
 * Exercises the SQLite wrapper against real databases, in temporary folders or in memory. File
 * tests start from make_counter_db, which leaves one row, ('a', 1), and use counter to read a
 * value back, often through another connection, so that what they see is what was committed. The
 * tests cover how transactions end, how locks and open modes refuse work, how C++ values are bound
 * and read, and how a whole database is copied. Each test makes its own folder or memory database,
 * so none depends on another.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace zivora::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The short wait lets a test run into a held lock without slowing the run.
constexpr OpenOptions kQuickWriter{.read_only = false, .busy_timeout = 50ms, .create = true};

// Creates the file with its single row and hands back the open connection. A caller that drops the
// result is left with a closed file ready for others to open. It can run only once per path, as
// CREATE TABLE fails if the table exists.
Connection make_counter_db(const std::filesystem::path& path) {
  Connection db = Connection::open(path);
  db.exec(
      "CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
      "INSERT INTO counters VALUES ('a', 1);");
  return db;
}

// The row must exist, since the result is used without checking that one was found.
std::int64_t counter(Connection& db, const std::string& name) {
  return db.query_one("SELECT value FROM counters WHERE name = ?", name)->get<std::int64_t>(0);
}

TEST(SqliteTransaction, CommitsOrRollsBack) {
  TempDir dir;
  const auto path = dir / "t.db";
  make_counter_db(path);

  // A unit of work that throws leaves nothing behind.
  EXPECT_THROW(with_transaction(path, {}, Mode::Immediate,
                                [](Connection& db) {
                                  db.execute("UPDATE counters SET value = 99");
                                  db.execute("INSERT INTO counters VALUES ('b', 2)");
                                  throw std::runtime_error("abandoned");
                                }),
               std::runtime_error);
  // A failing statement inside the unit rolls back the earlier ones too.
  EXPECT_THROW(with_transaction(path, {}, Mode::Deferred,
                                [](Connection& db) {
                                  db.execute("UPDATE counters SET value = 50");
                                  // 'a' is the primary key of the existing row, so this insert
                                  // fails and the update before it has to be undone.
                                  db.execute("INSERT INTO counters VALUES ('a', 3)");
                                }),
               Error);
  {
    Connection db = Connection::open(path);
    // Still 1, not 99 or 50: neither unit left a trace. A new connection reads it, so the value
    // comes from the file.
    EXPECT_EQ(counter(db, "a"), 1);
    EXPECT_FALSE(db.query_one("SELECT 1 FROM counters WHERE name = 'b'"));
  }

  // The unit's return value, here the number of changed rows, comes out of with_transaction after
  // the commit. The counter is now 2.
  const auto changed = with_transaction(path, {}, Mode::Immediate, [](Connection& db) {
    return db.execute("UPDATE counters SET value = value + 1 WHERE name = ?", "a");
  });
  EXPECT_EQ(changed, 1);

  {
    // An explicit rollback and a transaction dropped without commit.
    Connection db = Connection::open(path);
    {
      // Leaves the block with no commit, so its destructor has to roll back.
      Transaction transaction(db, Mode::Deferred);
      db.execute("UPDATE counters SET value = 7");
      EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    // Can begin only because the dropped transaction above has ended; SQLite does not nest BEGIN.
    Transaction transaction(db);
    db.execute("UPDATE counters SET value = 8");
    transaction.rollback();
    // 2 is the last committed value; both 7 and 8 are gone.
    EXPECT_EQ(counter(db, "a"), 2);
  }
}

TEST(SqliteTransaction, ImmediateWriterMakesSecondWaitUntilBusy) {
  TempDir dir;
  const auto path = dir / "busy.db";
  make_counter_db(path);

  Connection first = Connection::open(path, kQuickWriter);
  // Immediate mode takes the write lock at BEGIN, before any write, so the second writer fails at
  // its own BEGIN and not halfway through its work.
  Transaction held(first, Mode::Immediate);

  Connection second = Connection::open(path, kQuickWriter);
  try {
    // Waits for the 50 ms of kQuickWriter and then throws, as the first connection does not let
    // go.
    Transaction waiting(second, Mode::Immediate);
    FAIL() << "BEGIN IMMEDIATE should have timed out";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), SQLITE_BUSY);
    EXPECT_TRUE(error.busy());
  }
  // A whole unit of work gives up the same way, without running its body.
  bool ran = false;
  try {
    with_transaction(path, kQuickWriter, Mode::Immediate, [&](Connection&) { ran = true; });
    FAIL() << "unit of work should have timed out";
  } catch (const Error& error) {
    EXPECT_TRUE(error.busy());
  }
  EXPECT_FALSE(ran);

  // Readers are not blocked by a reserved lock.
  EXPECT_EQ(counter(second, "a"), 1);

  // Releases the write lock. The second connection's next BEGIN would time out again without it.
  held.commit();
  Transaction after(second, Mode::Immediate);
  second.execute("UPDATE counters SET value = 2");
  after.commit();
  // The first connection, now outside a transaction, sees what the second committed.
  EXPECT_EQ(counter(first, "a"), 2);
}

TEST(SqliteOpen, ReadOnlyRefusesWritesAndNeverCreates) {
  TempDir dir;
  const auto missing = dir / "missing.db";
  try {
    // Read-only mode must report the missing file, not create an empty one, which is why the test
    // also looks for the file afterwards.
    Connection::open(missing, {.read_only = true});
    FAIL() << "opening a missing file read-only should fail";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), SQLITE_CANTOPEN);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A writable connection may also be told not to create, with the same outcome.
  EXPECT_THROW(Connection::open(missing, {.create = false}), Error);
  EXPECT_FALSE(std::filesystem::exists(missing));

  const auto path = dir / "ro.db";
  make_counter_db(path);
  Connection reader = Connection::open(path, {.read_only = true, .busy_timeout = 10s});
  EXPECT_EQ(counter(reader, "a"), 1);
  try {
    reader.execute("UPDATE counters SET value = 5");
    FAIL() << "write through a read-only connection";
  } catch (const Error& error) {
    // The write is refused when it is executed, not at opening, and the connection can still read
    // afterwards.
    EXPECT_EQ(error.code(), SQLITE_READONLY);
  }
  EXPECT_EQ(counter(reader, "a"), 1);
}

TEST(SqliteOpen, PathsWithUriCharacters) {
  TempDir dir;
  // In a file URI "?" starts the query, "#" the fragment and "%" an escape. If they went in
  // unescaped, "a?b#c" would be cut down to "a".
  for (const char* folder : {"a?b#c", "100%", "sp ace&x=y", "ñandú"}) {
    const auto path = dir / folder / "x.db";
    std::filesystem::create_directories(path.parent_path());
    make_counter_db(path);
    ASSERT_TRUE(std::filesystem::exists(path)) << folder;
    Connection reader = Connection::open(path, {.read_only = true});
    EXPECT_EQ(counter(reader, "a"), 1) << folder;
  }
  // Nothing landed at a truncated name.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  // Slashes stay as they are, and "ñ" is escaped as its two UTF-8 bytes, C3 and B1.
  EXPECT_EQ(file_uri("/d/a?b#c%/n ñ"), "file:///d/a%3Fb%23c%25/n%20%C3%B1");
}

TEST(SqliteValues, BindAndReadEveryType) {
  Connection db = Connection::open_memory();
  // The last column has no declared type, so SQLite converts nothing stored in it.
  db.exec("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n)");
  const Blob blob{0x00, 0xff, 0x00, 0x10};
  // 13 bytes: the NUL counts as one and "ñ" as two. The length must be given or the text would
  // stop at the NUL.
  const std::string text("nul\0inside ñ", 13);
  db.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)", std::numeric_limits<std::int64_t>::min(), 2.5,
             text, blob, nullptr);
  // An optional with a value binds that value; an empty one binds NULL, as nullopt does. The empty
  // string_view has no data pointer, which SQLite itself would take as NULL, so this row checks
  // that it is stored as empty text.
  db.execute("INSERT INTO v VALUES (?, ?, ?, ?, ?)", std::optional<int>(7), std::optional<double>(),
             std::string_view(), Blob{}, std::nullopt);
  // A bool is stored as the integer 1. The columns left out become NULL.
  db.execute("INSERT INTO v (i, t) VALUES (?, ?)", true, "literal");
  EXPECT_EQ(db.last_insert_rowid(), 3);

  const auto rows = db.query("SELECT * FROM v ORDER BY rowid");
  ASSERT_EQ(rows.size(), 3u);
  const Row& first = rows[0];
  EXPECT_EQ(first.get<std::int64_t>("i"), std::numeric_limits<std::int64_t>::min());
  // Columns can be read by name or by position, counted from 0, so 1 is "r".
  EXPECT_EQ(first.get<double>(1), 2.5);
  EXPECT_EQ(first.get<std::string>("t"), text);
  EXPECT_EQ(first.get<Blob>("b"), blob);
  EXPECT_TRUE(first.is_null("n"));
  EXPECT_EQ(first.get<std::optional<std::string>>("n"), std::nullopt);

  const Row& second = rows[1];
  EXPECT_EQ(second.get<int>("i"), 7);
  EXPECT_TRUE(second.is_null("r"));
  // Empty text and empty blobs are values, not NULL.
  EXPECT_FALSE(second.is_null("t"));
  EXPECT_EQ(second.get<std::string>("t"), "");
  EXPECT_FALSE(second.is_null("b"));
  EXPECT_EQ(second.get<Blob>("b"), Blob{});
  EXPECT_EQ(second.get<std::optional<double>>("r"), std::nullopt);
  EXPECT_EQ(second.get<std::optional<std::int64_t>>("i"), 7);

  EXPECT_TRUE(rows[2].get<bool>("i"));
  EXPECT_EQ(rows[2].get<std::string>("t"), "literal");
  // An integer reads as a double; nothing else converts.
  EXPECT_EQ(rows[2].get<double>("i"), 1.0);
}

// Reading is strict: a value of another kind, a NULL read into a plain type or a number too large
// for the target throws TypeError, while a column that does not exist throws out_of_range.
TEST(SqliteValues, WrongReadsAreRefused) {
  Connection db = Connection::open_memory();
  const Row row = *db.query_one("SELECT 1 AS i, 'x' AS t, NULL AS n, 300 AS big, 1.5 AS r");
  EXPECT_THROW(row.get<std::string>("i"), TypeError);
  EXPECT_THROW(row.get<std::int64_t>("t"), TypeError);
  EXPECT_THROW(row.get<std::int64_t>("r"), TypeError);
  EXPECT_THROW(row.get<std::int64_t>("n"), TypeError);
  // 300 is an integer but does not fit in 8 bits, whose largest value is 127.
  EXPECT_THROW(row.get<std::int8_t>("big"), TypeError);
  EXPECT_THROW(row.get<Blob>("t"), TypeError);
  EXPECT_THROW(row.get<int>("missing"), std::out_of_range);
  // Five columns have positions 0 to 4, so 5 is the first one outside.
  EXPECT_THROW(row.get<int>(5), std::out_of_range);
}

TEST(SqliteStatement, PreparedStatementsAndNamedParameters) {
  Connection db = Connection::open_memory();
  db.exec("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER)");
  Statement insert = db.prepare("INSERT INTO kv VALUES (:k, :v)");
  for (int i = 0; i < 3; ++i) {
    // bind returns the statement, so calls can be chained.
    insert.bind(":k", "key" + std::to_string(i)).bind(":v", i * 10);
    insert.run();
    // SQLite refuses new bindings on a statement that has run until it is reset.
    insert.reset();
  }
  EXPECT_THROW(insert.bind(":missing", 1), Error);
  // Upsert with ON CONFLICT.
  EXPECT_EQ(db.execute("INSERT INTO kv VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = v + "
                       "excluded.v",
                       "key1", 5),
            1);
  // "key0" holds 0 and is left out; "key1" with 15 and "key2" with 20 remain.
  const auto rows = db.query("SELECT k, v FROM kv WHERE v >= ? ORDER BY k", 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get<std::int64_t>("v"), 15);
  EXPECT_EQ(rows[1].names(), (std::vector<std::string>{"k", "v"}));

  // Only one statement at a time; a trailing comment is fine.
  EXPECT_NO_THROW(db.prepare("SELECT 1; -- trailing note"));
  // A second statement is an error instead of being silently skipped, and text with no statement
  // in it is refused too.
  EXPECT_THROW(db.prepare("SELECT 1; SELECT 2"), Error);
  EXPECT_THROW(db.prepare("   "), Error);
  EXPECT_THROW(db.prepare("SELEC 1"), Error);
}

TEST(SqliteFeatures, PragmasAndJsonFunctions) {
  TempDir dir;
  Connection db = make_counter_db(dir / "p.db");
  EXPECT_EQ(db.query_one("PRAGMA integrity_check")->get<std::string>(0), "ok");
  EXPECT_EQ(db.query_one("PRAGMA quick_check")->get<std::string>(0), "ok");

  std::vector<std::string> columns;
  // Gives one row for each column of the table, in the order they were declared.
  for (const Row& row : db.query("PRAGMA table_info(counters)")) {
    columns.push_back(row.get<std::string>("name"));
  }
  EXPECT_EQ(columns, (std::vector<std::string>{"name", "value"}));

  // Positions in a JSON path count from 0, so b[1] is the second item. It arrives as plain text
  // without JSON quotes.
  EXPECT_EQ(db.query_one("SELECT json_extract(?, '$.a.b[1]')", R"({"a":{"b":[1,"two"]}})")
                ->get<std::string>(0),
            "two");

  // From here on this connection refuses writes, though it was opened writable; reading goes on
  // working.
  db.exec("PRAGMA query_only = ON");
  EXPECT_THROW(db.execute("DELETE FROM counters"), Error);
  EXPECT_EQ(counter(db, "a"), 1);
}

TEST(SqliteFeatures, RowsAsJsonRecords) {
  Connection db = Connection::open_memory();
  const Row row = *db.query_one("SELECT 2 AS z, 1.0 AS a, 'ñ' AS t, NULL AS n");
  // Columns keep the order of the query, and 1.0 stays a float beside the integer 2.
  EXPECT_EQ(json::answer_text(row.to_json()), R"({"z": 2, "a": 1.0, "t": "ñ", "n": null})");
  // A blob has no JSON form, so the row is refused as a whole.
  EXPECT_THROW(db.query_one("SELECT x'00' AS b")->to_json(), TypeError);
}

TEST(SqliteBackup, SerializeAndReopenWholeDatabase) {
  TempDir dir;
  Connection source = make_counter_db(dir / "s.db");
  source.execute("INSERT INTO counters VALUES ('b', ?)", 2);

  Connection memory = Connection::open_memory();
  // The file is first copied into a memory database, and the bytes are then taken from that copy.
  source.backup_to(memory);
  const Blob bytes = memory.serialize();
  // A database file begins with a 16-byte mark: the 15 characters compared below and a NUL.
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "SQLite format 3");

  Connection copy = Connection::deserialize(bytes);
  EXPECT_EQ(counter(copy, "b"), 2);
  // The copy is independent and writable.
  copy.execute("UPDATE counters SET value = 9");
  // The source still holds 2 although every row of the copy was set to 9.
  EXPECT_EQ(counter(source, "b"), 2);
  EXPECT_EQ(copy.query_one("PRAGMA integrity_check")->get<std::string>(0), "ok");

  // The serialized bytes are a valid database file.
  testing::write_file(dir / "restored.db", std::string(bytes.begin(), bytes.end()));
  Connection restored = Connection::open(dir / "restored.db", {.read_only = true});
  EXPECT_EQ(counter(restored, "a"), 1);

  const Blob garbage{'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'};
  // Taking in bytes that are no database does not throw here; the error comes with the first
  // query, when SQLite reads the header.
  Connection broken = Connection::deserialize(garbage);
  EXPECT_THROW(broken.query("SELECT * FROM sqlite_master"), Error);
}

}  // namespace
}  // namespace zivora::sqlite
