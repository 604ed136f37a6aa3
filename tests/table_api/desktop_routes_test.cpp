// The desktop's side of the table server over loopback: the
// "/api/v1/desktop/" family's guard, the start-up probe, launch tokens and
// their redemption into the local monitor's cookie, the kiosk's exit and the
// stop request, and the table page's cookie for the local panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "assembly/sessions/store.h"
#include "common/panel_cookie.h"
#include "common/zip_archive.h"
#include "contract/identity/base64.h"
#include "shared/support/support_diagnostics.h"
#include "support/eventually.h"
#include "support/json_keys.h"
#include "support/secret_encodings.h"
#include "support/temp_dir.h"
#include "table/capture/broadcast.h"
#include "table/discovery/desktop_access.h"
#include "table/discovery/devices.h"
#include "table/perf/performance_monitor.h"
#include "table_fixture.h"

namespace zivora::testing {
namespace {

// Five of these texts come with status 403, so the status alone cannot say which guard refused;
// the tests compare the wording as well. kNoSupportAction goes with 404 and kNoKiosk with 409.
constexpr const char* kNotLocal = "Solo disponible en la mini PC local";
constexpr const char* kExpired = "El enlace local venció; abre Zivora Z9Q desde su acceso directo";
constexpr const char* kNoLocalLink = "Vinculación local no disponible";
constexpr const char* kMonitorOnly = "Solo disponible en el monitor local";
constexpr const char* kSupportElsewhere =
    "El diagnóstico se administra desde el monitor local de esta mesa.";
constexpr const char* kNoSupportAction = "Acción de diagnóstico no disponible.";
constexpr const char* kNoKiosk =
    "Abre la mesa desde el acceso directo actualizado. Para cerrar esta ventana usa Alt + F4.";

std::string error_of(const RawAnswer& answer) { return answer.json().at("error"); }

// The diagnostic observer's place in the Store, keeping what it is handed.
class SeenObserver : public store::DiagnosticObserver {
 public:
  // Keeps a reference, not a copy: the vector must outlive the observer. The fixture ensures it by
  // declaring `observed` before `table`, so the Store goes first.
  explicit SeenObserver(std::vector<json::Value>& seen) : seen_(seen) {}
  json::Value heartbeat(const json::Value& signals) override {
    // Whatever is returned here becomes the body of the heartbeat's answer, which is how the
    // heartbeat test recognizes that its request reached the observer.
    seen_.push_back(signals);
    return {{"received", true}};
  }
  void stop_thread() override {}

 private:
  std::vector<json::Value>& seen_;
};

// Runs a table server in desktop mode with the observer replaced by a recorder and the stop
// request by a counter. Credentials come from the helpers: launch() feeds redeem() for the
// monitor, and a pairing code gives an ordinary screen to compare it with.
class DesktopRoutesTest : public ::testing::Test {
 protected:
  explicit DesktopRoutesTest(bool desktop_mode = true,
                             const json::Value& extra = json::Value::object())
      : table(with(extra, {{"desktopMode", desktop_mode}, {"tableName", "Mesa 1"}}),
              [this](sessions::StoreOptions& options) {
                // Handed over while `table` is still being built, so what the lambda reaches
                // through `this` has to exist already; `observed` does, being declared earlier.
                options.diagnostic_probe = [this](sessions::Store&) {
                  return std::make_unique<SeenObserver>(observed);
                };
              }) {
    write_file(table.root() / "web" / "table.html", "<!doctype html>\n<html lang=\"es\"></html>\n");
    // The stop is only counted, so the server goes on answering after a shutdown request.
    // WithoutDesktopMode relies on that: it launches, redeems and asks for the table page
    // afterwards.
    table.handler().set_stop_serving([this] { ++stops; });
  }

  // The desktop services' call: administrator token, from this computer
  // unless `from` says otherwise.
  RawAnswer desktop(const std::string& method, const std::string& route,
                    const std::string& from = "127.0.0.1") {
    RawRequest request{.method = method,
                       .target = "/api/v1/desktop/" + route,
                       .headers = table.bearer(),
                       .from = from};
    if (method == "POST") request.body = "{}";
    return table.send(request);
  }

  // Each redemption spends its token, so a test that connects twice needs a launch for each.
  std::string launch() {
    const RawAnswer launched = desktop("POST", "launch");
    EXPECT_EQ(launched.status, 200) << launched.body;
    return launched.json().at("token");
  }

