// The table database of the session store: schema, start-up repair, the
// event log and the session view.
#include <charconv>
#include <cstdio>
#include <vector>

#include "common/api_error.h"
#include "common/problem_log.h"
#include "platform/errors.h"
#include "shared/media/media_ledger.h"
#include "table/store/store_core.h"

namespace zivora::store {
namespace chrono = std::chrono;

namespace {

// Every statement is conditional, so the script can run at each start over existing tables. The
// partial unique index active_table allows one open session per table: while a row is
// 'interrupted', inserting another 'starting' row with the same table_id fails, whereas rows in
// other states do not count.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions(
  id TEXT PRIMARY KEY,
  table_id TEXT NOT NULL,
  occupancy TEXT UNIQUE NOT NULL,
  metadata TEXT NOT NULL,
  status TEXT NOT NULL,
  created TEXT NOT NULL,
  closed TEXT,
  error TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS active_table ON sessions(table_id)
  WHERE status IN ('starting','recording','closing','interrupted');
CREATE TABLE IF NOT EXISTS requests(
  key TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  session_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY,
  session_id TEXT,
  kind TEXT NOT NULL,
  at TEXT NOT NULL,
  detail TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS incoming(
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  response TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS markers(
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  seconds REAL NOT NULL,
  note TEXT NOT NULL,
  at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS media_roots(session_id TEXT PRIMARY KEY,root TEXT NOT NULL);
)sql";

// Rows already 'interrupted' are not matched, so they keep the error they were given earlier.
constexpr std::string_view kRestartRepair =
    "UPDATE sessions SET status='interrupted',error=? "
    "WHERE status IN ('starting','recording','closing')";

// Whatever is not an integer, a real or a text becomes JSON null, SQL NULL included.
json::Value cell_json(const sqlite::Cell& cell) {
  if (std::holds_alternative<std::int64_t>(cell)) return std::get<std::int64_t>(cell);
  if (std::holds_alternative<double>(cell)) return std::get<double>(cell);
  if (std::holds_alternative<std::string>(cell)) return std::get<std::string>(cell);
  return nullptr;
}

// Reads a field of fixed width and moves `at` past it only on success. from_chars stops at the
// first character it cannot use, so the end is checked too: asked for two digits at "7:", it stops
// after one and the text is refused.
int read_digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size()) throw InvalidValue("Hora inválida: " + std::string(text));
  int value = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + at + count, value);
  if (error != std::errc() || end != text.data() + at + count) {
    throw InvalidValue("Hora inválida: " + std::string(text));
  }
  at += count;
  return value;
}

void expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) throw InvalidValue("Hora inválida: " + std::string(text));
  ++at;
}

// The columns of the sessions table that a session view shows, in its order.
constexpr std::string_view kViewColumns =
    "id,table_id,occupancy,metadata,status,created,closed,error";
// Has to match the names in kViewColumns. It is also the index of the purge time that
// recent_session_rows selects after them.
constexpr std::size_t kViewColumnCount = 8;

// The keys of the view are the column names the query returned. The metadata column holds JSON as
// text and is parsed, so it appears as a nested value and a malformed one throws.
// recordingConfirmed is true for 'recording' alone; a session still 'starting' gives false.
json::Value view_of(const sqlite::Row& row) {
  json::Value view = json::Value::object();
  for (std::size_t i = 0; i < kViewColumnCount; ++i) {
    const std::string& name = row.names()[i];
    if (name == "metadata") {
      view[name] = json::parse_strict(row.get<std::string>(i));
    } else {
      view[name] = cell_json(row.cell(i));
    }
  }
  view["recordingConfirmed"] = view["status"] == "recording";
  return view;
}

// `at`: the time of the session's purge, none while its media is kept.
void add_purge(json::Value& view, const sqlite::Cell* at) {
  view["mediaAvailable"] = at == nullptr;
  view["deletedAt"] = at ? cell_json(*at) : json::Value(nullptr);
}

}  // namespace

std::string now() { return time_text(chrono::system_clock::now()); }

// Reads the text left to right, with `at` as the shared cursor, and returns a UTC time. For
// example, "2024-05-01T10:30:00.25+02:00" gives 250000 microseconds and an offset of 120 minutes;
// the minutes become 30 - 120 = -90, so the result is 08:30:00.25 UTC.
chrono::system_clock::time_point parse_time_text(std::string_view text) {
  std::size_t at = 0;
  const int year = read_digits(text, at, 4);
  expect(text, at, '-');
  const int month = read_digits(text, at, 2);
  expect(text, at, '-');
  const int day = read_digits(text, at, 2);
  if (at >= text.size() || (text[at] != 'T' && text[at] != ' ')) {
    throw InvalidValue("Hora inválida: " + std::string(text));
  }
  ++at;
  const int hour = read_digits(text, at, 2);
  expect(text, at, ':');
  const int minute = read_digits(text, at, 2);
  expect(text, at, ':');
  const int second = read_digits(text, at, 2);
  long long micros = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the sixth are consumed but dropped, so the fraction is cut and not rounded:
      // ".1234567" gives 123456. The loop below scales shorter fractions up, so ".5" gives 500000.
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) throw InvalidValue("Hora inválida: " + std::string(text));
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  // A text without an offset is taken as UTC.
  int offset_minutes = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      const int sign = text[at] == '-' ? -1 : 1;
      ++at;
      const int hours = read_digits(text, at, 2);
      expect(text, at, ':');
      const int minutes = read_digits(text, at, 2);
      offset_minutes = sign * (hours * 60 + minutes);
    }
  }
  // Anything left after the offset, or after a 'Z' that is not the last character, makes the text
  // invalid.
  if (at != text.size()) throw InvalidValue("Hora inválida: " + std::string(text));
  const chrono::year_month_day date{chrono::year(year), chrono::month(month), chrono::day(day)};
  // The calendar check also refuses days a month lacks, such as 30 February. A leap second written
  // as 60 is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    throw InvalidValue("Hora inválida: " + std::string(text));
  }
  // The minutes may be negative or above 59 here; adding durations carries them into the hour and
  // the day.
  return chrono::sys_days(date) + chrono::hours(hour) + chrono::minutes(minute - offset_minutes) +
         chrono::seconds(second) + chrono::microseconds(micros);
}

