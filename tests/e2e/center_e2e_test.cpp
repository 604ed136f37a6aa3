// The venue Center run as the service "center" of this build against two
// real table servers (the test camera, their replay services): its start
// and hand-over, its front, pairing by install code, the leases it keeps,
// the output's states and choices, and how it gives every lease back when it
// stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/http_client.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "contract/center_protect/center_protect.h"
#include "e2e/build_service.h"
#include "e2e/table_process.h"
#include "platform/kiosk_windows.h"
#include "platform/process.h"
#include "platform/sealer.h"
#include "support/drip_relay.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/loopback_port.h"
#include "support/recording_browser.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::fetch_local;
using zivora::testing::read_file;
using zivora::testing::Reply;
using zivora::testing::Service;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;
using namespace std::chrono_literals;

constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";
constexpr const char* kReady = "Centro local listo; no se inició ninguna transmisión pública.";
constexpr const char* kLockBusy =
    "Otra operación sigue en curso; inténtalo de nuevo en un momento.";
constexpr const char* kNoAnswer = "No responde la mesa. Revisa su red y la dirección IP.";

using zivora::testing::eventually;

// Every process whose command line names `text`: the replay service a
// killed table server leaves behind.
void kill_processes_naming(const std::string& text) {
  for (const int pid : zivora::testing::processes_naming(text)) ::kill(pid, SIGKILL);
}

