// The privacy register from outside over loopback: the local monitor's
// privacy API with its gate, its actions and the notice download, the
// desktop routes that reach the same operations, and legal holds against
// expiry on real recordings.
#include "services/table/table_api/privacy_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "assembly/sessions/store.h"
#include "support/eventually.h"
#include "support/legal_fixture.h"
#include "table/discovery/devices.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the privacy register through two doors that share one store: page() acts as the local
// monitor with display and owner cookies, desktop() uses the bearer headers. The fixture's
// constructor writes the legal texts and obtains the credentials that the tests combine or leave
// out. What one door writes is read back through the other or counted directly in the database.
// The last test records real video, places a hold, lets expiry run and then withdraws the hold;
// that order matters, because a recording already scheduled for deletion can no longer be held.
constexpr const char* kApi = "/api/v1/device/desktop/privacy";
// Answers a wrong place or a wrong display. It comes before the check of the owner session, so a
// LAN request without that session gets this message and not the login one.
constexpr const char* kElsewhere = "Administra la privacidad desde el monitor local de esta mesa.";
constexpr const char* kLogIn = "Entra como ADM para administrar privacidad y solicitudes.";
constexpr const char* kNoAction = "Acción de privacidad no disponible.";
// Compared with the raw body, so key order and the spaces after colons and commas are part of what
// is checked.
constexpr const char* kEmptyOverview =
    R"({"preferences": {"privacyUrl": "", "videoNoticeDocument": null}, "requests": [], "holds": []})";
// The four placeholders are filled from the request's establishment object. The line breaks matter
// too, since the download is compared whole.
constexpr const char* kNoticeText =
    "AVISO DE VIDEOGRABACIÓN\n{{establecimiento}} ({{domicilio}}) graba esta mesa.\n"
    "Dudas: {{contacto}}. Aviso completo: {{aviso_privacidad}}\n";

// Throws when the body is not JSON or has no error text, so it suits only answers that carry a
// body.
std::string error_of(const RawAnswer& answer) { return answer.json().at("error"); }

class PrivacyRoutesTest : public ::testing::Test {
 protected:
  // Gathers every credential the tests mix: a local monitor, a second display paired by code, and
  // an owner session. The legal texts go into the table's own folder, so the fixture has to exist
  // before this body runs.
  PrivacyRoutesTest() {
    write_legal(table.root() / "legal", {{"aviso-mesa", "video-notice", kNoticeText},
                                         {"terminos", "installation-terms", "Términos"}});
    // The monitor's credential takes two steps: the desktop launch gives a token, and the local
    // device route exchanges it for the display cookie.
    const RawAnswer launched = desktop("POST", "launch", json::Value::object());
    const RawAnswer connected =
        screen("POST", "/api/v1/device/local", {}, {{"token", launched.json().at("token")}});
    monitor = display_credential(connected);
    // The code comes straight from the store, but the pairing itself goes over HTTP. The result is
    // a properly linked display that is still not the local monitor, and the gate must tell the
    // two apart.
    const std::string code = table.store().devices->issue(json::Value::object()).at("code");
    paired = display_credential(screen("POST", "/api/v1/device/pair", {}, {{"code", code}}));
    owner = table.owner_session();
  }

