// The replay service over loopback: answer headers, the router's order and
// refusals, the POST guard, diagnostics and the ranged VP8 copies.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>

#include "common/sha256.h"
#include "replay/replay_fixture.h"
#include "services/replay/replay/handler.h"
#include "services/replay/replay_core/quick_replay.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/temp_dir.h"
#include "support/ts_source.h"

namespace zivora::testing {
namespace {

// Keeps the order and any repeats, so comparing the result checks the sequence of the headers as
// well as their presence.
std::vector<std::string> names_of(const http::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  return names;
}

// Gives an empty string when the object has no "error", which lets one comparison serve successes
// too. The body has to be JSON, or parsing throws.
std::string error_of(const http::ClientResponse& answer) {
  return json::parse_strict(answer.body).value("error", "");
}

TEST_F(ReplayTest, HealthAnswersWithTheFixedHeadersInOrder) {
  start();
  // The query must not keep the path from matching, and no token is sent: the health check is
  // open.
  const auto answer = call("GET", "/health?x=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"service\": \"rur-replay\", \"status\": \"ok\"}");
  EXPECT_EQ(names_of(answer.headers),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                      "Cache-Control", "Referrer-Policy", "X-Content-Type-Options",
                                      "Content-Security-Policy"}));
  EXPECT_EQ(answer.headers.value("Content-Security-Policy"), replay::content_security_policy());
  EXPECT_TRUE(replay::content_security_policy().starts_with(
      "default-src 'self'; script-src 'self'; style-src 'self' 'sha256-"));
}

// The policy names the replay page's inline style by hash: a style edited
// without a new hash would leave the page unstyled in the browser.
TEST_F(ReplayTest, ThePolicyAdmitsTheOneInlineStyleOfTheReplayPage) {
  start();
  // Reads the page from the source tree, so editing its style without changing the policy makes
  // this test fail.
  std::ifstream file(std::filesystem::path(ZIVORA_TEST_SOURCE_DIR) / "web" / "replay.html");
  const std::string page{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const auto open = page.find("<style>");
  const auto close = page.find("</style>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(page.find("<style", open + 1), std::string::npos) << "one inline style";
  // 7 is the length of "<style>". The browser hashes exactly the text between the tags, line
  // breaks included, so nothing may be trimmed here.
  const std::string style = page.substr(open + 7, close - open - 7);

  const std::string digest = sha256(style);
  // Base64 turns the 32 digest bytes into 44 characters, and EVP_EncodeBlock adds a closing zero
  // byte, so 64 is enough.
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, reinterpret_cast<const unsigned char*>(digest.data()),
                  static_cast<int>(digest.size()));
  const std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
  const auto answer = call("GET", "/health");
  EXPECT_NE(
      answer.headers.value("Content-Security-Policy").find("style-src 'self' " + source + ";"),
      std::string::npos)
      << "the policy needs " << source;
}

TEST_F(ReplayTest, JsonAnswersCarryRawUtf8AndCountBytes) {
  start();
  const auto answer = call("GET", "/api/state", "x");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, "{\"error\": \"Acceso de transmisión requerido\"}");
  // The "ó" goes out as two raw bytes instead of an escape, so the 44 characters of this body
  // count as 45.
  EXPECT_EQ(answer.headers.value("Content-Length"), std::to_string(answer.body.size()));
  EXPECT_EQ(answer.headers.value("Content-Type"), "application/json");
}

