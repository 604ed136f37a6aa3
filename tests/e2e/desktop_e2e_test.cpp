// The desktop programs as a venue runs them: the "desktop" command, the
// "host" supervisor with the table's services under it, and the "stop"
// command, on loopback; without a display, and under Xvfb with the kiosk.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/http_client.h"
#include "common/json.h"
#include "common/local_http.h"
#include "common/sqlite.h"
#include "desktop_table_config.h"
#include "e2e/sessions.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/eventually.h"
#include "support/lan_relay.h"
#include "support/loopback_port.h"
#include "support/sanitized_build.h"
#include "support/session_folder.h"
#include "support/stand_in_table.h"
#include "support/temp_dir.h"
#include "table_server/scripted_service.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::json::Value;
using zivora::platform::Process;
using zivora::platform::process_table;
using zivora::platform::run;
using zivora::platform::RunResult;
using zivora::testing::accepts_connections;
using zivora::testing::eventually;
using zivora::testing::read_file;
using zivora::testing::StandInTable;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;

const std::string kProgram = std::string(ZIVORA_TEST_BINARY_DIR) + "/KorvaneZivoraZ9Q";
constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";
constexpr const char* kStopUnfinished =
    "La grabación no terminó de cerrar; vuelve a intentar antes de desinstalar";

// How the stop names one recording it leaves live, in `state`.
std::string left_live(const std::string& sid, const std::string& state) {
  return "Quedó sin cerrar la grabación " + sid + " (" + state +
         "); inicia la mesa y finaliza o reanuda la grabación";
}

RunResult run_service(const std::vector<std::string>& arguments,
                      std::chrono::milliseconds limit = 120s) {
  std::vector<std::string> argv = {kProgram};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, limit);
}

using zivora::testing::eventually;

// A live process, named for good by its pid and start time.
using Named = std::pair<int, std::uint64_t>;

bool alive(const Named& process) {
  const auto entry = zivora::platform::read_process(process.first);
  return entry && entry->started == process.second && entry->state != 'Z';
}

// The process and every descendant of it.
std::set<Named> tree(int root) {
  std::set<Named> found;
  std::set<int> pids = {root};
  const auto table = process_table();
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : table) {
      if ((pids.contains(entry.pid) || pids.contains(entry.parent)) &&
          found.insert({entry.pid, entry.started}).second) {
        pids.insert(entry.pid);
        grew = true;
      }
    }
  }
  return found;
}

class DesktopE2ETest : public ::testing::Test {
 protected:
  DesktopE2ETest() { ::unsetenv("DISPLAY"); }

  // A configured table on free ports.
  void configure() {
    port_ = unused_port();
    const Value config = zivora::testing::desktop_table_config(kToken, port_);
    replay_port_ = config.at("replayPort").get<std::uint16_t>();
    gateway_port_ = config.at("gatewayPort").get<std::uint16_t>();
    write_config(config);
  }

  // The README's configuration of a table server, the example file as the
  // package carries it: no desktopMode, no replayEnabled, no gatewayPort.
  // This run's token and free ports go in (the gateway's own 8775 may be
  // taken on a shared machine), and the free-space floor drops to what a
  // test machine surely has.
  void configure_as_readme() {
    Value config = Value::parse(read_file(fs::path(ZIVORA_PACKAGE_DIR) / "config.example.json"));
    ASSERT_FALSE(config.contains("desktopMode"));
    ASSERT_FALSE(config.contains("replayEnabled"));
    port_ = unused_port();
    replay_port_ = unused_port();
    gateway_port_ = unused_port();
    config["apiToken"] = kToken;
    config["port"] = port_;
    config["replayPort"] = replay_port_;
    config["gatewayPort"] = gateway_port_;
    config["minimumFreeMB"] = 1;
    write_config(config);
  }

  void write_config(const Value& config) {
    config_ = config;
    write_file(config_path_, zivora::json::compact_canonical(config));
  }

  Process start_host() {
    zivora::platform::SpawnOptions options;
    options.in = zivora::platform::Redirect::null();
    options.out = zivora::platform::Redirect::null();
    options.err = zivora::platform::Redirect::null();
    return Process::spawn({kProgram, "--service", "host", "--config", config_path_.string()},
                          options);
  }

  // The pid of the host's child running `service`, 0 when none.
  int child(int host, const std::string& service) {
    for (const auto& entry : process_table()) {
      if (entry.parent != host || entry.state == 'Z') continue;
      const auto arguments = zivora::platform::process_arguments(entry.pid);
      if (arguments.size() > 2 && arguments[1] == "--service" && arguments[2] == service)
        return entry.pid;
    }
    return 0;
  }

  // The processes of this account that run `service` for this configuration.
  std::vector<int> running(const std::string& service) {
    std::vector<int> found;
    const std::vector<std::string> line = {"--service", service, "--config", config_path_.string()};
    for (const int pid : zivora::platform::own_processes()) {
      const auto arguments = zivora::platform::process_arguments(pid);
      const auto entry = zivora::platform::read_process(pid);
      if (entry && entry->state != 'Z' && arguments.size() == line.size() + 1 &&
          std::equal(line.begin(), line.end(), arguments.begin() + 1))
        found.push_back(pid);
    }
    return found;
  }

  // The recording encoder of session `sid` among the host's descendants:
  // the ffmpeg that works in the session's folder.
  int encoder_of(int host, const std::string& sid) {
    for (const Named& process : tree(host)) {
      const auto arguments = zivora::platform::process_arguments(process.first);
      std::error_code error;
      const fs::path folder =
          fs::read_symlink("/proc/" + std::to_string(process.first) + "/cwd", error);
      if (!error && !arguments.empty() && fs::path(arguments[0]).filename() == "ffmpeg" &&
          folder.filename() == sid)
        return process.first;
    }
    return 0;
  }

  bool table_up(int host) {
    return child(host, "recorder") && child(host, "replay") && accepts_connections(port_) &&
           accepts_connections(replay_port_) && fs::exists(state_ / "window-control.json");
  }

  // The host the desktop command started, named by its window control.
  Named started_host() {
    const Value control = Value::parse(read_file(state_ / "window-control.json"));
    const int pid = control.at("pid").get<int>();
    const auto entry = zivora::platform::read_process(pid);
    host_ = {pid, entry ? entry->started : 0};
    return host_;
  }

  // Ends, with the stop service and then by force, whatever a failed test
  // left of a host the desktop command started.
  void TearDown() override {
    if (host_.first == 0 || !alive(host_)) return;
    const std::set<Named> left = tree(host_.first);
    run_service({"--service", "stop", "--config", config_path_.string()}, 60s);
    for (const Named& process : left) {
      if (alive(process)) ::kill(process.first, SIGKILL);
    }
  }