  // A display's request: its cookie and the owner's when given, the marker
  // header and a body on POST.
  RawAnswer screen(const std::string& method, const std::string& target,
                   const std::vector<std::string>& cookies,
                   const json::Value& body = json::Value::object(), RawRequest request = {}) {
    // The request arrives by value, so a caller can preset fields such as the host; method and
    // target are overwritten here.
    request.method = method;
    request.target = target;
    std::string cookie;
    // Joins the cookies into one header, as in "dur_urorado=M; zivora_owner=O". An empty list
    // sends no Cookie header.
    for (const std::string& each : cookies) cookie += (cookie.empty() ? "" : "; ") + each;
    if (!cookie.empty()) request.headers.add("Cookie", cookie);
    if (method == "POST") {
      request.headers.add("X-Rur-Device", "1");
      request.body = body.dump();
    }
    return table.send(request);
  }
  // The privacy page's request: the local monitor with the ADM session.
  RawAnswer page(const std::string& method, const std::string& action,
                 const json::Value& body = json::Value::object()) {
    // The action is appended as it stands: an empty one addresses the overview, "/hold" the hold
    // route, and stray slashes reach the server unchanged.
    return screen(method, kApi + action, {"dur_urorado=" + monitor, "zivora_owner=" + owner}, body);
  }
  // Without a body argument nothing is sent, which differs from sending an empty object.
  RawAnswer desktop(const std::string& method, const std::string& route,
                    const std::optional<json::Value>& body = std::nullopt) {
    RawRequest request{
        .method = method, .target = "/api/v1/desktop/" + route, .headers = table.bearer()};
    if (body) request.body = body->dump();
    return table.send(request);
  }
  // Meant for COUNT queries, which return one row even on an empty table, so the result can be
  // dereferenced without a check.
  std::int64_t count(const std::string& sql) {
    return table.store().db(
        [&](sqlite::Connection& db) { return db.query_one(sql)->get<std::int64_t>(0); });
  }

  // Built anew for each test, which is why the tests can expect exact row totals.
  TableFixture table{json::Value{{"desktopMode", true}}};
  // Holds the cookie's value without its name; the tests add the name when they put the cookies
  // together.
  std::string monitor;
  std::string paired;
  std::string owner;
};

TEST_F(PrivacyRoutesTest, OnlyTheLocalMonitorWithAnOwnerSessionGetsIn) {
  // With an empty credential the refusals below could pass for the wrong reason, so the test stops
  // here.
  ASSERT_FALSE(monitor.empty());
  ASSERT_FALSE(paired.empty());
  // Keeps the table's real port, so only the address part of the Host differs from a local
  // request.
  const std::string lan = "192.0.2.1:" + std::to_string(table.port());
  struct Case {
    std::string method;
    std::vector<std::string> cookies;
    // When unset, the request keeps the fixture's usual host.
    std::optional<std::string> host;
    int status;
    std::string message;
  };
  // The rows also fix the order of the checks. From the LAN the answer is 403 whether or not there
  // is an owner session; locally, the monitor without a valid session gets 401. An owner session
  // without a display cookie gets a different 401 that asks to link the screen.
  const std::vector<Case> refused = {
      {"GET", {"dur_urorado=" + monitor, "zivora_owner=" + owner}, lan, 403, kElsewhere},
      {"POST", {"dur_urorado=" + monitor, "zivora_owner=" + owner}, lan, 403, kElsewhere},
      {"GET", {"dur_urorado=" + monitor}, lan, 403, kElsewhere},
      {"GET", {"dur_urorado=" + paired, "zivora_owner=" + owner}, std::nullopt, 403, kElsewhere},
      {"GET", {"dur_urorado=" + monitor}, std::nullopt, 401, kLogIn},
      {"POST", {"dur_urorado=" + monitor}, std::nullopt, 401, kLogIn},
      {"GET", {"dur_urorado=" + monitor, "zivora_owner=caducada"}, std::nullopt, 401, kLogIn},
      {"GET", {"zivora_owner=" + owner}, std::nullopt, 401, "Vincula esta pantalla para continuar"},
  };
  for (const Case& c : refused) {
    // Eight rows by three actions make 24 requests. "/nada" does not exist, yet it gets the same
    // refusal as the others, so the gate answers before the action is looked up.
    for (const std::string action : {"", "/hold", "/nada"}) {
      const RawAnswer answer = screen(c.method, kApi + action, c.cookies,
                                      {{"kind", "acceso"}, {"description", "x"}}, {.host = c.host});
      EXPECT_EQ(answer.status, c.status) << c.method << action << " " << c.cookies.size();
      EXPECT_EQ(error_of(answer), c.message) << c.method << action;
    }
  }
  // The refused POSTs must not have left anything in the register.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_requests"), 0);

  // Trailing slashes are ignored on the monitor's routes, even two of them; the desktop routes are
  // stricter.
  for (const std::string action : {"", "/", "//"}) {
    const RawAnswer overview = page("GET", action);
    EXPECT_EQ(overview.status, 200) << action;
    EXPECT_EQ(overview.body, kEmptyOverview) << action;
  }
  // Each action belongs to one method, names are case-sensitive, extra path segments do not match,
  // and HEAD is not treated as GET.
  const std::vector<std::pair<std::string, std::string>> unknown = {
      {"GET", "/hold"},   {"POST", "/documents"}, {"POST", ""},
      {"POST", "/"},      {"POST", "/sessions"},  {"GET", "/preferences"},
      {"GET", "/hold/x"}, {"HEAD", ""},           {"GET", "/Documents"}};
  for (const auto& [method, action] : unknown) {
    const RawAnswer answer = page(method, action);
    EXPECT_EQ(answer.status, 404) << method << action;
    // An answer to HEAD has no body, so there is no message to parse.
    if (method != "HEAD") {
      EXPECT_EQ(error_of(answer), kNoAction) << method << action;
    }
  }

  // The page itself is refused from the LAN as well, with its own wording.
  const RawAnswer page_from_lan = table.send({.target = "/privacidad", .host = lan});
  EXPECT_EQ(page_from_lan.status, 403);
  EXPECT_EQ(error_of(page_from_lan), "Administra privacidad desde el monitor local.");
}