TEST_F(ReplayTest, TableScreenPathsGetCrossOriginHeadersOnlyForTheTablesOwnPages) {
  // Set before start() so that the LAN address counts as one of the table's hosts.
  config["lanHost"] = "192.168.1.20";
  start();
  // The origin must match in scheme, host and port: https, a missing port, port 8766 or a foreign
  // host is refused. Host names compare without regard to case, and port 8775 is accepted beside
  // the configured table port. The last row has a good origin on a path that is not a table
  // screen.
  const struct {
    std::string path;
    std::string origin;
    bool allowed;
  } cases[] = {
      {"/api/table-review/sessions", "http://127.0.0.1:8775", true},
      {"/device-live/x/live.m3u8", "http://LOCALHOST:" + std::to_string(table_port()), true},
      {"/table-review-media/a.ts", "http://192.168.1.20:8775", true},
      {"/api/table-review/sessions", "http://127.0.0.1:8766", false},
      {"/api/table-review/sessions", "https://127.0.0.1:8775", false},
      {"/api/table-review/sessions", "http://127.0.0.1", false},
      {"/api/table-review/sessions", "http://10.0.0.9:8775", false},
      {"/api/table-review/sessions", "no es un origen", false},
      {"/health", "http://127.0.0.1:8775", false},
  };
  for (const auto& c : cases) {
    // The status is not checked; only the headers are of interest, whatever the route answers.
    const auto answer = call("GET", c.path, {}, {}, {{"Origin", c.origin}});
    const auto names = names_of(answer.headers);
    if (c.allowed) {
      ASSERT_GE(names.size(), 3u) << c.path;
      EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
                (std::vector<std::string>{"Access-Control-Allow-Origin",
                                          "Access-Control-Allow-Credentials", "Vary"}))
          << c.origin;
      // The origin comes back exactly as it was sent, capitals included. Browsers reject a
      // wildcard for requests with credentials, so it has to be echoed.
      EXPECT_EQ(answer.headers.value("Access-Control-Allow-Origin"), c.origin);
    } else {
      EXPECT_EQ(answer.headers.value("Access-Control-Allow-Origin"), "") << c.origin;
    }
  }
}

TEST_F(ReplayTest, RouterRefusesWhatAGrantMayNotReach) {
  start();
  const std::string token = add_grant();
  // Access is checked before the path: the same POST to "/" gives 401 without a token and 403 with
  // one. The 30 letters q have the form of a token but match no grant, so the message speaks of a
  // lapsed or revoked access instead of a missing one.
  const struct {
    std::string method;
    std::string path;
    std::string token;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/", "", 401, "Acceso de transmisión requerido"},
      {"POST", "/", token, 403, "No hay acceso a grabación ni administración"},
      {"POST", "/health", token, 403, "No hay acceso a grabación ni administración"},
      {"GET", "/api/control", token, 403, "No hay acceso a grabación ni administración"},
      {"GET", "/instalar/admin/", "", 401, "Acceso de transmisión requerido"},
      {"GET", "/api/state", std::string(30, 'q'), 401, "Acceso vencido o revocado"},
  };
  for (const auto& c : cases) {
    // No marker header is sent, yet the POST rows get the router's message and not the marker's:
    // paths closed to a grant are refused before that guard runs.
    const auto answer = call(c.method, c.path, c.token, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(error_of(answer), c.error) << c.method << " " << c.path;
  }
  // An unknown method gets 501 even with a valid token.
  EXPECT_EQ(call("DELETE", "/api/state", token).status, 501);
  // The bare token is accepted; "bearer " in lower case is not removed.
  EXPECT_EQ(call("GET", "/api/state", {}, {}, {{"Authorization", token}}).status, 200);
  EXPECT_EQ(call("GET", "/api/state", {}, {}, {{"Authorization", "bearer " + token}}).status, 401);
}

TEST_F(ReplayTest, PostGuardChecksMarkerOriginAndBodyBeforeTheRoute) {
  start();
  const std::string token = add_grant();
  const std::string port = std::to_string(server->port());
  // The checks run in order: marker, origin, size, then content. The marker must be exactly "1",
  // and an Origin may be missing but otherwise has to name this listener. An empty body and one of
  // 4097 bytes are both refused with 413, while a repeated key is refused as content with 422.
  const struct {
    http::Headers headers;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {{}, "{}", 403, "Origen no autorizado"},
      {{{"X-Rur-Replay", "true"}}, "{}", 403, "Origen no autorizado"},
      {{{"X-Rur-Replay", "1"}, {"Origin", "http://127.0.0.1:1"}},
       "{}",
       403,
       "Origen no autorizado"},
      {{{"X-Rur-Replay", "1"}, {"Origin", "null"}}, "{}", 403, "Origen no autorizado"},
      {{{"X-Rur-Replay", "1"}}, "", 413, "Solicitud inválida"},
      {{{"X-Rur-Replay", "1"}}, std::string(4097, ' '), 413, "Solicitud inválida"},
      {{{"X-Rur-Replay", "1"}}, "[1]", 422, "Solicitud inválida"},
      {{{"X-Rur-Replay", "1"}}, "{\"a\":1,\"a\":2}", 422, "Solicitud inválida"},
      {{{"X-Rur-Replay", "1"}, {"Origin", "http://127.0.0.1:" + port}},
       "{\"revision\": 0, \"action\": \"live\"}",
       200,
       ""},
      {{{"X-Rur-Replay", "1"}},
       "{\"revision\": 1, \"action\": \"live\"}" + std::string(4000, ' '),
       200,
       ""},
  };
  for (const auto& c : cases) {
    const auto answer = call("POST", "/api/control", token, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 40);
    if (c.status != 200) {
      EXPECT_EQ(error_of(answer), c.error);
    }
  }
  // The other POST route has the same guard: a body that is not an object is refused there too.
  EXPECT_EQ(post("/api/diagnostic", token, json::Value::array()).status, 422);

  // A length the body reader refuses never reaches the route, yet gets the
  // service's own answer.
  const struct {
    const char* length;
    int status;
  } lengths[] = {{"abc", 422}, {"5x", 422}, {"", 422}, {"-5", 413}, {"99999999999999999999", 413}};
  // Sent raw so that the length can be false. Text that is no number gives 422. A negative number
  // and one too large for 64 bits are still numbers, so they count as a bad size and give 413.
  for (const auto& [length, status] : lengths) {
    const Reply refused = raw_reply(
        server->port(), "POST /api/control HTTP/1.0\r\nHost: 127.0.0.1:" + port +
                            "\r\nAuthorization: Bearer " + token +
                            "\r\nX-Rur-Replay: 1\r\nContent-Length: " + length + "\r\n\r\n{}");
    EXPECT_EQ(refused.status, status) << length;
    EXPECT_EQ(refused.body, "{\"error\": \"Solicitud inv\xc3\xa1lida\"}") << length;
    EXPECT_EQ(names_of(refused.headers),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                        "Cache-Control", "Referrer-Policy",
                                        "X-Content-Type-Options", "Content-Security-Policy"}));
  }
}