// The camera of a table whose ffmpeg is this wrapper shows a time code in
// place of the test pattern: ten bands of 32 pixels across a 320x180
// picture, band i white when bit i of the camera's time in quarter seconds
// is set (so it comes round every 256 s). So small a picture is encoded in
// time on a loaded machine. With `stop`, a chunk transcode stops itself
// with SIGSTOP while that file exists, after touching `stopped`.
fs::path time_code_ffmpeg(const fs::path& folder, const fs::path& stop = {},
                          const fs::path& stopped = {}) {
  const fs::path path = folder / "ffmpeg";
  fs::create_directories(folder);
  std::string script =
      "#!/bin/sh\n"
      "for argument; do\n"
      "  shift\n"
      "  [ \"$argument\" = \"testsrc2=size=1280x720:rate=30\" ] && "
      "argument='color=c=black:size=320x180:rate=30,format=gray,"
      "geq=lum=255*mod(floor(floor(T*4)/pow(2\\,floor(X/32)))\\,2),format=yuv420p'\n"
      "  set -- \"$@\" \"$argument\"\n"
      "done\n";
  if (!stop.empty())
    script +=
        "case \"$*\" in *broadcast-buffer*)\n"
        "  if [ -e '" +
        stop.string() + "' ]; then : > '" + stopped.string() +
        "'; kill -STOP $$; fi ;;\n"
        "esac\n";
  write_file(path, script + "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The time code of the last frame of a video of such a camera, in seconds.
std::optional<double> last_time_code(const fs::path& video) {
  const fs::path frames = video.string() + ".gray";
  zivora::platform::run({"ffmpeg", "-v", "error", "-y", "-sseof", "-1.5", "-i", video.string(),
                         "-vf", "scale=320:180,format=gray", "-f", "rawvideo", frames.string()},
                        60s);
  const std::string bytes = fs::exists(frames) ? read_file(frames) : std::string();
  constexpr std::size_t kFrame = 320 * 180;
  if (bytes.size() < kFrame) return std::nullopt;
  const std::string_view last = std::string_view(bytes).substr(bytes.size() - kFrame);
  int quarters = 0;
  for (int bit = 0; bit < 10; ++bit)
    if (static_cast<unsigned char>(last[90 * 320 + bit * 32 + 16]) > 127) quarters |= 1 << bit;
  return quarters / 4.0;
}

// One table server of this build with its own folder and ports.
class Table {
 public:
  // `extra` adds to the table's configuration.
  explicit Table(const Value& extra = Value::object())
      : port_(unused_port()), replay_port_(unused_port()) {
    Value config{{"apiToken", kToken},
                 {"host", "127.0.0.1"},
                 {"port", port_},
                 {"replayPort", replay_port_},
                 {"tableId", "mesa-" + std::to_string(port_)},
                 {"source", "testsrc"},
                 {"minimumFreeMB", 1},
                 {"dataDir", (dir_ / "data").string()}};
    config.update(extra);
    write_file(dir_ / "config.json", config.dump());
    service_ = std::make_unique<Service>("recorder", dir_ / "config.json", dir_ / "local");
  }
  ~Table() { stop(); }

  bool ready() {
    return service_->wait_for_line("Korvane Zivora Z9Q: ") &&
           eventually([&] { return fetch_local(replay_port_, "GET", "/health", {}).status == 200; },
                      30s);
  }
  void stop() {
    service_.reset();
    kill_processes_naming(dir_.path().string());
  }

  std::string code() {
    const Reply issued = fetch_local(
        port_, "POST", "/api/v1/desktop/obs-codes",
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
        Value{{"hours", 1}, {"centerRecording", true}}.dump());
    return issued.json().at("code").get<std::string>();
  }
  Value grants() {
    return fetch_local(port_, "GET", "/api/v1/desktop/obs-grants",
                       {{"Authorization", std::string("Bearer ") + kToken}})
        .json();
  }
  // The grant's lease expiry, none without a lease.
  std::optional<double> lease(const std::string& grant) const {
    const auto row = zivora::sqlite::Connection::open(dir_ / "data" / "zud.avorir")
                         .query_one("SELECT expires FROM center_leases WHERE grant_id=?", grant);
    if (!row) return std::nullopt;
    return row->get<double>(0);
  }
  // Whether the table made clip `cid`.
  bool made_clip(const std::string& cid) const {
    return zivora::sqlite::Connection::open(dir_ / "data" / "zud.avorir")
        .query_one("SELECT 1 FROM clips WHERE id=?", cid)
        .has_value();
  }
  bool owns_a_recording() const {
    return zivora::sqlite::Connection::open(dir_ / "data" / "zud.avorir")
        .query_one("SELECT 1 FROM center_owned")
        .has_value();
  }
  // The local panel's automatic-recording permission of a grant.
  int permit(const std::string& grant, bool allowed) {
    return fetch_local(port_, "POST", "/api/v1/desktop/obs-recording",
                       {{"Authorization", std::string("Bearer ") + kToken},
                        {"Content-Type", "application/json"}},
                       Value{{"id", grant}, {"allowed", allowed}}.dump())
        .status;
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::uint16_t replay_port_;
  std::unique_ptr<Service> service_;
};

class CenterE2E : public ::testing::Test {
 protected:
  CenterE2E() : port_(unused_port()) {
    write_file(dir_ / "browser.sh", zivora::testing::recording_browser(dir_ / "urls.txt"));
    fs::permissions(dir_ / "browser.sh", fs::perms::owner_all);
  }

  std::unique_ptr<Service> center(std::vector<std::string> extra = {},
                                  const fs::path& program = ZIVORA_TEST_BINARY_DIR
                                  "/KorvaneZivoraZ9Q") {
    std::vector<std::string> arguments{"--service",     "center", "--data-dir",
                                       data().string(), "--port", std::to_string(port_)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<Service>(
        program, arguments,
        zivora::platform::EnvOverrides{{"BROWSER", (dir_ / "browser.sh").string()},
                                       {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                       {"LOCALAPPDATA", (dir_ / "local").string()}});
  }
  // The program in a folder of its own whose "ffmpeg" waits while the file
  // `hold` exists, so a test can keep replay jobs preparing.
  fs::path program_with_held_ffmpeg(const fs::path& hold) {
    const fs::path folder = dir_ / "program";
    fs::create_directories(folder);
    std::error_code linked;
    fs::create_hard_link(ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q", folder / "KorvaneZivoraZ9Q",
                         linked);
    if (linked)
      fs::copy_file(ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q", folder / "KorvaneZivoraZ9Q");
    fs::create_directory_symlink(ZIVORA_TEST_SOURCE_DIR "/web", folder / "web");
    fs::create_directory_symlink(ZIVORA_TEST_BINARY_DIR "/integrations", folder / "integrations");
    write_file(folder / "ffmpeg", "#!/bin/sh\nwhile [ -e '" + hold.string() +
                                      "' ]; do sleep 0.1; done\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(folder / "ffmpeg", fs::perms::owner_all);
    return folder / "KorvaneZivoraZ9Q";
  }
  fs::path data() const { return dir_ / "centro"; }
  std::vector<std::string> urls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "urls.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The token of a table row as the Center sealed it.
  std::string unseal(const std::string& sealed) const {
    const fs::path machine =
        fs::exists("/etc/machine-id") ? "/etc/machine-id" : "/var/lib/dbus/machine-id";
    const zivora::platform::Sealer sealer(dir_ / "config" / "korvane-zivora-seal", machine);
    return zivora::center_protect::protect(sealer, sealed, true);
  }
  Value saved() const { return Value::parse(read_file(data() / "center.json")); }

  Reply call(const std::string& method, const std::string& path, const std::string& token,
             const Value& body = nullptr) {
    zivora::http::Headers headers{{"Authorization", "Bearer " + token}};
    if (method == "POST") headers.add("X-Zivora-Center", "1");
    return fetch_local(port_, method, path, headers, body.is_null() ? "" : body.dump());
  }
  Reply control(const std::string& path, const Value& body = nullptr) {
    return call(body.is_null() ? "GET" : "POST", path, control_, body);
  }
  // The table added as "Mesa 1" with its code; its id, empty when refused.
  std::string paired_as_mesa_1(Table& table) {
    const Reply paired = control(
        "/api/add", {{"address", table.address()}, {"name", "Mesa 1"}, {"code", table.code()}});
    EXPECT_EQ(paired.status, 200) << paired.body;
    return paired.status == 200 ? paired.json()["id"].get<std::string>() : std::string();
  }
  // The first table's state as the Center last answered it: `kept` holds on
  // while the Center has no answer from the table.
  const Value& first_table_state(Value& kept) {
    const Value listed = control("/api/state").json()["states"][0];
    if (listed.is_object() && listed.value("ok", false)) kept = listed["state"];
    return kept;
  }
  // Whether the output comes to show a clip; `shown` is the first table's
  // state on the output as last read. The table may encode the clip itself,
  // slowly on a loaded machine.
  bool shows_a_clip(const std::string& output, Value& shown) {
    return eventually(
        [&] {
          const Value states = call("GET", "/api/state", output).json()["states"];
          shown = states.empty() ? Value() : states[0].value("state", Value());
          return shown.is_object() && shown.value("mode", "") == "clip" &&
                 shown.value("clipId", Value()).is_string();
        },
        90s);
  }
  // The clip the output comes to show for table `id`, fetched through the
  // Center as the output fetches it and written to "clip.webm"; nothing,
  // after a failure, when none comes.
  std::optional<fs::path> shown_clip(const std::string& output, const std::string& id) {
    Value shown;
    if (!shows_a_clip(output, shown)) {
      ADD_FAILURE() << "no clip shown: " << shown;
      return std::nullopt;
    }
    const Reply clip = fetch_local(
        port_, "GET", "/media/" + id + "/" + shown["clipId"].get<std::string>() + ".webm",
        {{"Authorization", "Bearer " + output}});
    if (clip.status != 200) {
      ADD_FAILURE() << clip.status << " " << clip.body.substr(0, 200);
      return std::nullopt;
    }
    write_file(dir_ / "clip.webm", clip.body);
    return dir_ / "clip.webm";
  }
  // The table's grant named for this Center.
  std::string grant_named(Table& table, const std::string& name) {
    for (const Value& grant : table.grants())
      if (grant.at("name") == name) return grant.at("id").get<std::string>();
    return {};
  }
  Value preparation(const std::string& id) {
    const Value view = control("/api/manage").json();
    for (const Value& row : view["sources"])
      if (row["id"] == id) return row["preparation"];
    return nullptr;
  }

  TempDir dir_;
  std::uint16_t port_;
  std::string control_;
};

TEST_F(CenterE2E, RefusesABadPortAndStopsWithoutACenterToStop) {
  const auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> arguments{"--service", "center", "--data-dir", data().string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto service = std::make_unique<Service>(
        arguments, zivora::platform::EnvOverrides{{"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                  {"BROWSER", (dir_ / "browser.sh").string()}});
    service->wait(30s);
    return service;
  };
  for (const char* port : {"65534", "0"}) {
    for (const bool stop : {false, true}) {
      std::vector<std::string> extra{"--port", port};
      if (stop) extra.push_back("--stop");
      const auto refused = run(extra);
      EXPECT_EQ(refused->wait(0ms), 1) << port;
      EXPECT_NE(refused->err().find("Puerto del Centro inválido"), std::string::npos)
          << refused->err();
    }
  }
  EXPECT_EQ(run({"--port", "nueve"})->wait(0ms), 2);
  EXPECT_FALSE(fs::exists(data()));

  // Nothing saved, nothing running: nothing to stop.
  EXPECT_EQ(run({"--port", std::to_string(port_), "--stop"})->wait(0ms), 0);
  // A health check without an installation comes up and ends by itself,
  // opening no browser.
  const auto checked = run({"--port", std::to_string(port_), "--update-health-check"});
  EXPECT_EQ(checked->wait(0ms), 0) << checked->err();
  EXPECT_NE(checked->out().find(kReady), std::string::npos);
  EXPECT_TRUE(urls().empty());
  // Saved but not running: still nothing to stop.
  EXPECT_EQ(run({"--port", std::to_string(port_), "--stop"})->wait(0ms), 0);

  // An update still marked: refused while its recorded worker runs; once
  // that worker is gone without a job to take up, the request is withdrawn
  // and the Center starts.
  write_file(data() / "updates" / "installing.json", "{}");
  const fs::path worker_program = dir_ / "KorvaneZivoraCenter";
  fs::copy_file("/bin/sleep", worker_program);
  zivora::platform::Process worker =
      zivora::platform::Process::spawn({worker_program.string(), "60"}, {});
  const auto identity = zivora::platform::process_identity(static_cast<std::uint32_t>(worker.pid()),
                                                           "KorvaneZivoraCenter");
  ASSERT_TRUE(identity);
  write_file(
      data() / "updates" / "worker-active.json",
      Value({{"pid", identity->pid}, {"created", identity->created}, {"path", identity->path}})
          .dump());
  const auto updating = run({"--port", std::to_string(port_), "--no-browser"});
  EXPECT_EQ(updating->wait(0ms), 1);
  EXPECT_NE(updating->err().find("Actualización del Centro en curso."), std::string::npos)
      << updating->err();
  worker.kill();
  ASSERT_TRUE(worker.wait_for(5s));
  Service settled({"--service", "center", "--data-dir", data().string(), "--port",
                   std::to_string(port_), "--no-browser"},
                  {{"XDG_CONFIG_HOME", (dir_ / "config").string()}});
  ASSERT_TRUE(settled.wait_for_line(kReady)) << settled.err();
  EXPECT_FALSE(fs::exists(data() / "updates" / "installing.json"));
  EXPECT_FALSE(fs::exists(data() / "updates" / "worker-active.json"));
  EXPECT_EQ(Value::parse(read_file(data() / "updates" / "status.json")).at("message"),
            "No se completó la actualización. Se restauró la versión anterior.");
}

// The control page's address carries the control token, which the browser's
// command line would show every account: the browser is given a launch page
// only the Center's account reads, and the page goes when the Center stops.
TEST_F(CenterE2E, TheBrowserIsSentToTheControlPageThroughAPrivateLaunchPage) {
  write_file(dir_ / "browser.sh",
             "#!/bin/sh\n{ printf '%s\\n' \"$1\"; stat -c %a \"${1#file://}\"; "
             "stat -c %a \"$(dirname \"${1#file://}\")\"; } >'" +
                 (dir_ / "browser.part").string() + "'\nmv '" + (dir_ / "browser.part").string() +
                 "' '" + (dir_ / "browser.txt").string() + "'\n");
  auto running = center();
  ASSERT_TRUE(running->wait_for_line(kReady)) << running->out() << running->err();
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "browser.txt"); }));
  std::istringstream given(read_file(dir_ / "browser.txt"));
  std::string argument, page_mode, folder_mode;
  std::getline(given, argument);
  std::getline(given, page_mode);
  std::getline(given, folder_mode);
  ASSERT_TRUE(argument.starts_with("file://" + (data() / "launch-pages").string() + "/launch-"))
      << argument;
  EXPECT_EQ(page_mode, "600");
  EXPECT_EQ(folder_mode, "700");
  const fs::path page = argument.substr(std::string("file://").size());
  control_ = unseal(saved()["control"].get<std::string>());
  EXPECT_EQ(argument.find(control_), std::string::npos);
  EXPECT_NE(
      read_file(page).find("\"http://127.0.0.1:" + std::to_string(port_) + "/#" + control_ + "\""),
      std::string::npos);
  EXPECT_EQ(running->stop_with(SIGTERM, 60s), 0) << running->err();
  EXPECT_FALSE(fs::exists(page));
}

TEST_F(CenterE2E, PairsTwoTablesLeasesThemAndGivesEveryLeaseBackWhenItStops) {
  // Both tables start at once; each takes a while to record.
  Table first;
  Table second;
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(second.ready());

  auto running = center();
  ASSERT_TRUE(running->wait_for_line(kReady)) << running->out() << running->err();
  ASSERT_TRUE(eventually([&] { return urls().size() == 1; }));
  const std::string url = urls()[0];
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port_) + "/#";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  control_ = url.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(control_, std::regex("[A-Za-z0-9_-]{43}"))) << control_;
  const std::string file = read_file(data() / "center.json");
  EXPECT_TRUE(std::regex_match(
      file,
      std::regex(R"(\{"control":"[A-Za-z0-9+/=]+","layout":"single","output":"[A-Za-z0-9+/=]+",)"
                 R"("selected":\[\],"sources":\[\],"theme":"technology","version":1\})")))
      << file;
  EXPECT_EQ(file.find(control_), std::string::npos);

  // A second start: refused by the lock without a browser, else handed over.
  Service locked({"--service", "center", "--data-dir", data().string(), "--port",
                  std::to_string(port_), "--no-browser"},
                 {{"XDG_CONFIG_HOME", (dir_ / "config").string()}});
  EXPECT_EQ(locked.wait(30s), 1) << locked.err();
  // A plain refusal: one line, no trace, no report.
  EXPECT_EQ(locked.err(), std::string(kLockBusy) + "\n");
  EXPECT_FALSE(fs::exists(data() / "launcher-error.log"));
  auto again = center();
  EXPECT_EQ(again->wait(30s), 0) << again->err();
  // The browser, started apart, writes when it gets to it.
  EXPECT_TRUE(eventually([&] { return urls().size() == 2; }));
  EXPECT_EQ(urls(), (std::vector<std::string>{url, url}));

  // The front answers this computer's requests by its own address only.
  const Reply foreign = fetch_local(
      port_, "GET", "/api/state", {{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + control_}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json(),
            (Value{{"error", "El centro se controla desde esta laptop"}, {"code", nullptr}}));
  EXPECT_EQ(fetch_local(port_, "GET", "/api/state", {}).error(),
            "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS");
  EXPECT_EQ(fetch_local(port_, "POST", "/api/add", {{"Authorization", "Bearer " + control_}}, "{}")
                .error(),
            "Origen no autorizado");
  EXPECT_EQ(fetch_local(port_, "POST", "/api/add",
                        {{"Authorization", "Bearer " + control_},
                         {"X-Zivora-Center", "1"},
                         {"Origin", "https://127.0.0.1:" + std::to_string(port_)}},
                        "{}")
                .error(),
            "Origen no autorizado");
  // A POST without a body is one whose length the Center refuses.
  EXPECT_EQ(fetch_local(port_, "POST", "/api/add",
                        {{"Authorization", "Bearer " + control_}, {"X-Zivora-Center", "1"}})
                .error(),
            "Solicitud demasiado grande");
  // A length that is no integer is an unreadable body, with the fixed headers.
  const Reply unreadable = zivora::testing::raw_reply(
      port_, "POST /api/add HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nAuthorization: Bearer " + control_ +
                 "\r\nX-Zivora-Center: 1\r\nContent-Length: abc\r\n\r\n{}");
  EXPECT_EQ(unreadable.status, 422);
  EXPECT_EQ(unreadable.json(), (Value{{"error", "Solicitud inválida"}, {"code", nullptr}}));
  EXPECT_EQ(unreadable.headers.value("Cache-Control"), "no-store");
  EXPECT_TRUE(
      unreadable.headers.value("Content-Security-Policy").starts_with("default-src 'self'"));

  // Pairing by install code.
  const std::string code = first.code();
  const Reply paired = control("/api/add", {{"address", first.address()},
                                            {"name", "  Mesa 1 "},
                                            {"code", code.substr(0, 4) + " " + code.substr(4)}});
  ASSERT_EQ(paired.status, 200) << paired.body;
  const Value one = paired.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : one.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "address", "serverId", "tableId", "expires"}));
  EXPECT_EQ(one["name"], "Mesa 1");
  EXPECT_EQ(one["address"], "http://" + first.address());
  const std::string first_grant = grant_named(first, "Centro OBS · Mesa 1");
  ASSERT_FALSE(first_grant.empty()) << first.grants();
  const Value stored = saved()["sources"][0];
  const std::string table_token = unseal(stored["token"].get<std::string>());
  EXPECT_NE(stored["token"], table_token);
  EXPECT_EQ(fetch_local(first.port(), "GET", "/api/v1/obs-local/state",
                        {{"Authorization", "Bearer " + table_token}})
                .status,
            200);
  EXPECT_EQ(saved()["selected"], (Value{one["id"]}));

  const std::string unspent = first.code();
  const Reply twice =
      control("/api/add", {{"address", first.address()}, {"name", "Otra"}, {"code", unspent}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "Esta mesa ya está agregada");
  const Reply spent =
      control("/api/add", {{"address", second.address()}, {"name", "Mesa 2"}, {"code", code}});
  EXPECT_EQ(spent.status, 401);
  EXPECT_EQ(spent.error(), "Código inválido, utilizado o vencido");
  EXPECT_EQ(
      control("/api/add", {{"address", "mesa-1.local"}, {"name", "Mesa"}, {"code", code}}).error(),
      "Utiliza la IP local y el puerto de la mesa");
  const Reply added = control(
      "/api/add", {{"address", second.address()}, {"name", "Mesa 2"}, {"code", second.code()}});
  ASSERT_EQ(added.status, 200) << added.body;
  const Value two = added.json();
  const std::string second_grant = grant_named(second, "Centro OBS · Mesa 2");
  // The code refused for a table already added stays good for its table.
  const Reply redeemed = fetch_local(
      first.port(), "POST", "/api/v1/obs-local/pair", {{"X-Zivora-Center", "1"}},
      Value{{"serverId", one["serverId"]}, {"code", unspent}, {"name", "Prueba"}}.dump());
  EXPECT_EQ(redeemed.status, 200) << redeemed.body;

  // Every table leased within a few passes, with the table's own answer.
  ASSERT_TRUE(eventually([&] {
    return preparation(one["id"]).value("ok", false) && preparation(two["id"]).value("ok", false) &&
           first.lease(first_grant) && second.lease(second_grant);
  })) << control("/api/manage").body;
  EXPECT_TRUE(preparation(one["id"])["recording"].contains("active"));
  const double leased = *first.lease(first_grant);
  ASSERT_TRUE(eventually([&] { return first.lease(first_grant).value_or(0) > leased; }));

  // The output sees its one table, first connecting, then its state.
  const std::string output =
      control("/api/manage")
          .json()["outputUrl"]
          .get<std::string>()
          .substr(("http://127.0.0.1:" + std::to_string(port_) + "/output#").size());
  Reply state = call("GET", "/api/state", output);
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.json()["states"],
            (Value{{{"id", one["id"]}, {"ok", false}, {"error", "Conectando mesa"}}}));
  ASSERT_TRUE(eventually([&] {
    state = call("GET", "/api/state", output);
    return state.json()["states"][0]["ok"] == true;
  })) << state.body;
  ASSERT_EQ(state.json()["sources"].size(), 1u);
  for (const char* hidden : {"token", "centralBinding", "centralTLSCertificate"})
    EXPECT_FALSE(state.json()["sources"][0].contains(hidden)) << hidden;
  // Longer than 3 s after the last read, which may take its 2 s and, on a
  // loaded machine, some more to be stored.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(call("GET", "/api/state", output).json()["states"][0]["error"], "Sin señal");

  // The output's choices.
  Value view =
      control("/api/change", {{"action", "select"}, {"selected", {two["id"], one["id"]}}}).json();
  EXPECT_EQ(view["layout"], "grid");
  EXPECT_EQ(view["selected"], (Value{two["id"], one["id"]}));
  view = control("/api/change", {{"action", "select"}, {"selected", {one["id"]}}}).json();
  EXPECT_EQ(view["layout"], "single");
  EXPECT_EQ(control("/api/change", {{"action", "select"}, {"selected", Value::array()}}).error(),
            "Elige de una a diez mesas");
  EXPECT_EQ(control("/api/change", {{"action", "theme"}, {"theme", "Club"}}).error(),
            "Aspecto inválido");
  EXPECT_EQ(control("/api/change", {{"action", "theme"}, {"theme", "modern"}}).status, 200);
  EXPECT_EQ(control("/api/change", {{"action", "scoreboard"}, {"visible", false}}).status, 200);
  EXPECT_EQ(control("/api/change", {{"action", "revoke-output"}}).status, 200);
  EXPECT_EQ(call("GET", "/api/state", output).status, 401);

  // Forgetting a table gives its lease and its recording back at once.
  ASSERT_TRUE(eventually([&] { return second.owns_a_recording(); }));
  EXPECT_EQ(control("/api/change", {{"action", "forget"}, {"id", two["id"]}}).status, 200);
  EXPECT_TRUE(
      eventually([&] { return !second.lease(second_grant) && !second.owns_a_recording(); }));
  EXPECT_EQ(saved()["sources"].size(), 1u);

  // An interrupt stops the Center the orderly way; its choices stay.
  EXPECT_EQ(running->stop_with(SIGTERM, 30s), 0) << running->err();
  EXPECT_FALSE(first.lease(first_grant));
  running = center({"--no-browser"});
  ASSERT_TRUE(running->wait_for_line(kReady)) << running->err();
  view = control("/api/manage").json();
  EXPECT_EQ(view["theme"], "modern");
  EXPECT_EQ(view["showScoreboard"], false);
  EXPECT_EQ(view["selected"], (Value{one["id"]}));
  EXPECT_EQ(view["layout"], "single");

  // A table that stops answering shows it while the other stays leased.
  const Reply back = control(
      "/api/add", {{"address", second.address()}, {"name", "Mesa 2"}, {"code", second.code()}});
  ASSERT_EQ(back.status, 200) << back.body;
  ASSERT_TRUE(eventually([&] { return preparation(back.json()["id"]).value("ok", false); }));
  second.stop();
  ASSERT_TRUE(eventually([&] {
    return preparation(back.json()["id"]).value("error", "") == kNoAnswer;
  })) << control("/api/manage").body;
  const double before = first.lease(first_grant).value_or(0);
  EXPECT_TRUE(eventually([&] { return first.lease(first_grant).value_or(0) > before; }));
  EXPECT_TRUE(preparation(one["id"]).value("ok", false));

  // Quit answers first, then every lease is given back before the end.
  const Reply quit = control("/api/quit", Value::object());
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, R"({"stopping": true})");
  EXPECT_EQ(running->wait(30s), 0) << running->err();
  EXPECT_FALSE(first.lease(first_grant));
}

}  // namespace

