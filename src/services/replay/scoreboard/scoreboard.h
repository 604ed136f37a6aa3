#pragma once
// The table's manual scoreboard, a component of the replay service: one
// board record per game scope (the table and its newest recording session),
// the undo history of every board, the table's game preferences and the
// Center sessions' carried-over scopes, all in `scoreboard.sqlite`.
//
// The object keeps nothing but its owner, the file's path and the clock, so
// every request thread uses it without a lock: each unit of work opens its
// own connection, and every read-modify-write is one "BEGIN IMMEDIATE"
// transaction, which SQLite serialises.
#include <filesystem>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "services/replay/replay_core/replay_error.h"

namespace zivora::replay {
class ReplayCore;
class Responder;
}  // namespace zivora::replay
namespace zivora::obs {
class Installation;
}

namespace zivora::scoreboard {

// Wall-clock Unix seconds with fraction.
using WallClock = std::function<double()>;

// Who the write gate admitted: the table it acts for, and whether it may
// change the board (administration and paired displays) or only read it.
struct Actor {
  std::string table;
  bool editable = false;
};

class Scoreboard {
 public:
  // Creates `scoreboard.sqlite` in the data folder with its four tables when
  // missing; an existing file keeps every row. Database errors pass up.
  Scoreboard(replay::ReplayCore& replay, const obs::Installation& installation,
             WallClock now = unix_now);

  // The write gate of the table screens' routes. With `write`, only
  // administration and a paired display pass (403 otherwise); without it a
  // viewer grant is read-only access (its 401 refusals pass up).
  Actor actor(const replay::Responder& handler, bool write = false) const;
  // Serves one request under "/api/score/", whatever its method.
  void handle(replay::Responder& handler, const std::string& method, const std::string& path) const;

  // A new connection for one unit of work, 10 s busy timeout.
  sqlite::Connection db() const;
  // A new board record with the defaults.
  static json::Value initial();
  // The board of a scope through the caller's connection: the stored
  // fields over the defaults.
  static json::Value read(sqlite::Connection& connection, const std::string& scope);

  // The game scope of the table's board now; 404 for another table.
  std::string scope(const std::string& table) const;
  // The table's preferences record, or the defaults while none is stored.
  json::Value preferences(const std::string& table) const;
  // Replaces the record, checked against its revision; the record stored.
  json::Value save_preferences(const std::string& table, const json::Value& body) const;
  // The public view of the table's current board.
  json::Value view(const std::string& table) const;
  // Applies one revision-checked score action in one transaction; the view
  // after the commit.
  json::Value change(const std::string& table, const json::Value& body) const;

  replay::ReplayCore& replay;
  // Tells administration and the table's own screens from a viewer.
  const obs::Installation& installation;
  const std::filesystem::path path;

 private:
  const WallClock now_;
};

}  // namespace zivora::scoreboard
