/*
 * Wraps SQLite's C interface so that handles release themselves and its error codes reach callers
 * as Error. A Connection prepares a Statement, which is bound, stepped and read out as Rows
 * holding their own copies of the values. A Transaction begins on construction and rolls back on
 * destruction unless it was finished before. It keeps a reference to its Connection, so it must
 * end first, and a connection with its statements belongs to one thread at a time.
 */
#include "common/sqlite.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zivora::sqlite {
namespace {

// Primary codes such as SQLITE_BUSY may come with a more precise extended
// code on the connection; keep the extended one when they agree.
int extended_code(sqlite3* db, int result) {
  // SQLITE_BUSY is 5 and SQLITE_BUSY_SNAPSHOT is 517, whose low byte is also 5, so 517 is kept. A
  // code with another low byte belongs to some other failure and gives way to `result`.
  const int extended = db ? sqlite3_extended_errcode(db) : result;
  return (extended & 0xff) == (result & 0xff) ? extended : result;
}

[[noreturn]] void fail_on(sqlite3* db, int result) {
  throw Error(extended_code(db, result), db ? sqlite3_errmsg(db) : sqlite3_errstr(result));
}

bool is_uri_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
}

// Deferred leaves locking to the statements that follow, so a later write may find the database
// busy; Immediate claims the write lock at BEGIN and meets that failure before any work is done.
const char* begin_statement(Mode mode) {
  switch (mode) {
    case Mode::Deferred:
      return "BEGIN DEFERRED";
    case Mode::Immediate:
      return "BEGIN IMMEDIATE";
    case Mode::Exclusive:
      return "BEGIN EXCLUSIVE";
  }
  return "BEGIN";
}

// Before the first connection of the process: no allocation statistics,
// which nothing reads and which cost every allocation of every connection a
// process-wide lock, a contended one once several requests run at once.
void configure_library() {
  // SQLite accepts this setting only before it is initialized, which opening a connection does, so
  // both ways of opening call here first. The flag keeps threads that open at once from
  // configuring it twice.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// A connection is used by one thread at a time, so it needs no lock of its own.
constexpr int kOpenFlags = SQLITE_OPEN_NOMUTEX;

}  // namespace

Error::Error(int extended_code, const std::string& message)
    : std::runtime_error(message), extended_code_(extended_code) {}

// --- Row ---

Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
    : names_(std::move(names)), cells_(std::move(cells)) {}

std::size_t Row::index_of(std::string_view name) const {
  // Exact match, case included; when two columns share a name, the first is found.
  const auto found = std::find(names_->begin(), names_->end(), name);
  if (found == names_->end()) {
    throw std::out_of_range("no column named " + std::string(name));
  }
  return static_cast<std::size_t>(found - names_->begin());
}

json::Value Row::to_json() const {
  json::Value record = json::Value::object();
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    json::Value& field = record[names_->at(i)];
    std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          // Decided per cell type at compile time. JSON has no form for raw bytes, so a single
          // blob makes the whole row throw.
          if constexpr (std::is_same_v<V, Blob>) {
            throw TypeError("column " + names_->at(i) + " holds a blob");
          } else {
            field = value;
          }
        },
        cells_[i]);
  }
  return record;
}

// --- Statement ---

