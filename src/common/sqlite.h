#pragma once
// A thin RAII layer over SQLite.
//
// Database work opens a Connection for one unit of work, runs it as one
// transaction and closes it; a Connection is never kept or shared between
// threads. Writers wait through the busy timeout and never retry: when it
// expires the statement fails with an Error whose code() is SQLITE_BUSY.
#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "platform/errors.h"

namespace zivora::sqlite {

using Blob = std::vector<std::uint8_t>;

class Error : public std::runtime_error {
 public:
  Error(int extended_code, const std::string& message);

  int code() const noexcept { return extended_code_ & 0xff; }  // primary code, e.g. SQLITE_BUSY
  int extended_code() const noexcept { return extended_code_; }
  bool busy() const noexcept { return code() == SQLITE_BUSY; }

 private:
  int extended_code_;
};

// One column value of a result row, in the storage class SQLite returned.
using Cell = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A result row copied out of its statement, readable by column position or
// by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells);

  std::size_t size() const { return cells_.size(); }
  const std::vector<std::string>& names() const { return *names_; }
  // Throws std::out_of_range for an unknown column.
  std::size_t index_of(std::string_view name) const;

  const Cell& cell(std::size_t index) const { return cells_.at(index); }
  const Cell& cell(std::string_view name) const { return cell(index_of(name)); }
  bool is_null(std::size_t index) const { return cell(index).index() == 0; }
  bool is_null(std::string_view name) const { return is_null(index_of(name)); }

  // T is an integer type, bool, double, std::string, Blob or std::optional of
  // one of them. Throws zivora::TypeError when the cell holds another kind
  // (an integer reads as double, nothing else converts) or, unless T is an
  // optional, is NULL.
  template <typename T>
  T get(std::size_t index) const;
  template <typename T>
  T get(std::string_view name) const {
    return get<T>(index_of(name));
  }

  // The row as a JSON record keyed by column name; a blob throws TypeError.
  json::Value to_json() const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), names_(std::move(other.names_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Accepts integers, bool, double, text
  // (std::string, std::string_view, const char*), Blob or std::span of
  // bytes, nullptr / std::nullopt for NULL, and std::optional of these.
  template <typename T>
  Statement& bind(int index, const T& value);
  // Named parameters (":name", "@name", "$name"), including the prefix.
  template <typename T>
  Statement& bind(std::string_view name, const T& value) {
    return bind(parameter_index(name), value);
  }
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row; false when the statement has finished.
  bool step();
  // The current row, after step() returned true.
  Row row();
  // Steps to the end and returns every row.
  std::vector<Row> all();
  // Runs the statement to the end, discarding rows.
  void run();

  // Makes the statement ready to run again; bindings are kept.
  void reset();

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int parameter_index(std::string_view name) const;
  void check_bind(int result) const;
  void bind_null(int index);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::span<const std::uint8_t> value);

  sqlite3_stmt* stmt_;
  std::shared_ptr<const std::vector<std::string>> names_;  // filled on first row()
};

struct OpenOptions {
  // Opens through a "file:...?mode=ro" URI; never creates the file.
  bool read_only = false;
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(15);
  // Creates a missing database file (ignored when read_only).
  bool create = true;
};

class Connection {
 public:
  static Connection open(const std::filesystem::path& path, const OpenOptions& options = {});
  // A private in-memory database.
  static Connection open_memory();
  // An in-memory database holding a copy of the bytes that serialize() gave.
  static Connection deserialize(std::span<const std::uint8_t> bytes);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of one or more statements without parameters.
  void exec(std::string_view sql);
  // Prepares exactly one statement; text after it other than whitespace and
  // comments is refused.
  Statement prepare(std::string_view sql);

  template <typename... Args>
  std::vector<Row> query(std::string_view sql, const Args&... args) {
    return prepare(sql).bind_all(args...).all();
  }
  template <typename... Args>
  std::optional<Row> query_one(std::string_view sql, const Args&... args) {
    Statement statement = prepare(sql);
    statement.bind_all(args...);
    if (!statement.step()) return std::nullopt;
    return statement.row();
  }
  // Runs one statement to the end and returns changes().
  template <typename... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    prepare(sql).bind_all(args...).run();
    return changes();
  }

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;

  // The whole database ("main" or an attached schema) as the bytes of a
  // database file.
  Blob serialize(const std::string& schema = "main") const;
  // Copies this database into target's "main" with the online backup.
  void backup_to(Connection& target) const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  [[noreturn]] void fail(int result) const;

  sqlite3* db_;
};

enum class Mode { Deferred, Immediate, Exclusive };

// Holds a transaction open; rolls it back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection, Mode mode = Mode::Deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  void rollback();

 private:
  Connection& connection_;
  bool open_ = true;
};

// One unit of work: opens the database, runs fn(Connection&) inside one
// transaction, commits when fn returns and rolls back when it throws; the
// connection is closed either way. Returns what fn returns.
template <typename Fn>
auto with_transaction(const std::filesystem::path& path, const OpenOptions& options, Mode mode,
                      Fn&& fn) {
  Connection connection = Connection::open(path, options);
  Transaction transaction(connection, mode);
  if constexpr (std::is_void_v<std::invoke_result_t<Fn&, Connection&>>) {
    fn(connection);
    transaction.commit();
  } else {
    auto result = fn(connection);
    transaction.commit();
    return result;
  }
}

// The "file:" URI of a path, reserved characters percent-encoded, without
// a query part.
std::string file_uri(const std::filesystem::path& path);

// --- templates ---

template <typename T>
Statement& Statement::bind(int index, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (detail::is_optional<V>::value) {
    if (value) {
      bind(index, *value);
    } else {
      bind_null(index);
    }
  } else if constexpr (std::is_same_v<V, std::nullptr_t> || std::is_same_v<V, std::nullopt_t>) {
    bind_null(index);
  } else if constexpr (std::is_same_v<V, bool>) {
    bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<V>) {
    static_assert(sizeof(V) < 8 || std::is_signed_v<V>,
                  "64-bit unsigned values do not fit SQLite integers");
    bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<V>) {
    bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const V&, std::span<const std::uint8_t>>) {
    bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(!sizeof(V), "unsupported SQLite parameter type");
  }
  return *this;
}

template <typename T>
T Row::get(std::size_t index) const {
  const Cell& value = cell(index);
  if constexpr (detail::is_optional<T>::value) {
    if (value.index() == 0) return std::nullopt;
    return get<typename T::value_type>(index);
  } else {
    if (value.index() == 0) {
      throw TypeError("column " + names_->at(index) + " is NULL");
    }
    if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
      if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        if constexpr (std::is_same_v<T, bool>) {
          return *integer != 0;
        } else {
          if (!std::in_range<T>(*integer)) {
            throw TypeError("column " + names_->at(index) + " out of range");
          }
          return static_cast<T>(*integer);
        }
      }
    } else if constexpr (std::is_same_v<T, double>) {
      if (const auto* real = std::get_if<double>(&value)) return *real;
      if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*integer);
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* text = std::get_if<std::string>(&value)) return *text;
    } else if constexpr (std::is_same_v<T, Blob>) {
      if (const auto* blob = std::get_if<Blob>(&value)) return *blob;
    } else {
      static_assert(!sizeof(T), "unsupported SQLite column type");
    }
    throw TypeError("column " + names_->at(index) + " holds another type");
  }
}

}  // namespace zivora::sqlite
