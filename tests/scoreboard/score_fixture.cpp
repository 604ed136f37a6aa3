/*
 * Prepares the data of the scoreboard tests and drives the service over HTTP. The constructor
 * extends the replay fixture's database before a test body starts the service. Actions go from
 * apply through act to score_post, and act reads the current view for whatever scope or revision
 * the body lacks. The session, display and board helpers bypass the service and write to the
 * database files, each through a connection of its own.
 */
#include "scoreboard/score_fixture.h"

#include "base/program/program_paths.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "services/replay/replay/replay.h"

namespace zivora::testing {

std::string error_of(const http::ClientResponse& answer) {
  return json::parse_strict(answer.body).value("error", "");
}

json::Value body_of(const http::ClientResponse& answer) { return json::parse_strict(answer.body); }

json::Value teams(const char* a, const char* b, const char* c, const char* d) {
  return json::Value::array({json::Value::array({a, b}), json::Value::array({c, d})});
}

json::Value settled(json::Value view) {
  view.erase("serverNow");
  view.erase("clockRemaining");
  return view;
}

ScoreTest::ScoreTest() {
  // The country list of the flags is the source tree's own.
  program::settle_program("scoreboard_tests", false);
  config["tableId"] = "mesa-01";
  // SQLite accepts a new NOT NULL column only with a non-null default. It also gives sessions
  // inserted without metadata an empty object.
  sqlite::Connection::open(data / "zud.avorir")
      .exec(
          "ALTER TABLE sessions ADD COLUMN metadata TEXT NOT NULL DEFAULT '{}';"
          "CREATE TABLE displays(id TEXT PRIMARY KEY, name TEXT NOT NULL, table_id TEXT NOT NULL, "
          "token_hash TEXT UNIQUE NOT NULL, created REAL NOT NULL, revoked INTEGER NOT NULL "
          "DEFAULT 0);");
}

std::string ScoreTest::pair_display(const std::string& table, bool revoked) {
  // Only the SHA-256 of the credential is stored, so the returned value is the only usable copy.
  const std::string credential = random_token();
  sqlite::Connection::open(data / "zud.avorir")
      .execute("INSERT INTO displays VALUES(?,?,?,?,?,?)", uuid4(), "Pantalla", table,
               sha256_hex(credential), unix_now(), revoked ? 1 : 0);
  return credential;
}

std::string ScoreTest::add_session_with(const std::string& metadata, const std::string& table) {
  // The metadata is stored as given, without parsing, so a test can pass broken JSON.
  const std::string sid = add_session("recording", table);
  sqlite::Connection::open(data / "zud.avorir")
      .execute("UPDATE sessions SET metadata=?, status='closed' WHERE id=?", metadata, sid);
  return sid;
}

json::Value ScoreTest::state() {
  const auto answer = call("GET", "/api/score/state", admin_token());
  EXPECT_EQ(answer.status, 200) << answer.body;
  return body_of(answer);
}

http::ClientResponse ScoreTest::score_post(const std::string& path, const std::string& body,
                                           http::Headers headers) {
  headers.add("X-Rur-Score", "1");
  headers.add("Content-Type", "application/json");
  return call("POST", path, {}, body, std::move(headers));
}

http::ClientResponse ScoreTest::act(json::Value body) {
  // A body naming both fields causes no extra read and is sent as it is, which tests of stale or
  // competing revisions depend on.
  if (!body.contains("scope") || !body.contains("revision")) {
    const json::Value view = state();
    if (!body.contains("scope")) body["scope"] = view.at("scope");
    if (!body.contains("revision")) body["revision"] = view.at("revision");
  }
  return score_post("/api/score/action", json::answer_text(body),
                    {{"Authorization", "Bearer " + admin_token()}});
}

json::Value ScoreTest::apply(json::Value body) {
  const auto answer = act(body);
  EXPECT_EQ(answer.status, 200) << json::answer_text(body) << " → " << answer.body;
  return body_of(answer);
}

void ScoreTest::store_board(const std::string& scope, const json::Value& board) {
  // The boards table must already exist; a board under the same scope is replaced.
  sqlite::Connection::open(data / "scoreboard.sqlite")
      .execute("INSERT OR REPLACE INTO boards VALUES(?,?)", scope, json::answer_text(board));
}

json::Value ScoreTest::carom_setup(json::Value extra) {
  json::Value body{
      {"action", "setup"}, {"mode", "carambola"}, {"names", {"Ana", "Luis"}}, {"initialTurn", 0}};
  // Extra fields are written last, so they override the defaults above.
  for (const auto& [key, value] : extra.items()) body[key] = value;
  return apply(body);
}

}  // namespace zivora::testing
