/*
 * Builds a point-of-sale database and plays the program that writes to it. Rows go in through the
 * one connection held in writer_; opening, moving or closing an account changes its row first and
 * then adds the matching event. touch() and fill() write only to till_log. The journal and the
 * growing log are raw bytes put beside the database without SQLite, and the thread that grows the
 * log runs until its limit or stop_log(), which the destructor also calls.
 */
#include "support/pos_database.h"

#include <chrono>
#include <fstream>
#include <future>

namespace zivora::testing {
namespace fs = std::filesystem;
namespace {

fs::path prepared(const fs::path& folder) {
  fs::create_directories(folder / "KorvanePOS");
  return folder / "KorvanePOS" / "korvane.db";
}

void bind_value(sqlite::Statement& statement, int index, const json::Value& value) {
  if (value.is_string()) {
    statement.bind(index, value.get<std::string>());
  } else {
    statement.bind(index, value.get<std::int64_t>());
  }
}

}  // namespace

PosDatabase::PosDatabase(const fs::path& folder)
    : path_(prepared(folder)), writer_(sqlite::Connection::open(path_)) {
  writer_.exec("PRAGMA journal_mode=WAL");
  // With automatic checkpoints off, writes stay in the log while the connection is open, until
  // fill() asks for a checkpoint.
  writer_.exec("PRAGMA wal_autocheckpoint=0");
  // The identifier columns declared without a type have no affinity, so SQLite keeps an integer 7
  // and a text '7' as different values.
  writer_.exec(
      "CREATE TABLE service_points(id, branch_id, name TEXT, kind TEXT, active INTEGER);"
      "CREATE TABLE accounts(id INTEGER PRIMARY KEY, branch_id, point_id, opened_at TEXT, status "
      "TEXT);"
      "CREATE TABLE account_events(id INTEGER PRIMARY KEY, account_id, action TEXT, created_at "
      "TEXT);"
      "CREATE TABLE till_log(id INTEGER PRIMARY KEY, note TEXT);");
}

PosDatabase::~PosDatabase() { stop_log(); }

void PosDatabase::add_point(const json::Value& id, const json::Value& branch,
                            const std::string& name, const std::string& kind, int active) {
  sqlite::Statement statement = writer_.prepare("INSERT INTO service_points VALUES(?,?,?,?,?)");
  bind_value(statement, 1, id);
  bind_value(statement, 2, branch);
  statement.bind(3, name).bind(4, kind).bind(5, active);
  statement.run();
}

std::int64_t PosDatabase::open_account(const json::Value& branch, const json::Value& point,
                                       const std::string& opened_at) {
  sqlite::Statement statement =
      writer_.prepare("INSERT INTO accounts(branch_id,point_id,opened_at,status) VALUES(?,?,?,?)");
  bind_value(statement, 1, branch);
  bind_value(statement, 2, point);
  statement.bind(3, opened_at).bind(4, "abierta");
  statement.run();
  // Read before event() inserts a row of its own, which would replace this value.
  const std::int64_t account = writer_.last_insert_rowid();
  event(account, "open", opened_at);
  return account;
}

void PosDatabase::move_account(std::int64_t account, const json::Value& point,
                               const std::string& at) {
  sqlite::Statement statement = writer_.prepare("UPDATE accounts SET point_id=? WHERE id=?");
  bind_value(statement, 1, point);
  statement.bind(2, account);
  statement.run();
  event(account, "point_transfer", at);
}

void PosDatabase::start_timer(std::int64_t account, const std::string& at) {
  event(account, "timer_start", at);
}

void PosDatabase::close_account(std::int64_t account, const std::string& at) {
  writer_.execute("UPDATE accounts SET status='cerrada' WHERE id=?", account);
  event(account, "close", at);
}

void PosDatabase::touch() { writer_.execute("INSERT INTO till_log(note) VALUES('x')"); }

void PosDatabase::fill(std::size_t bytes) {
  const std::string note(4000, 'n');
  writer_.exec("BEGIN");
  // Whole notes of 4000 bytes are written, so asking for 10000 gives three rows with 12000 bytes
  // of notes.
  for (std::size_t written = 0; written < bytes; written += note.size()) {
    writer_.execute("INSERT INTO till_log(note) VALUES(?)", note);
  }
  writer_.exec("COMMIT");
  writer_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

void PosDatabase::event(std::int64_t account, const std::string& action, const std::string& at) {
  writer_.execute("INSERT INTO account_events(account_id,action,created_at) VALUES(?,?,?)", account,
                  action, at);
}

void PosDatabase::write_journal() {
  std::ofstream(path_.string() + "-journal", std::ios::binary) << "journal in progress";
}

// stop_log() must come before a second call, because assigning to a thread that is still joinable
// ends the program.
void PosDatabase::keep_log_growing() {
  growing_ = true;
  std::promise<void> first_write;
  grower_ = std::thread([this, &first_write] {
    std::ofstream log(path_.string() + "-wal", std::ios::binary | std::ios::app);
    log << std::string(4096, 'w') << std::flush;
    first_write.set_value();
    // Bounded, so a test stuck beside it cannot fill the disk.
    for (int blocks = 0; growing_ && blocks < 16384; ++blocks) {
      // 16384 blocks of 4096 bytes make 64 MiB, after which the log stops growing even without
      // stop_log().
      log << std::string(4096, 'w') << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Waits for the first block, so that the caller goes on only once the thread has begun writing.
  first_write.get_future().wait();
}

void PosDatabase::stop_log() {
  growing_ = false;
  // The thread is not joinable when no log was started or it was already stopped, so repeated
  // calls do no harm.
  if (grower_.joinable()) grower_.join();
}

}  // namespace zivora::testing