namespace {

TEST_F(CenterE2E, RelaysATablesLiveVideoFrameAndReplayToTheOutput) {
  Table table;
  ASSERT_TRUE(table.ready());
  auto running = center({"--no-browser"});
  ASSERT_TRUE(running->wait_for_line(kReady)) << running->err();
  control_ = unseal(saved()["control"].get<std::string>());
  const std::string id = paired_as_mesa_1(table);
  ASSERT_FALSE(id.empty());
  const std::string output = unseal(saved()["output"].get<std::string>());
  const std::string media = "/media/" + id + "/";
  const auto get = [&](const std::string& path, zivora::http::Headers headers = {}) {
    headers.add("Authorization", "Bearer " + output);
    return fetch_local(port_, "GET", path, headers);
  };
  ASSERT_TRUE(eventually([&] {
    return preparation(id).value("recording", Value::object()).value("active", false);
  })) << control("/api/manage").body;

  // Live: refused while the table's mux warms up, then its playlist.
  Reply playlist;
  ASSERT_TRUE(eventually(
      [&] {
        playlist = get(media + "live/live.m3u8");
        if (playlist.status != 200) {
          EXPECT_EQ(playlist.status, 409) << playlist.body;
          EXPECT_EQ(playlist.error(), "Sin señal o acceso retirado en la mesa");
        }
        return playlist.status == 200 && playlist.body.find("part-") != std::string::npos;
      },
      30s))
      << playlist.status << playlist.body;
  EXPECT_EQ(playlist.headers.get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(playlist.headers.get("Referrer-Policy"), "no-referrer");
  std::smatch part;
  ASSERT_TRUE(std::regex_search(playlist.body, part, std::regex(R"(part-\d{10,14}\.ts)")));
  const Reply segment = get(media + "live/" + part.str());
  ASSERT_EQ(segment.status, 200) << segment.body;
  ASSERT_FALSE(segment.body.empty());
  EXPECT_EQ(segment.body[0], '\x47');
  const Reply ranged = get(media + "live/" + part.str(), {{"Range", "bytes=188-375"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.headers.get("Content-Range"),
            "bytes 188-375/" + std::to_string(segment.body.size()));
  EXPECT_EQ(ranged.body, segment.body.substr(188, 188));
  Reply frame;
  ASSERT_TRUE(eventually([&] { return (frame = get(media + "frame.jpg")).status == 200; }))
      << frame.status << frame.body;
  EXPECT_EQ(frame.headers.get("Content-Type"), "image/jpeg");
  EXPECT_TRUE(frame.body.starts_with("\xFF\xD8"));

  // Refusals, with no call to the table.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(get("/media/" + upper + "/frame.jpg").json(),
            (Value{{"error", "Video no disponible"}, {"code", nullptr}}));
  EXPECT_EQ(get(media + "live/part-123.ts").status, 404);
  EXPECT_EQ(get("/media/00000000-0000-4000-8000-000000000000/frame.jpg").error(),
            "Salida sin permiso vigente");
  EXPECT_EQ(fetch_local(port_, "GET", media + "frame.jpg", {}).status, 401);

  // Replays: checked here, run by the table.
  const auto command = [&](const Value& body) { return control("/api/control", body); };
  EXPECT_EQ(command({{"id", id}, {"command", "recent"}, {"value", "15"}}).error(),
            "Elige entre 5 y 120 segundos");
  EXPECT_EQ(command({{"id", id}, {"command", "stop"}}).error(),
            "Solo se permite controlar repeticiones");
  // Cut by the Center from its copy once it holds ten seconds.
  Reply recent;
  ASSERT_TRUE(eventually(
      [&] {
        recent = command({{"id", id}, {"command", "recent"}, {"value", 10}});
        return recent.status == 200;
      },
      60s))
      << recent.body;
  Value shown;
  ASSERT_TRUE(shows_a_clip(output, shown)) << shown;
  const std::string clip = shown["clipId"].get<std::string>();
  const Reply webm = get(media + clip + ".webm", {{"Range", "bytes=0-99"}});
  ASSERT_EQ(webm.status, 206) << webm.body;
  EXPECT_EQ(webm.headers.get("Content-Type"), "video/webm");
  EXPECT_EQ(webm.body.size(), 100u);
  EXPECT_TRUE(webm.body.starts_with("\x1A\x45\xDF\xA3"));
  const Reply paused = command({{"id", id}, {"command", "pause"}});
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.json()["paused"], true);
  EXPECT_GT(paused.json()["revision"].get<int>(), shown["revision"].get<int>());

  // The output's readiness report: the pause already took the clip off
  // waiting, so it no longer starts it.
  const Reply ready = call("POST", "/api/ready", output, {{"id", id}, {"clipId", clip}});
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, R"({"ready": false})");
  EXPECT_EQ(call("POST", "/api/ready", output,
                 {{"id", "00000000-0000-4000-8000-000000000000"}, {"clipId", clip}})
                .error(),
            "Mesa fuera de la salida seleccionada");

  EXPECT_EQ(running->stop_with(SIGTERM, 30s), 0) << running->err();
}

}  // namespace