  // A table screen's request: the marker on POST, its cookie when given.
  RawAnswer screen(const std::string& method, const std::string& target,
                   const std::string& credential, const json::Value& body = json::Value::object(),
                   RawRequest request = {}) {
    // `request` brings what a case varies, such as host, sender or extra headers. Method and
    // target are always overwritten, and on POST the body too, so setting those in `request` has
    // no effect.
    request.method = method;
    request.target = target;
    // The cookie is added beside whatever headers `request` already has. A test that needs two
    // cookies writes one Cookie header itself and passes an empty credential, which adds nothing
    // here.
    if (!credential.empty()) request.headers.add("Cookie", "dur_urorado=" + credential);
    if (method == "POST") {
      request.headers.add("X-Rur-Device", "1");
      request.body = body.dump();
    }
    return table.send(request);
  }

  // On a shared key `base` wins: a derived fixture can add "source" through `extra` but cannot
  // change desktopMode that way. It is static because the constructor calls it before the members
  // exist.
  static json::Value with(json::Value extra, const json::Value& base) {
    for (const auto& [key, value] : base.items()) extra[key] = value;
    return extra;
  }

  // Sent without a display cookie, as from a browser not yet connected. The raw answer is returned
  // so that refusals can be examined as well.
  RawAnswer redeem(const json::Value& body, RawRequest request = {}) {
    return screen("POST", "/api/v1/device/local", "", body, std::move(request));
  }

  // Calling this again re-keys the one monitor display, and the credential returned earlier then
  // gets 401. Call it once in a test that keeps using the result.
  std::string monitor_credential() {
    const RawAnswer connected = redeem({{"token", launch()}});
    EXPECT_EQ(connected.status, 200) << connected.body;
    return display_credential(connected);
  }

  // Takes the pairing code straight from the Store instead of asking for it over HTTP; only the
  // pairing itself goes through the server. The display is an ordinary screen, and pairing it
  // leaves the monitor's credential valid.
  std::string paired_credential() {
    const std::string code = table.store().devices->issue(json::Value::object()).at("code");
    return display_credential(screen("POST", "/api/v1/device/pair", "", {{"code", code}}));
  }

