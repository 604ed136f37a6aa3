// The owner routes, their session cookie and the owner login gate, from
// outside over loopback.
#include "services/table/table_api/owner_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/table/table_api/client_credentials.h"
#include "table/owner/local_owner.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {

// Drives the owner's enrolment, login, PIN and logout with raw HTTP requests and compares
// statuses, headers and bodies with exact texts. GoogleTest builds a new fixture for each test, so
// no owner carries over from one test to the next. A test usually calls create() first, which
// enrols the owner and hands back the session token from Set-Cookie; post() and status() then send
// that token back as a cookie. Later tests take the same cookie to the pages and the
// administration routes, and the last one calls the cookie and redirect builders directly.
constexpr const char* kPassword = "mesa-de-billar-2025";

// Keeps the order in which the headers arrived, so a comparison with a list fails on a moved
// header as well as on an added or lost one.
std::vector<std::string> header_names(const RawAnswer& answer) {
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.headers) names.push_back(name);
  return names;
}

// The token that a Set-Cookie value carries.
std::string cookie_token(const RawAnswer& answer) {
  // An answer whose Set-Cookie does not start with the prefix gives an empty token, and so does
  // the clearing cookie of a logout. The helpers below take an empty token as no session.
  const std::string cookie = answer.headers.value("Set-Cookie");
  const std::string prefix = "zivora_owner=";
  if (!cookie.starts_with(prefix)) return {};
  // The second argument is a length, not an end position. For "zivora_owner=abc; HttpOnly" the
  // prefix has 13 characters and the semicolon is at 16, which leaves 3. With no semicolon the
  // length is huge and substr stops at the end of the string.
  return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

class OwnerRoutesTest : public ::testing::Test {
 protected:
  // Only the host named in the request makes it a LAN one. The port stays the fixture's own.
  std::string lan_host() const { return "192.168.1.20:" + std::to_string(table.port()); }

  // A POST as the owner page sends it: marker header and its own origin.
  RawAnswer post(const std::string& action, const json::Value& body,
                 const std::string& token = {}) const {
    // The origin repeats the fixture's host with its port, because the routes compare it with the
    // Host of the request; a different spelling of the same machine is refused.
    http::Headers headers{{"X-Rur-Panel", "1"}, {"Origin", "http://" + table.host()}};
    // An empty token sends no Cookie header at all, rather than a cookie with an empty value.
    if (!token.empty()) headers.add("Cookie", "zivora_owner=" + token);
    return table.send({.method = "POST",
                       .target = "/api/v1/owner/" + action,
                       .headers = headers,
                       .body = body.dump()});
  }
  // Asks anew at each call, so a test can watch one token before and after an action. Without a
  // token it shows what a browser with no session sees.
  json::Value status(const std::string& token = {}) const {
    http::Headers headers;
    if (!token.empty()) headers.add("Cookie", "zivora_owner=" + token);
    return table.send({.target = "/api/v1/owner/status", .headers = headers}).json();
  }
  // Checks nothing itself: a refused creation comes back as an empty token, and the test then
  // fails at its first check that needs a session.
  std::string create() const {
    return cookie_token(post("create", {{"password", kPassword}, {"confirmation", kPassword}}));
  }

  TableFixture table;
};

// Comparing with the whole object also catches an extra field beside the message. The message must
// not be null, so callers with an optional one test it first.
json::Value error(const char* message) { return {{"error", message}}; }

TEST_F(OwnerRoutesTest, StatusBeforeAndAfterCreation) {
  RawAnswer before = table.send({.target = "/api/v1/owner/status"});
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.headers.value("Content-Type"), "application/json; charset=utf-8");
  // Compared as text, so the key order and the spaces after colons and commas count too.
  EXPECT_EQ(before.body,
            R"({"required": true, "enrolled": false, "authenticated": false, "username": "ADM", )"
            R"("sessionMinutes": 15, "pinEnabled": false, "directUpdates": false})");

  const std::string token = create();
  // Enrolment belongs to the table and shows without a cookie, while authentication belongs to the
  // cookie sent: the same request gives true for one and false for the other.
  EXPECT_EQ(status()["enrolled"], true);
  EXPECT_EQ(status()["authenticated"], false);
  EXPECT_EQ(status(token)["authenticated"], true);
  // Any path under the prefix that ends in "/status" is the status.
  RawAnswer deeper = table.send(
      {.target = "/api/v1/owner/x/status?y=1", .headers = {{"Cookie", "zivora_owner=" + token}}});
  EXPECT_EQ(deeper.json()["authenticated"], true);
}