namespace {

bool hex_name(const std::string& text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The chunk files of the Center's copy of one table: <session>/<key>.webm.
std::vector<fs::path> chunk_files(const fs::path& table_folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(table_folder, error)) {
    const fs::path path = entry.path();
    if (!entry.is_regular_file() || path.extension() != ".webm") continue;
    if (hex_name(path.parent_path().filename().string(), 32) && hex_name(path.stem().string(), 24))
      files.push_back(path);
  }
  return files;
}

TEST_F(CenterE2E, CopiesATablesBufferAndPlaysAQuickReplayCutFromIt) {
  Table table(Value{{"ffmpeg", time_code_ffmpeg(dir_ / "tools").string()}});
  ASSERT_TRUE(table.ready());
  const fs::path hold = dir_ / "hold-ffmpeg";
  auto running = center({}, program_with_held_ffmpeg(hold));
  ASSERT_TRUE(running->wait_for_line(kReady)) << running->out() << running->err();
  ASSERT_TRUE(eventually([&] { return urls().size() == 1; }));
  control_ = urls()[0].substr(urls()[0].find('#') + 1);
  const std::string id = paired_as_mesa_1(table);
  ASSERT_FALSE(id.empty());
  const std::string token = unseal(saved()["sources"][0]["token"].get<std::string>());
  const fs::path folder = data() / "buffer-v1" / id;

  Value state = Value::object();
  const auto read_state = [&] { return first_table_state(state); };
  // Ten seconds of chunks copied, as the table made them.
  ASSERT_TRUE(eventually(
      [&] {
        read_state();
        return state.value("bufferReadySeconds", 0.0) >= 10;
      },
      120s))
      << state << running->err();
  EXPECT_EQ(state["bufferVersion"], 1);
  std::uintmax_t total = 0;
  std::size_t compared = 0;
  for (const fs::path& file : chunk_files(folder)) {
    const std::string bytes = read_file(file);
    EXPECT_EQ(bytes.substr(0, 4), "\x1A\x45\xDF\xA3") << file;
    EXPECT_LE(bytes.size(), 4194304u);
    total += bytes.size();
    const Reply served =
        fetch_local(table.port(), "GET", "/api/v1/obs-local/buffer/" + file.filename().string(),
                    {{"Authorization", "Bearer " + token}});
    // The table may have dropped an old chunk meanwhile.
    if (served.status != 200) continue;
    EXPECT_EQ(served.body, bytes) << file;
    ++compared;
  }
  EXPECT_LE(total, 33554432u);
  EXPECT_GT(compared, 0u);

  // A torn chunk is fetched again (or swept with its key); a torn write's
  // leftover goes.
  const fs::path cut = chunk_files(folder).back();
  const std::string whole = read_file(cut);
  fs::resize_file(cut, 100);
  const fs::path leftover = cut.parent_path() / "0123456789abcdef01234567.partial.webm";
  write_file(leftover, "half");
  EXPECT_TRUE(eventually(
      [&] { return (!fs::exists(cut) || read_file(cut) == whole) && !fs::exists(leftover); }));

  // The quick replay.
  const auto replay = [&](const std::string& command, const Value& value = nullptr) {
    Value body{{"id", id}, {"command", command}};
    if (!value.is_null()) body["value"] = value;
    return control("/api/control", body);
  };
  // The Center cuts a replay only from a copy that ends where the
  // recording does: each is asked once the table's chunks have caught up.
  const auto chunks_caught_up = [&] {
    return eventually(
        [&] {
          const Value manifest = fetch_local(table.port(), "GET", "/api/v1/obs-local/buffer",
                                             {{"Authorization", "Bearer " + token}})
                                     .json();
          const Value& segments = manifest["segments"];
          return !segments.empty() &&
                 manifest.value("latestRecordedEnd", 0.0) - segments.back().value("end", 0.0) <=
                     0.05;
        },
        60s);
  };
  EXPECT_EQ(replay("recent", 4).error(), "Elige entre 5 y 120 segundos");
  ASSERT_TRUE(chunks_caught_up());
  const Reply started = replay("recent", 10);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json()["busy"], true);
  EXPECT_EQ(started.json()["mode"], "live");
  EXPECT_TRUE(started.json()["clipId"].is_null());
  const std::string instance = started.json().value("instanceId", "");
  EXPECT_TRUE(hex_name(instance, 24)) << instance;
  ASSERT_TRUE(eventually([&] {
    read_state();
    return state.value("mode", "") == "clip";
  })) << state;
  EXPECT_EQ(state["paused"], true);
  EXPECT_EQ(state["awaiting"], true);
  EXPECT_EQ(state["instanceId"], instance);
  const std::string clip = state["clipId"].get<std::string>();
  ASSERT_EQ(clip.size(), 36u);
  fs::path job;
  for (const auto& entry : fs::directory_iterator(folder))
    if (fs::exists(entry.path() / (clip + ".webm"))) job = entry.path();
  ASSERT_FALSE(job.empty());
  EXPECT_TRUE(job.filename().string().starts_with("job-"));
  EXPECT_TRUE(eventually(
      [&] { return std::distance(fs::directory_iterator(job), fs::directory_iterator()) == 1; }));