  // What the diagnostic observer was handed; the requests come one by one.
  std::vector<json::Value> observed;
  // Must stay after `observed`: members are built in this order and destroyed in reverse, and the
  // observer inside the Store refers to that vector.
  TableFixture table;
  // Atomic because the callback may run on a server thread while the test polls the count.
  std::atomic<int> stops{0};
};

// Only desktopMode differs from the base fixture; the page file, the observer and the counted stop
// stay, so a different answer comes from the mode.
class WithoutDesktopMode : public DesktopRoutesTest {
 protected:
  WithoutDesktopMode() : DesktopRoutesTest(false) {}
};

// Both values hold characters that a URL must escape. In the source below @ becomes %40, / becomes
// %2F, # becomes %23 and the space %20, so the plain texts to be hidden never appear in the
// configuration as written here.
constexpr const char* kCameraUser = "operador@sala";
constexpr const char* kCameraPassword = "cla/ve#1 secreta";

class WithCameraAccount : public DesktopRoutesTest {
 protected:
  WithCameraAccount()
      : DesktopRoutesTest(true, {{"source", std::string("rtsp://operador%40sala:cla%2Fve%231%20"
                                                        "secreta@127.0.0.1:9/stream")}}) {}
};

TEST_F(DesktopRoutesTest, TheFamilyAnswersOnlyThisComputer) {
  const RawAnswer startup = desktop("GET", "startup");
  EXPECT_EQ(startup.status, 200);
  // Compared as text, so key order and the spaces after colons and commas count. The redemption's
  // answer, {"connected":true}, is written without spaces.
  EXPECT_EQ(startup.body, R"({"ready": true, "version": 1})");

  struct Case {
    std::string method, route, from;
    std::optional<std::string> host;
  };
  const std::vector<Case> refused = {
      {"POST", "launch", "127.0.0.2", std::nullopt},
      {"GET", "startup", "127.0.0.2", std::nullopt},
      {"POST", "shutdown", "127.0.0.2", std::nullopt},
      {"POST", "launch", "127.0.0.1", "127.0.0.1"},
      {"POST", "exit", "127.0.0.1", "mesa.local:" + std::to_string(table.port())},
  };
  for (const Case& c : refused) {
    RawRequest request{.method = c.method,
                       .target = "/api/v1/desktop/" + c.route,
                       .host = c.host,
                       .headers = table.bearer(),
                       .from = c.from};
    if (c.method == "POST") request.body = "{}";
    const RawAnswer answer = table.send(request);
    EXPECT_EQ(answer.status, 403) << c.method << " " << c.route << " from " << c.from;
    EXPECT_EQ(error_of(answer), kNotLocal);
  }
  // One refused row was a shutdown; the guard has to turn it away before the stop is asked for.
  EXPECT_EQ(stops, 0);

  // Past the guard an unknown route or method is simply not found.
  EXPECT_EQ(desktop("GET", "exit").status, 404);
  EXPECT_EQ(desktop("POST", "startup").status, 404);
  // The administrator's credential is still required.
  const RawAnswer anonymous = table.send({.target = "/api/v1/desktop/startup"});
  // Coming from this computer is not enough by itself: without the token the answer is 401, not
  // 200.
  EXPECT_EQ(anonymous.status, 401);
}

TEST_F(DesktopRoutesTest, ALaunchTokenMakesThisBrowserTheLocalMonitorOnce) {
  const std::string token = launch();
  EXPECT_EQ(token.size(), 43u);

  // From another address the token is not even looked at.
  const RawAnswer elsewhere = redeem({{"token", token}}, {.from = "127.0.0.2"});
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(error_of(elsewhere), kNoLocalLink);

  // This succeeds only because the refusal above left the token unspent; otherwise the answer
  // would be kExpired.
  const RawAnswer connected = redeem({{"token", token}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_EQ(connected.body, R"({"connected":true})");
  EXPECT_EQ(connected.headers.value("Content-Type"), "application/json");
  const std::string credential = display_credential(connected);
  // The whole attribute list is pinned. HttpOnly keeps the credential from page scripts,
  // SameSite=Strict from requests that other sites start, and 31536000 seconds are 365 days.
  EXPECT_EQ(connected.headers.value("Set-Cookie"),
            "dur_urorado=" + credential + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000");

  const RawAnswer me = screen("GET", "/api/v1/device/me", credential);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json().at("name"), "Monitor táctil local");
  EXPECT_EQ(me.json().at("tableId"), "mesa-01");
  EXPECT_EQ(me.json().at("localMonitor"), true);
  // The same credential through a request that is not local is no monitor.
  const RawAnswer relayed = screen("GET", "/api/v1/device/me", credential, json::Value::object(),
                                   {.host = "mesa.local:8775"});
  // The credential is still accepted here and only the flag turns false: being the monitor is
  // decided for each request, not just stored with the display.
  EXPECT_EQ(relayed.json().at("localMonitor"), false);

  // In order: the token already spent, no token, a number instead of text, and the first 19
  // characters of the token. All get the same status and text, so the answer does not tell which
  // was wrong, and none sets a cookie.
  for (const json::Value& body :
       {json::Value{{"token", token}}, json::Value::object(), json::Value{{"token", 12345}},
        json::Value{{"token", token.substr(0, 19)}}}) {
    const RawAnswer again = redeem(body);
    EXPECT_EQ(again.status, 403) << body.dump();
    EXPECT_EQ(error_of(again), kExpired);
    EXPECT_EQ(again.headers.value("Set-Cookie"), "");
  }

  // A second launch re-keys the same display; the first cookie stops.
  const std::string next = monitor_credential();
  // The id stays and the credential changes, so relaunching the desktop does not pile up monitor
  // displays.
  EXPECT_EQ(screen("GET", "/api/v1/device/me", credential).status, 401);
  EXPECT_EQ(screen("GET", "/api/v1/device/me", next).json().at("id"), me.json().at("id"));
}

TEST_F(DesktopRoutesTest, TheKioskClosesOnlyWhenTheDesktopClosesItAndOnlyForTheMonitor) {
  const std::string monitor = monitor_credential();
  const std::string paired = paired_credential();
  // An empty credential would send no cookie at all, and the refusals below would then prove
  // nothing about a paired screen.
  ASSERT_FALSE(paired.empty());

  // No kiosk window to close (no desktop wired): both exits say how to.
  RawAnswer answer = desktop("POST", "exit");
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(error_of(answer), kNoKiosk);
  answer = screen("POST", "/api/v1/device/desktop/exit", monitor);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(error_of(answer), kNoKiosk);

  // The lock covers the callback, which runs while the server handles a request. The reads further
  // down take none, since both answers have arrived by then and the later requests must not reach
  // the callback.
  std::mutex seen_mutex;
  std::vector<json::Value> seen;
  table.handler().set_close_window([&](const json::Value& config) {
    std::lock_guard guard(seen_mutex);
    seen.push_back(config);
    return true;
  });
  // The braced list sends both requests, left to right, before the loop body first runs. So
  // seen[0] belongs to the desktop's exit and seen[1] to the monitor's.
  for (const RawAnswer& closed :
       {desktop("POST", "exit"), screen("POST", "/api/v1/device/desktop/exit", monitor)}) {
    EXPECT_EQ(closed.status, 200) << closed.body;
    EXPECT_EQ(closed.body, R"({"closed": true, "recordingContinues": true})");
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].at("dataDir"), table.store().config()->at("dataDir"));

  // Another screen of the table, or the monitor's cookie from elsewhere.
  for (const RawAnswer& refused :
       {screen("POST", "/api/v1/device/desktop/exit", paired),
        screen("POST", "/api/v1/device/desktop/exit", monitor, json::Value::object(),
               {.host = "mesa.local:" + std::to_string(table.port())})}) {
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(error_of(refused), kMonitorOnly);
  }
  // A wrong method gets 403 on the screen's route even for the monitor, whereas GET on the desktop
  // family's "exit" gives 404.
  EXPECT_EQ(screen("GET", "/api/v1/device/desktop/exit", monitor).status, 403);
  // Still two: none of the three refused requests reached the window callback.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(DesktopRoutesTest, OnlyTheLocalMonitorPostsItsPlaybackHeartbeat) {
  const std::string monitor = monitor_credential();
  const std::string paired = paired_credential();
  const std::string support = "/api/v1/device/desktop/support";
  // Two entries are odd on purpose: readyState is a boolean and "x" is a key the performance
  // monitor does not keep. They show below what the observer receives and what the sample drops.
  const json::Value beat = {{"currentTime", 1.5},
                            {"readyState", true},
                            {"videoWidth", 1280},
                            {"hidden", false},
                            {"x", 1}};

  // Doubled and trailing slashes lead to the same action, so the observer is called once for each
  // spelling.
  for (const std::string& path : {support + "/heartbeat", support + "//heartbeat/"}) {
    const RawAnswer answer = screen("POST", path, monitor, beat);
    EXPECT_EQ(answer.status, 200) << path << answer.body;
    EXPECT_EQ(answer.json().dump(), R"({"received":true})");
  }
  // The observer gets the body as the page's group, "visible" being the
  // truth of "hidden" turned around.
  json::Value shown = beat;
  shown["visible"] = true;
  // Two equal entries, one for each path above. Nothing was filtered: readyState and "x" arrive
  // too, and "hidden" false has become "visible" true.
  EXPECT_EQ(observed, (std::vector<json::Value>(2, {{"ui", shown}})));
  perf::PerformanceMonitor& performance = *table.store().performance;
  // Taken after the heartbeats so that the last sample carries them.
  performance.sample();
  const json::Value browser = performance.snapshot()["samples"].back()["browser"];
  // Compared in order. Of the five keys sent, the boolean readyState and the unknown "x" are gone;
  // "received" and "heartbeatAgeSeconds" were not sent by the page and are added on the server's
  // side.
  EXPECT_EQ(key_order(browser), (std::vector<std::string>{"currentTime", "videoWidth", "hidden",
                                                          "received", "heartbeatAgeSeconds"}));
  // True, a non-empty text and a non-zero number all count as hidden. The body also claims
  // "visible" true, which must lose to the value worked out from "hidden".
  for (const json::Value& hidden : {json::Value(true), json::Value("x"), json::Value(1)}) {
    json::Value body = beat;
    body["hidden"] = hidden;
    body["visible"] = true;
    EXPECT_EQ(screen("POST", support + "/heartbeat", monitor, body).status, 200);
    EXPECT_EQ(observed.back()["ui"]["visible"], false) << hidden.dump();
  }

  // Anyone else is refused, whatever the action; the monitor is told of
  // actions that do not exist.
  const RawRequest elsewhere{.host = "192.0.2.1:" + std::to_string(table.port())};
  // The last request names an action that does not exist and still gets 403, not 404: who is
  // asking is checked before what is asked, so a paired screen cannot find out which actions there
  // are.
  for (const RawAnswer& refused : {screen("POST", support + "/heartbeat", paired, beat),
                                   screen("POST", support + "/heartbeat", monitor, beat, elsewhere),
                                   screen("GET", support + "/nothing", paired)}) {
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(error_of(refused), kSupportElsewhere);
  }
  // An action is matched by method and full path together. GET on the heartbeat and POST on the
  // alerts fail although each path exists for the other method, and so does anything after
  // "heartbeat/".
  for (const RawAnswer& unknown :
       {screen("GET", support + "/heartbeat", monitor), screen("POST", support + "/", monitor),
        screen("POST", support + "/alerts", monitor),
        screen("POST", support + "/heartbeat/x", monitor)}) {
    EXPECT_EQ(unknown.status, 404) << unknown.body;
    EXPECT_EQ(error_of(unknown), kNoSupportAction);
  }
  // Only the path itself or one under it is the support API.
  EXPECT_EQ(screen("POST", support + "beat", monitor, beat).status, 403);
  // The wording tells this 403 from the support API's own: "supportbeat" merely begins with the
  // same letters and falls to the general refusal for table screens.
  EXPECT_EQ(error_of(screen("POST", support + "beat", monitor, beat)),
            "Acción no permitida para una pantalla de mesa");
}

// Follows one report through its life, each step using the id from the preparation: read,
// downloaded, authorized, deleted. Settings and alerts are checked in between.
TEST_F(DesktopRoutesTest, TheLocalMonitorReviewsSavesAndDeletesSupportReports) {
  const std::string monitor = monitor_credential();
  const std::string support = "/api/v1/device/desktop/support";
  const RawAnswer overview = screen("GET", support + "//", monitor);
  EXPECT_EQ(overview.status, 200) << overview.body;
  // Pins a new table's state, key order included: manual mode, revision 1, no reports. The size
  // limit of 10485760 bytes is 10 × 1024 × 1024, or 10 MiB.
  EXPECT_EQ(overview.json().dump(),
            R"({"settings":{"mode":"manual","revision":1,"automaticInitiallyDisabled":true,)"
            R"("maxReportBytes":10485760,"retentionDays":30,"transportConfigured":false},)"
            R"("reports":[]})");
  const RawRequest elsewhere{.host = "192.0.2.1:" + std::to_string(table.port())};
  EXPECT_EQ(error_of(screen("GET", support, monitor, {}, elsewhere)), kSupportElsewhere);

  const RawAnswer prepared = screen("POST", support + "/prepare", monitor, {{"kind", "camera"}});
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const std::string id = prepared.json().at("id");
  EXPECT_EQ(prepared.json().at("message"), "Preparado localmente. No se ha enviado.");
  EXPECT_EQ(screen("GET", support + "/reports/" + id, monitor).json().at("id"), id);
  EXPECT_EQ(error_of(screen("GET", support + "/reports/" + id + "/preview", monitor)),
            kNoSupportAction);

  // Consent has to be the boolean true; the text "true" is refused. The refusal leaves the report
  // in place, as the download that follows shows.
  EXPECT_EQ(error_of(screen("POST", support + "/reports/" + id + "/download", monitor,
                            {{"consent", "true"}})),
            "Confirma que deseas guardar el diagnóstico revisado.");
  const RawAnswer download =
      screen("POST", support + "/reports/" + id + "/download", monitor, {{"consent", true}});
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.headers.value("Content-Type"), "application/zip");
  // The file name carries just the first 12 characters of the id.
  EXPECT_EQ(download.headers.value("Content-Disposition"),
            "attachment; filename=\"Diagnostico-Zivora-" + id.substr(0, 12) + ".zip\"");
  // The two letters that open a ZIP file; what is inside is read in the test with the camera
  // account.
  EXPECT_EQ(download.body.substr(0, 2), "PK");

  EXPECT_EQ(screen("POST", support + "/settings", monitor, {{"mode", "ask"}}).status, 401);
  RawRequest owner;
  owner.headers.add("Cookie", "zivora_owner=" + table.owner_session());
  RawAnswer changed = screen("POST", support + "/settings", "", {{"mode", "ask"}}, owner);
  // Emptied first, or the request would carry two Cookie headers. Both cookies go in a single
  // header and screen() gets an empty credential, so it adds none. The monitor's cookie alone got
  // 401 above; with the owner's session beside it the change is accepted.
  owner.headers = {};
  owner.headers.add("Cookie", "dur_urorado=" + monitor + "; zivora_owner=" + table.owner_session());
  changed = screen("POST", support + "/settings", "", {{"mode", "ask"}}, owner);
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json().at("mode"), "ask");
  // Recorded directly in the performance monitor, so an alert exists without a camera having to
  // fail.
  table.store().performance->event("capture_no_bytes", "critical");
  const json::Value alerts = screen("GET", support + "/alerts", monitor).json();
  ASSERT_EQ(alerts.at("alerts").size(), 1u);
  EXPECT_EQ(alerts.at("alerts")[0].at("code"), "capture_no_bytes");
  EXPECT_EQ(alerts.at("automaticSend"), false);

