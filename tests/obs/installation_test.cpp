// The install checks on the real replay service: the server computer, the
// administrator credential and cookie, the owner's login as the table server
// confirms it, and the automatic connection that hands out the cookie.
#include <gtest/gtest.h>

#include <mutex>

#include "base/program/build_constants.h"
#include "common/sqlite.h"
#include "replay/replay_fixture.h"

namespace zivora::testing {
namespace {

// A body without an `error` field reads as "", so comparing with a message also fails when the
// refusal carries no text.
std::string error_of(const http::ClientResponse& answer) {
  return json::parse_strict(answer.body).value("error", "");
}

// Each test shapes `config` first and then calls start(). A test that edits `config` later has to
// stop the server, reset `server` and `replay`, and start again before the edit counts.
class InstallationTest : public ReplayTest {
 protected:
  InstallationTest() { config["tableId"] = "mesa-01"; }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // The local owner account exists, so that its login is required in every
  // edition.
  void add_owner() {
    // CHECK(id=1) allows a single row, and CREATE TABLE has no IF NOT EXISTS, so SQLite rejects a
    // second call on the same database. The tests take the outcome of the login from
    // owner_answers(), not from the salt and verifier stored here.
    sqlite::Connection::open(data / "zud.avorir")
        .exec(
            "CREATE TABLE zivora_local_owner(id INTEGER PRIMARY KEY CHECK(id=1), username TEXT "
            "NOT NULL, salt BLOB NOT NULL, verifier BLOB NOT NULL, created REAL NOT NULL);"
            "INSERT INTO zivora_local_owner VALUES(1, 'dueño', x'00', x'00', 0);");
  }

  // The table server's answer to the owner status call; what it was sent.
  void owner_answers(int status, std::string body) {
    // The lambda holds its own copies of `status` and `body`, because it runs after this method
    // has returned. It answers whatever path is asked for and records the path, so a test that
    // cares about the path must check `seen_paths`.
    on_table_request([this, status, body](http::Request& request, http::Response& response) {
      {
        // Both pushes happen under one lock, so the same index in the two vectors belongs to the
        // same request. The lock is released before the answer is sent.
        std::lock_guard guard(seen_lock);
        seen_paths.push_back(request.path());
        seen_cookies.push_back(request.header("Cookie"));
      }
      response.send(status, {{"Content-Type", "application/json"}}, body);
    });
  }

  // Headers passed in replace the default instead of adding to it. A test that adds a Cookie or an
  // Origin must repeat the X-Rur-Install marker, or it is refused for the missing marker.
  http::ClientResponse connect(http::Headers headers = {{"X-Rur-Install", "1"}}) {
    return call("POST", "/api/install-admin/connect", {}, {}, std::move(headers));
  }

