// The table screens' routes and the administration of displays and of the
// control mode, over loopback against a real table server whose recorder
// is a stand-in that lists one small part and waits for its stop command.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "assembly/sessions/store.h"
#include "common/clock.h"
#include "common/panel_cookie.h"
#include "support/eventually.h"
#include "support/media_marker.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "table/capture/broadcast.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPartBytes = "parte de video de prueba";
// Expected when a screen names a real session of its table that is not the latest one, as distinct
// from the 404 answers for a part or clip that does not exist.
constexpr const char* kOtherSession =
    "Esta pantalla solo tiene acceso a la partida actual o a la última finalizada de su mesa";
// Expected when the path or method is outside what screens may use, even though the credential is
// valid.
constexpr const char* kNotForScreens = "Acción no permitida para una pantalla de mesa";

// Writes the script that the server runs under its "ffmpeg" setting and returns its path. The file
// lives in the given directory, which must outlast every start of a recording.
std::filesystem::path write_stand_in(const TempDir& dir) {
  const std::filesystem::path script = dir / "grabador.sh";
  // The loop keeps the argument that follows -segment_list as the index and the last argument as
  // the part pattern. Filling the pattern with 0 names the first part. The part is written before
  // its index line, so a listed part already has its bytes, and the line's 2.5 second end is the
  // recordedSeconds that tests expect. The final read blocks until a line or the end of input
  // arrives, which keeps the recorder running until it is stopped.
  write_file(script, std::string(R"sh(#!/bin/sh
for a; do
  if [ "$previous" = "-segment_list" ]; then index=$a; fi
  previous=$a; pattern=$a
done
part=$(printf "$pattern" 0)
printf ')sh") + kPartBytes +
                         R"sh(' > "$part"
printf '%s,0.000000,2.500000\n' "$part" >> "$index"
read command
exit 0
)sh");
  // A newly written file has no execute permission, and the server has to run this one as a
  // program.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// Each test gets its own table server and its own script directory. The helpers act as two
// callers: admin() sends the administrator's bearer, while screen() sends a display's cookie and
// marker, so a test can set one's actions against what the other is then allowed.
class DisplayRoutesTest : public ::testing::Test {
 protected:
  // The script must exist before the table is built, because its path is one of the settings. The
  // public base URL differs from the loopback host that requests are sent to, which lets tests
  // tell the two apart in share links and origin checks.
  DisplayRoutesTest()
      : table({{"ffmpeg", write_stand_in(scripts).string()},
               {"tableName", "Mesa 1"},
               {"publicBaseUrl", "http://192.168.1.20:8765"}}) {
    table.store().set_capture_address([] { return std::string("http://127.0.0.1:9/x.ts"); });
  }

  // Sends a request with the administrator's bearer. The body goes out on POST alone, and by
  // default it is an empty object, so a route that requires a field sees it as absent rather than
  // as a malformed body.
  RawAnswer admin(const std::string& method, const std::string& target,
                  const json::Value& body = json::Value::object()) {
    RawRequest request{.method = method, .target = target, .headers = table.bearer()};
    if (method == "POST") request.body = body.dump();
    return table.send(request);
  }

  // Issues a fresh code for the configured table. It is checked with EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  std::string issue_code() {
    const RawAnswer issued = admin("POST", "/api/v1/devices/pairing");
    EXPECT_EQ(issued.status, 200) << issued.body;
    return issued.json().at("code");
  }

  // What a paired screen sends: the marker on POST and its cookie.
  RawAnswer screen(const std::string& method, const std::string& target,
                   const std::string& credential, const json::Value& body = json::Value::object(),
                   http::Headers headers = {}) {
    // An empty credential means no Cookie header at all, which is how tests play a screen that has
    // not been paired.
    if (!credential.empty()) headers.add("Cookie", "dur_urorado=" + credential);
    RawRequest request{.method = method, .target = target};
    if (method == "POST") {
      headers.add("X-Rur-Device", "1");
      request.body = body.dump();
    }
    // The headers are assigned last, once the cookie and the marker have been added to the local
    // copy.
    request.headers = headers;
    return table.send(request);
  }

  // Pairs as a new screen, so no cookie is sent. The caller supplies the whole body and may add an
  // Origin or the gateway's headers.
  RawAnswer pair(const json::Value& body, http::Headers headers = {}) {
    return screen("POST", "/api/v1/device/pair", "", body, std::move(headers));
  }

  // A new paired display's credential.
  std::string paired(const std::string& name = "Tablet") {
    const RawAnswer answer = pair({{"code", issue_code()}, {"name", name}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    const std::string cookie = answer.headers.value("Set-Cookie");
    // Cuts the credential out of the Set-Cookie text: it skips the name and equals sign, then
    // takes the 43 characters before the first semicolon. The pairing test pins that length, so a
    // change to the credential's size has to be made in both places.
    return cookie.substr(std::string("dur_urorado=").size(), 43);
  }

  // Starts a recording for an occupancy. Repeating the call with the same occupancy and key
  // returns the session already started, so a test that wants a second session needs a new key.
  RawAnswer start(const std::string& credential, const std::string& occupancy,
                  const std::string& key) {
    return screen("POST", "/api/v1/device/start", credential, {{"occupancyId", occupancy}},
                  {{"Idempotency-Key", key}});
  }

  // Waits until the stand-in has listed its part.
  void wait_for_part(const std::string& sid) {
    // The recorder runs as a separate process, so its index line appears some time after the start
    // has been answered. On a timeout ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(eventually([&] { return !table.store().segments(sid).empty(); }));
  }

  // Counts the pairing attempts stored for one address. It reads the table directly, so a test can
  // tell a refusal that was recorded from one that was turned away earlier.
  std::int64_t attempts(const std::string& actor) {
    return table.store().db([&](sqlite::Connection& db) {
      return db.query_one("SELECT COUNT(*) FROM pairing_attempts WHERE actor=?", actor)
          ->get<std::int64_t>(0);
    });
  }

  // Compares the whole body as the server's JSON writer would print it, so an extra field or
  // different spacing fails as well as a wrong message.
  static void expect_error(const RawAnswer& answer, int status, const std::string& message) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(answer.body, json::answer_text({{"error", message}})) << answer.status;
  }

  // Declared before the table because members are built in order and the table's settings need the
  // script's path. Destruction runs in reverse, so the server is gone before its script is
  // removed.
  TempDir scripts;
  TableFixture table;
};

// Returns the names in the object's own iteration order. Expected lists such as code, tableId,
// expires are not alphabetical, so comparing with them pins the order of the fields as well as the
// set.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

TEST_F(DisplayRoutesTest, TheAdministratorIssuesCodesForTheConfiguredTable) {
  const RawAnswer issued = admin("POST", "/api/v1/devices/pairing");
  ASSERT_EQ(issued.status, 200);
  const json::Value code = issued.json();
  EXPECT_EQ(keys(code), (std::vector<std::string>{"code", "tableId", "expires"}));
  EXPECT_TRUE(std::regex_match(code.at("code").get<std::string>(), std::regex("[0-9]{8}")));
  EXPECT_EQ(code.at("tableId"), "mesa-01");
  // A code lives for 300 seconds. The tolerance of 10 covers the time between the server's clock
  // reading and this one.
  EXPECT_NEAR(code.at("expires").get<double>(), unix_now() + 300, 10);
  // The table may be left out, as in the request above, but a named table that is not the
  // configured one is refused.
  expect_error(admin("POST", "/api/v1/devices/pairing", {{"tableId", "otra"}}), 404,
               "Mesa no configurada");
  // Without the administrator's credential nothing is issued.
  EXPECT_EQ(
      table.send({.method = "POST", .target = "/api/v1/devices/pairing", .body = "{}"}).status,
      401);
}

TEST_F(DisplayRoutesTest, PairingNeedsTheMarkerAndTheSameOriginAndAnswersTheCookie) {
  const std::string code = issue_code();
  // Groups the digits as a person might type them: 12345678 becomes "1234 56-78". Pairing has to
  // drop the spaces and the hyphen, and the name's outer spaces too, since the answer is expected
  // to say "Tablet 1".
  const std::string typed = code.substr(0, 4) + " " + code.substr(4, 2) + "-" + code.substr(6);
  const json::Value body = {{"code", typed}, {"name", "  Tablet 1  "}};
  const std::string refusal = "Origen o cabecera de pantalla inválido";
  expect_error(table.send({.method = "POST", .target = "/api/v1/device/pair", .body = body.dump()}),
               403, refusal);
  // The cases are a marker with another value, the configured public address as origin, the opaque
  // "null" origin, the right host without its slashes, and another scheme with an added port. The
  // second shows that the origin is compared with the host the request was sent to and not with
  // publicBaseUrl.
  const http::Headers refused[] = {
      {{"X-Rur-Device", "true"}},
      {{"X-Rur-Device", "1"}, {"Origin", "http://192.168.1.20:8765"}},
      {{"X-Rur-Device", "1"}, {"Origin", "null"}},
      {{"X-Rur-Device", "1"}, {"Origin", "http:" + table.host()}},
      {{"X-Rur-Device", "1"}, {"Origin", "https://" + table.host() + ":1"}},
  };
  for (const http::Headers& headers : refused) {
    expect_error(table.send({.method = "POST",
                             .target = "/api/v1/device/pair",
                             .headers = headers,
                             .body = body.dump()}),
                 403, refusal);
  }
  // The marker and origin are checked before the code is looked at, so these refusals cost no
  // attempt and leave the code live for the pairing that follows.
  EXPECT_EQ(attempts("127.0.0.1"), 0);

  const RawAnswer answer = pair(body, {{"Origin", "http://" + table.host()}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = answer.json().at("id");
  // The exact text is compared, including the space after each colon and comma.
  EXPECT_EQ(answer.body, R"({"id": ")" + id + R"(", "name": "Tablet 1", "tableId": "mesa-01"})");
  EXPECT_EQ(answer.headers.value("Content-Type"), "application/json");
  const std::string cookie = answer.headers.value("Set-Cookie");
  EXPECT_TRUE(std::regex_match(
      cookie, std::regex("dur_urorado=[A-Za-z0-9_-]{43}; HttpOnly; SameSite=Strict; Path=/; "
                         "Max-Age=31536000")))
      << cookie;
  // The credential travels in the HttpOnly cookie alone. Repeating it in the body would let the
  // page's scripts read it.
  EXPECT_EQ(answer.body.find(cookie.substr(12, 43)), std::string::npos);

  // A code works once: the same body that has just paired a screen is now refused with the answer
  // given for a wrong code.
  expect_error(pair(body), 403, "Código incorrecto, utilizado o vencido");
  // A refused name is no attempt.
  const std::int64_t counted = attempts("127.0.0.1");
  // The code is fresh and valid, so the 81-character name, one over the limit, is the reason for
  // the refusal.
  expect_error(pair({{"code", issue_code()}, {"name", std::string(81, 'n')}}), 422,
               "Escribe un nombre de pantalla de hasta 80 caracteres");
  EXPECT_EQ(attempts("127.0.0.1"), counted);
  expect_error(screen("POST", "/api/v1/device/pair", "", json::Value::array()), 422,
               "Se requiere un objeto JSON");

  // Names travel escaped.
  const RawAnswer accented = pair({{"code", issue_code()}, {"name", "Tableta Ñ"}});
  EXPECT_NE(accented.body.find(R"("name": "Tableta \u00d1")"), std::string::npos) << accented.body;
}

// What the gateway adds to a screen's request: its address and the key.
http::Headers through_gateway(const std::string& address,
                              const std::string& key = gateway_key_value(TableFixture::kToken)) {
  // With the default key the table takes the address as the screen's own. Tests pass an empty or
  // foreign key to show that the address header then has no effect.
  return {{"X-Rur-Gateway-Client", address}, {kGatewayKeyHeader, key}};
}

TEST_F(DisplayRoutesTest, AttemptsAreCountedPerScreenBehindTheGateway) {
  const http::Headers screen_50 = through_gateway("192.168.1.50");
  // Ten wrong codes use up this address's allowance. No code has been issued yet, so the zeros
  // cannot match one by chance.
  for (int i = 0; i < 10; ++i) {
    expect_error(pair({{"code", "00000000"}}, screen_50), 403,
                 "Código incorrecto, utilizado o vencido");
  }
  const std::string live = issue_code();
  // Even a correct code is refused once the limit is reached, and the refusal neither spends the
  // code, which pairs the next screen, nor adds an eleventh attempt. The neighbouring address has
  // its own count, where the successful pairing is recorded as one attempt.
  expect_error(pair({{"code", live}}, screen_50), 429, "Demasiados intentos; espera diez minutos");
  EXPECT_EQ(pair({{"code", live}}, through_gateway("192.168.1.51")).status, 200);
  EXPECT_EQ(attempts("192.168.1.50"), 10);
  EXPECT_EQ(attempts("192.168.1.51"), 1);

  // Anything but a strict dotted IPv4 address is the peer's own attempt,
  // and so is any address another local process names without the
  // gateway's key: it cannot rotate past the limit.
  const std::vector<http::Headers> own_attempts = {
      through_gateway("192.168.001.50"),
      through_gateway("192.168.1.50, 10.0.0.1"),
      through_gateway("::1"),
      through_gateway(""),
      through_gateway("mesa"),
      {{"X-Rur-Gateway-Client", "192.168.1.60"}},
      through_gateway("192.168.1.61", ""),
      through_gateway("192.168.1.62", gateway_key_value("otro-token-de-otra-instalacion")),
      through_gateway("192.168.1.63", panel_cookie_value(TableFixture::kToken)),
  };
  // Each of the nine requests falls back to the loopback peer. The list has to stay within ten
  // entries, because an eleventh would meet the 429 limit, go uncounted and break the comparison
  // with the list's size.
  for (const http::Headers& headers : own_attempts) pair({{"code", "00000000"}}, headers);
  EXPECT_EQ(attempts("127.0.0.1"), std::int64_t(own_attempts.size()));
  // The claimed addresses must have no rows at all, otherwise a local process could use up another
  // screen's allowance by naming it.
  for (const char* stranger : {"192.168.1.60", "192.168.1.61", "192.168.1.62", "192.168.1.63"})
    EXPECT_EQ(attempts(stranger), 0) << stranger;
}

// Follows one screen through a whole recording and both control modes. The steps depend on each
// other: the mode can change only after the session is closed, and the older session falls out of
// reach only once a newer one exists.
TEST_F(DisplayRoutesTest, APairedScreenStartsAndClosesOnlyInStandaloneMode) {
  const std::string credential = paired("Tablet 1");
  const RawAnswer me = screen("GET", "/api/v1/device/me", credential);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(keys(me.json()), (std::vector<std::string>{"id", "name", "tableId", "tableName",
                                                       "controlMode", "localMonitor"}));
  EXPECT_EQ(me.json().at("name"), "Tablet 1");
  EXPECT_EQ(me.json().at("tableId"), "mesa-01");
  EXPECT_EQ(me.json().at("tableName"), "Mesa 1");
  EXPECT_EQ(me.json().at("controlMode"), "standalone");
  EXPECT_EQ(me.json().at("localMonitor"), false);
  EXPECT_EQ(screen("GET", "/api/v1/device/sessions", credential).json(), json::Value::array());

  expect_error(screen("POST", "/api/v1/device/start", credential, {{"occupancyId", "partida-1"}}),
               422, "Idempotency-Key requerido");
  // The key is present in each of these requests, so the occupancy is what gets refused: null,
  // empty, a number, and a text of 101 characters.
  for (const json::Value& occupancy : {json::Value(nullptr), json::Value(""), json::Value(7),
                                       json::Value(std::string(101, 'o'))}) {
    expect_error(screen("POST", "/api/v1/device/start", credential, {{"occupancyId", occupancy}},
                        {{"Idempotency-Key", "k"}}),
                 422, "Identificador de partida requerido");
  }
  const RawAnswer started = start(credential, "partida-1", "clave-1");
  ASSERT_EQ(started.status, 200) << started.body;
  const json::Value summary = started.json();
  // Answers to a screen leave out the metadata and the occupancy, though both are stored with the
  // session. The same is checked for the list and the close answer further down.
  EXPECT_FALSE(summary.contains("metadata"));
  EXPECT_FALSE(summary.contains("occupancy"));
  EXPECT_EQ(keys(summary), (std::vector<std::string>{"id", "table_id", "status", "created",
                                                     "closed", "recordingConfirmed", "error",
                                                     "mediaAvailable", "deletedAt"}));
  const std::string sid = summary.at("id");
  // A repeated start with the same key finds the live session instead of starting a second
  // recorder.
  EXPECT_EQ(start(credential, "partida-1", "clave-1").json().at("id"), sid);
  // The session carries the standalone metadata under the screen's own key.
  const json::Value stored = table.store().session(sid);
  // The occupancy the screen sent is stored as both accountId and occupancyId, and the table's id
  // as pointId. Comparing the dumped text also fixes the order of the fields.
  EXPECT_EQ(stored.at("metadata").dump(), json::Value({{"externalInstallationId", "rur-standalone"},
                                                       {"branchId", "local"},
                                                       {"pointId", "mesa-01"},
                                                       {"accountId", "partida-1"},
                                                       {"occupancyId", "partida-1"}})
                                              .dump());

  // The mode stays while the recording is live.
  expect_error(admin("POST", "/api/v1/settings/control", {{"mode", "korvane"}}), 409,
               "Finaliza las sesiones activas antes de cambiar el modo");
  // A recording is still live here, yet the answer is 422 and not 409, so the mode's spelling is
  // checked before the sessions are. The match is case-sensitive, and a missing mode is refused in
  // the same way.
  expect_error(admin("POST", "/api/v1/settings/control", {{"mode", "Korvane"}}), 422,
               "Modo inválido");
  expect_error(admin("POST", "/api/v1/settings/control"), 422, "Modo inválido");
  EXPECT_EQ(admin("GET", "/api/v1/settings/control").body, R"({"mode": "standalone"})");

  // Without this wait the list could be read before the index line exists, and recordedSeconds
  // would not yet be 2.5.
  wait_for_part(sid);
  const json::Value listed = screen("GET", "/api/v1/device/sessions", credential).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("id"), sid);
  EXPECT_EQ(listed[0].at("recordedSeconds"), 2.5);
  EXPECT_FALSE(listed[0].contains("metadata"));

  const RawAnswer closed = screen("POST", "/api/v1/device/sessions/" + sid + "/close", credential);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json().at("status"), "closed");
  EXPECT_FALSE(closed.json().contains("metadata"));
  // Closing again is harmless and gives the same answer, so a screen that lost the first one can
  // simply retry.
  EXPECT_EQ(screen("POST", "/api/v1/device/sessions/" + sid + "/close", credential).json(),
            closed.json());

  EXPECT_EQ(admin("POST", "/api/v1/settings/control", {{"mode", "korvane"}}).body,
            R"({"mode": "korvane"})");
  EXPECT_EQ(screen("GET", "/api/v1/device/me", credential).json().at("controlMode"), "korvane");
  expect_error(start(credential, "partida-2", "clave-2"), 403,
               "El inicio de grabación está controlado por Korvane");
  // The session is already closed, and in standalone mode a repeated close succeeds. The 403
  // therefore comes from the mode, which is checked first.
  expect_error(screen("POST", "/api/v1/device/sessions/" + sid + "/close", credential), 403,
               "El cierre de grabación está controlado por Korvane");

  // A newer session takes the older one out of the screen's reach.
  EXPECT_EQ(admin("POST", "/api/v1/settings/control", {{"mode", "standalone"}}).status, 200);
  // This key was sent before, with the start that the other mode refused. That refusal must not
  // have tied the key to a failure, or this start could not succeed.
  const RawAnswer newer = start(credential, "partida-2", "clave-2");
  ASSERT_EQ(newer.status, 200) << newer.body;
  const std::string newer_sid = newer.json().at("id");
  // Uses a part that really exists, so the 403 for its media path speaks of the screen's reach and
  // not of a missing file.
  const std::string part = table.store().segments(sid)[0].at("file");
  expect_error(screen("GET", "/api/v1/device/sessions/" + sid + "/timeline", credential), 403,
               kOtherSession);
  expect_error(screen("GET", "/device-media/" + sid + "/" + part, credential), 403, kOtherSession);
  EXPECT_EQ(screen("GET", "/api/v1/device/sessions/" + newer_sid + "/timeline", credential)
                .json()
                .at("session")
                .at("id"),
            newer_sid);
  screen("POST", "/api/v1/device/sessions/" + newer_sid + "/close", credential);
}

TEST_F(DisplayRoutesTest, TheLatestSessionsPartsTimelineMarkersClipsAndShares) {
  const std::string credential = paired();
  const std::string sid = start(credential, "partida-1", "clave-1").json().at("id");
  wait_for_part(sid);
  const std::string part = table.store().segments(sid)[0].at("file");
  const std::string media = "/device-media/" + sid + "/" + part;

  const RawAnswer video = screen("GET", media, credential);
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.headers.value("Content-Type"), "video/mp4");
  EXPECT_EQ(video.body, kPartBytes);
  const RawAnswer head = screen("HEAD", media, credential);
  EXPECT_EQ(head.status, 200);
  // HEAD has to announce the length a GET would send while its own body stays empty.
  EXPECT_EQ(head.headers.value("Content-Length"), std::to_string(std::strlen(kPartBytes)));
  EXPECT_EQ(head.body, "");
  // Both ends of a byte range are inclusive, so 0-4 is five bytes, "parte".
  const RawAnswer ranged = screen("GET", media, credential, {}, {{"Range", "bytes=0-4"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "parte");
  // A name that is not a recorded part gets the same 404 whether it points at the parent directory
  // or at a log file, so the answer does not reveal what is on disk.
  expect_error(screen("GET", "/device-media/" + sid + "/..", credential), 404,
               "Fragmento no disponible");
  expect_error(screen("GET", "/device-media/" + sid + "/ffmpeg.log", credential), 404,
               "Fragmento no disponible");
  // An extra path level no longer matches the media route, so it is refused as a forbidden action
  // and not as a missing part.
  expect_error(screen("GET", "/device-media/" + sid + "/x/" + part, credential), 403,
               kNotForScreens);
  expect_error(screen("GET", media, ""), 401, "Vincula esta pantalla para continuar");

  const std::string base = "/api/v1/device/sessions/" + sid;
  const RawAnswer view = screen("GET", base, credential);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_FALSE(view.json().contains("metadata"));
  const json::Value timeline = screen("GET", base + "/timeline", credential).json();
  EXPECT_FALSE(timeline.at("session").contains("occupancy"));
  EXPECT_EQ(timeline.at("segments").size(), 1u);

  const RawAnswer marked =
      screen("POST", base + "/markers", credential, {{"seconds", 1.5}, {"note", "Carambola"}});
  ASSERT_EQ(marked.status, 200) << marked.body;
  EXPECT_EQ(marked.json().size(), 1u);
  EXPECT_EQ(screen("GET", base + "/markers", credential).json().at(0).at("note"), "Carambola");
  EXPECT_EQ(screen("GET", base + "/clips", credential).json(), json::Value::array());
  const RawAnswer shared = screen("POST", base + "/share", credential);
  ASSERT_EQ(shared.status, 200) << shared.body;
  // The link is built from publicBaseUrl and not from the loopback host of this request, since a
  // phone on the network has to be able to open it.
  EXPECT_TRUE(
      shared.json().at("url").get<std::string>().starts_with("http://192.168.1.20:8765/s/"));

  // Only these actions, with these methods.
  const std::pair<std::string, std::string> refused[] = {
      {"GET", base + "/close"},     {"POST", base},           {"HEAD", base},
      {"POST", base + "/timeline"}, {"GET", base + "/share"}, {"POST", base + "/recover"},
      {"GET", base + "/clips/x"},
  };
  // The credential is valid and the session is the latest, which leaves the method, the action or
  // the extra path level as the cause of each refusal.
  for (const auto& [method, target] : refused) {
    expect_error(screen(method, target, credential), 403, kNotForScreens);
  }

  // A clip is shared only when it belongs to the latest session and is ready.
  table.store().db([&](sqlite::Connection& db) {
    db.execute(
        "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) VALUES "
        "('antigua','mesa-01','[\"antigua\"]','{}','closed','2000-01-01T00:00:00+00:00')");
    db.execute("INSERT INTO clips VALUES('lista',?,0,2,'ready',1,'k1',NULL)", sid);
    db.execute("INSERT INTO clips VALUES('pendiente',?,0,2,'exporting',1,'k2',NULL)", sid);
    db.execute("INSERT INTO clips VALUES('vieja','antigua',0,2,'ready',1,'k3',NULL)");
  });
  const RawAnswer clip = screen("POST", "/api/v1/device/clips/lista/share", credential);
  ASSERT_EQ(clip.status, 200) << clip.body;
  EXPECT_EQ(keys(clip.json()),
            (std::vector<std::string>{"url", "qr", "qrPath", "expires", "localOnly"}));
  // A clip still being exported gets the same answer as one that does not exist.
  expect_error(screen("POST", "/api/v1/device/clips/pendiente/share", credential), 404,
               "Clip no disponible");
  expect_error(screen("POST", "/api/v1/device/clips/no-existe/share", credential), 404,
               "Clip no disponible");
  // This clip is ready, so belonging to the older session is what refuses it, with 403 and not
  // 404.
  expect_error(screen("POST", "/api/v1/device/clips/vieja/share", credential), 403, kOtherSession);
  expect_error(screen("GET", "/api/v1/device/clips/lista/share", credential), 403, kNotForScreens);
  screen("POST", base + "/close", credential);
}

// Every reader of a session's media on the table server, with the session's
// drive plugged in and then pulled: each says the drive is missing, in the
// same words, through the one check of a media root's presence, rather than
// that the part, the clip or the recording is not there. A list names it in
// the session's own entry; every other reader refuses with it.
TEST_F(DisplayRoutesTest, EveryReaderOfASessionsMediaSaysItsDriveIsMissing) {
  namespace fs = std::filesystem;
  const std::string credential = paired();
  const std::string sid = start(credential, "partida-1", "clave-1").json().at("id");
  wait_for_part(sid);
  // Closed before its media is moved, so that no recorder is still writing to the old place.
  ASSERT_EQ(screen("POST", "/api/v1/device/sessions/" + sid + "/close", credential).status, 200);
  const fs::path point = table.dir().path() / "unidad";
  std::string why;
  // Held in an optional so that the test can unmount it midway with reset(). Where a 16 MiB volume
  // cannot be mounted the test is skipped with the reason, because a plain directory could not be
  // pulled.
  std::optional<SmallVolume> drive = SmallVolume::mount(point, 16u << 20, why);
  if (!drive) GTEST_SKIP() << why;
  // The root has to carry its marker before the session points at it, since that is how a drive
  // which is present is told from an empty mount point.
  mark_media_root(point, table.store().data);
  fs::create_directories(point / sid);
  write_file(point / sid / "part-000000.mp4", kPartBytes);
  // The index lists 7.25 seconds, which leaves the clip request for seconds 18 to 20 outside the
  // recording.
  write_file(point / sid / "segments.csv", "part-000000.mp4,0,7.25\n");
  const std::string cid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  write_file(point / "clips" / (cid + ".mp4"), "clip de prueba");
  table.store().db([&](sqlite::Connection& db) {
    // Points the closed session at the drive, so that the readers below look there and not in the
    // table's own data directory.
    db.execute("UPDATE media_roots SET root=? WHERE session_id=?", point.string(), sid);
    db.execute("INSERT INTO clips VALUES(?,?,0,2,'ready',1,'k1',NULL)", cid, sid);
  });
  const RawAnswer shared = screen("POST", "/api/v1/device/sessions/" + sid + "/share", credential);
  ASSERT_EQ(shared.status, 200) << shared.body;
  const std::string link = shared.json().at("url").get<std::string>();
  const std::string share = link.substr(link.find("/s/"));
  // The share link and this grant are obtained while the drive is present, as a phone or viewer
  // would already hold them when it is pulled.
  const std::string grant =
      table.store().broadcast->issue({{"name", "Laptop OBS"}, {"hours", 2}}).at("token");

  const http::Headers bearer = table.bearer();
  const http::Headers cookie = {{"Cookie", "dur_urorado=" + credential}};
  http::Headers export_headers = table.bearer();
  export_headers.add("Idempotency-Key", "clip-lejos");
  export_headers.add("Content-Type", "application/json");
  // One request together with the name that failure messages show. The same request is sent in
  // both passes, so the drive is what differs between them.
  struct Reader {
    const char* name;
    RawRequest request;
    // A list, which names the drive in the session's entry.
    bool lists = false;
  };
  const std::string part = "/media/" + sid + "/part-000000.mp4";
  const std::string screen_part = "/device-media/" + sid + "/part-000000.mp4";
  const Reader readers[] = {
      {"table: sessions list", {.target = "/api/v1/sessions", .headers = bearer}, true},
      {"table: timeline", {.target = "/api/v1/sessions/" + sid + "/timeline", .headers = bearer}},
      {"table: recorded part", {.target = part, .headers = bearer}},
      {"table: recorded part, HEAD", {.method = "HEAD", .target = part, .headers = bearer}},
      // An interval never recorded, so that nothing is cut while the drive
      // is there.
      {"table: clip export",
       {.method = "POST",
        .target = "/api/v1/sessions/" + sid + "/clips",
        .headers = export_headers,
        .body = R"({"start": 18, "end": 20})"}},
      {"paired screen: its sessions",
       {.target = "/api/v1/device/sessions", .headers = cookie},
       true},
      {"paired screen: timeline",
       {.target = "/api/v1/device/sessions/" + sid + "/timeline", .headers = cookie}},
      {"paired screen: recorded part", {.target = screen_part, .headers = cookie}},
      {"paired screen: recorded part, HEAD",
       {.method = "HEAD", .target = screen_part, .headers = cookie}},
      {"phone: shared clip", {.target = share + "/" + cid + ".mp4"}},
      {"phone: shared clip download", {.target = share + "/" + cid + ".mp4?download=1"}},
      {"broadcast viewer: clip", {.target = "/broadcast-media/" + grant + "/" + cid + ".mp4"}},
  };
  const std::string missing =
      "Unidad de videos no disponible; reconéctala para recuperar la grabación";
  // Returns the error in this session's own entry, null when it has none. If the session is not
  // listed, the text returned matches neither null nor the expected message, so the comparison
  // fails with a readable reason.
  const auto entry_error = [&](const RawAnswer& answer) -> json::Value {
    for (const json::Value& entry : answer.json()) {
      if (entry.at("id") == sid) return entry.at("error");
    }
    return "session not listed";
  };
  // The plugged pass must come first, because the drive is unmounted at the start of the second
  // and is not mounted again.
  for (const bool plugged : {true, false}) {
    if (!plugged) drive.reset();
    for (const Reader& reader : readers) {
      const std::string what = std::string(reader.name) + (plugged ? ", plugged" : ", pulled");
      const RawAnswer answer = table.send(reader.request);
      if (reader.lists) {
        ASSERT_EQ(answer.status, 200) << what << ": " << answer.body;
        EXPECT_EQ(entry_error(answer), plugged ? json::Value() : json::Value(missing)) << what;
      } else if (plugged) {
        // With the drive present the readers must succeed, except the clip export, whose interval
        // was not recorded: a 4xx is acceptable there but a server error is not.
        EXPECT_NE(answer.status, 503) << what << ": " << answer.body;
        EXPECT_LT(answer.status, reader.request.method == "POST" ? 500 : 300)
            << what << ": " << answer.body;
      } else {
        EXPECT_EQ(answer.status, 503) << what << ": " << answer.body;
        // A HEAD answer has no body to compare, so its status has to be enough.
        if (reader.request.method != "HEAD") {
          EXPECT_EQ(answer.body, json::answer_text({{"error", missing}})) << what;
        }
      }
    }
  }
  // Nothing was written under the mount point the drive left.
  EXPECT_TRUE(fs::is_empty(point));
}

// A run list that a power cut left empty is a fault on disk: the screen
// still sees its session, with the damage named, and what the first run
// recorded still plays.
TEST_F(DisplayRoutesTest, AScreenSeesItsSessionWhoseRecordingIsDamaged) {
  const std::string credential = paired();
  const std::string sid = start(credential, "partida-1", "clave-1").json().at("id");
  wait_for_part(sid);
  const std::string part = table.store().segments(sid)[0].at("file");
  // Replaces the run list with a zero-length file while the session is still live. An empty text
  // is not valid JSON, which gives the damage message expected below.
  write_file(table.store().media(sid) / "recoveries.json", "");
  const std::string problem = "Grabación dañada: recoveries.json no es JSON válido";

  const RawAnswer listed = screen("GET", "/api/v1/device/sessions", credential);
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1u);
  EXPECT_EQ(listed.json()[0].at("id"), sid);
  EXPECT_EQ(listed.json()[0].at("error"), problem);
  // The duration comes from the intact part index, so it survives the damage to the run list.
  EXPECT_EQ(listed.json()[0].at("recordedSeconds"), 2.5);

  const RawAnswer timeline =
      screen("GET", "/api/v1/device/sessions/" + sid + "/timeline", credential);
  ASSERT_EQ(timeline.status, 200) << timeline.body;
  EXPECT_EQ(timeline.json().at("session").at("error"), problem);
  EXPECT_EQ(timeline.json().at("segments").size(), 1u);
  const RawAnswer media = screen("GET", "/device-media/" + sid + "/" + part, credential);
  EXPECT_EQ(media.status, 200);
  EXPECT_EQ(media.body, kPartBytes);
  screen("POST", "/api/v1/device/sessions/" + sid + "/close", credential);
}

// Sends one body twice, with and without the gateway's headers, and tells the two treatments apart
// by the message, since both end in 422.
TEST_F(DisplayRoutesTest, AScreensClipExportIsNeverABroadcastReplay) {
  const std::string credential = paired();
  const std::string sid = start(credential, "partida-1", "clave-1").json().at("id");
  wait_for_part(sid);
  const std::string clips = "/api/v1/device/sessions/" + sid + "/clips";
  const json::Value twenty_seconds = {{"start", 0}, {"end", 20}, {"broadcastReplay", true}};
  // Relayed by the gateway: a screen on the LAN, held to the clip limit.
  expect_error(screen("POST", clips, credential, twenty_seconds,
                      through_gateway("192.168.1.50").add("Idempotency-Key", "clip-1")),
               422, "Selecciona inicio y fin válidos; duración máxima de 15 segundos");
  // A screen on this computer may ask for the longer broadcast copy.
  expect_error(screen("POST", clips, credential, twenty_seconds, {{"Idempotency-Key", "clip-1"}}),
               422, "El intervalo todavía no está grabado o no está disponible");
  screen("POST", "/api/v1/device/sessions/" + sid + "/close", credential);
}

TEST_F(DisplayRoutesTest, EverythingElseIsRefusedToScreensAndToStrangers) {
  const std::string credential = paired();
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/device/start"},     {"POST", "/api/v1/device/me"},
      {"GET", "/api/v1/device/me/"},       {"GET", "/api/v1/device/sessions/"},
      {"POST", "/api/v1/device/sessions"}, {"POST", "/api/v1/device/appearance"},
      {"GET", "/api/v1/device/local"},     {"GET", "/api/v1/device/desktop/exit"},
      {"GET", "/api/v1/device/pair"},      {"GET", "/device-media/"},
      {"HEAD", "/api/v1/device/me"},
  };
  // Each route is tried with and without a credential. A stranger gets 401 even for a path that
  // screens may not use, so the credential is checked before the route.
  for (const auto& [method, target] : routes) {
    expect_error(screen(method, target, credential), 403, kNotForScreens);
    expect_error(screen(method, target, ""), 401, "Vincula esta pantalla para continuar");
  }
  // The display credential is the cookie alone.
  const RawAnswer bearer = table.send({.target = "/api/v1/device/me", .headers = table.bearer()});
  expect_error(bearer, 401, "Vincula esta pantalla para continuar");
  // A credential the table does not know gets the revoked answer, which tells the screen to ask
  // for a new code, while a missing one gets the invitation to pair.
  expect_error(screen("GET", "/api/v1/device/me", "desconocida"), 401,
               "La vinculación fue revocada; solicita un código nuevo");
  // The quote in this cookie is not closed, so the value cannot be read and the request is treated
  // as having no cookie.
  expect_error(
      table.send({.target = "/api/v1/device/me", .headers = {{"Cookie", "dur_urorado=\"x"}}}), 401,
      "Vincula esta pantalla para continuar");
}

TEST_F(DisplayRoutesTest, RevocationByTheAdministratorOrTheScreenEndsItsAccess) {
  // The pairing order matters: the list puts the newest display first, so "Segunda" is entry 0 and
  // "Primera" is entry 1.
  const std::string first = paired("Primera");
  const std::string second = paired("Segunda");
  const json::Value listed = admin("GET", "/api/v1/devices").json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("name"), "Segunda");
  EXPECT_EQ(keys(listed[0]),
            (std::vector<std::string>{"id", "name", "table_id", "created", "revoked"}));
  const std::string first_id = listed[1].at("id");

  const RawAnswer revoked = admin("POST", "/api/v1/devices/" + first_id + "/revoke");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, R"({"revoked": true})");
  expect_error(screen("GET", "/api/v1/device/me", first), 401,
               "La vinculación fue revocada; solicita un código nuevo");
  expect_error(screen("GET", "/api/v1/device/me", ""), 401, "Vincula esta pantalla para continuar");
  expect_error(admin("POST", "/api/v1/devices/no-existe/revoke"), 404, "Pantalla no encontrada");
  // For the administrator a path with an extra level, or the wrong method, is an unknown route
  // with 404, where a screen would get 403.
  expect_error(admin("POST", "/api/v1/devices/" + first_id + "/revoke/otra"), 404,
               "Ruta no encontrada");
  expect_error(admin("GET", "/api/v1/devices/" + first_id + "/revoke"), 404, "Ruta no encontrada");
  // Revoking keeps the display's row and sets its flag, so the administrator still sees it in the
  // same place in the list.
  EXPECT_EQ(admin("GET", "/api/v1/devices").json()[1].at("revoked"), 1);

  // The screen unpairs itself.
  const RawAnswer left = screen("POST", "/api/v1/device/disconnect", second);
  EXPECT_EQ(left.status, 200);
  // This body is compact, without the space after the colon that the revocation answer above has.
  // The text is compared exactly, so the difference matters.
  EXPECT_EQ(left.body, R"({"disconnected":true})");
  EXPECT_EQ(left.headers.value("Content-Type"), "application/json");
  // An empty value with Max-Age=0 makes the browser drop the cookie. The path has to match the one
  // set at pairing, or the browser would keep the old cookie.
  EXPECT_EQ(left.headers.value("Set-Cookie"),
            "dur_urorado=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  // Sends the old credential again, as a browser that ignored the cleared cookie would. The table
  // has to refuse it by itself and not rely on the cookie being gone.
  expect_error(screen("GET", "/api/v1/device/me", second), 401,
               "La vinculación fue revocada; solicita un código nuevo");
}

}  // namespace
}  // namespace zivora::testing