  // The settings above said transportConfigured is false: consent leaves the report waiting and
  // does not claim it was sent.
  EXPECT_EQ(screen("POST", support + "/reports/" + id + "/authorize", monitor, {{"consent", true}})
                .json()
                .at("message"),
            "En espera de conexión autorizada con soporte.");
  EXPECT_EQ(screen("POST", support + "/reports/" + id + "/delete", monitor).body,
            R"({"deleted": true})");
  EXPECT_EQ(screen("GET", support + "/reports/" + id, monitor).status, 404);
}

// Every secret the table knows, as its text or only by its digest, in every
// form a log can hold it, is left out of the report; the rest of each line
// stays.
TEST_F(WithCameraAccount, ASupportReportHoldsNoFormOfASecretTheTableKnows) {
  const std::string monitor = monitor_credential();
  const std::string share = "S7hAreLinkToken-0123456789abcdefGHIJKLmnop";
  // Written straight into the database, with a time 3600 seconds ahead, so the test knows the
  // link's token in plain text.
  table.store().db([&](sqlite::Connection& db) {
    db.execute("INSERT INTO shares VALUES(?,'session','s1',?,0)", share, unix_now() + 3600);
  });
  const std::string grant = table.store().broadcast->issue(json::Value::object()).at("token");
  // The labels matter beyond failure messages: each is planted in front of its value and must
  // survive there. Paired screen and owner session are created while this list is built, so the
  // table knows them before the report is prepared.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"token", TableFixture::kToken},
      {"camera user", kCameraUser},
      {"camera password", kCameraPassword},
      {"panel cookie", panel_cookie_value(TableFixture::kToken)},
      {"gateway key", gateway_key_value(TableFixture::kToken)},
      {"share link", share},
      {"viewer grant", grant},
      {"screen credential", paired_credential()},
      {"monitor credential", monitor},
      {"owner session", table.owner_session()}};
  std::string planted;
  std::string description;
  // Keeps the exact strings planted, so the archive is searched for those and not for a second
  // encoding of them.
  std::vector<std::pair<std::string, std::string>> written;  // what, the form as planted
  for (const auto& [kind, secret] : secrets) {
    for (const testing::SecretEncoding& form : testing::secret_encodings()) {
      const std::string value = form.encode(secret);
      written.emplace_back(kind + " " + form.name, value);
      // Each line is a label, the value and a closing word, as in "visible share link as written:
      // … fin". Removing the value must leave the label, which shows that redaction does not drop
      // whole lines.
      planted += "visible " + kind + " " + form.name + ": " + value + " fin\n";
      // The description holds at most 2000 characters: two forms of each.
      if (form.name == "as written" || form.name == "base64 after a slash") {
        description += value + " ";
      }
    }
  }
  // Here the header's value is replaced as a whole, the word Basic included, and not just the
  // encoded grant.
  planted += "visible header: Authorization: Basic " + identity::base64_encode(grant) + "\n";
  for (const std::string& name : support::LOG_NAMES) {
    write_file(table.store().data / name, planted);
  }
  const std::string reports = "/api/v1/device/desktop/support";
  const RawAnswer prepared =
      screen("POST", reports + "/prepare", monitor, {{"description", description}});
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const std::string id = prepared.json().at("id");
  const RawAnswer download =
      screen("POST", reports + "/reports/" + id + "/download", monitor, {{"consent", true}});
  ASSERT_EQ(download.status, 200) << download.body;
  const zip::ArchiveReader archive(download.body);
  std::size_t logs = 0;
  for (const std::string& name : archive.names()) {
    const std::string content = archive.read(name);
    // Labels are looked for only in the logs, where they were planted; the search for secrets
    // below covers all entries of the archive, so the description is checked too.
    if (name.rfind("logs/", 0) == 0) {
      ++logs;
      // Only the secrets went: each planted line is still there.
      EXPECT_NE(content.find("visible header: Authorization: [REDACTED]"), std::string::npos)
          << content;
      for (const auto& [what, value] : written) {
        EXPECT_NE(content.find("visible " + what + ": "), std::string::npos) << name << what;
      }
    }
    for (const auto& [what, value] : written) {
      EXPECT_EQ(content.find(value), std::string::npos) << name << " holds the " << what;
    }
  }
  // Without this count an archive with no logs would pass, since the checks inside the loop would
  // never run.
  EXPECT_EQ(logs, support::LOG_NAMES.size());
}

