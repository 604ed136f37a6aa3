#pragma once
// A stand-in for the Korvane point-of-sale database: a real SQLite
// "korvane.db" in a "KorvanePOS" folder with the three tables the observer
// reads, written in WAL mode by one held writer (no checkpoint while it
// lives, so the log keeps the recent writes). Identifiers are integers or
// texts as the test gives them; times are ISO-8601 texts.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/sqlite.h"

namespace zivora::testing {

class PosDatabase {
 public:
  // Creates `folder`/KorvanePOS/korvane.db.
  explicit PosDatabase(const std::filesystem::path& folder);
  ~PosDatabase();
  PosDatabase(const PosDatabase&) = delete;
  PosDatabase& operator=(const PosDatabase&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void add_point(const json::Value& id, const json::Value& branch, const std::string& name,
                 const std::string& kind = "mesa", int active = 1);
  // An account opened on a point, with its "open" event; answers its id.
  std::int64_t open_account(const json::Value& branch, const json::Value& point,
                            const std::string& opened_at);
  // The account moved to another point ("point_transfer").
  void move_account(std::int64_t account, const json::Value& point, const std::string& at);
  void start_timer(std::int64_t account, const std::string& at);
  void close_account(std::int64_t account, const std::string& at);
  // A write to a table the observer never reads: only the log changes.
  void touch();
  // About `bytes` of such rows moved into the database file itself, the log
  // emptied: a database of a venue that has run for years.
  void fill(std::size_t bytes);

  // A "-journal" beside the database with some bytes.
  void write_journal();
  // Appends to the write-ahead log from a thread of its own until stopped.
  void keep_log_growing();
  void stop_log();

 private:
  void event(std::int64_t account, const std::string& action, const std::string& at);

  std::filesystem::path path_;
  sqlite::Connection writer_;
  std::atomic<bool> growing_{false};
  std::thread grower_;
};

}  // namespace zivora::testing