TEST_F(PrivacyRoutesTest, PreferencesAndRequestsThroughTheMonitor) {
  struct Case {
    std::string action;
    json::Value body;
    int status;
    std::string message;
  };
  // The long link is 8 + 2037 + 4 = 2049 characters. Brackets around something that is not an IP
  // address get the general refusal. "Acceso" fails although "acceso" is accepted below, so kinds
  // are matched exactly. For a state change, an unknown id, a missing one and one of the wrong
  // type all give the same 404.
  const std::vector<Case> refused = {
      {"/preferences",
       {{"privacyUrl", "http://ejemplo.mx/aviso"}},
       422,
       "Usa un enlace HTTPS sin credenciales."},
      {"/preferences",
       {{"privacyUrl", "https://" + std::string(2049 - 12, 'a') + ".mx/"}},
       422,
       "Enlace de privacidad inválido."},
      {"/preferences", {{"privacyUrl", "https://[ejemplo.mx]/"}}, 422, "Solicitud inválida"},
      {"/requests",
       {{"kind", "Acceso"}, {"description", "Quiere su video"}},
       422,
       "Indica el tipo y una descripción de la solicitud, sin documentos de identidad "
       "innecesarios."},
      {"/request-state",
       {{"id", "no-existe"}, {"state", "En revisión"}},
       404,
       "Solicitud no disponible."},
      {"/request-state", {{"state", "Atendido"}}, 404, "Solicitud no disponible."},
      {"/request-state",
       {{"id", json::Value::array({"x"})}, {"state", "Atendido"}},
       404,
       "Solicitud no disponible."},
  };
  for (const Case& c : refused) {
    const RawAnswer answer = page("POST", c.action, c.body);
    EXPECT_EQ(answer.status, c.status) << c.action << " " << c.body.dump();
    EXPECT_EQ(error_of(answer), c.message) << c.action << " " << c.body.dump();
  }

  // The link is accepted with an upper-case scheme and saved as typed: the answer and the later
  // overview keep both "HTTPS" and the trailing "#".
  const RawAnswer saved =
      page("POST", "/preferences", {{"privacyUrl", "HTTPS://ejemplo.mx/aviso#"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body,
            R"({"privacyUrl": "HTTPS://ejemplo.mx/aviso#", "videoNoticeDocument": null})");

  const RawAnswer received =
      page("POST", "/requests", {{"kind", "acceso"}, {"description", "Pide el video del martes"}});
  ASSERT_EQ(received.status, 200) << received.body;
  // The id differs on every run, so it is read first and then spliced into the expected text.
  const std::string rid = received.json().at("id");
  EXPECT_EQ(rid.size(), 32u);
  EXPECT_EQ(
      received.body,
      R"({"id": ")" + rid +
          R"(", "state": "Nuevo", "automaticDeletion": false, "verificationRequired": true})");

  // The trailing slash is deliberate: actions tolerate it just as the overview does.
  const RawAnswer moved = page("POST", "/request-state/", {{"id", rid}, {"state", "En revisión"}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body,
            R"({"id": ")" + rid + R"(", "state": "En revisión", "automaticDeletion": false})");
  // Receiving the request and moving it once leave a single event row. The invalid state that
  // follows must not add another, so the count is checked again after it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_request_events"), 1);
  const RawAnswer invalid = page("POST", "/request-state", {{"id", rid}, {"state", "Abierto"}});
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(error_of(invalid), "Estado o nota no válidos.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_request_events"), 1);

  // Exactly one request is listed, so the refused one above was not stored.
  const json::Value overview = page("GET", "").json();
  EXPECT_EQ(overview.at("preferences").at("privacyUrl"), "HTTPS://ejemplo.mx/aviso#");
  ASSERT_EQ(overview.at("requests").size(), 1u);
  EXPECT_EQ(overview.at("requests")[0].at("state"), "En revisión");
  EXPECT_EQ(overview.at("requests")[0].at("description"), "Pide el video del martes");
}

TEST_F(PrivacyRoutesTest, TheNoticeDownloadsFilledAndEscaped) {
  // The bundle holds two texts, but only the video notice is offered; the installation terms are
  // left out.
  const RawAnswer documents = page("GET", "/documents");
  ASSERT_EQ(documents.status, 200) << documents.body;
  ASSERT_EQ(documents.json().size(), 1u);
  EXPECT_EQ(documents.json()[0].at("id"), "aviso-mesa");
  EXPECT_EQ(documents.json()[0].at("type"), "video-notice");

  // The values contain all five characters that HTML escaping has to handle: both angle brackets,
  // the ampersand and both kinds of quote.
  const json::Value venue = {{"establishment",
                              {{"establecimiento", "Billar <Los Tres> & 'Cía'"},
                               {"domicilio", "Av. \"Reforma\" 10"},
                               {"contacto", "55 1234 5678"},
                               {"aviso_privacidad", "https://ejemplo.mx/aviso"}}}};
  // No document has been chosen yet, so even complete venue data cannot be printed.
  RawAnswer answer = page("POST", "/print-notice", venue);
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(error_of(answer),
            "Documento legal no disponible. El titular debe proporcionar los textos aprobados.");
  // The preference takes a document of the wrong type. The type is judged when printing, which is
  // why the message changes from unavailable to choosing an approved notice.
  page("POST", "/preferences", {{"videoNoticeDocument", "terminos"}});
  answer = page("POST", "/print-notice", venue);
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(error_of(answer), "Elige un documento de aviso de videograbación aprobado.");

  page("POST", "/preferences", {{"videoNoticeDocument", "aviso-mesa"}});
  answer = page("POST", "/print-notice", venue);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer.headers.value("Content-Disposition"),
            "attachment; filename=\"Aviso-videograbacion.html\"");
  // The policy blocks everything except inline styles, which the page needs for the style
  // attribute on its pre element.
  EXPECT_EQ(answer.headers.value("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; sandbox");
  // Reading all values shows that the header is sent once, not repeated with another value.
  EXPECT_EQ(answer.headers.get_all("Cache-Control"), std::vector<std::string>{"no-store"});
  // Each value is escaped exactly once: "<Los Tres>" becomes "&lt;Los Tres&gt;" and the ampersand
  // next to it "&amp;". The notice keeps its line breaks, which pre-wrap then displays.
  EXPECT_EQ(answer.body,
            "<!doctype html><html lang=\"es\"><meta charset=\"utf-8\"><title>Aviso de "
            "videograbación</title><body><pre style=\"white-space:pre-wrap;font:18px "
            "sans-serif\">AVISO DE VIDEOGRABACIÓN\nBillar &lt;Los Tres&gt; &amp; &#x27;Cía&#x27; "
            "(Av. &quot;Reforma&quot; 10) graba esta mesa.\nDudas: 55 1234 5678. Aviso completo: "
            "https://ejemplo.mx/aviso\n</pre></body></html>");

  json::Value missing = venue;
  missing["establishment"].erase("contacto");
  json::Value too_long = venue;
  // At 501 characters the value is refused as invalid, with a message different from the one for a
  // missing value.
  too_long["establishment"]["domicilio"] = std::string(501, 'd');
  struct Case {
    json::Value body;
    std::string message;
  };
  // An absent establishment counts as incomplete data, while one that is a string or null is a
  // malformed request. Both are 422, so the message is what tells them apart.
  const std::vector<Case> refused = {
      {missing, "Completa los datos requeridos por el aviso aprobado."},
      {json::Value::object(), "Completa los datos requeridos por el aviso aprobado."},
      {too_long, "Dato de aviso no válido."},
      {{{"establishment", "Billar"}}, "Solicitud inválida"},
      {{{"establishment", nullptr}}, "Solicitud inválida"},
  };
  for (const Case& c : refused) {
    const RawAnswer refusal = page("POST", "/print-notice", c.body);
    EXPECT_EQ(refusal.status, 422) << c.body.dump();
    EXPECT_EQ(error_of(refusal), c.message) << c.body.dump();
  }

  // An altered approved text is the bundle's refusal, in its words.
  write_file(table.root() / "legal" / "aviso-mesa.txt", "Otro texto");
  // The same request succeeded a moment ago. The text is compared with its approved version when
  // printing, so a change on disk is noticed without a restart.
  answer = page("POST", "/print-notice", venue);
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(error_of(answer), "El contenido legal no coincide con esta versión");
}

TEST_F(PrivacyRoutesTest, TheDesktopRoutesReachTheSameRegisterWithoutTheNotice) {
  RawAnswer answer = desktop("GET", "privacy");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Byte for byte the overview that the monitor gets.
  EXPECT_EQ(answer.body, kEmptyOverview);

  answer = desktop("POST", "privacy/requests",
                   json::Value{{"kind", "rectificacion"}, {"description", "Nombre mal escrito"}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().at("state"), "Nuevo");
  const std::string rid = answer.json().at("id");
  answer = desktop("POST", "privacy/request-state",
                   json::Value{{"id", rid}, {"state", "Atendido"}, {"note", "Corregido"}});
  EXPECT_EQ(answer.json().at("state"), "Atendido");
  answer =
      desktop("POST", "privacy/preferences", json::Value{{"privacyUrl", "https://ejemplo.mx/"}});
  EXPECT_EQ(answer.json().at("privacyUrl"), "https://ejemplo.mx/");
  // The request id is real, so the missing recording is the only possible reason for the 404.
  answer = desktop("POST", "privacy/hold",
                   json::Value{{"sessionId", "no-existe"}, {"requestId", rid}, {"active", true}});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(error_of(answer), "La grabación no existe.");
  // Read through the monitor's route to show that a change made from the desktop lands in the same
  // register.
  EXPECT_EQ(page("GET", "").json().at("requests")[0].at("state"), "Atendido");

  // Exact paths only, and no notice, documents or sessions here.
  for (const auto& [method, route] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "privacy/"},
                                                        {"POST", "privacy"},
                                                        {"POST", "privacy/hold/"},
                                                        {"GET", "privacy/requests"},
                                                        {"POST", "privacy/print-notice"},
                                                        {"GET", "privacy/documents"},
                                                        {"GET", "privacy/sessions"}}) {
    // A GET goes out without a body and a POST with an empty object. The message is not the
    // privacy action refusal that the monitor's routes give for unknown actions.
    const RawAnswer missing = desktop(
        method, route,
        method == "POST" ? std::optional<json::Value>(json::Value::object()) : std::nullopt);
    EXPECT_EQ(missing.status, 404) << method << " " << route;
    EXPECT_EQ(error_of(missing), "Ruta no encontrada") << method << " " << route;
  }
  // The family's guard: a request that is not from this computer.
  const RawAnswer lan = table.send({.target = "/api/v1/desktop/privacy",
                                    .host = "192.0.2.1:" + std::to_string(table.port()),
                                    .headers = table.bearer()});
  // The bearer headers that work locally do not help under another host.
  EXPECT_EQ(lan.status, 403);
  EXPECT_EQ(error_of(lan), "Solo disponible en la mini PC local");
}