TEST_F(DesktopRoutesTest, TheStopRequestAnswersFirstThenEndsServing) {
  const RawAnswer answer = desktop("POST", "shutdown");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"stopping": true})");
  // The answer ends for the client once written; the stop follows it.
  EXPECT_TRUE(eventually([&] { return stops == 1; }));
  EXPECT_EQ(stops, 1);
}

// The host runs a table server of any mode, so the calls of this computer's
// own programs answer in any mode (the desktop start's probe and launch, the
// orderly stop, the update status), from this computer and with the
// administrator's credential alone; nothing else of the family does.
TEST_F(WithoutDesktopMode, OnlyTheLocalProgramsCallsAnswer) {
  // The shutdown row must stay last: the loop expects `stops` to be 0 on each pass, and a row
  // after it would find 1. Startup and launch appear with both methods, since the permission
  // covers a route together with its method.
  const struct {
    std::string method, route;
    int status;
  } cases[] = {
      {"GET", "startup", 200},    {"POST", "launch", 200},  {"GET", "updates", 200},
      {"POST", "exit", 403},      {"GET", "setup", 403},    {"POST", "updates/check", 403},
      {"GET", "appearance", 403}, {"POST", "startup", 403}, {"GET", "launch", 403},
      {"POST", "shutdown", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    const RawAnswer elsewhere = desktop(c.method, c.route, "127.0.0.2");
    EXPECT_EQ(elsewhere.status, 403);
    EXPECT_EQ(error_of(elsewhere), kNotLocal);
    RawRequest anonymous{.method = c.method, .target = "/api/v1/desktop/" + c.route};
    if (c.method == "POST") anonymous.body = "{}";
    // Even the routes closed in this mode answer 401 here: a caller without the credential learns
    // nothing about the mode.
    EXPECT_EQ(table.send(anonymous).status, 401);
    EXPECT_EQ(stops, 0);

    const RawAnswer answer = desktop(c.method, c.route);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 403) {
      EXPECT_EQ(error_of(answer), kNotLocal);
    }
  }
  EXPECT_TRUE(eventually([&] { return stops == 1; }));
  // Works after the shutdown row because the fixture merely counts the stop.
  EXPECT_EQ(launch().size(), 43u);

  // A launch token is no way to the monitor outside desktop mode.
  const std::string token = table.store().desktop->issue();
  const RawAnswer redeemed = redeem({{"token", token}});
  EXPECT_EQ(redeemed.status, 403);
  EXPECT_EQ(error_of(redeemed), kNoLocalLink);

  // Even a display registered as the monitor before is none now.
  const auto credential = table.store().desktop->consume(token);
  // The token is still good, so the refused redemption did not use it up. Consuming it in the
  // Store gives a real display credential, one the HTTP route would not hand out in this mode.
  ASSERT_TRUE(credential);
  // The credential itself is recognized; only its standing as monitor is gone.
  EXPECT_EQ(screen("GET", "/api/v1/device/me", *credential).json().at("localMonitor"), false);
  const RawAnswer exit = screen("POST", "/api/v1/device/desktop/exit", *credential);
  EXPECT_EQ(exit.status, 403);
  EXPECT_EQ(error_of(exit), kMonitorOnly);

  // Nor does the table page hand the panel a monitor's cookie.
  RawRequest page{.target = "/mesa", .headers = table.panel()};
  EXPECT_EQ(table.send(page).headers.value("Set-Cookie"), "");
}