TEST_F(OwnerRoutesTest, SessionAnswerIsExact) {
  RawAnswer created = post("create", {{"password", kPassword}, {"confirmation", kPassword}});
  EXPECT_EQ(created.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(header_names(created),
            (std::vector<std::string>{"Server", "Date", "Set-Cookie", "Content-Type",
                                      "Content-Length", "Cache-Control"}));
  const std::string token = cookie_token(created);
  EXPECT_EQ(token.size(), 43u);
  // Max-Age is in seconds: 900 is the 15 minutes that the status reports as sessionMinutes. The
  // two must change together.
  EXPECT_EQ(created.headers.value("Set-Cookie"),
            "zivora_owner=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=900");
  // Unlike the status answer, the session answers carry no charset here.
  EXPECT_EQ(created.headers.value("Content-Type"), "application/json");
  // The length counts the space after the colon: {"authenticated": true} has 23 bytes, and the
  // false of a logout makes it 24.
  EXPECT_EQ(created.headers.value("Content-Length"), "23");
  EXPECT_EQ(created.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(created.body, R"({"authenticated": true})");
  // The password never comes back.
  EXPECT_EQ(created.body.find(kPassword), std::string::npos);

  RawAnswer logged_out = post("logout", json::Value::object(), token);
  EXPECT_EQ(header_names(logged_out), header_names(created));
  EXPECT_EQ(logged_out.headers.value("Set-Cookie"),
            "zivora_owner=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(logged_out.headers.value("Content-Length"), "24");
  EXPECT_EQ(logged_out.body, R"({"authenticated": false})");
  // The old token is sent once more on purpose. Clearing the browser's cookie would not be enough;
  // the table itself must have ended the session.
  EXPECT_EQ(status(token)["authenticated"], false);
  // Without any cookie a logout still clears.
  EXPECT_EQ(post("logout", json::Value::object()).body, R"({"authenticated": false})");
}

TEST_F(OwnerRoutesTest, RefusalsSetNoCookie) {
  struct Case {
    const char* action;
    json::Value body;
    int status;
    const char* message;
  };
  // These run while no owner exists. The first creation differs from its confirmation in the last
  // digit only, the second agrees but has 5 characters instead of at least 12, and both get the
  // same answer. The PIN of five digits is refused for its form, with 401 and not 422.
  const Case before[] = {
      {"create",
       {{"password", kPassword}, {"confirmation", "mesa-de-billar-2026"}},
       422,
       "Elige y confirma una contraseña local de 12 a 128 caracteres."},
      {"create",
       {{"password", "corta"}, {"confirmation", "corta"}},
       422,
       "Elige y confirma una contraseña local de 12 a 128 caracteres."},
      {"pin-configure",
       {{"enabled", false}, {"password", kPassword}},
       401,
       "Entra como ADM antes de configurar el PIN."},
      {"updates-configure",
       {{"enabled", true}},
       401,
       "Entra como ADM para autorizar las actualizaciones directas."},
      {"pin-login", {{"pin", "12345"}}, 401, "El PIN debe tener seis dígitos."},
  };
  for (const Case& c : before) {
    // No token goes along, which is why the two configure actions end in 401 although their bodies
    // are well formed.
    RawAnswer answer = post(c.action, c.body);
    EXPECT_EQ(answer.status, c.status) << c.action;
    EXPECT_EQ(answer.json(), error(c.message)) << c.action;
    EXPECT_FALSE(answer.headers.contains("Set-Cookie")) << c.action;
  }
  create();
  // Even the very same password gives 409, and no cookie comes with it, so repeating the creation
  // is no way to log in.
  RawAnswer again = post("create", {{"password", kPassword}, {"confirmation", kPassword}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json(), error("El administrador ya existe. Su contraseña se conserva."));
  EXPECT_FALSE(again.headers.contains("Set-Cookie"));
}

TEST_F(OwnerRoutesTest, FiveFailedLoginsHoldTheNext) {
  create();
  for (int i = 0; i < 5; ++i) {
    RawAnswer refused = post("login", {{"username", "ADM"}, {"password", "equivocada-000"}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json(), error("Usuario o contraseña local incorrectos."));
  }
  // The password is right this time, so 429 shows that the hold wins over a correct login. With a
  // wrong one the test could not tell whether a good password lifts it.
  RawAnswer held = post("login", {{"username", "ADM"}, {"password", kPassword}});
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.json(), error("Espera cinco minutos antes de intentar de nuevo."));
  EXPECT_FALSE(held.headers.contains("Set-Cookie"));
}

TEST_F(OwnerRoutesTest, EveryActionReachesTheOwner) {
  // Logins add sessions: the first token still authorises the PIN change below, after two more
  // logins have been made.
  const std::string first = create();
  RawAnswer login = post("login", {{"username", "ADM"}, {"password", kPassword}});
  EXPECT_EQ(login.body, R"({"authenticated": true})");
  const std::string second = cookie_token(login);
  EXPECT_EQ(status(second)["authenticated"], true);

  // A deeper path whose last segment names the action is that action.
  EXPECT_EQ(post("otra/ruta/login", {{"username", "ADM"}, {"password", kPassword}}).status, 200);

  // The change needs both a live session and the password again in the body. It answers with a new
  // session cookie, as a login does.
  RawAnswer pin = post(
      "pin-configure",
      {{"enabled", true}, {"pin", "482913"}, {"confirmation", "482913"}, {"password", kPassword}},
      first);
  EXPECT_EQ(pin.headers.value("Content-Length"), "23");
  const std::string third = cookie_token(pin);
  EXPECT_EQ(third.size(), 43u);
  // The new session replaces every earlier one.
  EXPECT_EQ(status(first)["authenticated"], false);
  EXPECT_EQ(status(second)["authenticated"], false);
  EXPECT_EQ(status(third)["pinEnabled"], true);

  // Sent without a cookie, so the PIN alone opens the session. It leaves the third session alive,
  // which the consent requests below still use.
  RawAnswer pin_login = post("pin-login", {{"pin", "482913"}});
  EXPECT_EQ(pin_login.status, 200);
  EXPECT_EQ(status(cookie_token(pin_login))["authenticated"], true);
  // Six digits, so it passes the check of form that "12345" fails and reaches the comparison with
  // the stored PIN, which has its own message.
  RawAnswer wrong_pin = post("pin-login", {{"pin", "000000"}});
  EXPECT_EQ(wrong_pin.json(),
            error("PIN incorrecto. Puedes usar tu contraseña local como alternativa."));

  // Consent starts as false, so true comes first to make a real change and false then takes it
  // back. The status is read without a token, since this setting is visible without a session.
  for (bool enabled : {true, false}) {
    RawAnswer consent = post("updates-configure", {{"enabled", enabled}}, third);
    EXPECT_EQ(consent.status, 200);
    EXPECT_EQ(consent.json(), (json::Value{{"directUpdates", enabled}}));
    EXPECT_FALSE(consent.headers.contains("Set-Cookie"));
    EXPECT_EQ(status()["directUpdates"], enabled);
  }
}

TEST_F(OwnerRoutesTest, OnlyLocalPostsFromTheOwnPageAreServed) {
  const std::string host = table.host();
  // Upper case shows two rules at once: the name still counts as local, but the origin must repeat
  // it letter by letter.
  const std::string upper_host = "LOCALHOST:" + std::to_string(table.port());
  const json::Value body = {{"username", "ADM"}, {"password", "equivocada-000"}};
  struct Case {
    const char* name;
    RawRequest request;
    int status;
    const char* message;  // nullptr: reached the login (401 for the wrong password)
  };
  const char* kNotLocal = "Administración disponible solo en esta computadora.";
  const char* kNotOwnPage = "Origen local requerido.";
  const std::string login = "/api/v1/owner/login";
  // The order of the checks shows in the messages: the LAN logout has no marker either, yet it is
  // refused for its place. The HEAD case has no message because its answer has no body. Two cases
  // reach the login with a wrong password; keep such cases below five, the number of failures that
  // brings 429 above.
  const Case cases[] = {
      {"LAN status", {.target = "/api/v1/owner/status", .host = lan_host()}, 403, kNotLocal},
      {"LAN POST with marker and matching origin",
       {.method = "POST",
        .target = login,
        .host = lan_host(),
        .headers = {{"X-Rur-Panel", "1"}, {"Origin", "http://" + lan_host()}},
        .body = body.dump()},
       403,
       kNotLocal},
      {"LAN logout",
       {.method = "POST", .target = "/api/v1/owner/logout", .host = lan_host()},
       403,
       kNotLocal},
      {"HEAD status", {.method = "HEAD", .target = "/api/v1/owner/status"}, 403, nullptr},
      {"GET login", {.target = login}, 403, kNotOwnPage},
      {"POST without marker",
       {.method = "POST",
        .target = login,
        .headers = {{"Origin", "http://" + host}},
        .body = body.dump()},
       403,
       kNotOwnPage},
      {"POST with marker 0",
       {.method = "POST", .target = login, .headers = {{"X-Rur-Panel", "0"}}, .body = body.dump()},
       403,
       kNotOwnPage},
      {"origin naming localhost for Host 127.0.0.1",
       {.method = "POST",
        .target = login,
        .headers = {{"X-Rur-Panel", "1"},
                    {"Origin", "http://localhost:" + std::to_string(table.port())}},
        .body = body.dump()},
       403,
       kNotOwnPage},
      {"empty origin",
       {.method = "POST",
        .target = login,
        .headers = {{"X-Rur-Panel", "1"}, {"Origin", ""}},
        .body = body.dump()},
       403,
       kNotOwnPage},
      {"https origin",
       {.method = "POST",
        .target = login,
        .headers = {{"X-Rur-Panel", "1"}, {"Origin", "https://" + host}},
        .body = body.dump()},
       403,
       kNotOwnPage},
      {"origin in another letter case than Host",
       {.method = "POST",
        .target = login,
        .host = upper_host,
        .headers = {{"X-Rur-Panel", "1"},
                    {"Origin", "http://localhost:" + std::to_string(table.port())}},
        .body = body.dump()},
       403,
       kNotOwnPage},
      {"origin repeating Host in its letter case",
       {.method = "POST",
        .target = login,
        .host = upper_host,
        .headers = {{"X-Rur-Panel", "1"}, {"Origin", "http://" + upper_host}},
        .body = body.dump()},
       401,
       nullptr},
      {"marker without origin",
       {.method = "POST", .target = login, .headers = {{"X-Rur-Panel", "1"}}, .body = body.dump()},
       401,
       nullptr},
  };
  for (const Case& c : cases) {
    RawAnswer answer = table.send(c.request);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.message) {
      EXPECT_EQ(answer.json(), error(c.message)) << c.name;
    }
    // No owner was created here, so a login on a table without one gives the same answer as a
    // wrong password.
    if (c.status == 401) {
      EXPECT_EQ(answer.json(), error("Usuario o contraseña local incorrectos.")) << c.name;
    }
  }
}

TEST_F(OwnerRoutesTest, UnknownActionsAreRefusedAfterTheBody) {
  struct Case {
    const char* target;
    std::string body;
    int status;
    const char* message;
  };
  // The status can only be read, so posting to it is an unknown action, and a final slash leaves
  // an empty last segment. The array sent to "borrar" gets 422 instead of 404, which proves that
  // the body is parsed before the action is looked up.
  const Case cases[] = {
      {"/api/v1/owner/status", "{}", 404, "Operación no disponible."},
      {"/api/v1/owner/login/", "{}", 404, "Operación no disponible."},
      {"/api/v1/owner/borrar", "{}", 404, "Operación no disponible."},
      {"/api/v1/owner/borrar", "[1, 2]", 422, "Se requiere un objeto JSON"},
      {"/api/v1/owner/login", "{\"password\": ", 422, "Solicitud inválida"},
      // A password that no UTF-8 text can hold.
      {"/api/v1/owner/create",
       R"({"password": "\ud800abcdefghijkl", "confirmation": "\ud800abcdefghijkl"})", 422,
       "Solicitud inválida"},
  };
  for (const Case& c : cases) {
    // The marker without an origin is enough to pass the page check, so each refusal comes from
    // the body or the action.
    RawAnswer answer = table.send(
        {.method = "POST", .target = c.target, .headers = {{"X-Rur-Panel", "1"}}, .body = c.body});
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(answer.json(), error(c.message)) << c.target << " " << c.body;
  }
}

TEST_F(OwnerRoutesTest, GateSendsLocalBrowsersWithoutSessionToTheOwnerPage) {
  for (const char* name : {"appearance.html", "index.html", "setup.html", "owner.html"}) {
    write_file(table.root() / "web" / name, std::string("contenido de ") + name);
  }
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // No owner exists yet, and the gate already holds. The return path leaves out the query, so
  // /admin?vista=eventos comes back as /admin, and its slashes are percent-encoded as %2F.
  const Case cases[] = {
      {"GET", "/apariencia", "/propietario?returnTo=%2Fapariencia"},
      {"HEAD", "/admin", "/propietario?returnTo=%2Fadmin"},
      {"GET", "/admin?vista=eventos", "/propietario?returnTo=%2Fadmin"},
      {"GET", "/configurar", "/propietario?returnTo=%2Fconfigurar"},
      {"GET", "/instalar/admin", "/propietario?returnTo=%2Finstalar%2Fadmin"},
      {"GET", "/obs-admin", "/propietario?returnTo=%2Fobs-admin"},
  };
  for (const Case& c : cases) {
    RawAnswer answer = table.send({.method = c.method, .target = c.target});
    EXPECT_EQ(answer.status, 302) << c.target;
    EXPECT_EQ(answer.headers.value("Location"), c.location) << c.target;
    EXPECT_EQ(answer.headers.value("Content-Type"), "text/plain") << c.target;
    EXPECT_EQ(answer.body, "") << c.target;
  }
  // The owner page itself is never gated; LAN browsers and POSTs are not.
  EXPECT_EQ(table.send({.target = "/propietario"}).body, "contenido de owner.html");
  EXPECT_EQ(table.send({.target = "/admin", .host = lan_host()}).body, "contenido de index.html");
  // A POST is not redirected but falls through to the general credential check, hence 401 instead
  // of 302.
  EXPECT_EQ(table.send({.method = "POST", .target = "/apariencia"}).status, 401);

  const std::string token = create();
  const http::Headers session{{"Cookie", "zivora_owner=" + token}};
  EXPECT_EQ(table.send({.target = "/apariencia", .headers = session}).body,
            "contenido de appearance.html");
  EXPECT_EQ(table.send({.target = "/configurar", .headers = session}).body,
            "contenido de setup.html");
  post("logout", json::Value::object(), token);
  // The same header that opened the page a moment ago now leads back to the login, so the gate
  // asks for a live session and not just for a cookie.
  EXPECT_EQ(table.send({.target = "/apariencia", .headers = session}).status, 302);
}

TEST_F(OwnerRoutesTest, AdministrationRoutesDemandTheOwnerBesideThePanel) {
  // The cookie carries a value derived from the administrator token, not the token itself.
  const http::Headers panel{
      {"Cookie", "rur_panel=" + table_api::panel_cookie_value(TableFixture::kToken)}};
  RawAnswer without = table.send({.target = "/api/v1/tables", .headers = panel});
  // The panel cookie is valid, so the message asks for the owner's login. With an owner session
  // and no panel, the check below gets the general credential message instead.
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.json(), error("Entra como ADM en /propietario para administrar esta mesa."));
  // The administrator token needs no owner session.
  EXPECT_EQ(table.send({.target = "/api/v1/tables", .headers = table.bearer()}).status, 200);

  const std::string token = create();
  // Both cookies travel in one Cookie header, parted by a semicolon and a space, so the table has
  // to find each by its name.
  http::Headers both{{"Cookie", "rur_panel=" + table_api::panel_cookie_value(TableFixture::kToken) +
                                    "; zivora_owner=" + token}};
  EXPECT_EQ(table.send({.target = "/api/v1/tables", .headers = both}).status, 200);
  // An owner session alone is no panel.
  RawAnswer owner_only =
      table.send({.target = "/api/v1/tables", .headers = {{"Cookie", "zivora_owner=" + token}}});
  EXPECT_EQ(owner_only.json(), error("Credencial requerida"));
}

TEST(OwnerCookie, CarriesTheSessionLifetimeOrClears) {
  EXPECT_EQ(table_api::owner_cookie("abc"),
            "zivora_owner=abc; HttpOnly; SameSite=Strict; Path=/; Max-Age=900");
  // An empty token is the signal to clear: the attributes stay the same and only Max-Age drops to
  // 0, which makes the browser delete the cookie.
  EXPECT_EQ(table_api::owner_cookie(""),
            "zivora_owner=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  // Encoding works on UTF-8 bytes: the ñ becomes the two bytes %C3%B1 and the space %20. Letters,
  // digits and the signs ~ _ . - stay as they are.
  EXPECT_EQ(table_api::owner_login_location("/a b/ñ~x_y.z-1"),
            "/propietario?returnTo=%2Fa%20b%2F%C3%B1~x_y.z-1");
}

}  // namespace
}  // namespace zivora::testing