  zivora::http::Headers administrator() const {
    return {{"Authorization", std::string("Bearer ") + kToken},
            {"Content-Type", "application/json"},
            {"X-Rur-Panel", "1"}};
  }

  Value call(const std::string& path, const std::optional<Value>& body = std::nullopt,
             const zivora::http::Headers& extra = {}) {
    zivora::http::Headers headers = administrator();
    for (const auto& [name, value] : extra) headers.add(name, value);
    return zivora::http::json_request(port_, path, body, headers);
  }

  // Starts a session on the test camera and returns its id once its first
  // parts are listed.
  std::string start_recording() {
    const Value started =
        call("/api/v1/tables/mesa-01/sessions", zivora::testing::session_opening("ocupación-e2e"),
             {{"Idempotency-Key", "apertura-e2e"}});
    const std::string sid = started.at("id").get<std::string>();
    EXPECT_TRUE(eventually([&] { return recorded_parts(sid) >= 1; }, 60s))
        << "the test camera never reached the recorder";
    return sid;
  }

  // The parts the session's timeline lists while it records; 0 otherwise.
  std::size_t recorded_parts(const std::string& sid) {
    const Value timeline = call("/api/v1/sessions/" + sid + "/timeline");
    if (timeline.at("session").at("status") != "recording") return 0;
    return timeline.at("segments").size();
  }

  TempDir state_;
  fs::path config_path_ = state_ / "config.json";
  Value config_;
  std::uint16_t port_ = 0, replay_port_ = 0, gateway_port_ = 0;
  Named host_{0, 0};
};