// Two real recordings of this table, closed and dated two days back; one is
// held for a request while expiry, set to one day, runs.
TEST_F(PrivacyRoutesTest, AHeldRecordingOutlivesExpiryUntilItsHoldIsWithdrawn) {
  table.attach_camera();
  // Makes one finished recording and returns its id. Each occupancy gets its own idempotency key,
  // so the second start cannot be taken for a repeat of the first.
  const auto record = [&](const std::string& occupancy) {
    http::Headers headers = table.panel();
    headers.add("Idempotency-Key", "clave-" + occupancy);
    const RawAnswer started = table.send({.method = "POST",
                                          .target = "/api/v1/tables/mesa-01/sessions",
                                          .headers = headers,
                                          .body = json::Value{{"externalInstallationId", "inst-1"},
                                                              {"branchId", "sucursal-1"},
                                                              {"pointId", "mesa-01"},
                                                              {"accountId", "cuenta-1"},
                                                              {"occupancyId", occupancy}}
                                                      .dump()});
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string sid = started.json().at("id");
    // Waits for a stored segment before closing; otherwise there might be no file for expiry to
    // delete or for the hold to keep.
    EXPECT_TRUE(eventually([&] { return !table.store().segments(sid).empty(); }, 60s)) << sid;
    const RawAnswer closed = table.send({.method = "POST",
                                         .target = "/api/v1/sessions/" + sid + "/close",
                                         .headers = table.panel(),
                                         .body = R"({"reason":"prueba"})"});
    EXPECT_EQ(closed.status, 200) << closed.body;
    return sid;
  };
  // One after the other on the same table: the first is closed before the second starts.
  const std::string held = record("ocupacion-1");
  const std::string expiring = record("ocupacion-2");
  const std::string two_days_ago =
      store::time_text(std::chrono::system_clock::now() - std::chrono::hours(48));
  // Moves both recordings 48 hours back, past the one-day limit set below. The extra row belongs
  // to another table and is dated now; it must not appear among this table's choices later.
  table.store().db([&](sqlite::Connection& db) {
    db.execute("UPDATE sessions SET created=?,closed=? WHERE id IN (?,?)", two_days_ago,
               two_days_ago, held, expiring);
    db.execute(
        "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) VALUES(?,?,?,?,?,?)",
        std::string(32, 'e'), std::string("mesa-02"), std::string("otra"), std::string("{}"),
        std::string("closed"), store::now());
  });
  // The paths are noted before expiry runs, so the later check looks at the disk itself.
  std::vector<fs::path> held_parts;
  for (const json::Value& part : table.store().segments(held)) {
    held_parts.push_back(table.store().media(held) / part.at("file").get<std::string>());
  }
  // With no paths the later loop over the files would pass without checking anything.
  ASSERT_FALSE(held_parts.empty());

  // A hold refers to a privacy request, so one has to exist first.
  const std::string rid =
      page("POST", "/requests", {{"kind", "cancelacion"}, {"description", "Pide borrar su video"}})
          .json()
          .at("id");
  // The hold has to be in place before the policy is saved, because saving lets the sweep start.
  RawAnswer answer =
      page("POST", "/hold", {{"sessionId", held}, {"requestId", rid}, {"active", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body,
            R"({"sessionId": ")" + held + R"(", "active": true, "automaticDeletion": false})");
  EXPECT_EQ(page("GET", "").json().at("holds")[0].at("session_id"), held);

  // Revision 0 goes with the first save; by the end of the test the policy is at revision 1.
  const json::Value policy = {{"enabled", true}, {"days", 1}, {"dailyHours", 12}, {"revision", 0}};
  answer = desktop("POST", "retention/preview", policy);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Two recordings are older than a day, but the held one is left out, so the preview announces
  // one.
  EXPECT_EQ(answer.json().at("sessions"), 1);
  json::Value confirmed = policy;
  // The save carries the token from the preview together with an explicit confirmation, tying the
  // deletion to the number just shown.
  confirmed["previewToken"] = answer.json().at("previewToken");
  confirmed["confirmPermanentDeletion"] = true;
  answer = desktop("POST", "retention/save", confirmed);
  ASSERT_EQ(answer.status, 200) << answer.body;

  // The monitor's sweep follows the save and schedules only the other one.
  const auto purged = [&](const std::string& sid) {
    // True once exactly one finished purge exists for the recording; a purge still under way does
    // not count.
    return count("SELECT COUNT(*) FROM retention_purges WHERE state='done' AND session_id='" + sid +
                 "'") == 1;
  };
  // The sweep runs in the background, so the test polls for up to 60 seconds.
  ASSERT_TRUE(eventually([&] { return purged(expiring); }, 60s));
  // Counts rows in any state: the held recording was not even scheduled, let alone deleted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM retention_purges"), 1);
  for (const fs::path& part : held_parts) EXPECT_TRUE(fs::is_regular_file(part)) << part;
  EXPECT_TRUE(table.store().segments(expiring).empty());

  // The scheduled one is gone from the choices and cannot be held.
  answer = page("GET", "/sessions");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Neither the purged recording nor the other table's row is offered.
  ASSERT_EQ(answer.json().size(), 1u);
  EXPECT_EQ(answer.json()[0].at("id"), held);
  EXPECT_EQ(answer.json()[0].at("status"), "closed");
  EXPECT_EQ(answer.json()[0].at("created"), two_days_ago);
  // A purged recording gives 409 and not the 404 of an unknown one: the register still knows it,
  // but a hold comes too late.
  answer = page("POST", "/hold", {{"sessionId", expiring}, {"requestId", rid}, {"active", true}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(error_of(answer),
            "La eliminación ya fue programada; solicita revisión de soporte. No se garantiza "
            "recuperar estos archivos.");

  // Withdrawing uses the same route and the same pair of ids, with active set to false.
  answer = page("POST", "/hold", {{"sessionId", held}, {"requestId", rid}, {"active", false}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().at("active"), false);
  EXPECT_EQ(page("GET", "").json().at("holds"), json::Value::array());
  // The withdrawal leaves a trace in the request's history, with the recording's id as the note.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_request_events WHERE state='Conservación "
                  "retirada' AND note='" +
                  held + "'"),
            1);
  // The revision follows the earlier save from 0 to 1, and the old token is dropped because this
  // call is a new preview.
  confirmed["revision"] = 1;
  confirmed.erase("previewToken");
  answer = desktop("POST", "retention/preview", confirmed);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The one recording counted now is the one that was held: without its hold it is due like any
  // other, while the purged one is not counted again.
  EXPECT_EQ(answer.json().at("sessions"), 1);
}

}  // namespace
}  // namespace zivora::testing