  // The administration cookie as the connection hands it out.
  std::string admin_cookie() {
    // Needs a started server and a table server that confirms the owner. Cutting at the first ';'
    // drops the attributes: "rur_install_admin=<value>; HttpOnly; ..." becomes
    // "rur_install_admin=<value>", ready to be sent as a Cookie header.
    const auto answer = connect();
    EXPECT_EQ(answer.status, 200) << answer.body;
    const std::string set = answer.headers.value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  // Administration shows as `canConfigure` on the preferences; anyone else
  // without a credential is refused there.
  int preferences_status(http::Headers headers) {
    // The grant argument stays empty, so the headers given here are the only credential in the
    // request.
    return call("GET", "/api/score/preferences", {}, {}, std::move(headers)).status;
  }

  std::mutex seen_lock;
  std::vector<std::string> seen_paths;    // guarded by seen_lock
  std::vector<std::string> seen_cookies;  // guarded by seen_lock
};

TEST_F(InstallationTest, TheServerComputerConnectsAsAdministration) {
  add_owner();
  owner_answers(200, R"({"authenticated": true})");
  start();
  const auto answer = connect({{"X-Rur-Install", "1"}, {"Cookie", "zivora_owner=abc; x=y"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{\"connected\": true}");
  const std::string set = answer.headers.value("Set-Cookie");
  // 18 characters of name and '=', 64 of value and 50 of attributes make 132. With the start and
  // the end checked below, the size pins the value to exactly 64 characters. Max-Age=28800 is
  // eight hours.
  ASSERT_EQ(set.size(),
            std::string("rur_install_admin=").size() + 64 +
                std::string("; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800").size());
  EXPECT_TRUE(set.starts_with("rur_install_admin="));
  EXPECT_TRUE(set.ends_with("; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800"));
  // This call sends no Cookie, so the value depends neither on the caller's cookies nor on how
  // often it is asked for.
  EXPECT_EQ(connect().headers.value("Set-Cookie"), set) << "the same value every time";
  {
    // front() is the request caused by the first connect(), the one that carried two cookies; the
    // whole header must arrive unchanged. The block ends the lock before the next calls, since a
    // table request would wait for it.
    std::lock_guard guard(seen_lock);
    ASSERT_FALSE(seen_paths.empty());
    EXPECT_EQ(seen_paths.front(), "/api/v1/owner/status");
    EXPECT_EQ(seen_cookies.front(), "zivora_owner=abc; x=y");
  }

  const std::string cookie = set.substr(0, set.find(';'));
  const auto preferences =
      call("GET", "/api/score/preferences", {}, {}, {{"Cookie", "a=1; " + cookie}});
  EXPECT_EQ(json::parse_strict(preferences.body)["canConfigure"], true);
  // From a screen of the LAN the cookie is no credential.
  EXPECT_EQ(preferences_status({{"Cookie", cookie}, {"Host", "192.168.1.9:8766"}}), 401);
}

TEST_F(InstallationTest, TheConnectionIsRefusedInOrder) {
  add_owner();
  owner_answers(200, R"({"authenticated": false})");
  start();
  // The owner's login would fail in every row, so a 403 shows that an earlier check decided. The
  // LAN row carries the marker and no Origin, which takes it past the first rule to the one about
  // the computer.
  const struct {
    const char* name;
    http::Headers headers;
    int status;
    const char* message;
  } cases[] = {
      {"no marker", {}, 403, "Origen no autorizado"},
      {"marker true", {{"X-Rur-Install", "true"}}, 403, "Origen no autorizado"},
      {"foreign origin",
       {{"X-Rur-Install", "1"}, {"Origin", "http://localhost:1"}},
       403,
       "Origen no autorizado"},
      {"LAN host",
       {{"X-Rur-Install", "1"}, {"Host", "192.168.1.9:8766"}},
       403,
       "La conexión automática requiere la computadora del servidor"},
      {"no owner login",
       {{"X-Rur-Install", "1"}},
       401,
       "Entra como ADM desde la configuración de la mesa."},
  };
  for (const auto& test : cases) {
    const auto answer = connect(test.headers);
    EXPECT_EQ(answer.status, test.status) << test.name;
    EXPECT_EQ(error_of(answer), test.message) << test.name;
    EXPECT_EQ(answer.headers.value("Set-Cookie"), "") << test.name;
  }
}

TEST_F(InstallationTest, OnlyAnExactTrueFromTheTableServerIsTheOwnersLogin) {
  add_owner();
  start();
  // Values that merely look true, 1 and "true", are refused, and so is a real true under status
  // 403. Text that is not JSON counts as no login (401), while valid JSON that is not an object
  // gives 503.
  const struct {
    int status;
    const char* body;
    int expected;
  } cases[] = {
      {200, R"({"authenticated": true})", 200},
      {200, R"({"authenticated": 1})", 401},
      {200, R"({"authenticated": "true"})", 401},
      {403, R"({"authenticated": true})", 401},
      {200, "no es json", 401},
      {200, "[true]", 503},
  };
  for (const auto& test : cases) {
    // Replaces the previous row's handler while the server keeps running.
    owner_answers(test.status, test.body);
    EXPECT_EQ(connect().status, test.expected) << test.status << " " << test.body;
  }
}

TEST_F(InstallationTest, AnUnreachableTableServerDeniesTheCookieButNotTheToken) {
  add_owner();
  owner_answers(200, R"({"authenticated": true})");
  start();
  const std::string cookie = admin_cookie();
  // Changed only after the cookie was obtained, because handing it out needs a table server that
  // answers. `apiToken` stays the same, so the 401 below cannot come from a new token.
  config["port"] = 1;  // nothing listens there
  server->stop();
  server.reset();
  replay.reset();
  start();
  EXPECT_EQ(preferences_status({{"Cookie", cookie}}), 401);
  EXPECT_EQ(
      preferences_status({{"Authorization", "Bearer " + config["apiToken"].get<std::string>()}}),
      200);
}

TEST_F(InstallationTest, TheOwnersLoginIsAskedForAsTheEditionRequires) {
  // The table server denies the login, so a 200 below can only mean that the login was not
  // required.
  owner_answers(200, R"({"authenticated": false})");
  start();
  // No local owner account: only the commercial edition still requires it.
  EXPECT_EQ(connect().status, program::COMMERCIAL_BUILD ? 401 : 200);
}

TEST_F(InstallationTest, ANewTokenRetiresTheOldCookie) {
  add_owner();
  owner_answers(200, R"({"authenticated": true})");
  start();
  const std::string cookie = admin_cookie();
  EXPECT_EQ(preferences_status({{"Cookie", cookie}}), 200);
  // The table server goes on confirming the owner, which leaves the changed token as the reason
  // for the old cookie's refusal.
  config["apiToken"] = "otra-clave-de-administracion-0002";
  server->stop();
  server.reset();
  replay.reset();
  start();
  EXPECT_EQ(preferences_status({{"Cookie", cookie}}), 401);
  EXPECT_NE(admin_cookie(), cookie);
}

TEST_F(InstallationTest, TheBearerTokenMustBeExact) {
  start();
  const std::string token = config["apiToken"].get<std::string>();
  EXPECT_EQ(preferences_status({{"Authorization", "Bearer " + token}}), 200);
  // In turn: scheme in lower case, two spaces, one character too many, no scheme, and no token
  // after the scheme.
  for (const std::string& wrong : {"bearer " + token, "Bearer  " + token, "Bearer " + token + "x",
                                   token, std::string("Bearer ")})
    EXPECT_EQ(preferences_status({{"Authorization", wrong}}), 401) << wrong;
}

TEST_F(InstallationTest, AnEmptyTokenIsNoCredential) {
  config["apiToken"] = "";
  start();
  EXPECT_EQ(preferences_status({{"Authorization", "Bearer "}}), 401);
}

// The server computer: 127.0.0.1 naming a loopback host with the listener's
// own port. A viewer grant reads the preferences; `canConfigure` tells.
TEST_F(InstallationTest, TheServerComputerIsTheLoopbackHostOnTheListenersPort) {
  config["replayHost"] = "127.0.0.5";
  start();
  // The grant gets every request to a 200, so the Host header alone decides `canConfigure`.
  const std::string grant = add_grant();
  const std::string port = std::to_string(server->port());
  const struct {
    std::string host;
    bool local;
  } cases[] = {
      {"127.0.0.1:" + port, true},  {"LOCALHOST:" + port, true}, {"127.0.0.5:" + port, true},
      {"127.0.0.1", false},         {"127.0.0.1:8765", false},   {"[::1]:" + port, false},
      {"127.0.0.2:" + port, false},
  };
  for (const auto& test : cases) {
    const auto answer = call("GET", "/api/score/preferences", grant, {}, {{"Host", test.host}});
    ASSERT_EQ(answer.status, 200) << test.host << answer.body;
    EXPECT_EQ(json::parse_strict(answer.body)["canConfigure"], test.local) << test.host;
  }
}

TEST_F(InstallationTest, OnlyALoopbackReplayHostIsAccepted) {
  // The Host sent matches the configured name and port exactly, so only the kind of address can
  // make `canConfigure` false.
  for (const char* replay_host : {"0.0.0.0", "mesa.local"}) {
    config["replayHost"] = replay_host;
    start();
    const auto answer =
        call("GET", "/api/score/preferences", add_grant(), {},
             {{"Host", std::string(replay_host) + ":" + std::to_string(server->port())}});
    EXPECT_EQ(json::parse_strict(answer.body)["canConfigure"], false) << replay_host;
    // Torn down inside the loop so that the next start() takes up the next replayHost.
    server->stop();
    server.reset();
    replay.reset();
  }
}

TEST_F(InstallationTest, TheLaptopCookieIsReadByTheCookieRules) {
  start();
  const std::string grant = add_grant();
  // The quotes around the value are not part of the grant, and the cookie before it does not get
  // in the way.
  const auto quoted = call("GET", "/api/score/preferences", {}, {},
                           {{"Cookie", "otra=1; rur_install=\"" + grant + "\""}});
  EXPECT_EQ(quoted.status, 200) << quoted.body;
  // `roto` has no '=', and that one malformed piece voids the whole header, even though a valid
  // grant stands before it.
  EXPECT_EQ(preferences_status({{"Cookie", "rur_install=" + grant + "; roto"}}), 401);
  EXPECT_EQ(preferences_status({{"Cookie", "otra=1"}}), 401);
}

TEST_F(InstallationTest, ABrowserPostNamesItsOwnHost) {
  start();
  const std::string port = std::to_string(server->port());
  const struct {
    std::string origin;
    int status;
  } cases[] = {
      {"http://127.0.0.1:" + port, 401},
      {"https://127.0.0.1:" + port, 401},
      {"http://127.0.0.1:" + port + "/x?y", 401},
      {"http://localhost:" + port, 403},
      {"null", 403},
      {"127.0.0.1:" + port, 403},
      {"//127.0.0.1:" + port, 401},
  };
  // Past the origin rule, the connection stops at the owner's login.
  add_owner();
  // The account was added after start(), so it has to be noticed while the server runs. No
  // owner_answers() is set, so no row gets as far as a 200.
  for (const auto& test : cases) {
    const auto answer = connect({{"X-Rur-Install", "1"}, {"Origin", test.origin}});
    EXPECT_EQ(answer.status, test.status) << test.origin;
  }
}

}  // namespace
}  // namespace zivora::testing