TEST_F(DesktopE2ETest, AnUnknownPageIsAUsageError) {
  const RunResult result =
      run_service({"--service", "desktop", "--config", config_path_.string(), "--page", "foo"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.stderr_tail,
            "Valor no válido para --page: foo (elige mesa, admin, configurar o actualizaciones)\n");
}

TEST_F(DesktopE2ETest, AFirstRunBesideAnotherInstallationChangesNothingElse) {
  std::unique_ptr<StandInTable> other;
  try {
    other = std::make_unique<StandInTable>(8765);
  } catch (const std::system_error&) {
    GTEST_SKIP() << "port 8765 is in use here";
  }
  other->answer_with(401);
  const RunResult result = run_service({"--service", "desktop", "--config", config_path_.string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(
      result.stderr_tail.find("Otra instalación usa el puerto. No se modificó su configuración."),
      std::string::npos)
      << result.stderr_tail;
  EXPECT_EQ(other->seen().size(), 1u);
  EXPECT_FALSE(fs::exists(state_ / "data" / "desktop-host.lock"));

  const std::string text = read_file(config_path_);
  const Value written = Value::parse(text);
  EXPECT_EQ(text, zivora::json::compact_canonical(written));
  EXPECT_GE(written.size(), 17u);
  EXPECT_EQ(written["apiToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(written["dataDir"], (state_.path() / "data").string());
}

TEST_F(DesktopE2ETest, AnAnsweringTableGetsALaunchAndItsAddressPrinted) {
  StandInTable table;
  configure();
  config_["port"] = table.port();
  write_config(config_);
  const RunResult result = run_service({"--service", "desktop", "--config", config_path_.string()});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_tail;
  EXPECT_EQ(result.stdout_text, "Zivora Z9Q iniciado; modo independiente\nhttp://127.0.0.1:" +
                                    std::to_string(table.port()) + "/mesa\n");
  const auto seen = table.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/desktop/startup");
  EXPECT_EQ(seen[1].path, "/api/v1/desktop/launch");
}

TEST_F(DesktopE2ETest, TheDesktopCommandBringsTheTableUpAndTheStopServiceEndsItMidRecording) {
  configure();
  // A stop file left for the outbox worker only makes it wait: it keeps
  // running, so the host has nothing to restart and the table stays up.
  write_file(state_ / "data" / "support" / "worker-stop", "");
  const RunResult desktop =
      run_service({"--service", "desktop", "--config", config_path_.string()});
  ASSERT_EQ(desktop.exit_code, 0) << desktop.stderr_tail;
  EXPECT_EQ(desktop.stdout_text, "Zivora Z9Q iniciado; modo independiente\nhttp://127.0.0.1:" +
                                     std::to_string(port_) + "/mesa\n");
  const Value control = Value::parse(read_file(state_ / "window-control.json"));
  EXPECT_TRUE(control.contains("key"));
  EXPECT_TRUE(control.contains("port"));
  const Named host = started_host();
  ASSERT_TRUE(alive(host));
  const auto host_line = zivora::platform::process_arguments(host.first);
  ASSERT_GE(host_line.size(), 3u);
  EXPECT_EQ(host_line[2], "host");
  ASSERT_TRUE(eventually([&] {
    return child(host.first, "recorder") && child(host.first, "replay") &&
           child(host.first, "gateway") && child(host.first, "support-watch") &&
           accepts_connections(gateway_port_);
  }));
  const int watcher = child(host.first, "support-watch");
  const auto watcher_seen = std::chrono::steady_clock::now();
  for (const char* service : {"recorder", "replay", "gateway", "support-watch"})
    EXPECT_TRUE(fs::exists(state_ / "data" / ("desktop-" + std::string(service) + ".log")))
        << service;

  EXPECT_EQ(call("/api/v1/desktop/startup"), (Value{{"ready", true}, {"version", 1}}));
  const std::string from_lan = zivora::testing::exchange_from(
      zivora::testing::kLanClientAddress, port_,
      "POST /api/v1/desktop/launch HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
          "\r\nAuthorization: Bearer " + kToken +
          "\r\nX-Rur-Panel: 1\r\nContent-Type: application/json\r\nContent-Length: "
          "2\r\nConnection: close\r\n\r\n{}");
  EXPECT_NE(from_lan.find(" 403 "), std::string::npos) << from_lan;
  EXPECT_NE(from_lan.find("Solo disponible en la mini PC local"), std::string::npos) << from_lan;

  const std::string sid = start_recording();
  // Past its 5 s retry, the same worker.
  std::this_thread::sleep_until(watcher_seen + 6s);
  EXPECT_EQ(child(host.first, "support-watch"), watcher);
  const std::set<Named> everything = tree(host.first);
  const RunResult stop = run_service({"--service", "stop", "--config", config_path_.string()});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_tail;
  // The host lets go of its lock last, just before it ends.
  EXPECT_TRUE(eventually([&] { return !alive(host); }));
  for (const Named& process : everything) EXPECT_FALSE(alive(process)) << process.first;
  EXPECT_FALSE(accepts_connections(port_));
  EXPECT_FALSE(accepts_connections(replay_port_));
  EXPECT_FALSE(accepts_connections(gateway_port_));
  EXPECT_FALSE(fs::exists(state_ / "data" / "desktop-stop.json"));
  EXPECT_FALSE(fs::exists(state_ / "window-control.json"));

  EXPECT_EQ(zivora::testing::session_end(state_ / "data" / "zud.avorir", sid),
            "closed: server_shutdown");
}

TEST_F(DesktopE2ETest, SettingsChangesRestartTheTableScreensWithoutCountingAgainstThem) {
  configure();
  Process host = start_host();
  ASSERT_TRUE(eventually([&] { return table_up(host.pid()); }, 60s));
  const int recorder = child(host.pid(), "recorder");
  for (int change = 0; change < 5; ++change) {
    const int replay = child(host.pid(), "replay");
    config_["tableId"] = "mesa-0" + std::to_string(change + 2);
    write_config(config_);
    ASSERT_TRUE(eventually([&] {
      const int now = child(host.pid(), "replay");
      return now != 0 && now != replay;
    })) << change;
  }
  // An appearance change concerns neither.
  const int replay = child(host.pid(), "replay");
  config_["appearance"] = {{"theme", "oscuro"}};
  write_config(config_);
  std::this_thread::sleep_for(1500ms);
  // The host notes every end of a screen's service in its log, with why.
  EXPECT_EQ(child(host.pid(), "replay"), replay)
      << read_file(state_ / "data" / "desktop-replay.log");
  EXPECT_EQ(child(host.pid(), "recorder"), recorder);
  EXPECT_TRUE(host.running());
  EXPECT_EQ(run_service({"--service", "stop", "--config", config_path_.string()}).exit_code, 0);
}

TEST_F(DesktopE2ETest, AChildThatKeepsEndingStopsTheHost) {
  configure();
  Process host = start_host();
  ASSERT_TRUE(eventually([&] { return table_up(host.pid()); }, 60s));
  const std::set<Named> before = tree(host.pid());
  for (int kill = 0; kill < 4; ++kill) {
    const int replay = child(host.pid(), "replay");
    ASSERT_NE(replay, 0) << kill;
    ::kill(replay, SIGKILL);
    if (kill < 3) {
      ASSERT_TRUE(eventually([&] {
        const int now = child(host.pid(), "replay");
        return now != 0 && now != replay;
      })) << kill;
    }
  }
  const auto status = host.wait_for(60s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(read_file(state_ / "launcher-error.log")
                .find("El servicio replay no puede iniciar; revisa su registro"),
            std::string::npos);
  for (const Named& process : before) EXPECT_FALSE(alive(process)) << process.first;
  EXPECT_TRUE(tree(host.pid()).size() <= 1u);
  EXPECT_FALSE(accepts_connections(port_));
}

// Every end of a child is in its log, also one the child could not write
// itself: a service that the host started again never leaves its log
// silent about why.
TEST_F(DesktopE2ETest, EachEndTheHostSawIsInTheServicesLog) {
  configure();
  Process host = start_host();
  ASSERT_TRUE(eventually([&] { return table_up(host.pid()) && child(host.pid(), "gateway"); }));
  const fs::path log = state_ / "data" / "desktop-gateway.log";
  const struct {
    int signal;
    std::vector<std::string> lines;
  } cases[] = {
      {SIGKILL, {"Supervisor: gateway terminado por la señal 9"}},
      {SIGTERM,
       {"Fin pedido por la señal 15 del proceso " + std::to_string(::getpid()),
        "Supervisor: gateway terminado con el estado 0"}},
  };
  for (const auto& c : cases) {
    const int gateway = child(host.pid(), "gateway");
    ASSERT_NE(gateway, 0) << c.signal;
    // Serving, so past the start in which a stop signal still ends it unheard.
    ASSERT_TRUE(eventually([&] { return accepts_connections(gateway_port_); })) << c.signal;
    ::kill(gateway, c.signal);
    ASSERT_TRUE(eventually([&] {
      const int now = child(host.pid(), "gateway");
      return now != 0 && now != gateway;
    })) << c.signal;
    const std::string text = read_file(log);
    for (const std::string& line : c.lines)
      EXPECT_NE(text.find(line + "\n"), std::string::npos) << c.signal << ": " << text;
  }
  EXPECT_EQ(run_service({"--service", "stop", "--config", config_path_.string()}).exit_code, 0);
}

// A stop issued while a host is starting, before it holds its lock: the
// window, tens of milliseconds on a quiet machine and seconds when the
// start restores a cut installation, is widened here by delaying the
// host's opening of its lock. The stop waits for that start and then stops
// the host in order: when it ends with 0 no host and no table are left,
// and none comes up after it.
TEST_F(DesktopE2ETest, AStopWhileTheHostStartsEndsThatHostToo) {
  configure();
  const fs::path lock = state_ / "data" / "desktop-host.lock";
  zivora::platform::SpawnOptions options;
  options.in = zivora::platform::Redirect::null();
  options.out = zivora::platform::Redirect::null();
  options.err = zivora::platform::Redirect::null();
  Process host =
      Process::spawn(zivora::testing::under_strace(
                         {"strace", "-qq", "-o", "/dev/null", "-P", lock.string(), "-e",
                          "trace=openat", "-e", "inject=openat:delay_enter=10000000", kProgram,
                          "--service", "host", "--config", config_path_.string()}),
                     options);
  // Its configuration read, its lock still ahead.
  ASSERT_TRUE(eventually([&] { return fs::exists(state_ / "initialize.lock"); }, 60s));
  const RunResult stop = run_service({"--service", "stop", "--config", config_path_.string()});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_tail;
  EXPECT_EQ(stop.stderr_tail, "");
  // The host ended with its stop, and nothing it started answers.
  const bool ended = host.wait_for(zivora::testing::scaled(60s)).has_value();
  EXPECT_TRUE(ended) << "the host is still running";
  if (!ended && eventually([&] { return fs::exists(state_ / "window-control.json"); }))
    started_host();  // for the tear-down to end it
  EXPECT_FALSE(accepts_connections(port_));
  EXPECT_FALSE(accepts_connections(replay_port_));
  EXPECT_TRUE(running("recorder").empty());
}

// A port that another program holds is no failure of the host: one line,
// no error report and no child started.
TEST_F(DesktopE2ETest, TheHostRefusesAPortAnotherProgramHolds) {
  configure();
  StandInTable holder;
  config_["replayPort"] = holder.port();
  write_config(config_);
  const RunResult host = run_service({"--service", "host", "--config", config_path_.string()}, 30s);
  EXPECT_EQ(host.exit_code, 1);
  EXPECT_EQ(host.stderr_tail,
            "El puerto " + std::to_string(holder.port()) + " está ocupado por otra instalación\n");
  EXPECT_FALSE(fs::exists(state_ / "launcher-error.log"));
  EXPECT_FALSE(accepts_connections(port_));
  EXPECT_TRUE(running("recorder").empty());
}

// The README's table-server configuration under the host, as a venue runs
// it: the host is the only starter of the replay service, and its stop
// closes the recording in order, every part listed and whole.
TEST_F(DesktopE2ETest, TheReadmeConfigurationStopsInOrderWithEveryPartWhole) {
  configure_as_readme();
  Process host = start_host();
  ASSERT_TRUE(eventually([&] { return table_up(host.pid()); }, 60s));
  const std::string sid = start_recording();
  ASSERT_TRUE(eventually([&] { return recorded_parts(sid) >= 2; }, 60s));
  // Past the table server's own look for a replay service, which once
  // started a second one to race the host's for the port.
  EXPECT_EQ(running("replay").size(), 1u);
  EXPECT_EQ(child(host.pid(), "replay"), running("replay").front());

  const RunResult stop = run_service({"--service", "stop", "--config", config_path_.string()});
  EXPECT_EQ(stop.exit_code, 0) << stop.stderr_tail;
  EXPECT_EQ(stop.stderr_tail, "");
  EXPECT_TRUE(eventually([&] { return !host.running(); }));
  EXPECT_EQ(zivora::testing::session_end(state_ / "data" / "zud.avorir", sid),
            "closed: server_shutdown");
  EXPECT_FALSE(fs::exists(state_ / "launcher-error.log"))
      << read_file(state_ / "launcher-error.log");
  EXPECT_FALSE(fs::exists(state_ / "data" / "replay.log"));

  // Every part in the session's folder is in its index and is a whole MP4.
  const fs::path folder = state_ / "data" / sid;
  std::set<std::string> listed;
  std::istringstream index(read_file(folder / "segments.csv"));
  for (std::string line; std::getline(index, line);) {
    if (!line.empty()) listed.insert(line.substr(0, line.find(',')));
  }
  EXPECT_GE(listed.size(), 2u);
  std::set<std::string> stored;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".mp4") stored.insert(entry.path().filename().string());
  }
  EXPECT_EQ(stored, listed);
  for (const std::string& part : listed) {
    const RunResult probe = run({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                 "-of", "csv=p=0", (folder / part).string()},
                                60s);
    EXPECT_EQ(probe.exit_code, 0) << part << probe.stderr_tail;
    EXPECT_EQ(probe.stderr_tail, "") << part;
    EXPECT_GT(std::atof(probe.stdout_text.c_str()), 0.0) << part;
  }
}

// The desktop command on the README's configuration, twice, as a venue
// starts it from its shortcut: each start reports success, the second finds
// the host the first started, and the table records through both.
TEST_F(DesktopE2ETest, TheReadmeConfigurationStartsTwiceWhileItsTableRecords) {
  configure_as_readme();
  const std::string started =
      "Zivora Z9Q iniciado; modo independiente\nhttp://127.0.0.1:" + std::to_string(port_) +
      "/mesa\n";
  const RunResult first = run_service({"--service", "desktop", "--config", config_path_.string()});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
  EXPECT_EQ(first.stdout_text, started);
  const Named host = started_host();
  ASSERT_TRUE(alive(host));
  const std::string sid = start_recording();

  const RunResult second = run_service({"--service", "desktop", "--config", config_path_.string()});
  EXPECT_EQ(second.exit_code, 0) << second.stderr_tail;
  EXPECT_EQ(second.stdout_text, started);
  EXPECT_EQ(second.stderr_tail, "");
  EXPECT_TRUE(alive(host));
  EXPECT_EQ(running("host").size(), 1u);
  const std::size_t parts = recorded_parts(sid);
  EXPECT_TRUE(eventually([&] { return recorded_parts(sid) > parts; }, 60s));
  EXPECT_FALSE(fs::exists(state_ / "data" / "connection-error.log"))
      << read_file(state_ / "data" / "connection-error.log");
}

// A stop that could not close a recording ends non-zero and says why, while
// the host still ends everything it ran; one that finds a recording nobody
// closed, after the host was killed outright, says so too. After each, one
// ordinary start brings the table back with every part of the session
// listed, and the stop that follows ends in order, or names the recording
// that start found cut and left interrupted.
TEST_F(DesktopE2ETest, AStopThatCannotCloseARecordingSaysSo) {
  const auto freeze = [](int pid) {
    ASSERT_NE(pid, 0);
    ::kill(pid, SIGSTOP);
  };
  const auto open_recording = [](const std::string& sid) { return left_live(sid, "grabando"); };
  const struct {
    const char* name;
    // What happens to the table while it records.
    std::function<void(Process& host, const std::string& sid)> cut;
    // What the stop says after kStopUnfinished, its start.
    std::function<std::string(const std::string& sid)> reason;
    std::string session_end;
    std::string after_start;
  } cases[] = {
      {"an encoder that no longer answers",
       [&](Process& host, const std::string& sid) { freeze(encoder_of(host.pid(), sid)); },
       [](const std::string&) {
         return "El servidor de la mesa terminó con el estado 1; revisa desktop-recorder.log";
       },
       "closed: server_shutdown", "closed"},
      {"a table server that no longer answers",
       [&](Process& host, const std::string&) { freeze(child(host.pid(), "recorder")); },
       [](const std::string&) { return "El servidor de la mesa no aceptó el cierre ordenado: "; },
       "recording", "interrupted"},
      {"the host killed outright",
       [](Process& host, const std::string&) {
         const std::set<Named> everything = tree(host.pid());
         host.kill();
         ASSERT_TRUE(host.wait_for(10s));
         // Its children end with it.
         ASSERT_TRUE(
             eventually([&] { return std::none_of(everything.begin(), everything.end(), alive); }));
       },
       open_recording, "recording", "interrupted"},
  };
  for (const auto& c : cases) {
    fs::remove_all(state_ / "data");
    fs::remove(state_ / "launcher-error.log");
    configure_as_readme();
    Process host = start_host();
    ASSERT_TRUE(eventually([&] { return table_up(host.pid()); }, 60s)) << c.name;
    const std::string sid = start_recording();
    const std::set<Named> everything = tree(host.pid());
    c.cut(host, sid);
    if (::testing::Test::HasFatalFailure()) return;

    const RunResult stop = run_service({"--service", "stop", "--config", config_path_.string()});
    EXPECT_EQ(stop.exit_code, 1) << c.name;
    EXPECT_NE(stop.stderr_tail.find(std::string(kStopUnfinished) + ". " + c.reason(sid)),
              std::string::npos)
        << c.name << ": " << stop.stderr_tail;
    EXPECT_TRUE(eventually([&] { return !host.running(); })) << c.name;
    for (const Named& process : everything) EXPECT_FALSE(alive(process)) << c.name;
    EXPECT_EQ(zivora::testing::session_end(state_ / "data" / "zud.avorir", sid), c.session_end)
        << c.name;

    Process again = start_host();
    ASSERT_TRUE(eventually([&] { return table_up(again.pid()); }, 60s)) << c.name;
    EXPECT_EQ(call("/api/v1/sessions/" + sid + "/timeline").at("session").at("status"),
              c.after_start)
        << c.name;
    EXPECT_EQ(zivora::testing::unlisted_parts(state_ / "data" / sid), std::vector<std::string>{})
        << c.name;
    // A recording the start found cut stays interrupted, and the stop says so.
    const RunResult orderly = run_service({"--service", "stop", "--config", config_path_.string()});
    if (c.after_start == "interrupted") {
      EXPECT_EQ(orderly.exit_code, 1) << c.name;
      EXPECT_NE(orderly.stderr_tail.find(left_live(sid, "interrumpida")), std::string::npos)
          << c.name << ": " << orderly.stderr_tail;
    } else {
      EXPECT_EQ(orderly.exit_code, 0) << c.name << ": " << orderly.stderr_tail;
    }
    EXPECT_TRUE(eventually([&] { return !again.running(); })) << c.name;
  }
}

// A crash that cuts the recording while the host survives leaves the
// session interrupted: the table server killed outright and started again
// by its host, or the recorder's encoder killed. The stop then ends
// non-zero naming the recording, which stays interrupted; every part its
// index lists decodes. An encoder's automatic reconnection that comes
// before the stop resumes the recording, which the stop then closes.
TEST_F(DesktopE2ETest, AStopAfterACrashCutTheRecordingNamesIt) {
  const struct {
    const char* name;
    std::function<void(Process& host, const std::string& sid)> cut;
  } cases[] = {
      {"the table server killed and started again",
       [&](Process& host, const std::string&) {
         const int server = child(host.pid(), "recorder");
         ASSERT_NE(server, 0);
         ::kill(server, SIGKILL);
         ASSERT_TRUE(eventually(
             [&] {
               const int again = child(host.pid(), "recorder");
               return again != 0 && again != server && accepts_connections(port_);
             },
             60s));
       }},
      {"the encoder killed",
       [&](Process& host, const std::string& sid) {
         const int encoder = encoder_of(host.pid(), sid);
         ASSERT_NE(encoder, 0);
         ::kill(encoder, SIGKILL);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(state_ / "data");
    fs::remove(state_ / "launcher-error.log");
    configure_as_readme();
    Process host = start_host();
    ASSERT_TRUE(eventually([&] { return table_up(host.pid()); }, 60s)) << c.name;
    const std::string sid = start_recording();
    c.cut(host, sid);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(eventually(
        [&] {
          try {
            return call("/api/v1/sessions/" + sid + "/timeline").at("session").at("status") ==
                   "interrupted";
          } catch (const std::exception&) {
            return false;
          }
        },
        60s))
        << c.name;

    const RunResult stop = run_service({"--service", "stop", "--config", config_path_.string()});
    EXPECT_TRUE(eventually([&] { return !host.running(); })) << c.name;
    const std::string end = zivora::testing::session_end(state_ / "data" / "zud.avorir", sid);
    if (end == "interrupted") {
      EXPECT_EQ(stop.exit_code, 1) << c.name;
      EXPECT_NE(stop.stderr_tail.find(std::string(kStopUnfinished) + ". " +
                                      left_live(sid, "interrumpida")),
                std::string::npos)
          << c.name << ": " << stop.stderr_tail;
      EXPECT_EQ(stop.stderr_tail.find("Traceback"), std::string::npos) << c.name;
    } else {
      // Only the encoder's reconnection, due seconds after the cut, can
      // have come first.
      EXPECT_STREQ(c.name, "the encoder killed");
      EXPECT_EQ(end, "closed: server_shutdown") << c.name;
      EXPECT_EQ(stop.exit_code, 0) << c.name << ": " << stop.stderr_tail;
    }
    const fs::path folder = state_ / "data" / sid;
    std::istringstream index(read_file(folder / "segments.csv"));
    for (std::string line; std::getline(index, line);) {
      if (line.empty()) continue;
      const std::string part = line.substr(0, line.find(','));
      const RunResult probe = run({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                   "-of", "csv=p=0", (folder / part).string()},
                                  60s);
      EXPECT_EQ(probe.exit_code, 0) << c.name << ": " << part << probe.stderr_tail;
    }
  }
}

// With another program holding the table's database, the stop cannot
// learn whether the recording closed: it ends non-zero with the cause in
// one line, never a trace; once the database is free the host ends.
TEST_F(DesktopE2ETest, AStopWithTheDatabaseHeldElsewhereSaysWhyInOneLine) {
  configure_as_readme();
  Process host = start_host();
  ASSERT_TRUE(eventually([&] { return table_up(host.pid()); }, 60s));
  const std::string sid = start_recording();
  auto holder = zivora::sqlite::Connection::open(state_ / "data" / "zud.avorir");
  holder.exec("BEGIN EXCLUSIVE");

  const RunResult stop =
      run_service({"--service", "stop", "--config", config_path_.string()}, 400s);
  holder.exec("ROLLBACK");
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.stderr_tail.rfind(std::string(kStopUnfinished) + ". ", 0), 0u) << stop.stderr_tail;
  EXPECT_NE(stop.stderr_tail.find("otro programa la tiene bloqueada"), std::string::npos)
      << stop.stderr_tail;
  EXPECT_EQ(std::count(stop.stderr_tail.begin(), stop.stderr_tail.end(), '\n'), 1)
      << stop.stderr_tail;
  EXPECT_EQ(stop.stderr_tail.find("Traceback"), std::string::npos) << stop.stderr_tail;
  EXPECT_TRUE(eventually([&] { return !host.running(); }, 300s));
}

// The kiosk on an X display of its own. The programs run as at a venue,
// under an ordinary account where Chromium keeps its sandbox: a test run as
// root hands them to "nobody". That account may not reach the build folder
// (a root's home folder is private), so it runs the installed program from a
// copy of the package in the state folder that it is given.
class DesktopKioskE2ETest : public DesktopE2ETest {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
    if (::geteuid() == 0) {
      const passwd* account = ::getpwnam("nobody");
      if (account == nullptr) GTEST_SKIP() << "no account nobody to run the kiosk under";
      account_ = {account->pw_uid, account->pw_gid};
      if (run(as_venue({"unshare", "--user", "true"}), 10s).exit_code != 0)
        GTEST_SKIP() << "the account nobody gets no user namespace for Chromium's sandbox";
    }
    // The program's copy lies there, and Chromium makes its sockets there.
    const fs::path temporary = fs::temp_directory_path();
    if (run(as_venue({"test", "-w", temporary.string()}), 10s).exit_code != 0)
      GTEST_SKIP() << "the account " << (account_ ? "nobody" : "of this test")
                   << " cannot write TMPDIR (" << temporary.string()
                   << "); set TMPDIR to a folder every account can write, such as /tmp";
    fs::copy(ZIVORA_PACKAGE_DIR, state_ / "program", fs::copy_options::recursive);
    start_display();
    // A failing desktop command shows an error box and waits for a click
    // nobody gives here: the stand-in notes the box and closes it.
    write_file(state_ / "bin" / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"$0.log\"\n");
    fs::permissions(state_ / "bin" / "zenity", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
  }

  void TearDown() override {
    if (kiosk_.first != 0 && alive(kiosk_)) {
      for (const Named& process : tree(kiosk_.first)) ::kill(process.first, SIGKILL);
    }
    DesktopE2ETest::TearDown();
  }

  // Xvfb on a display number it finds free itself. It writes the number
  // once it answers clients: its socket file shows up before that.
  void start_display() {
    zivora::platform::SpawnOptions options;
    options.out = zivora::platform::Redirect::pipe();
    options.err = zivora::platform::Redirect::null();
    Process server = Process::spawn(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
        options);
    std::string written;
    std::array<char, 32> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (written.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      const auto count = server.read_stdout(buffer, 1s);
      if (count == std::size_t{0}) break;
      if (count) written.append(buffer.data(), *count);
    }
    ASSERT_NE(written.find('\n'), std::string::npos) << "Xvfb never became ready";
    display_server_ = std::move(server);
    display_ = ":" + written.substr(0, written.find('\n'));
  }

  std::vector<std::string> as_venue(std::vector<std::string> argv) const {
    if (!account_) return argv;
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + std::to_string(account_->first),
                               "--regid=" + std::to_string(account_->second), "--clear-groups"});
    return argv;
  }

  // The state folder, written by the test, becomes the account's.
  void hand_state_to_venue() {
    if (!account_) return;
    ASSERT_EQ(::chown(state_.path().c_str(), account_->first, account_->second), 0);
    for (const auto& entry : fs::recursive_directory_iterator(state_.path()))
      ASSERT_EQ(::chown(entry.path().c_str(), account_->first, account_->second), 0);
  }

  RunResult run_as_venue(const std::vector<std::string>& arguments,
                         const zivora::platform::EnvOverrides& environment = {}) {
    std::vector<std::string> argv = {(state_ / "program" / "KorvaneZivoraZ9Q").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    zivora::platform::RunOptions options;
    const char* path = std::getenv("PATH");
    options.env_overrides = {
        {"DISPLAY", display_},
        {"HOME", state_.path().string()},
        {"PATH", (state_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
    options.env_overrides.insert(options.env_overrides.end(), environment.begin(),
                                 environment.end());
    return run(as_venue(argv), 120s, options);
  }

  zivora::http::ClientResponse post(const std::string& path, zivora::http::Headers headers,
                                    const Value& body) {
    headers.add("Content-Type", "application/json");
    return zivora::http::fetch({.method = "POST",
                                .url = "http://127.0.0.1:" + std::to_string(port_) + path,
                                .headers = headers,
                                .body = body.dump(),
                                .timeout = std::chrono::seconds(30)});
  }

  // What a failed desktop command left to read: its error boxes and the
  // last failure to reach its host.
  std::string failure_notes() const {
    std::string notes;
    for (const fs::path& file :
         {state_ / "bin" / "zenity.log", state_ / "data" / "connection-error.log"}) {
      if (fs::exists(file)) notes += "\n" + file.filename().string() + ": " + read_file(file);
    }
    return notes;
  }

  // The kiosk redeemed its launch token: the table has registered its monitor.
  bool monitor_registered() {
    try {
      auto database =
          zivora::sqlite::Connection::open(state_ / "data" / "zud.avorir", {.read_only = true});
      return database.query_one("SELECT COUNT(*) FROM desktop_display")->get<std::int64_t>(0) == 1;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::optional<std::pair<uid_t, gid_t>> account_;
  Process display_server_;
  std::string display_;
  Named kiosk_{0, 0};
};

TEST_F(DesktopKioskE2ETest, TheKioskOpensTheTablePageAndItsExitLeavesTheRecordingGoing) {
  configure();
  hand_state_to_venue();
  const RunResult desktop =
      run_as_venue({"--service", "desktop", "--config", config_path_.string()});
  ASSERT_EQ(desktop.exit_code, 0) << desktop.stderr_tail << failure_notes();
  EXPECT_EQ(desktop.stdout_text, "");
  EXPECT_FALSE(fs::exists(state_ / "bin" / "zenity.log")) << failure_notes();
  const Named host = started_host();
  ASSERT_TRUE(fs::exists(state_ / "desktop-window.json")) << "the kiosk showed no window";
  const Value window = Value::parse(read_file(state_ / "desktop-window.json"));
  kiosk_ = {window.at("pid").get<int>(), window.at("created").get<std::uint64_t>()};
  ASSERT_TRUE(alive(kiosk_));
  EXPECT_EQ(window["path"], zivora::platform::process_executable(kiosk_.first).string());
  EXPECT_EQ(fs::path(window["path"].get<std::string>()).filename(), "chromium");

  // Its command line, which every account reads, carries neither the launch
  // token nor the window control's key: only the launch page it was sent
  // on from, gone once read.
  const Value control = Value::parse(read_file(state_ / "window-control.json"));
  const std::string key = control.at("key").get<std::string>();
  std::string launch_page;
  for (const std::string& argument : zivora::platform::process_arguments(kiosk_.first)) {
    EXPECT_EQ(argument.find("desktop="), std::string::npos) << argument;
    EXPECT_EQ(argument.find(key), std::string::npos) << argument;
    if (argument.starts_with("file://"))
      launch_page = argument.substr(std::string("file://").size());
  }
  EXPECT_EQ(fs::path(launch_page).parent_path(), state_ / "launch-pages");
  EXPECT_FALSE(fs::exists(launch_page));

  // The page redeemed its token.
  ASSERT_TRUE(eventually([&] { return monitor_registered(); }, 60s));

  const std::string sid = start_recording();
  const int recorder = child(host.first, "recorder");

  // The monitor's exit, with a credential of the monitor taken anew.
  const Value launched = call("/api/v1/desktop/launch", Value::object());
  const auto connected =
      post("/api/v1/device/local", {{"X-Rur-Device", "1"}}, {{"token", launched["token"]}});
  ASSERT_EQ(connected.status, 200) << connected.body;
  const std::string cookie = connected.headers.value("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("dur_urorado=")) << cookie;
  const auto exit = post("/api/v1/device/desktop/exit",
                         {{"X-Rur-Device", "1"}, {"Cookie", cookie.substr(0, cookie.find(';'))}},
                         Value::object());
  EXPECT_EQ(exit.status, 200) << exit.body;
  EXPECT_EQ(Value::parse(exit.body), (Value{{"closed", true}, {"recordingContinues", true}}));
  EXPECT_TRUE(eventually([&] { return !alive(kiosk_); }));

  // The recording goes on with the same recorder.
  const std::size_t parts = recorded_parts(sid);
  EXPECT_GE(parts, 1u);
  EXPECT_TRUE(eventually([&] { return recorded_parts(sid) > parts; }, 60s));
  EXPECT_EQ(child(host.first, "recorder"), recorder);

  EXPECT_EQ(run_as_venue({"--service", "stop", "--config", config_path_.string()}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !alive(host); }));
}

// A kiosk browser that cannot start (a temporary folder its account cannot
// write) ends at once: the table runs on, and the desktop says why it
// opened no window and where the page is, on standard error and in a box.
TEST_F(DesktopKioskE2ETest, ABrowserThatEndsWithoutAWindowIsExplainedAndTheTableRunsOn) {
  configure();
  hand_state_to_venue();
  const fs::path unwritable = state_ / "temporal-sin-escritura";
  fs::create_directory(unwritable);
  fs::permissions(unwritable, fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const RunResult desktop =
      run_as_venue({"--service", "desktop", "--config", config_path_.string()},
                   {{"TMPDIR", unwritable.string()}});
  const Named host = started_host();
  EXPECT_EQ(desktop.exit_code, 0) << desktop.stderr_tail;
  const std::string reason =
      "La mesa está en marcha, pero el navegador se cerró sin abrir su ventana (estado ";
  EXPECT_NE(desktop.stderr_tail.find(reason), std::string::npos) << desktop.stderr_tail;
  EXPECT_NE(desktop.stderr_tail.find("no puede escribir en la carpeta temporal " +
                                     unwritable.string() + " (TMPDIR)"),
            std::string::npos)
      << desktop.stderr_tail;
  EXPECT_NE(desktop.stderr_tail.find("http://127.0.0.1:" + std::to_string(port_) + "/mesa"),
            std::string::npos)
      << desktop.stderr_tail;
  EXPECT_NE(failure_notes().find(reason), std::string::npos) << "no error box: " << failure_notes();
  EXPECT_FALSE(fs::exists(state_ / "desktop-window.json"));
  EXPECT_TRUE(alive(host));
  EXPECT_TRUE(accepts_connections(port_));

  EXPECT_EQ(run_as_venue({"--service", "stop", "--config", config_path_.string()}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !alive(host); }));
}

// The diagnostic sidecar beside a table the desktop service started; its
// sealed files opened with zivora_unseal, as support opens them.
class DesktopSidecarE2ETest : public DesktopE2ETest {
 protected:
  fs::path evidence() const { return state_ / "data" / "support-pilot" / "evidence"; }

  static Value unsealed(const fs::path& file) {
    const RunResult opened = run({ZIVORA_UNSEAL, file.string()}, 30s);
    if (opened.exit_code != 0) return nullptr;
    return Value::parse(opened.stdout_text);
  }

  int sidecar(int host) { return child(host, "diagnostic-supervisor"); }

  // The run folders of the evidence folder.
  std::set<std::string> runs() const {
    std::set<std::string> found;
    if (!fs::exists(evidence())) return found;
    for (const auto& entry : fs::directory_iterator(evidence())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && std::regex_match(name, std::regex("[0-9a-f]{32}")))
        found.insert(name);
    }
    return found;
  }

  // The run the status file names.
  std::string status_run() {
    const Value status = Value::parse(read_file(evidence() / "status.json"));
    return status.at("run").get<std::string>();
  }

  Value rows(const std::string& run) {
    Value all = Value::array();
    std::vector<fs::path> batches;
    for (const auto& entry : fs::directory_iterator(evidence() / run)) {
      if (entry.path().filename().string().starts_with("batch-")) batches.push_back(entry.path());
    }
    std::sort(batches.begin(), batches.end());
    for (const fs::path& batch : batches) {
      const Value opened = unsealed(batch);
      if (opened.is_object()) {
        for (const Value& row : opened["samples"]) all.push_back(row);
      }
    }
    return all;
  }

  static int nice_of(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19; ++i) fields >> field;
    return std::stoi(field);
  }

  // Starts the host and waits for its table and its sidecar's first status.
  Process running_host() {
    Process host = start_host();
    EXPECT_TRUE(eventually([&] { return table_up(host.pid()) && sidecar(host.pid()) != 0; }, 60s));
    return host;
  }

  RunResult stop_table(Process& host) {
    RunResult stop = run_service({"--service", "stop", "--config", config_path_.string()});
    EXPECT_TRUE(host.wait_for(30s));
    return stop;
  }

  static void dated(const fs::path& path, int hours) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  }
};

TEST_F(DesktopSidecarE2ETest, TheSidecarKeepsItsJournalBesideTheTable) {
  configure();
  // Older evidence: 25 runs, 25 archives and a folder of someone else's.
  fs::create_directories(evidence() / "ajena");
  write_file(evidence() / "ajena" / "nota.txt", "x");
  for (int i = 0; i < 25; ++i) {
    char run[33], archive[64];
    std::snprintf(run, sizeof run, "%032x", i);
    std::snprintf(archive, sizeof archive, "previous-signals-%032x.protected", i);
    fs::create_directories(evidence() / run);
    write_file(evidence() / run / "execution.protected", "{}");
    dated(evidence() / run, 100 - i);
    write_file(evidence() / archive, "{}");
    dated(evidence() / archive, 100 - i);
  }
  write_file(state_ / "data" / "support-pilot" / "supervisor.log", "old output\n");

  const RunResult desktop =
      run_service({"--service", "desktop", "--config", config_path_.string()});
  ASSERT_EQ(desktop.exit_code, 0) << desktop.stderr_tail;
  const Named host = started_host();
  int side = 0;
  ASSERT_TRUE(eventually([&] { return (side = sidecar(host.first)) != 0; }, 60s));
  EXPECT_EQ(zivora::platform::process_arguments(side),
            (std::vector<std::string>{kProgram, "--service", "diagnostic-supervisor", "--config",
                                      config_path_.string()}));
  EXPECT_EQ(nice_of(side), 10);
  ASSERT_TRUE(eventually([&] { return fs::exists(evidence() / "status.json"); }, 30s));
  EXPECT_EQ(read_file(state_ / "data" / "support-pilot" / "supervisor.log"), "");
  const std::string status = read_file(evidence() / "status.json");
  EXPECT_TRUE(
      std::regex_match(status, std::regex(R"(\{"schema":"zivora\.hp-diagnostic-status\.v1",)"
                                          R"("at":[0-9.e+]+,"run":"[0-9a-f]{32}","error":null\})")))
      << status;
  const std::string run = status_run();
  EXPECT_TRUE(fs::exists(evidence() / run / "execution.protected"));
  ASSERT_TRUE(
      eventually([&] { return fs::exists(evidence() / run / "batch-00000000.protected"); }, 30s));

  // The bound: the newest 19 older runs and archives beside the new run.
  std::set<std::string> older = runs();
  older.erase(run);
  std::set<std::string> expected;
  for (int i = 6; i < 25; ++i) {
    char name[33];
    std::snprintf(name, sizeof name, "%032x", i);
    expected.insert(name);
  }
  EXPECT_EQ(older, expected);
  std::size_t archives = 0;
  for (const auto& entry : fs::directory_iterator(evidence()))
    archives += entry.path().filename().string().starts_with("previous-signals-");
  EXPECT_EQ(archives, 19u);
  EXPECT_TRUE(fs::exists(evidence() / "ajena" / "nota.txt"));

  // A recording: rows see the table server, its health and the sidecar.
  start_recording();
  const int recorder = child(host.first, "recorder");
  Value seen = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        for (const Value& row : rows(run)) {
          if (row["applicationRunning"] != true || row["backendResponding"] != true) continue;
          bool self = false, application = false;
          for (const Value& process : row["processes"]) {
            self = self || (process["role"] == "self" && process["pid"] == side);
            application =
                application || (process["role"] == "application" && process["pid"] == recorder);
          }
          if (self && application) {
            seen = row;
            return true;
          }
        }
        return false;
      },
      40s));
  std::vector<std::string> keys;
  for (const auto& item : seen.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"at", "cpuPercent", "memoryLoadPercent", "freeBytes",
                                      "processes", "applicationRunning", "signals",
                                      "signalAgeSeconds", "backendResponding", "observations"}));
  const fs::path signals = evidence() / "signals.protected";
  const std::string published = read_file(signals);
  EXPECT_TRUE(eventually([&] { return read_file(signals) != published; }));

  // A second sidecar is refused at once, in one line and no error report,
  // and opens no run.
  const std::set<std::string> before = runs();
  const fs::path reports = state_ / "launcher-error.log";
  const std::string reported = fs::exists(reports) ? read_file(reports) : "";
  const auto asked = std::chrono::steady_clock::now();
  const RunResult second =
      run_service({"--service", "diagnostic-supervisor", "--config", config_path_.string()}, 90s);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.stderr_tail, "El diagnóstico de esta mesa ya está en marcha\n");
  // At once (under 3 s on an idle machine); the margin is for a loaded one
  // of two cores, where it took up to 23 s.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s);
  EXPECT_EQ(fs::exists(reports) ? read_file(reports) : "", reported);
  EXPECT_EQ(runs(), before);

  // The table server killed: its successor archives what it last published.
  ::kill(recorder, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& entry : fs::directory_iterator(evidence())) {
          if (!entry.path().filename().string().starts_with("previous-signals-")) continue;
          const Value archived = unsealed(entry.path());
          if (archived.is_object() && archived["roles"]["application"] == recorder) return true;
        }
        return false;
      },
      60s));

  // The stop service ends the sidecar, which closes its run. The recording
  // the kill cut stays interrupted, and the stop says so.
  ASSERT_TRUE(eventually([&] { return table_up(host.first); }, 60s));
  const RunResult stop = run_service({"--service", "stop", "--config", config_path_.string()});
  EXPECT_EQ(stop.exit_code, 1) << stop.stderr_tail;
  EXPECT_NE(stop.stderr_tail.find("(interrumpida)"), std::string::npos) << stop.stderr_tail;
  EXPECT_TRUE(eventually([&] { return !alive(host); }));
  const Value closed = unsealed(evidence() / run / "execution.protected");
  EXPECT_EQ(closed["closed"], true);
  keys.clear();
  for (const auto& item : closed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys.back(), "finished");
  EXPECT_TRUE(fs::exists(evidence() / "watch-stop"));

  // The next start deletes the stop file; a sidecar killed outright is
  // listed by the run after it.
  Process again = running_host();
  ASSERT_TRUE(eventually([&] { return !fs::exists(evidence() / "watch-stop"); }, 30s));
  // The opening keeps the 19 newest older runs, so the new one is told
  // apart by its name.
  std::string killed;
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& name : runs()) {
          if (!before.contains(name)) killed = name;
        }
        return !killed.empty();
      },
      30s));
  // Killed once it has published its run: a sidecar killed before that
  // leaves nothing that names it.
  ASSERT_TRUE(eventually(
      [&] { return fs::exists(evidence() / "status.json") && status_run() == killed; }, 30s));
  // Whatever it runs goes with it: its descendants and its process group,
  // seen over a few of its passes.
  const int working = sidecar(again.pid());
  std::set<Named> with_it;
  for (int look = 0; look < 10; ++look) {
    for (const Named& process : tree(working)) with_it.insert(process);
    for (const auto& entry : process_table())
      if (entry.group == working) with_it.insert({entry.pid, entry.started});
    std::this_thread::sleep_for(200ms);
  }
  ::kill(working, SIGKILL);
  EXPECT_TRUE(eventually([&] { return std::none_of(with_it.begin(), with_it.end(), alive); }));
  stop_table(again);
  Process third = running_host();
  // Until the third sidecar has written its own, the status may still name
  // the first run, closed in order.
  ASSERT_TRUE(eventually(
      [&] {
        if (!fs::exists(evidence() / "status.json")) return false;
        const std::string current = status_run();
        return current != killed && !before.contains(current);
      },
      30s));
  const Value record = unsealed(evidence() / status_run() / "execution.protected");
  EXPECT_NE(std::find(record["prior"].begin(), record["prior"].end(),
                      Value{{"run", killed},
                            {"code", "previous_execution_unclean"},
                            {"bootChanged", false},
                            {"windowsFreezeProven", false}}),
            record["prior"].end())
      << record.dump();
  stop_table(third);
}

TEST_F(DesktopSidecarE2ETest, ALinkedStopFileIsNeverFollowed) {
  configure();
  Process host = running_host();
  ASSERT_TRUE(eventually([&] { return fs::exists(evidence() / "status.json"); }, 30s));
  const std::string run = status_run();
  const int side = sidecar(host.pid());
  const fs::path target = state_ / "target";
  fs::create_symlink(target, evidence() / "watch-stop");
  EXPECT_EQ(stop_table(host).exit_code, 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(evidence() / "watch-stop"));
  EXPECT_FALSE(zivora::platform::read_process(side) &&
               zivora::platform::read_process(side)->state != 'Z');
  EXPECT_EQ(unsealed(evidence() / run / "execution.protected")["closed"], false);
}

}  // namespace
