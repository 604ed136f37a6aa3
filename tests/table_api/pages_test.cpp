// Pages of the web folder, the table page and ranged file answers.
#include "services/table/table_api/pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "assembly/sessions/store.h"
#include "table/discovery/desktop_access.h"
#include "table/discovery/devices.h"
#include "table/perf/performance_monitor.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {

// Asks a running table for its pages and compares status, type and body, with small files written
// into the table's own web folder or with the folder that ships. Whether a page opens depends on
// the path, on the host the request names and on the session or display cookie, so the tests vary
// one of these while holding the others. The remaining tests cover the redirects to the replay
// service, byte ranges, files that are empty or absent, and the port written into the table page.
// Tests that need a special configuration build their own TableFixture instead of using this
// class.
class PagesTest : public ::testing::Test {
 protected:
  void page(const std::string& name, const std::string& content) {
    write_file(table.root() / "web" / name, content);
  }
  std::string lan_host() const { return "192.168.1.20:" + std::to_string(table.port()); }

  TableFixture table;
};

TEST_F(PagesTest, PageAccessByPathAndPlace) {
  // Each file holds its own name, so the body tells which file a path led to. The pages that are
  // refused below exist as well; otherwise a 500 for an absent file could hide a broken access
  // rule.
  for (const char* name : {"owner.html", "appearance.html", "setup.html", "updates.html",
                           "index.html", "theme.js", "privacy.html", "support.css", "storage.js",
                           "plov.html", "obs-admin.html", "touch-keyboard.js"}) {
    page(name, std::string("contenido de ") + name);
  }
  struct Case {
    const char* path;
    bool local;
    int status;
    const char* content;  // the file served, or the refusal's error
  };
  // Paths match exactly once the query is cut off: /admin?vista=eventos is served, while /admin/
  // and /Admin fall to the credential check. A file's own name is not a path either, so
  // /index.html gets 401 even locally.
  const Case cases[] = {
      {"/propietario", true, 200, "contenido de owner.html"},
      {"/propietario", false, 403, "Solo disponible localmente."},
      {"/apariencia", true, 200, "contenido de appearance.html"},
      {"/apariencia", false, 403, "El administrador elige el diseño desde la mini PC local"},
      {"/privacidad", false, 403, "Administra privacidad desde el monitor local."},
      {"/support.css", false, 403, "Abre soporte desde el monitor local."},
      {"/storage.js", false, 403, "Configura la conservación desde la mini PC local"},
      {"/plov", false, 403, "Abre la conexión con Plov desde el monitor local"},
      {"/obs-admin", false, 403, "Autoriza la laptop desde la mini PC de la mesa"},
      {"/configurar", false, 200, "contenido de setup.html"},
      {"/actualizaciones", false, 200, "contenido de updates.html"},
      {"/admin", false, 200, "contenido de index.html"},
      {"/admin?vista=eventos", false, 200, "contenido de index.html"},
      {"/theme.js", false, 200, "contenido de theme.js"},
      {"/touch-keyboard.js", false, 200, "contenido de touch-keyboard.js"},
      {"/admin/", false, 401, "Credencial requerida"},
      {"/Admin", false, 401, "Credencial requerida"},
      {"/index.html", true, 401, "Credencial requerida"},
  };
  // With the owner's session, so that the local pages behind the owner's
  // login are served.
  const http::Headers owner{{"Cookie", "zivora_owner=" + table.owner_session()}};
  for (const Case& c : cases) {
    // The LAN requests carry the owner's cookie too, so a 403 is due to the place alone; an owner
    // session does not open a local page from the LAN.
    RawAnswer answer = table.send(
        {.target = c.path, .host = c.local ? table.host() : lan_host(), .headers = owner});
    EXPECT_EQ(answer.status, c.status) << c.path << (c.local ? " local" : " LAN");
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.content) << c.path;
    } else {
      EXPECT_EQ(answer.json(), (json::Value{{"error", c.content}})) << c.path;
    }
  }
}