  const std::string media = "/media/" + id + "/" + clip + ".webm";
  const Reply head = fetch_local(
      port_, "GET", media, {{"Authorization", "Bearer " + control_}, {"Range", "bytes=0-99"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers.get("Content-Type").value_or(""), "video/webm");
  EXPECT_EQ(head.body.size(), 100u);
  EXPECT_EQ(head.body.substr(0, 4), "\x1A\x45\xDF\xA3");
  const Reply full = fetch_local(port_, "GET", media, {{"Authorization", "Bearer " + control_}});
  ASSERT_EQ(full.status, 200);
  write_file(dir_ / "clip.webm", full.body);
  const auto probe = zivora::platform::run(
      {"ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
       "default=nw=1", (dir_ / "clip.webm").string()},
      20s);
  EXPECT_NE(probe.stdout_text.find("codec_name=vp8"), std::string::npos) << probe.stdout_text;
  const auto at = probe.stdout_text.find("duration=");
  ASSERT_NE(at, std::string::npos) << probe.stdout_text;
  EXPECT_NEAR(std::stod(probe.stdout_text.substr(at + 9)), 10.0, 1.0);

  EXPECT_EQ(control("/api/ready", {{"id", id}, {"clipId", clip}}).json(), (Value{{"ready", true}}));
  EXPECT_EQ(control("/api/ready", {{"id", id}, {"clipId", clip}}).json(),
            (Value{{"ready", false}}));

  EXPECT_EQ(replay("seek", "12").error(), "Posición inválida");
  EXPECT_EQ(replay("rate", 1.5).error(), "Velocidad inválida");
  const std::int64_t revision = read_state()["revision"].get<std::int64_t>();
  const Reply paused = replay("pause");
  EXPECT_EQ(paused.json()["revision"], revision + 1) << paused.body;
  EXPECT_EQ(replay("live").json()["mode"], "live");

  // Jobs kept preparing: two at most, no command but "live" meanwhile, and
  // a job overtaken by "live" publishes nothing.
  const auto job_folders = [&] {
    std::vector<fs::path> jobs;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("job-")) jobs.push_back(entry.path());
    return jobs;
  };
  write_file(hold, "");
  ASSERT_TRUE(chunks_caught_up());
  ASSERT_EQ(replay("recent", 10).status, 200);
  EXPECT_EQ(replay("pause").error(), "Espera a que termine la preparación");
  ASSERT_EQ(replay("recent", 10).status, 200);
  EXPECT_EQ(replay("recent", 10).error(), "Hay dos repeticiones preparándose");
  const Reply overtaken = replay("live");
  ASSERT_EQ(overtaken.status, 200) << overtaken.body;
  EXPECT_EQ(overtaken.json()["mode"], "live");
  fs::remove(hold);
  EXPECT_TRUE(eventually([&] { return job_folders().empty(); }));
  EXPECT_EQ(read_state()["mode"], "live") << state;
  EXPECT_TRUE(state["clipId"].is_null() || state["clipId"] == clip) << state;

  // A newer clip takes the place of the older one, job folder and all.
  const auto published = [&] {
    EXPECT_TRUE(chunks_caught_up());
    EXPECT_EQ(replay("recent", 10).status, 200);
    std::string published_clip;
    EXPECT_TRUE(eventually([&] {
      read_state();
      if (state.value("mode", "") != "clip" || state.value("busy", true)) return false;
      published_clip = state["clipId"].get<std::string>();
      return true;
    })) << state;
    return published_clip;
  };
  const std::string older = published();
  const std::vector<fs::path> older_jobs = job_folders();
  ASSERT_EQ(older_jobs.size(), 1u);
  const std::string newer = published();
  EXPECT_NE(newer, older);
  const std::vector<fs::path> newer_jobs = job_folders();
  ASSERT_EQ(newer_jobs.size(), 1u);
  EXPECT_NE(newer_jobs[0], older_jobs[0]);
  EXPECT_TRUE(fs::exists(newer_jobs[0] / (newer + ".webm")));
  EXPECT_EQ(replay("live").json()["mode"], "live");

  // The table's recording stops: the Center drops its copy.
  ASSERT_EQ(table.permit(grant_named(table, "Centro OBS · Mesa 1"), false), 200);
  EXPECT_TRUE(eventually(
      [&] {
        read_state();
        return chunk_files(folder).empty();
      },
      30s))
      << state;
  EXPECT_EQ(running->stop_with(SIGTERM, 30s), 0) << running->err();
}

}  // namespace