TEST_F(ReplayTest, DiagnosticsKeepOnlyTheReportedFieldsOfTheObsOutput) {
  start();
  const std::string token = add_grant();
  EXPECT_EQ(call("GET", "/api/diagnostic", token).body, "{}");
  // Each field tries one rule: a null, a string of 121 characters and an unknown name are dropped,
  // while the boolean, the number and the short string stay. "obs" only marks the report and is
  // not stored.
  auto answer = post("/api/diagnostic", token,
                     {{"obs", true},
                      {"ready", true},
                      {"error", nullptr},
                      {"position", 12.5},
                      {"mode", std::string(121, 'a')},
                      {"other", 1},
                      {"webm", "sí"}});
  EXPECT_EQ(answer.body, "{\"ok\": true}");
  json::Value record = json::parse_strict(call("GET", "/api/diagnostic", token).body);
  ASSERT_TRUE(record.contains("seen"));
  // The record's own "seen" field is taken out first, so that the rest can be compared as fixed
  // text.
  record.erase("seen");
  EXPECT_EQ(json::answer_text(record), "{\"ready\": true, \"position\": 12.5, \"webm\": \"sí\"}");
  // "obs" has to be the boolean true. With 1 the report is ignored, and the earlier "ready" stays.
  post("/api/diagnostic", token, {{"obs", 1}, {"ready", false}});
  EXPECT_EQ(json::parse_strict(call("GET", "/api/diagnostic", token).body)["ready"], true);
}