std::string event_code(std::string_view kind) {
  std::string code(kind);
  for (char& c : code) {
    if (c == '.') c = '_';
  }
  return code;
}

// Looks for the words anywhere in the kind, with case respected, so a kind that merely contains
// "failed" is critical.
std::string event_severity(std::string_view kind) {
  return kind.find("interrupted") != std::string_view::npos ||
                 kind.find("failed") != std::string_view::npos
             ? "critical"
             : "info";
}

// The repair must come before the query: it turns sessions left open by the earlier process into
// 'interrupted' ones, and the query then returns these together with those interrupted before. The
// folders are swept after the database call has returned.
void StoreCore::prepare_database() {
  const std::vector<std::string> interrupted = db([](sqlite::Connection& connection) {
    connection.exec(kSchema);
    connection.exec(media::kLedgerSchema);
    connection.execute(kRestartRepair, kRestartRepaired);
    std::vector<std::string> sids;
    for (const sqlite::Row& row :
         connection.query("SELECT id FROM sessions WHERE status='interrupted'"))
      sids.push_back(row.get<std::string>(0));
    return sids;
  });
  // No recorder of this process runs yet, and those of the one before died
  // with it: what they were writing is torn.
  for (const std::string& sid : interrupted) {
    // Caught for each session, so one whose media folder cannot be resolved is logged and neither
    // stops the sweep of the others nor the start.
    try {
      sweep_torn_parts(sid, media(sid));
    } catch (const std::exception& error) {
      log_problem("fragmentos de la grabación " + sid, error.what());
    }
  }
}

// The row is inserted first; if that throws, no health event is sent. The health callback gets the
// kind in code form, with "a.b" turned into "a_b", while the table keeps the kind as given.
void StoreCore::event(const std::optional<std::string>& sid, std::string_view kind,
                      std::string_view detail) {
  db([&](sqlite::Connection& connection) {
    connection.execute("INSERT INTO events(session_id,kind,at,detail) VALUES(?,?,?,?)", sid, kind,
                       now(), detail);
  });
  health_event(event_code(kind), event_severity(kind));
}

json::Value StoreCore::session(std::string_view sid) const {
  sqlite::Connection connection = connect();
  return session(sid, connection);
}

// Uses the caller's connection for both reads. An unknown session ends in a 404 before the purge
// is looked up; a row in retention_purges makes mediaAvailable false and supplies deletedAt.
json::Value StoreCore::session(std::string_view sid, sqlite::Connection& connection) const {
  auto row = db(connection, [&](sqlite::Connection& connection) {
    return connection.query_one("SELECT " + std::string(kViewColumns) + " FROM sessions WHERE id=?",
                                sid);
  });
  if (!row) throw ApiError(404, "Sesión no encontrada");
  json::Value view = view_of(*row);

  auto purge = db(connection, [&](sqlite::Connection& connection) {
    return connection.query_one("SELECT at FROM retention_purges WHERE session_id=?", sid);
  });
  add_purge(view, purge ? &purge->cell(0) : nullptr);
  return view;
}

// Fetches each purge time within the same query, which spares a second lookup per session. It must
// stay the last column, because recent_session_view finds it at index kViewColumnCount. The order
// compares `created` as text, so it follows time only while those texts share one format.
std::vector<sqlite::Row> StoreCore::recent_session_rows(std::size_t limit,
                                                        sqlite::Connection& connection) const {
  // `at` is never NULL, so NULL there means no purge.
  return connection.query("SELECT " + std::string(kViewColumns) +
                              ",(SELECT at FROM retention_purges WHERE session_id=sessions.id)"
                              " FROM sessions ORDER BY created DESC LIMIT ?",
                          static_cast<std::int64_t>(limit));
}

// Takes only rows from recent_session_rows: it reads a ninth cell, which the row fetched by
// session does not have.
json::Value StoreCore::recent_session_view(const sqlite::Row& row) {
  json::Value view = view_of(row);
  const sqlite::Cell& at = row.cell(kViewColumnCount);
  add_purge(view, std::holds_alternative<std::nullptr_t>(at) ? nullptr : &at);
  return view;
}

}  // namespace zivora::store