// The laptops' installation pages are the replay service's: the table
// sends the browser there, under the host at which the LAN reaches it.
TEST(InstallationRedirectTest, LeadsToTheReplayServiceUnderTheTablesLanHost) {
  struct Case {
    const char* base;  // publicBaseUrl
    const char* method;
    const char* path;
    bool local;
    const char* location;
  };
  const Case cases[] = {
      {"http://192.168.1.20:8765", "GET", "/instalar", false, "http://192.168.1.20:8766/instalar"},
      {"http://192.168.1.20:8765", "HEAD", "/instalar/", true, "http://192.168.1.20:8766/instalar"},
      {"http://192.168.1.20:8765", "GET", "/instalar/admin", false,
       "http://192.168.1.20:8766/instalar/admin"},
      {"http://192.168.1.20:8765", "GET", "/instalar/admin", true,
       "http://127.0.0.1:8766/instalar/admin"},
      {"http://Mesa-1.LOCAL:8765", "GET", "/instalar", false, "http://mesa-1.local:8766/instalar"},
      {"http://[FE80::1]:8765", "GET", "/instalar", false, "http://[fe80::1]:8766/instalar"},
  };
  TableFixture table(json::Value{{"publicBaseUrl", "http://192.168.1.20:8765"}});
  // Without this session a local /instalar/admin would also answer 302, but to the owner's login
  // page, and only the Location would show the difference.
  const http::Headers owner{{"Cookie", "zivora_owner=" + table.owner_session()}};
  for (const Case& c : cases) {
    // The same table serves all the cases, so each new base must take effect at the next request
    // without a restart.
    table.store().update_config([&](json::Value& config) { config["publicBaseUrl"] = c.base; });
    const std::string lan = "192.168.1.20:" + std::to_string(table.port());
    RawAnswer answer = table.send({.method = c.method,
                                   .target = c.path,
                                   .host = c.local ? table.host() : lan,
                                   .headers = owner});
    EXPECT_EQ(answer.status, 302) << c.path << " " << c.base;
    EXPECT_EQ(answer.headers.value("Location"), c.location) << c.path << " " << c.base;
    EXPECT_EQ(answer.body, "");
  }

  // Another replay port, and a table with no usable LAN origin.
  table.store().update_config([](json::Value& config) { config["replayPort"] = 18866; });
  // The host comes from the last case of the loop, whose base is still configured. Adding a case
  // at the end of the table changes what is expected here.
  EXPECT_EQ(table.send({.target = "/instalar", .headers = owner}).headers.value("Location"),
            "http://[fe80::1]:18866/instalar");
  table.store().update_config([](json::Value& config) {
    config.erase("publicBaseUrl");
    config["host"] = "0.0.0.0";
  });
  for (const char* path : {"/instalar", "/instalar/admin"}) {
    EXPECT_EQ(table.send({.target = path, .headers = owner}).status, 422) << path;
  }
  // The configuration is still unusable here, so 401 instead of 422 shows that a POST never gets
  // as far as the redirect.
  EXPECT_EQ(table.send({.method = "POST", .target = "/instalar", .body = "{}"}).status, 401);
}

TEST_F(PagesTest, FileAnswersHonourOneByteRange) {
  std::string content;
  // The letters repeat every 26 bytes, so a slice that starts one byte off is noticed. Byte 100 is
  // 'w', for instance, because 100 % 26 is 22.
  for (int i = 0; i < 1000; ++i) content += char('a' + i % 26);
  page("app.js", content);
  struct Case {
    const char* range;  // nullptr: no Range header
    int status;
    std::size_t first;
    std::size_t length;
    const char* content_range;
  };
  // An empty Range counts as none and gives 200, while "bytes=0-" gives 206 although it covers the
  // whole file. Both ends are inclusive, so 100-199 is 100 bytes, and an end beyond the file is
  // cut to the last byte: 900-5000 becomes 900-999.
  const Case cases[] = {
      {nullptr, 200, 0, 1000, nullptr},
      {"", 200, 0, 1000, nullptr},
      {"bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    // A null range adds no header, whereas the empty string does send one with no value; the two
    // cases need this difference.
    if (c.range) headers.add("Range", c.range);
    RawAnswer answer = table.send({.target = "/app.js", .headers = headers});
    ASSERT_EQ(answer.status, c.status) << (c.range ? c.range : "none");
    EXPECT_EQ(answer.body, content.substr(c.first, c.length));
    EXPECT_EQ(answer.headers.value("Content-Length"), std::to_string(c.length));
    // get() returns an optional, so a full answer must have no Content-Range at all; an empty one
    // would fail.
    EXPECT_EQ(answer.headers.get("Content-Range"),
              c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
    EXPECT_EQ(answer.headers.value("Content-Type"), "text/javascript");
    EXPECT_EQ(answer.headers.value("Accept-Ranges"), "bytes");
  }

  // Refused ranges are JSON errors without Content-Range.
  for (const char* range : {"bytes=1000-", "bytes=-100", "bytes=0-1,5-6"}) {
    RawAnswer answer = table.send({.target = "/app.js", .headers = {{"Range", range}}});
    EXPECT_EQ(answer.status, 416) << range;
    EXPECT_FALSE(answer.headers.contains("Content-Range"));
    EXPECT_EQ(answer.headers.value("Content-Type"), "application/json; charset=utf-8");
  }

  // HEAD: the headers of the range, no body.
  RawAnswer head =
      table.send({.method = "HEAD", .target = "/app.js", .headers = {{"Range", "bytes=10-19"}}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.value("Content-Length"), "10");
  EXPECT_EQ(head.headers.value("Content-Range"), "bytes 10-19/1000");
  std::vector<std::string> names;
  for (const auto& [name, value] : head.headers) names.push_back(name);
  // Content-Range comes after the headers that every file answer has, and the order is part of the
  // check.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                      "Accept-Ranges", "Cache-Control", "X-Content-Type-Options",
                                      "Referrer-Policy", "Content-Range"}));
}

