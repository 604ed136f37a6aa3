// The score database and the board record: construction, connections, the
// defaults and how a stored board is read back; the shared value checks of
// the rules.
#include <chrono>
#include <limits>

#include "platform/errors.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/scoreboard/board_rules.h"
#include "services/replay/scoreboard/scoreboard.h"

namespace zivora::scoreboard {
namespace {

// SQLite admits one writer at a time. With this wait a second request queues for the lock instead
// of failing at once as busy.
constexpr std::chrono::seconds kBusyTimeout{10};
constexpr json::WriteForm kStoredForm{false, true, ", ", ": "};

// IF NOT EXISTS lets this run at every start, but it also means that a column changed here does
// not reach a file that already has the table. The history id grows with each insert, and undo
// relies on that to find a scope's newest row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS boards(scope TEXT PRIMARY KEY,body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS score_history(id INTEGER PRIMARY KEY,scope TEXT NOT NULL,"
    "body TEXT NOT NULL,at REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS table_preferences(table_id TEXT PRIMARY KEY,body TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS center_game_scopes(session_id TEXT PRIMARY KEY,"
    "scope TEXT NOT NULL);";

std::filesystem::path database_path(const json::Value& config) {
  return std::filesystem::path(config.at("dataDir").get<std::string>()) / "scoreboard.sqlite";
}

}  // namespace

replay::ReplayError error(int status, const std::string& message) { return {status, message}; }

// `path` is initialised before the body runs, which db() depends on. The tables are created in one
// transaction, so a failure part way leaves none of the new ones behind.
Scoreboard::Scoreboard(replay::ReplayCore& replay, const obs::Installation& installation,
                       WallClock now)
    : replay(replay),
      installation(installation),
      path(database_path(replay.config)),
      now_(std::move(now)) {
  sqlite::Connection connection = db();
  sqlite::Transaction transaction(connection);
  connection.exec(kSchema);
  transaction.commit();
}

sqlite::Connection Scoreboard::db() const {
  return sqlite::Connection::open(path, {.busy_timeout = kBusyTimeout});
}

// The defaults describe two players, so each per-player list has two entries and must keep the
// length of `names`. A field added here also shows up on boards stored without it, because read()
// lays the stored fields over this record.
json::Value Scoreboard::initial() {
  return json::Value{
      {"mode", "carambola"},
      {"configured", false},
      {"multipleRaces", false},
      {"names", {"Jugador 1", "Jugador 2"}},
      {"scores", {0, 0}},
      {"races", {0, 0}},
      {"turn", 0},
      {"target", 0},
      {"revision", 0},
      {"startingScores", {0, 0}},
      {"balls", {"white", "yellow"}},
      {"participation", "individual"},
      {"members", json::Value::array({json::Value::array(), json::Value::array()})},
      {"countries", {"", ""}},
      {"memberCountries", json::Value::array({json::Value::array(), json::Value::array()})},
      {"turns", {0, 0}},
      {"confirmedPoints", {0, 0}},
      {"bestRuns", {0, 0}},
      {"pendingRun", 0},
      {"pendingPoints", {0, 0}},
      {"matchType", nullptr},
      {"extensionsPerPlayer", 0},
      {"extensionSeconds", 40},
      {"extensionsUsed", {0, 0}},
      {"matchStartedAt", nullptr},
      {"shotSeconds", 0},
      {"shotClock",
       {{"running", false}, {"remaining", 0}, {"startedAt", nullptr}, {"id", "initial"}}},
  };
}

// A scope without a row gives the defaults and writes nothing. Stored fields replace defaults
// whole, with no merging inside them: three stored names take the place of the default pair.
json::Value Scoreboard::read(sqlite::Connection& connection, const std::string& scope) {
  const auto row = connection.query_one("SELECT body FROM boards WHERE scope=?", scope);
  json::Value board = initial();
  if (!row) return board;
  const json::Value saved = stored_object(row->get<std::string>(0));
  for (const auto& [key, value] : saved.items()) board[key] = value;
  // Without this, a record of three names and no countries would keep the two default blanks; it
  // gets three instead. Names that are not a list give an empty list here, and player_count()
  // raises the error later.
  if (!saved.contains("countries")) {
    const json::Value& names = board.at("names");
    board["countries"] = json::Value(names.is_array() ? names.size() : 0, "");
  }
  return board;
}

bool is_mode(const json::Value& value) { return score_modes::find_mode(value) != nullptr; }

std::string stored_text(const json::Value& record) { return json::write(record, kStoredForm); }

// Text that parses but is not an object, such as "[]", is an error too, since callers go on to use
// its fields by key.
json::Value stored_object(const std::string& text) {
  json::Value value = json::parse_strict(text);
  if (!value.is_object()) throw InvalidValue("stored score record is not a JSON object");
  return value;
}

// The unsigned case comes first because is_number_integer() is also true for unsigned values:
// 9223372036854775808 would otherwise turn negative in the conversion. Fractions, strings and
// booleans give nullopt, and so does 3.0, which is held as a float.
std::optional<std::int64_t> integer(const json::Value& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::int64_t(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Both bounds are included, and a value that is not an integer is simply out of range.
bool integer_in(const json::Value& value, std::int64_t low, std::int64_t high) {
  const auto number = integer(value);
  return number && *number >= low && *number <= high;
}

std::optional<int> two_player_index(const json::Value& value) {
  if (!integer_in(value, 0, 1)) return std::nullopt;
  return int(*integer(value));
}

// Only a missing key takes the fallback; a key sent as null returns null. The result is a copy
// because callers pass temporaries as the fallback, to which a reference would dangle.
json::Value member_or(const json::Value& body, const char* key, const json::Value& fallback) {
  const auto found = body.find(key);
  return found == body.end() ? fallback : *found;
}

// The parentheses matter: they build `count` copies, so zeros(3) is [0,0,0], while braces would
// build the list [3,0].
json::Value zeros(std::size_t count) { return json::Value(count, 0); }

json::Value empty_arrays(std::size_t count) {
  json::Value lists = json::Value::array();
  for (std::size_t i = 0; i < count; ++i) lists.push_back(json::Value::array());
  return lists;
}

// The length of `names` is the number of players, and the other per-player lists are sized from
// it.
std::size_t player_count(const json::Value& s) {
  const json::Value& names = s.at("names");
  if (!names.is_array()) throw InvalidValue("stored names are not a list");
  return names.size();
}

bool any_nonzero(const json::Value& list) {
  for (const json::Value& entry : list) {
    if (entry != 0) return true;
  }
  return false;
}

// A board without the field counts as not configured.
bool configured(const json::Value& s) {
  return json::truthy(s.value("configured", json::Value(false)));
}

bool tournament(const json::Value& s) {
  return s.value("matchType", json::Value()) == "tournament";
}

// An unknown or missing mode is false rather than an error, so change() can pass the request's raw
// value before it has been checked.
bool survival_mode(const json::Value& mode) {
  const score_modes::GameMode* known = score_modes::find_mode(mode);
  return known && known->family == score_modes::Family::survival;
}

bool has_innings(const json::Value& mode) {
  const score_modes::GameMode* known = score_modes::find_mode(mode);
  return known && known->options.innings;
}

// As with has_innings(), an unknown mode simply lacks the option.
bool has_cue_balls(const json::Value& mode) {
  const score_modes::GameMode* known = score_modes::find_mode(mode);
  return known && known->options.cue_balls;
}

}  // namespace zivora::scoreboard