namespace {

TEST_F(CenterE2E, AQuickReplayGoesToTheTableWhileItsChunkWorkerIsHeldBack) {
  // The table's ffmpeg lets its chunk worker make one chunk, then holds
  // every further one while `hold` exists; recording and the table's own
  // replays run freely.
  const fs::path hold = dir_ / "hold-chunks";
  const fs::path made = dir_ / "first-chunk-made";
  const fs::path ffmpeg = dir_ / "tools" / "ffmpeg";
  fs::create_directories(ffmpeg.parent_path());
  write_file(ffmpeg, "#!/bin/sh\ncase \"$*\" in *broadcast-buffer*)\n  if [ -e '" + made.string() +
                         "' ]; then\n    while [ -e '" + hold.string() +
                         "' ]; do sleep 0.1; done\n  fi\n  : > '" + made.string() +
                         "' ;;\nesac\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(ffmpeg, fs::perms::owner_all);
  write_file(hold, "");
  Table table(Value{{"ffmpeg", ffmpeg.string()}});
  ASSERT_TRUE(table.ready());
  auto running = center({"--no-browser"});
  ASSERT_TRUE(running->wait_for_line(kReady)) << running->err();
  control_ = unseal(saved()["control"].get<std::string>());
  const std::string id = paired_as_mesa_1(table);
  ASSERT_FALSE(id.empty());
  const std::string output = unseal(saved()["output"].get<std::string>());

  Value state = Value::object();
  const auto read_state = [&] { return first_table_state(state); };
  // The Center copies the table's buffer, and the table has recorded.
  ASSERT_TRUE(eventually(
      [&] {
        read_state();
        return state.value("bufferVersion", 0) == 1 &&
               state.value("recording", Value::object()).value("ready", false);
      },
      60s))
      << state << running->err();
  ASSERT_TRUE(eventually([&] { return fs::exists(made); }, 30s));
  // Ten seconds recorded, still one chunk made.
  std::this_thread::sleep_for(10s);

  Reply recent;
  ASSERT_TRUE(eventually(
      [&] {
        recent = control("/api/control", {{"id", id}, {"command", "recent"}, {"value", 10}});
        return recent.status != 409;
      },
      30s))
      << recent.body;
  ASSERT_EQ(recent.status, 200) << recent.body;
  EXPECT_LT(read_state().value("bufferReadySeconds", 0.0), 10.0) << state;

  // The output shows the table's clip and can play it: the table cut it,
  // and the Center brought it into a job folder of its own, so that the
  // output loads it here and it waits for the output.
  const std::optional<fs::path> clip = shown_clip(output, id);
  ASSERT_TRUE(clip);
  const Value shown = read_state();
  EXPECT_EQ(shown["awaiting"], true) << shown;
  const std::string cid = shown["clipId"].get<std::string>();
  EXPECT_TRUE(table.made_clip(cid)) << cid;
  bool brought = false;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(data() / "buffer-v1" / id, error))
    brought = brought || (entry.path().filename().string().starts_with("job-") &&
                          fs::exists(entry.path() / (cid + ".webm")) &&
                          read_file(entry.path() / (cid + ".webm")) == read_file(*clip));
  EXPECT_TRUE(brought);
  const auto probe =
      zivora::platform::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                             "default=nw=1:nk=1", clip->string()},
                            20s);
  ASSERT_EQ(probe.exit_code, 0) << probe.stderr_tail;
  EXPECT_GT(std::stod(probe.stdout_text), 5.0) << probe.stdout_text;
  EXPECT_LE(std::stod(probe.stdout_text), 10.5) << probe.stdout_text;

  fs::remove(hold);
  EXPECT_EQ(running->stop_with(SIGTERM, 30s), 0) << running->err();
}

}  // namespace