TEST_F(DesktopRoutesTest, TheTablePageGivesTheLocalPanelADisplayOfItsOwnAndLeavesTheKioskPaired) {
  const std::string kiosk = monitor_credential();
  const http::Headers panel = table.panel();
  RawRequest page{.target = "/mesa", .headers = panel};

  const RawAnswer first = table.send(page);
  ASSERT_EQ(first.status, 200);
  const std::string credential = display_credential(first);
  ASSERT_EQ(credential.size(), 43u) << first.headers.value("Set-Cookie");
  const json::Value own = screen("GET", "/api/v1/device/me", credential).json();
  EXPECT_EQ(own.at("name"), "Panel local");
  EXPECT_EQ(own.at("tableId"), "mesa-01");
  // Being on the same computer does not make the panel's display the monitor; only a redeemed
  // launch token does that in this test.
  EXPECT_EQ(own.at("localMonitor"), false);
  // The kiosk of this computer stays the monitor, however often another
  // browser opens the table page.
  EXPECT_EQ(table.send(page).status, 200);
  const RawAnswer monitor = screen("GET", "/api/v1/device/me", kiosk);
  ASSERT_EQ(monitor.status, 200) << monitor.body;
  EXPECT_EQ(monitor.json().at("localMonitor"), true);

  // A browser that holds a display of this table gets no cookie, and its
  // credential is kept.
  const auto presenting = [&](const std::string& display) {
    // Adds the display to the panel's existing Cookie value, so both cookies travel in one header,
    // and copies the other headers unchanged.
    RawRequest again{.target = "/mesa"};
    for (const auto& [name, value] : panel) {
      again.headers.add(name, name == "Cookie" ? value + "; dur_urorado=" + display : value);
    }
    return again;
  };
  for (const std::string& display : {credential, kiosk}) {
    EXPECT_EQ(table.send(presenting(display)).headers.value("Set-Cookie"), "");
    EXPECT_EQ(screen("GET", "/api/v1/device/me", display).status, 200);
  }

  // No cookie for HEAD, another origin, https, or a browser without the
  // panel cookie.
  RawRequest head = page;
  head.method = "HEAD";
  // Its Origin has another port, while the next one differs from the table's address only in the
  // scheme, https.
  RawRequest foreign{.target = "/", .headers = {{"Origin", "http://127.0.0.1:9"}}};
  RawRequest secure{.target = "/", .headers = {{"Origin", "https://" + table.host()}}};
  for (const auto& [name, value] : panel) {
    // Only the cookie is copied from the panel's headers, so the Origin written above remains the
    // one under test.
    if (name == "Cookie") foreign.headers.add(name, value), secure.headers.add(name, value);
  }
  RawRequest anonymous{.target = "/mesa"};
  for (const RawRequest& request : {head, foreign, secure, anonymous}) {
    const RawAnswer answer = table.send(request);
    // The page is served all the same; what these requests lose is the cookie.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.value("Set-Cookie"), "") << request.method << " " << request.target;
  }

  // Once the table identifier changes the same browser gets a display of
  // the new table.
  table.store().update_config([](json::Value& config) { config["tableId"] = "mesa-02"; });
  // The credential presented belongs to mesa-01. It no longer counts as a display of this table,
  // so a new one is given, unlike in the loop above where the same cookie got none.
  const std::string moved = display_credential(table.send(presenting(credential)));
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(screen("GET", "/api/v1/device/me", moved).json().at("tableId"), "mesa-02");
  EXPECT_EQ(screen("GET", "/api/v1/device/me", kiosk).status, 200);
}