TEST_F(PagesTest, EmptyFileAndMissingFile) {
  page("style.css", "");
  RawAnswer empty = table.send({.target = "/style.css"});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.value("Content-Length"), "0");
  // An empty file has no byte 0, so even the widest range lies outside it. Without a Range the
  // same file is an ordinary 200 of length 0.
  EXPECT_EQ(table.send({.target = "/style.css", .headers = {{"Range", "bytes=0-"}}}).json(),
            (json::Value{{"error", "Rango fuera del archivo"}}));

  // A page missing from the web folder is the installation's fault, not the
  // client's: 500 with the fixed text and nothing of the failure.
  RawAnswer missing = table.send({.target = "/transmision"});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json(), (json::Value{{"error", "Error interno del servidor"}}));
  // The health recorder notes it as critical.
  const json::Value events = table.store().performance->snapshot()["events"];
  // Must stop the test here, because back() on an empty array is not defined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["code"], "server_unhandled_exception");
  EXPECT_EQ(events.back()["severity"], "critical");
}

// The direct-update page opens only for the display that the desktop made
// this computer's monitor, before and without the owner's login.
TEST(MonitorUpdatePage, OnlyTheLocalMonitorGetsIt) {
  TableFixture table{json::Value{{"desktopMode", true}}};
  write_file(table.root() / "web" / "direct-updates.html", "página del monitor");
  write_file(table.root() / "web" / "direct-updates.js", "guion del monitor");
  table.owner_session();  // the owner exists, so the login gate is armed
  // Gets a display credential by posting to a device route, with the device marker that these
  // routes expect. The desktop token and the pairing code both go through it, so the two displays
  // differ only in how they were admitted.
  const auto credential = [&](const std::string& target, const json::Value& body) {
    return display_credential(table.send({.method = "POST",
                                          .target = target,
                                          .headers = {{"X-Rur-Device", "1"}},
                                          .body = body.dump()}));
  };
  const std::string monitor =
      credential("/api/v1/device/local", {{"token", table.store().desktop->issue()}});
  const std::string code = table.store().devices->issue(json::Value::object()).at("code");
  const std::string paired = credential("/api/v1/device/pair", {{"code", code}});
  // An empty credential would send no cookie below, and the paired case would quietly turn into
  // the case of an unknown display.
  ASSERT_FALSE(monitor.empty());
  ASSERT_FALSE(paired.empty());

  const std::string lan = "192.0.2.1:" + std::to_string(table.port());
  struct Case {
    std::string credential;
    // nullopt leaves the fixture's own local host in place.
    std::optional<std::string> host;
    int status;
    std::string error;
  };
  // Each case fails for one reason: the right display under a LAN host, no display at all, and a
  // linked display that is not this computer's monitor. The first shows that the credential does
  // not make up for the host.
  const Case refused[] = {
      {monitor, lan, 403, "Actualiza desde el monitor local de esta computadora."},
      {"", std::nullopt, 401, "Vincula esta pantalla para continuar"},
      {paired, std::nullopt, 403, "Abre Zivora desde su acceso directo en esta computadora."},
  };
  // The script is guarded like its page; opening either one alone would break the rule.
  for (const char* path : {"/actualizar", "/direct-updates.js"}) {
    for (const Case& c : refused) {
      http::Headers headers;
      if (!c.credential.empty()) headers.add("Cookie", "dur_urorado=" + c.credential);
      const RawAnswer answer = table.send({.target = path, .host = c.host, .headers = headers});
      EXPECT_EQ(answer.status, c.status) << path << " " << c.error;
      EXPECT_EQ(answer.json(), (json::Value{{"error", c.error}})) << path;
    }
  }
  // No owner cookie goes along, although an owner exists by now: the monitor's credential is
  // enough by itself.
  const http::Headers cookie{{"Cookie", "dur_urorado=" + monitor}};
  const RawAnswer page = table.send({.target = "/actualizar", .headers = cookie});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "página del monitor");
  EXPECT_EQ(page.headers.value("Content-Type"), "text/html; charset=utf-8");
  const RawAnswer script = table.send({.target = "/direct-updates.js", .headers = cookie});
  EXPECT_EQ(script.body, "guion del monitor");
  EXPECT_EQ(script.headers.value("Content-Type"), "text/javascript");
  const RawAnswer head = table.send({.method = "HEAD", .target = "/actualizar", .headers = cookie});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST(TablePage, CarriesTheGatewayPortOnItsRootElement) {
  // The second <html x> inside the body must stay as it is: only the first tag gets the attribute,
  // ahead of those it already has.
  const std::string html = "<!doctype html>\n<html lang=\"es\"><body><html x></body></html>";
  struct Case {
    json::Value gateway_port;  // null: not configured
    std::string expected;
  };
  // A port of 0 counts as not configured and leaves the file unchanged. A port given as text has
  // the same effect as the number.
  const Case cases[] = {
      {nullptr, html},
      {0, html},
      {8775,
       "<!doctype html>\n<html data-terminal-port=\"8775\" lang=\"es\"><body><html "
       "x></body></html>"},
      {"8775",
       "<!doctype html>\n<html data-terminal-port=\"8775\" lang=\"es\"><body><html "
       "x></body></html>"},
  };
  for (const Case& c : cases) {
    json::Value extra = json::Value::object();
    // A null leaves the key out of the configuration instead of storing a null in it.
    if (!c.gateway_port.is_null()) extra["gatewayPort"] = c.gateway_port;
    TableFixture table(extra);
    write_file(table.root() / "web" / "table.html", html);
    // Both paths, with or without a query, give the same page, and no credential is needed for it.
    for (const char* target : {"/", "/mesa", "/mesa?desde=qr"}) {
      RawAnswer answer = table.send({.target = target});
      EXPECT_EQ(answer.status, 200) << target;
      EXPECT_EQ(answer.body, c.expected) << target;
      EXPECT_EQ(answer.headers.value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(answer.headers.value("Cache-Control"), "no-store");
      EXPECT_FALSE(answer.headers.contains("Set-Cookie"));
    }
    RawAnswer head = table.send({.method = "HEAD", .target = "/mesa"});
    EXPECT_EQ(head.body, "");
    // The length is that of the page after the change, not of the file: with port 8775 the added
    // attribute makes it 26 bytes longer. Sending the file's size would cut the end off the page
    // on a GET.
    EXPECT_EQ(head.headers.value("Content-Length"), std::to_string(c.expected.size()));
  }
}

TEST(ShippedPages, EveryPageOfTheWebFolderIsServedWithItsType) {
  TableFixture table;
  // Without overwrite_existing, copy() throws as soon as a file of the same name is already in the
  // folder.
  std::filesystem::copy(
      std::filesystem::path(ZIVORA_TEST_SOURCE_DIR) / "web", table.root() / "web",
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/mesa", "text/html; charset=utf-8"},
      {"/admin", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript"},
      {"/table.js", "text/javascript"},
      {"/admin.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/theme.js", "text/javascript"},
      {"/theme.css", "text/css"},
      {"/mesa.webmanifest", "application/manifest+json"},
      {"/app-icon.png", "image/png"},
      {"/app-icon-192.png", "image/png"},
      {"/app-icon-512.png", "image/png"},
  };
  // The administration page is behind the owner's login and would answer 302 without this session.
  const http::Headers owner{{"Cookie", "zivora_owner=" + table.owner_session()}};
  for (const Case& c : cases) {
    RawAnswer answer = table.send({.target = c.path, .headers = owner});
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.headers.value("Content-Type"), c.type) << c.path;
    EXPECT_FALSE(answer.body.empty()) << c.path;
  }
  json::Value manifest = table.send({.target = "/mesa.webmanifest"}).json();
  // Follows the manifest itself, so an icon added there but not served is found without a new case
  // above. at() throws if "icons" is absent, which fails the test instead of checking nothing.
  for (const json::Value& icon : manifest.at("icons")) {
    // These requests carry no session, and src is sent unchanged as the target.
    EXPECT_EQ(table.send({.target = icon.at("src").get<std::string>()}).status, 200) << icon;
  }
}

}  // namespace
}  // namespace zivora::testing