namespace {

TEST_F(CenterE2E, QuitEndsInTimeWhileATableAnswersAByteEveryThreeSeconds) {
  Table steady;
  Table failing;
  ASSERT_TRUE(steady.ready());
  ASSERT_TRUE(failing.ready());
  zivora::testing::DripRelay link(failing.port(), 3s);
  auto running = center({"--no-browser"});
  ASSERT_TRUE(running->wait_for_line(kReady)) << running->err();
  control_ = unseal(saved()["control"].get<std::string>());
  const std::string output = unseal(saved()["output"].get<std::string>());
  const std::string one = paired_as_mesa_1(steady);
  const Reply paired = control("/api/add", {{"address", "127.0.0.1:" + std::to_string(link.port())},
                                            {"name", "Mesa 2"},
                                            {"code", failing.code()}});
  ASSERT_EQ(paired.status, 200) << paired.body;
  const std::string two = paired.json()["id"].get<std::string>();
  ASSERT_EQ(control("/api/change", {{"action", "select"}, {"selected", {one, two}}}).status, 200);
  const std::string steady_grant = grant_named(steady, "Centro OBS · Mesa 1");
  const auto recording = [&](const std::string& id) {
    return preparation(id).value("recording", Value::object()).value("active", false);
  };
  ASSERT_TRUE(eventually([&] { return recording(one) && recording(two); }, 60s))
      << control("/api/manage").body;
  const auto steady_state_ok = [&] {
    const Value state = call("GET", "/api/state", output).json();
    for (const Value& record : state["states"])
      if (record["id"] == one) return record.value("ok", false);
    return false;
  };
  const auto live = [&](const std::string& id) {
    return fetch_local(port_, "GET", "/media/" + id + "/live/live.m3u8",
                       {{"Authorization", "Bearer " + output}});
  };
  ASSERT_TRUE(eventually([&] { return live(one).status == 200 && steady_state_ok(); }, 30s));

  // The failing table's every answer now trickles in: its preparation
  // gives up and says so, while the steady table's lease, state and live
  // video go on.
  link.drip(true);
  const double leased = steady.lease(steady_grant).value_or(0);
  EXPECT_TRUE(eventually([&] { return preparation(two).value("error", "") == kNoAnswer; }, 60s))
      << control("/api/manage").body;
  EXPECT_TRUE(eventually([&] { return steady.lease(steady_grant).value_or(0) > leased; }));
  EXPECT_TRUE(recording(one));
  EXPECT_TRUE(eventually(steady_state_ok));
  EXPECT_EQ(live(one).status, 200);

  // The output still asks for the failing table's video when quit comes:
  // the table's live copy runs, and its playlist trickles through.
  const std::string failing_token = unseal(saved()["sources"][1]["token"].get<std::string>());
  ASSERT_TRUE(eventually(
      [&] {
        return fetch_local(failing.port(), "GET", "/api/v1/obs-local/live/live.m3u8",
                           {{"Authorization", "Bearer " + failing_token}})
                   .status == 200;
      },
      30s));
  auto relayed = std::async(std::launch::async, [&] { return live(two); });
  ASSERT_EQ(relayed.wait_for(1s), std::future_status::timeout);
  const Reply quit = control("/api/quit", Value::object());
  ASSERT_EQ(quit.status, 200) << quit.body;
  // What may still be under way, each within its own time: the requests
  // being answered (5 s), the maintenance pass (5 s), a preparation
  // (prepare 4 s, the buffer's manifest 4 s, its chunk window 4 s and a
  // last chunk 5 s), a state read (2 s), then the releases, all at once
  // (12 s).
  constexpr auto kShutdownBound = 5s + 5s + (4s + 4s + 4s + 5s) + 2s + 12s;
  EXPECT_EQ(running->wait(kShutdownBound + 2s), 0) << running->err();
  EXPECT_FALSE(steady.lease(steady_grant));
  relayed.wait();
}

}  // namespace