TEST_F(DesktopRoutesTest, OnlyTheNewestPanelDisplaysAreKeptAndAScreenOfTheSameNameStays) {
  const std::string kiosk = monitor_credential();
  const std::string code = table.store().devices->issue(json::Value::object()).at("code");
  // Paired by code under the very name the panel's displays carry. If old displays were removed by
  // name alone, this screen would go with them.
  const std::string named = display_credential(
      screen("POST", "/api/v1/device/pair", "", {{"code", code}, {"name", "Panel local"}}));
  ASSERT_FALSE(named.empty());

  // Each visit without a display cookie, as private windows make them.
  std::vector<std::string> visits;
  for (int visit = 0; visit < 7; ++visit) {
    visits.push_back(display_credential(table.send({.target = "/mesa", .headers = table.panel()})));
    ASSERT_EQ(visits.back().size(), 43u);
  }
  // Seven visits leave four displays: 0, 1 and 2 have been dropped and answer 401, while 3 to 6
  // still answer 200.
  for (std::size_t at = 0; at < visits.size(); ++at) {
    EXPECT_EQ(screen("GET", "/api/v1/device/me", visits[at]).status, at < 3 ? 401 : 200)
        << "visit " << at;
  }
  for (const std::string& kept : {kiosk, named}) {
    EXPECT_EQ(screen("GET", "/api/v1/device/me", kept).status, 200);
  }
  std::size_t listed = 0;
  for (const json::Value& display : table.store().devices->list()) {
    // The comparison adds 1 for each display of that name; the monitor has another name and is not
    // counted.
    listed += display.at("name") == "Panel local";
  }
  EXPECT_EQ(listed, 5u) << "four of the panel and the screen paired under that name";
}

}  // namespace
}  // namespace zivora::testing