TEST_F(ReplayTest, ControlRouteChecksTheRevisionOfRecentAndAnswersCatalogAndState) {
  start();
  const std::string token = add_grant();
  // The revision is missing, which is treated like an outdated one: 409, and no preparation
  // starts.
  auto answer = post("/api/control", token, {{"action", "recent"}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(error_of(answer), "El control cambió; vuelve a intentar");
  // "cool" is accepted without a revision.
  answer = post("/api/control", token, {{"action", "cool"}});
  EXPECT_EQ(answer.body, "{\"prepared\": false}");

  const std::string cid = add_clip(add_session("closed"), 4, 9);
  const json::Value catalog = json::parse_strict(call("GET", "/api/catalog", token).body);
  EXPECT_EQ(catalog["name"], "Laptop OBS");
  EXPECT_EQ(catalog["tableId"], "mesa-01");
  EXPECT_EQ(catalog["clips"][0]["id"], cid);

  // The clip runs from 4 to 9, so its duration is 5.0. The new grant's control state begins at
  // revision 0.
  answer = post("/api/control", token, {{"revision", 0}, {"action", "select"}, {"clipId", cid}});
  EXPECT_EQ(json::parse_strict(answer.body)["duration"], 5.0);
  EXPECT_EQ(json::parse_strict(call("GET", "/api/state", token).body)["clipId"], cid);
  // A second grant of the same table has selected nothing, so it gets no index: the selection
  // belongs to the grant and not to the table.
  answer = call("GET", "/api/frame-index", add_grant());
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(error_of(answer), "Clip no autorizado");

  // The frame index of the selected clip indexes the file served for it.
  std::filesystem::create_directories(data / "replay-cache");
  // The file is deliberately not a video, so indexing it has to end in an error. The row in
  // `clips` says "ready", and the file is what the index is built from.
  write_file(data / "replay-cache" / (cid + ".webm"), "no es video");
  json::Value index = json::parse_strict(call("GET", "/api/frame-index", token).body);
  EXPECT_EQ(index["clipId"], cid);
  // The index is not finished at the first request, so the test asks until the error appears. Both
  // the early answer and the failed one name the clip.
  ASSERT_TRUE(eventually([&] {
    index = json::parse_strict(call("GET", "/api/frame-index", token).body);
    return index.contains("error");
  }));
  EXPECT_EQ(index["clipId"], cid);
}

TEST_F(ReplayTest, VideoCopiesAreServedWithRangesWhileTheGrantHolds) {
  replay::Replay& owner = start();
  const std::string token = add_grant();
  const std::string cid = add_clip(add_session("closed"), 0, 4);
  const std::string foreign = add_clip(add_session("closed", "mesa-02"), 0, 4);
  std::string bytes(1000, '\0');
  // The pattern repeats only every 251 bytes, so a range served from a wrong offset, even one off
  // by a block of 256, would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i % 251);
  const std::string base = "/replay-media/" + token + "/";

  // The clip is "ready" in the database, but its VP8 copy does not exist yet, and that is a
  // different answer from an unknown clip.
  EXPECT_EQ(error_of(call("GET", base + cid + ".webm")), "Clip no preparado");
  std::filesystem::create_directories(data / "replay-cache");
  write_file(owner.quick->webm_path(cid), bytes);

  // The token is part of the path, so no Authorization header is sent. A single trailing slash is
  // tolerated, and the open range gives bytes 100 to 999, which is 900 of the 1000.
  auto answer = call("GET", base + cid + ".webm/", {}, {}, {{"Range", "bytes=100-"}});
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.headers.value("Content-Range"), "bytes 100-999/1000");
  EXPECT_EQ(answer.body, bytes.substr(100));
  EXPECT_EQ(answer.headers.value("Content-Type"), "video/webm");
  EXPECT_EQ(call("GET", base + cid + ".webm").body, bytes);

  // An offset beyond the 1000 bytes and a list of ranges both give 416, with different messages. A
  // wrong ending or a further path segment makes the clip unavailable, an empty token gives 401,
  // and a clip of another table is refused although its row exists.
  const struct {
    std::string path;
    std::string range;
    int status;
    std::string error;
  } refusals[] = {
      {base + cid + ".webm", "bytes=2000-", 416, "Rango fuera del archivo"},
      {base + cid + ".webm", "bytes=0-1,5-6", 416, "Rango no soportado"},
      {base + cid + ".mp4", "", 404, "Clip no disponible"},
      {base + cid + ".webm/extra", "", 404, "Clip no disponible"},
      {"/replay-media//" + cid + ".webm", "", 401, "Acceso de transmisión requerido"},
      {base + foreign + ".webm", "", 404, "Clip no autorizado"},
  };
  for (const auto& c : refusals) {
    http::Headers headers;
    // Rows without a range send no header at all, so their refusal comes from the path alone.
    if (!c.range.empty()) headers.add("Range", c.range);
    answer = call("GET", c.path, {}, {}, headers);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(error_of(answer), c.error) << c.path;
  }
}

}  // namespace
}  // namespace zivora::testing