namespace {

TEST_F(CenterE2E, ARecentReplayIsOfTheNewestSecondsWhileTheCentersCopyTrails) {
  const fs::path stop = dir_ / "stop-chunks";
  const fs::path stopped = dir_ / "chunk-stopped";
  Table table(Value{{"ffmpeg", time_code_ffmpeg(dir_ / "tools", stop, stopped).string()}});
  ASSERT_TRUE(table.ready());
  auto running = center({"--no-browser"});
  ASSERT_TRUE(running->wait_for_line(kReady)) << running->err();
  control_ = unseal(saved()["control"].get<std::string>());
  const std::string id = paired_as_mesa_1(table);
  ASSERT_FALSE(id.empty());
  const std::string token = unseal(saved()["sources"][0]["token"].get<std::string>());
  const std::string output = unseal(saved()["output"].get<std::string>());
  const auto from_table = [&](const std::string& route) {
    return fetch_local(table.port(), "GET", "/api/v1/obs-local/" + route,
                       {{"Authorization", "Bearer " + token}});
  };

  Value state = Value::object();
  ASSERT_TRUE(eventually(
      [&] { return first_table_state(state).value("bufferReadySeconds", 0.0) >= 12; }, 180s))
      << state << running->err();

  // The table's chunk ffmpeg stops while its recording goes on, until the
  // newest chunk trails the recording by more than one part.
  write_file(stop, "");
  ASSERT_TRUE(eventually([&] { return fs::exists(stopped); }, 30s));
  Value manifest;
  const auto trails = [&] {
    manifest = from_table("buffer").json();
    const Value& segments = manifest["segments"];
    return !segments.empty() &&
           manifest.value("latestRecordedEnd", 0.0) - segments.back().value("end", 0.0) > 2.1;
  };
  ASSERT_TRUE(eventually(trails, 30s)) << manifest;
  const Reply recent = control("/api/control", {{"id", id}, {"command", "recent"}, {"value", 10}});
  ASSERT_EQ(recent.status, 200) << recent.body;

  // Where the recording ended when the replay was asked, on the camera's
  // clock: the newest chunk's last frame, moved on by the seconds recorded
  // since.
  const Value newest = manifest["segments"].back();
  const Reply chunk = from_table("buffer/" + newest["key"].get<std::string>() + ".webm");
  ASSERT_EQ(chunk.status, 200);
  write_file(dir_ / "newest-chunk.webm", chunk.body);
  const std::optional<double> chunk_code = last_time_code(dir_ / "newest-chunk.webm");
  ASSERT_TRUE(chunk_code);
  const double recorded_code =
      *chunk_code + manifest["latestRecordedEnd"].get<double>() - newest["end"].get<double>();

  const std::optional<fs::path> clip = shown_clip(output, id);
  ASSERT_TRUE(clip);
  const std::optional<double> clip_code = last_time_code(*clip);
  ASSERT_TRUE(clip_code);
  // Within one part (2 s) of it, give or take the code's quarter second and
  // a frame; the time code comes round every 256 s.
  const double behind = std::fmod(recorded_code - *clip_code + 128 + 256, 256) - 128;
  EXPECT_LE(behind, 2.0 + 0.25 + 0.04) << "recorded " << recorded_code << ", clip " << *clip_code;

  fs::remove(stop);
  for (const int pid : zivora::testing::processes_naming(dir_.path().string()))
    ::kill(pid, SIGCONT);
  EXPECT_EQ(running->stop_with(SIGTERM, 30s), 0) << running->err();
}

}  // namespace
