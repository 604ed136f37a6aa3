/*
 * Builds the surroundings of a replay test: the constructor creates the database and runs the
 * scripted table server, and start() then opens the real service on `config` with a clock the test
 * can move. The add, revoke and set helpers write rows over connections of their own, so the
 * service learns of a change only through the database file. call() and post() reach it over real
 * HTTP and need start() first. `config` has to be adjusted before start(), and stop() undoes it in
 * reverse order.
 */
#include "replay/replay_fixture.h"

#include "common/random.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "services/replay/replay/handler.h"
#include "shared/media/media_ledger.h"

namespace zivora::testing {
namespace {

// Gives two digits per byte: 16 bytes make the 32-character ids of sessions and clips.
std::string random_hex(std::size_t bytes) { return hex(random_bytes(bytes)); }

// Each caller opens its own connection, so the helpers can also run inside a table handler on a
// server thread.
sqlite::Connection open_database(const std::filesystem::path& data) {
  return sqlite::Connection::open(data / "zud.avorir");
}

}  // namespace

void send_json(http::Response& response, int status, const json::Value& value) {
  response.send(status, {{"Content-Type", "application/json"}}, json::answer_text(value));
}

// `data` is built from temp.path(), so `temp` has to stay declared before it in the class.
ReplayTest::ReplayTest() : data(temp.path() / "data") {
  std::filesystem::create_directories(data);
  open_database(data).exec(
      "CREATE TABLE broadcast_grants (id TEXT PRIMARY KEY, name TEXT NOT NULL, table_id TEXT NOT "
      "NULL, token_hash TEXT UNIQUE NOT NULL, created REAL NOT NULL, expires REAL NOT NULL, "
      "revoked INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, table_id TEXT NOT NULL, status TEXT NOT NULL, "
      "created REAL NOT NULL, closed REAL, error TEXT);"
      "CREATE TABLE clips (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, start REAL NOT NULL, "
      "end REAL NOT NULL, status TEXT NOT NULL, created REAL NOT NULL, request_key TEXT NOT "
      "NULL, error TEXT, UNIQUE(session_id, request_key));");
  open_database(data).exec(media::kLedgerSchema);
  table_ = std::make_unique<http::Server>(
      http::ServerOptions{}, [this](http::Request& request, http::Response& response) {
        std::function<void(http::Request&, http::Response&)> answer;
        {
          std::lock_guard guard(answer_lock_);
          // Copied under the lock and called outside it. A handler that waits, as at a test's
          // closed gate, would otherwise block other requests and on_table_request().
          answer = answer_;
        }
        if (answer) {
          answer(request, response);
        } else {
          send_json(response, 404, {{"error", "no"}});
        }
      });
  table_->start();
  // Filled in after the table server has started, since it takes the port from it.
  config = {{"dataDir", data.string()},
            {"apiToken", "clave-de-administracion-de-prueba-0001"},
            {"host", "127.0.0.1"},
            {"port", table_->port()}};
}

void ReplayTest::TearDown() {
  stop();
  table_.reset();
}

void ReplayTest::stop() {
  // The listener goes first because its handler holds a reference to the Replay.
  server.reset();
  replay.reset();
}

replay::Replay& ReplayTest::start() {
  // The service reads `now`, which starts at 1000 and moves only when a test sets it. Rows are
  // stamped with unix_now() instead, so moving this clock does not change the times written in
  // them.
  replay = std::make_unique<replay::Replay>(config, [this] { return now.load(); });
  // Port 0 lets the system choose a free port; call() asks the server which one it got.
  server = std::make_unique<http::Server>(replay::listener_options("127.0.0.1", 0, config),
                                          replay::listener_handler(*replay));
  server->start();
  return *replay;
}

std::string ReplayTest::add_grant(const std::string& table, double seconds, bool revoked,
                                  std::string token) {
  // The database keeps only the hash, so the returned text is the one copy of the token a test can
  // use.
  if (token.empty()) token = random_hex(20);
  open_database(data).execute(
      "INSERT INTO broadcast_grants(id,name,table_id,token_hash,created,expires,revoked) "
      "VALUES(?,?,?,?,?,?,?)",
      random_hex(8), "Laptop OBS", table, sha256_hex(token), unix_now(), unix_now() + seconds,
      revoked ? 1 : 0);
  return token;
}

void ReplayTest::revoke_all() {
  open_database(data).execute("UPDATE broadcast_grants SET revoked=1");
}

std::string ReplayTest::add_session(const std::string& status, const std::string& table) {
  const std::string sid = random_hex(16);
  open_database(data).execute("INSERT INTO sessions(id,table_id,status,created) VALUES(?,?,?,?)",
                              sid, table, status, unix_now());
  return sid;
}

void ReplayTest::place_session(const std::string& sid, const std::filesystem::path& root) {
  sqlite::Connection database = open_database(data);
  // IF NOT EXISTS lets a test place several sessions. A session id is the primary key, so placing
  // the same session twice fails.
  database.exec(
      "CREATE TABLE IF NOT EXISTS media_roots (session_id TEXT PRIMARY KEY, root TEXT NOT NULL)");
  database.execute("INSERT INTO media_roots(session_id,root) VALUES(?,?)", sid, root.string());
}

std::string ReplayTest::add_clip(const std::string& sid, double start, double end,
                                 const std::string& status, double created) {
  const std::string cid = random_hex(16);
  // The clip's own id doubles as its request_key, which keeps UNIQUE(session_id, request_key)
  // satisfied for any number of clips. A `created` of 0 stands for the present time.
  open_database(data).execute(
      "INSERT INTO clips(id,session_id,start,end,status,created,request_key) "
      "VALUES(?,?,?,?,?,?,?)",
      cid, sid, start, end, status, created == 0 ? unix_now() : created, cid);
  return cid;
}

void ReplayTest::set_clip_status(const std::string& cid, const std::string& status) {
  open_database(data).execute("UPDATE clips SET status=? WHERE id=?", status, cid);
}

http::ClientResponse ReplayTest::call(const std::string& method, const std::string& path,
                                      const std::string& token, const std::string& body,
                                      http::Headers headers) {
  http::ClientRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
  // An empty token adds no header, which leaves a test free to pass an Authorization value of its
  // own in `headers`.
  if (!token.empty()) headers.add("Authorization", "Bearer " + token);
  request.headers = std::move(headers);
  request.body = body;
  request.timeout = std::chrono::seconds(30);
  return http::fetch(request);
}

http::ClientResponse ReplayTest::post(const std::string& path, const std::string& token,
                                      const json::Value& body) {
  return call("POST", path, token, json::answer_text(body),
              {{"X-Rur-Replay", "1"}, {"Content-Type", "application/json"}});
}

void ReplayTest::on_table_request(std::function<void(http::Request&, http::Response&)> answer) {
  // Takes effect for requests that arrive later; one already being answered keeps the copy it
  // took.
  std::lock_guard guard(answer_lock_);
  answer_ = std::move(answer);
}

std::uint16_t ReplayTest::table_port() const { return table_->port(); }

}  // namespace zivora::testing