Statement& Statement::operator=(Statement&& other) noexcept {
  // Assigning a statement to itself would otherwise finalize the handle it is to keep.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    // The source is left null, which sqlite3_finalize accepts, so the handle is finalized once.
    stmt_ = std::exchange(other.stmt_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// True means a row is ready for row(), false that the statement has finished; any other result
// throws.
bool Statement::step() {
  const int result = sqlite3_step(stmt_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  fail_on(sqlite3_db_handle(stmt_), result);
}

Row Statement::row() {
  const int count = sqlite3_column_count(stmt_);
  // Names are read at the first row and shared by the later ones, so each Row carries a pointer
  // instead of its own copy.
  if (!names_) {
    std::vector<std::string> names;
    names.reserve(count);
    for (int i = 0; i < count; ++i) names.emplace_back(sqlite3_column_name(stmt_, i));
    names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
  }
  std::vector<Cell> cells;
  cells.reserve(count);
  for (int i = 0; i < count; ++i) {
    // The type is that of the value, not the column's declaration, so one column may give
    // different kinds of cell from row to row.
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        cells.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        cells.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        // Text is fetched before its size, the order SQLite asks for, since fetching may convert
        // the value. The explicit size keeps embedded zero bytes.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        cells.emplace_back(text ? std::string(text, size) : std::string());
        break;
      }
      case SQLITE_BLOB: {
        // An empty blob comes back as a null pointer.
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        cells.emplace_back(data ? Blob(data, data + size) : Blob());
        break;
      }
      default:
        // What remains is SQL NULL.
        cells.emplace_back(nullptr);
        break;
    }
  }
  return Row(names_, std::move(cells));
}

// Collects from the current position on, so rows already stepped over are missing, and holds the
// whole result in memory.
std::vector<Row> Statement::all() {
  std::vector<Row> rows;
  while (step()) rows.push_back(row());
  return rows;
}

// Rows are discarded but still stepped through, so that a statement returning some, such as INSERT
// with RETURNING, runs to its end.
void Statement::run() {
  while (step()) {
  }
}

// Readies the statement for another run; bound values stay until they are bound again.
void Statement::reset() {
  // The result repeats the error of the last step, which step() already threw.
  sqlite3_reset(stmt_);
}

int Statement::parameter_index(std::string_view name) const {
  // SQLite counts the prefix as part of the name, so a parameter written ":id" is looked up as
  // ":id". The copy supplies the terminating zero.
  const int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  // Parameters are numbered from 1, which leaves 0 to mean not found.
  if (index == 0) {
    throw Error(SQLITE_RANGE, "no SQL parameter named " + std::string(name));
  }
  return index;
}

// Binding to a statement that has been stepped and not reset is among the failures that end here.
void Statement::check_bind(int result) const {
  if (result != SQLITE_OK) fail_on(sqlite3_db_handle(stmt_), result);
}

void Statement::bind_null(int index) { check_bind(sqlite3_bind_null(stmt_, index)); }

void Statement::bind_int64(int index, std::int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind_double(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL instead of the empty text.
  const char* data = value.data() ? value.data() : "";
  // SQLITE_TRANSIENT has SQLite copy the text during the call, so the caller's view needn't
  // outlive it.
  check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  if (value.empty()) {
    // A null pointer would bind NULL instead of the empty blob.
    check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return;
  }
  check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

// --- Connection ---

std::string file_uri(const std::filesystem::path& path) {
  const std::u8string absolute = std::filesystem::absolute(path).generic_u8string();
  std::string uri = "file://";
  if (absolute.empty() || absolute.front() != u8'/') uri += '/';  // "C:/..." on Windows
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char8_t unit : absolute) {
    const auto c = static_cast<unsigned char>(unit);
    // A "?" in a file name becomes "%3F"; left bare it would start the query part, where open()
    // appends the mode.
    if (is_uri_unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri;
}

Connection Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
  configure_library();
  std::string uri = file_uri(path);
  int flags = SQLITE_OPEN_URI | kOpenFlags;
  // read_only wins over create. With neither, a missing file is an error instead of a new empty
  // database.
  if (options.read_only) {
    uri += "?mode=ro";
    flags |= SQLITE_OPEN_READONLY;
  } else if (options.create) {
    uri += "?mode=rwc";
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    uri += "?mode=rw";
    flags |= SQLITE_OPEN_READWRITE;
  }
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  Connection connection(db);  // closes a half-opened handle on failure too
  if (result != SQLITE_OK) {
    // The message is copied while the handle is open; the throw closes it.
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
    throw Error(extended_code(db, result), message + ": " + path.string());
  }
  sqlite3_extended_result_codes(db, 1);
  // A locked database is waited for up to this long before SQLITE_BUSY is reported.
  sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
  return connection;
}

Connection Connection::open_memory() {
  configure_library();
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(
      ":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | kOpenFlags, nullptr);
  Connection connection(db);
  if (result != SQLITE_OK) fail_on(db, result);
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

// SQLite gets its own copy, which it may enlarge and frees on closing, so the caller's bytes are
// not needed after the call.
Connection Connection::deserialize(std::span<const std::uint8_t> bytes) {
  Connection connection = open_memory();
  const auto size = static_cast<sqlite3_int64>(bytes.size());
  // At least one byte is requested, because sqlite3_malloc64 returns null for 0 and an empty input
  // would pass for a lack of memory.
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(std::max<sqlite3_uint64>(1, size)));
  if (!buffer) throw Error(SQLITE_NOMEM, "out of memory");
  if (size > 0) std::memcpy(buffer, bytes.data(), bytes.size());
  // SQLite owns the buffer from here on, also when the call fails.
  const int result =
      sqlite3_deserialize(connection.db_, "main", buffer, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (result != SQLITE_OK) connection.fail(result);
  return connection;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // With sqlite3_close_v2, statements not yet finalized keep the old connection alive until they
    // are.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// Closing rolls back any transaction still open.
Connection::~Connection() { sqlite3_close_v2(db_); }

void Connection::fail(int result) const { fail_on(db_, result); }

// Runs every statement in the text in order and stops at the first failure; without an open
// transaction, those before it keep their effect.
void Connection::exec(std::string_view sql) {
  char* message = nullptr;
  const int result = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (result != SQLITE_OK) {
    // Copied first, because SQLite's message must be freed before the throw.
    const std::string text = message ? message : sqlite3_errstr(result);
    sqlite3_free(message);
    throw Error(extended_code(db_, result), text);
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int result =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (result != SQLITE_OK) fail(result);
  // Empty text or a lone comment prepares without error but yields no statement.
  if (!stmt) throw Error(SQLITE_MISUSE, "no SQL statement in: " + std::string(sql));
  // Owned from here, so the throw below finalizes it.
  Statement statement(stmt);

  // A second statement would silently never run; comments and whitespace
  // prepare to nothing.
  const std::string_view rest(tail, sql.data() + sql.size() - tail);
  // The rest is compiled and never run. "SELECT 1; -- x" passes, "SELECT 1; SELECT 2" yields an
  // extra statement, and trailing text that isn't SQL gives an error; the last two are refused.
  sqlite3_stmt* extra = nullptr;
  const int rest_result =
      sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
  sqlite3_finalize(extra);
  if (rest_result != SQLITE_OK || extra) {
    throw Error(SQLITE_MISUSE, "more than one SQL statement in: " + std::string(sql));
  }
  return statement;
}

// Counts the rows of the latest INSERT, UPDATE or DELETE; a SELECT in between leaves the number as
// it was.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// SQLite switches autocommit off at BEGIN and on again at COMMIT or ROLLBACK, its own rollbacks
// included.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Blob Connection::serialize(const std::string& schema) const {
  sqlite3_int64 size = 0;
  unsigned char* data = sqlite3_serialize(db_, schema.c_str(), &size, 0);
  if (!data) {
    if (size == 0) return {};  // a database without any page yet
    throw Error(SQLITE_NOMEM, "cannot serialize database " + schema);
  }
  Blob bytes(data, data + size);
  sqlite3_free(data);
  return bytes;
}

void Connection::backup_to(Connection& target) const {
  sqlite3_backup* backup = sqlite3_backup_init(target.db_, "main", db_, "main");
  // SQLite records a failure to start on the target connection, not on the source.
  if (!backup) target.fail(sqlite3_errcode(target.db_));
  // -1 copies all pages in a single step.
  const int step = sqlite3_backup_step(backup, -1);
  // Finishing comes before either check, so that the backup is released even when the step failed.
  const int finish = sqlite3_backup_finish(backup);
  // Tested on its own because finishing does not report a step that stopped on a busy or locked
  // database.
  if (step != SQLITE_DONE) throw Error(step, sqlite3_errstr(step));
  if (finish != SQLITE_OK) target.fail(finish);
}

// --- Transaction ---

Transaction::Transaction(Connection& connection, Mode mode) : connection_(connection) {
  // If BEGIN fails, the constructor throws and the destructor doesn't run, so there is no rollback
  // of a transaction that never began.
  connection_.exec(begin_statement(mode));
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    rollback();
  } catch (...) {
    // A destructor cannot report it; closing the connection, which follows
    // in every unit of work, rolls back whatever is still open.
  }
}

void Transaction::commit() {
  if (!open_) throw std::logic_error("transaction already finished");
  // A failed COMMIT (e.g. busy) leaves the transaction open for rollback.
  connection_.exec("COMMIT");
  // Reached only when COMMIT succeeded; otherwise the flag stays set and the destructor rolls
  // back.
  open_ = false;
}

void Transaction::rollback() {
  // Cleared first, so that a ROLLBACK that throws is not tried again by the destructor.
  open_ = false;
  // SQLite may already have rolled back on its own after some errors.
  if (connection_.in_transaction()) connection_.exec("ROLLBACK");
}

}  // namespace zivora::sqlite
