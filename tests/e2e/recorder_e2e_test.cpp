// The "recorder" service as the desktop host starts it: the installed
// program, its state folder found through LOCALAPPDATA, the built-in test
// camera, loopback only. What a client sees on the wire, how the service
// ends on SIGTERM with a recording running, and which starts it refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "common/local_http.h"
#include "common/sqlite.h"
#include "e2e/sessions.h"
#include "platform/datagram_socket.h"
#include "platform/process.h"
#include "shared/lan_discovery/lan_discovery.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "table_server/scripted_service.h"

namespace {
namespace fs = std::filesystem;
using zivora::http::json_request;
using zivora::json::Value;
using zivora::platform::Process;
using zivora::platform::run;
using zivora::platform::RunOptions;
using zivora::platform::RunResult;
using zivora::testing::accepts_connections;
using zivora::testing::exchange_bytes;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::unused_port;
using zivora::testing::write_file;
using namespace std::chrono_literals;

// Long enough for the rule of at least 24 characters that the refused starts below test. The
// configuration and the requests' bearer header both take it from here, so they agree.
constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";

// The installed program in a program folder of its own, with the example
// configuration beside it, as the installer lays it out.
fs::path install_program(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path program = folder / "KorvaneZivoraZ9Q";
  // copy_file throws when the target exists, so the folder must be new for each call. Working on a
  // copy also lets a test rewrite the example configuration without touching the source tree.
  fs::copy_file(ZIVORA_INSTALLED_PROGRAM, program);
  fs::copy_file(fs::path(ZIVORA_TEST_SOURCE_DIR) / "config.example.json",
                folder / "config.example.json");
  return program;
}

// The data folder is given as a relative path and resolves beside config.json in the state folder,
// not in the working directory, which is the program folder; the tests look for the database
// there. A test passes another token to provoke a refusal.
Value test_camera_config(std::uint16_t port, const std::string& token = kToken) {
  return {{"apiToken", token},
          {"host", "127.0.0.1"},
          {"port", port},
          {"tableId", "mesa-01"},
          {"source", "testsrc"},
          {"minimumFreeMB", 1},
          {"dataDir", "data"},
          // The replay service the table starts, on a port of its own, so
          // that no other test's table holds it.
          {"replayPort", unused_port()}};
}

// Every file under a folder with its content.
std::map<fs::path, std::string> snapshot(const fs::path& folder) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Folders are recorded too, under a fixed marker, so that a new empty folder makes two
    // snapshots differ. The map sorts by path, which keeps the comparison free of the order in
    // which the directory is walked.
    files[entry.path()] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
  }
  return files;
}

// The header block of a raw answer split into its status line and fields
// (names as sent); the body after the blank line.
struct Answer {
  std::string status_line;
  // A vector of pairs rather than a map, because the order of the fields and any repeated name are
  // part of what the tests check.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // Compares names exactly as sent, case included, and gives the first match. A missing field and
  // one with no value both come back empty.
  std::string field(const std::string& name) const {
    for (const auto& [key, value] : fields) {
      if (key == name) return value;
    }
    return {};
  }
};

Answer parse_answer(const std::string& raw) {
  Answer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  // Without a complete header block the answer stays empty, so a caller sees a mismatch in the
  // status line instead of an exception.
  if (end == std::string::npos) return answer;
  answer.body = raw.substr(end + 4);
  // Walks the block line by line. For "HTTP/1.0 200 OK", a break, "A: b" and the blank line, end
  // is 21: the first line spans 0 to 15, the second 17 to 21, and the next start, 23, lies past
  // end and stops the loop.
  std::size_t line_start = 0;
  while (line_start < end) {
    std::size_t line_end = raw.find("\r\n", line_start);
    if (line_end == std::string::npos || line_end > end) line_end = end;
    const std::string line = raw.substr(line_start, line_end - line_start);
    if (answer.status_line.empty()) {
      answer.status_line = line;
    } else {
      const std::size_t colon = line.find(": ");
      answer.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    line_start = line_end + 2;
  }
  return answer;
}

// One running "recorder" started as the desktop host starts it: no
// --config, the state folder from LOCALAPPDATA, output on pipes.
class RecorderProcess {
 public:
  RecorderProcess(const fs::path& program, const fs::path& local_app_data) {
    zivora::platform::SpawnOptions options;
    // Both outputs are pipes of limited size, and a child that fills one blocks on its next write.
    // Whoever waits for this process must therefore keep reading, which is why both waits below go
    // through drain().
    options.out = zivora::platform::Redirect::pipe();
    options.err = zivora::platform::Redirect::pipe();
    options.cwd = program.parent_path();
    options.env_overrides = {{"LOCALAPPDATA", local_app_data.string()}};
    process_ = Process::spawn({program.string(), "--service", "recorder"}, options);
  }

  // Waits for the start-up banner; false when the process ended or stayed
  // silent first.
  bool wait_for_banner() {
    // At most 300 rounds of up to 100 ms, about 30 s. Reading comes before the check that the
    // process lives, so that what a failed start has printed by then is at hand for the test's
    // message.
    for (int i = 0; i < 300 && stdout_.find("Korvane Zivora Z9Q: ") == std::string::npos; ++i) {
      drain(100ms);
      if (!process_.running()) return false;
    }
    // True once the banner's line is complete. If the text was not found, the inner search gives
    // npos, the outer one starts there and finds nothing, and the result is false.
    return stdout_.find('\n', stdout_.find("Korvane Zivora Z9Q: ")) != std::string::npos;
  }

  // The stop signal (SIGTERM from a service manager, SIGINT from the
  // console), then the exit status within `limit`.
  std::optional<int> terminate_and_wait(std::chrono::milliseconds limit, int signal = SIGTERM) {
    ::kill(process_.pid(), signal);
    return wait(limit);
  }

  // The exit status within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    // Polls instead of blocking on the exit, because a server that writes while it stops needs its
    // pipes emptied. When the limit passes the process is left running and the result is empty,
    // which also fails a comparison with 0.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      drain(50ms);
      if (auto status = process_.wait_for(0ms)) {
        // Collects what was written between the last read and the exit. The checks that stderr is
        // empty depend on this, as a late error line would otherwise be missed.
        drain(0ms);
        return status;
      }
    }
    return std::nullopt;
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // Waits at most once per call: after the first piece of stdout the wait drops to zero, and
  // stderr is merely polled. A count of zero must end each loop as well, since it is still a value
  // and the loop would otherwise go on without end.
  void drain(std::chrono::milliseconds wait) {
    std::array<char, 4096> buffer;
    while (auto got = process_.read_stdout(buffer, wait)) {
      if (*got == 0) break;
      stdout_.append(buffer.data(), *got);
      wait = 0ms;
    }
    while (auto got = process_.read_stderr(buffer, 0ms)) {
      if (*got == 0) break;
      stderr_.append(buffer.data(), *got);
    }
  }

  Process process_;
  std::string stdout_;
  std::string stderr_;
};

class RecorderE2E : public ::testing::Test {
 protected:
  // The initialisers build on one another, so the declaration order of the members matters: dir_
  // comes first, local_ before state_. The state folder is created but left without a
  // configuration, which the first-start test needs; the others call write_config() before they
  // start anything.
  RecorderE2E()
      : program_(install_program(dir_ / "program")),
        local_(dir_ / "local"),
        state_(local_ / "KorvaneZivoraZ9Q"),
        port_(unused_port()) {
    fs::create_directories(state_);
  }

  void write_config(const Value& config) { write_file(state_ / "config.json", config.dump(2)); }

  zivora::http::Headers administrator() const {
    return {{"Authorization", std::string("Bearer ") + kToken},
            {"Content-Type", "application/json"},
            {"X-Rur-Panel", "1"}};
  }

  Value call(const std::string& path, const std::optional<Value>& body = std::nullopt,
             zivora::http::Headers headers = {}) {
    zivora::http::Headers all = administrator();
    // The additional headers join the administrator's; session openings pass their Idempotency-Key
    // this way.
    for (const auto& [name, value] : headers) all.add(name, value);
    return json_request(port_, path, body, all);
  }

  // For starts expected to end by themselves, with the same working folder and LOCALAPPDATA as
  // RecorderProcess. The limit of 60 s keeps a start that wrongly goes on to serve from holding
  // the test for good.
  RunResult run_once(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions options;
    options.env_overrides = {{"LOCALAPPDATA", local_.string()}};
    options.cwd = program_.parent_path();
    return run(argv, 60s, options);
  }

  TempDir dir_;
  fs::path program_;
  fs::path local_;
  fs::path state_;
  std::uint16_t port_;
};

TEST_F(RecorderE2E, AnswersInHttp10WithTheServerHeaderAndOneRequestPerConnection) {
  write_config(test_camera_config(port_));
  RecorderProcess recorder(program_, local_);
  ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();
  EXPECT_NE(recorder.out().find("Korvane Zivora Z9Q: http://127.0.0.1:" + std::to_string(port_) +
                                " · DEMOSTRACIÓN\n"),
            std::string::npos)
      << recorder.out();

  const std::string authorization = std::string("Authorization: Bearer ") + kToken + "\r\n";
  // A keep-alive request followed by a second one on the same connection:
  // only the first is answered, then the connection ends.
  const std::string raw = exchange_bytes(
      port_, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                 authorization + "Connection: keep-alive\r\n\r\n" +
                 "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n");
  const Answer health = parse_answer(raw);
  EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
  // The trailing space belongs to the check: the product and version must be followed by something
  // more, which is left open.
  EXPECT_TRUE(health.field("Server").starts_with("KorvaneZivoraZ9Q/0.1 ")) << raw;
  EXPECT_TRUE(health.field("Date").ends_with(" GMT")) << raw;
  EXPECT_EQ(health.field("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.field("Cache-Control"), "no-store");
  EXPECT_EQ(health.field("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(health.field("X-Content-Type-Options"), "nosniff");
  // The body here is everything received after the blank line up to the end of the connection, so
  // bytes of a second answer would break this equality too.
  EXPECT_EQ(health.field("Content-Length"), std::to_string(health.body.size()));
  std::vector<std::string> names;
  for (const auto& [name, value] : health.fields) names.push_back(name);
  // The full list in order: an additional field, such as a Connection header in reply to the
  // keep-alive, would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length",
                                             "Cache-Control", "Referrer-Policy",
                                             "X-Content-Type-Options"}));
  const Value body = Value::parse(health.body);
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(body.at("demo"), true);
  // The search starts at 1 to step over the status line at 0; another match means that the second
  // request was answered as well.
  EXPECT_EQ(raw.find("HTTP/1.0", 1), std::string::npos) << "answered twice: " << raw;

  // Refusals of the table's routes and of the HTTP layer itself carry the
  // same Server header.
  const std::pair<std::string, std::string> refusals[] = {
      {"GET /api/v1/no-such-route HTTP/1.1\r\nHost: 127.0.0.1\r\n" + authorization + "\r\n",
       "HTTP/1.0 404 Not Found"},
      {"OPTIONS /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.0 501 Not Implemented"},
      {"PUT /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0 501 Not Implemented"},
      {"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relleno: " + std::string(70000, 'a') +
           "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large"},
  };
  // Each request has a connection to itself. The OPTIONS and PUT rows carry no credential and
  // still get 501, so an unsupported method is refused before authorization is considered.
  for (const auto& [request, status_line] : refusals) {
    const Answer answer = parse_answer(exchange_bytes(port_, request));
    EXPECT_EQ(answer.status_line, status_line) << request;
    EXPECT_EQ(answer.field("Server"), health.field("Server")) << request;
  }

  // A console interrupt ends it quietly.
  EXPECT_EQ(recorder.terminate_and_wait(60s, SIGINT), 0) << recorder.err();
  EXPECT_EQ(recorder.err(), "");
  EXPECT_FALSE(accepts_connections(port_));
}

TEST_F(RecorderE2E, SigtermClosesTheLiveRecordingWithPlayablePartsAndEndsCleanly) {
  write_config(test_camera_config(port_));
  RecorderProcess recorder(program_, local_);
  ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();

  const Value started =
      call("/api/v1/tables/mesa-01/sessions", zivora::testing::session_opening("ocupación-e2e"),
           {{"Idempotency-Key", "apertura-e2e"}});
  const std::string sid = started.at("id").get<std::string>();
  // Each session records into a folder named by its id under the data folder.
  const fs::path folder = state_ / "data" / sid;
  std::size_t listed = 0;
  // About a minute of tries, 600 with 100 ms between them. A failed session stops the test at once
  // with its timeline, instead of using up the whole wait.
  for (int i = 0; i < 600; ++i) {
    const Value timeline = call("/api/v1/sessions/" + sid + "/timeline");
    const Value& status = timeline.at("session").at("status");
    ASSERT_NE(status, "failed") << timeline.dump();
    listed = timeline.at("segments").size();
    // Waits for two segments so that the recording already spans more than one part when the
    // signal arrives.
    if (status == "recording" && listed >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(listed, 2u) << "the test camera never reached the recorder";

  // The checks below read the database and the parts from disk, which makes sense only once the
  // process has gone; hence an assertion that ends the test.
  ASSERT_EQ(recorder.terminate_and_wait(60s), 0) << recorder.err();
  // An orderly end reports nothing.
  EXPECT_EQ(recorder.err(), "");
  EXPECT_FALSE(accepts_connections(port_));

  EXPECT_EQ(zivora::testing::session_end(state_ / "data" / "zud.avorir", sid),
            "closed: server_shutdown");

  // Every part the index lists is a complete MP4 that ffprobe reads.
  std::vector<fs::path> parts;
  std::istringstream index(read_file(folder / "segments.csv"));
  for (std::string line; std::getline(index, line);) {
    // The part's name is the text before the first comma: "a.mp4,0,2" gives "a.mp4", taken
    // relative to the session's folder.
    if (!line.empty()) parts.push_back(folder / line.substr(0, line.find(',')));
  }
  // At least as many as were listed, not exactly: the recording went on between the last timeline
  // and the signal, and stopping closes a part as well.
  ASSERT_GE(parts.size(), listed);
  for (const fs::path& part : parts) {
    // With "-v error" ffprobe prints errors alone, so empty stderr means it had no complaint. An
    // MP4 cut off before its index was written fails here.
    const RunResult probe = run({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                 "-of", "csv=p=0", part.string()},
                                60s);
    EXPECT_EQ(probe.exit_code, 0) << part << probe.stderr_tail;
    EXPECT_EQ(probe.stderr_tail, "") << part;
    // The output is the bare duration in seconds, as csv=p=0 drops the section name. Text that is
    // not a number becomes 0 in atof and fails the comparison.
    EXPECT_GT(std::atof(probe.stdout_text.c_str()), 0.0) << part;
  }
}

TEST_F(RecorderE2E, TheDesktopsStopRequestEndsTheServerAsSigtermDoes) {
  Value config = test_camera_config(port_);
  // A desktop installation kept on loopback.
  config["desktopMode"] = true;
  config["desktopManagedNetwork"] = false;
  config["discoveryEnabled"] = false;
  write_config(config);
  RecorderProcess recorder(program_, local_);
  ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();

  const Value started = call("/api/v1/tables/mesa-01/sessions",
                             zivora::testing::session_opening("ocupación-escritorio"),
                             {{"Idempotency-Key", "apertura-escritorio"}});
  const std::string sid = started.at("id").get<std::string>();
  bool recording = false;
  for (int i = 0; i < 600 && !recording; ++i) {
    const Value timeline = call("/api/v1/sessions/" + sid + "/timeline");
    ASSERT_NE(timeline.at("session").at("status"), "failed") << timeline.dump();
    // One listed segment is enough here: this test is about how the session ends, and the parts
    // are examined in the SIGTERM test.
    recording =
        timeline.at("session").at("status") == "recording" && !timeline.at("segments").empty();
    if (!recording) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(recording) << "the test camera never reached the recorder";

  // The answer comes back before the server ends. The wait below sends no signal, so the exit it
  // sees is the work of this request.
  EXPECT_EQ(call("/api/v1/desktop/shutdown", Value::object()), (Value{{"stopping", true}}));
  ASSERT_EQ(recorder.wait(120s), 0) << recorder.err();
  EXPECT_EQ(recorder.err(), "");
  EXPECT_FALSE(accepts_connections(port_));

  // The same ending that SIGTERM leaves in the database.
  EXPECT_EQ(zivora::testing::session_end(state_ / "data" / "zud.avorir", sid),
            "closed: server_shutdown");
}

TEST_F(RecorderE2E, LanHostOpensAFixedListenerOrSaysWhyNot) {
  struct Case {
    Value settings;
    std::string printed;       // the line after the banner's start-up, "" for none
    std::string reachable_on;  // the fixed listener's address, "" for none
  };
  // Each row's settings are laid over the test camera configuration. Without a publicBaseUrl the
  // announcement ends right after its colon and space; with one it carries that address. A lanHost
  // equal to the main listener's own host prints nothing and opens no second listener.
  const Case cases[] = {
      {{{"lanHost", "127.0.0.2"}}, "Descargas en red local: \n", "127.0.0.2"},
      {{{"lanHost", "127.0.0.2"}, {"publicBaseUrl", "http://mesa.local:8765"}},
       "Descargas en red local: http://mesa.local:8765\n",
       "127.0.0.2"},
      // Not an address of this computer: said, and the table serves anyway.
      {{{"lanHost", "192.0.2.1"}},
       "No se pudo abrir la dirección LAN; revisar lanHost en configuración: ",
       ""},
      {{{"lanHost", "127.0.0.1"}}, "", ""},
      // A LAN that follows the computer's address would take the place of
      // lanHost, but only while the main listener stays on loopback.
      {{{"lanHost", "127.0.0.2"},
        {"desktopMode", true},
        {"host", "127.0.0.3"},
        {"discoveryEnabled", false}},
       "Descargas en red local: \n",
       "127.0.0.2"},
  };
  for (const Case& c : cases) {
    Value config = test_camera_config(port_);
    for (const auto& [key, value] : c.settings.items()) config[key] = value;
    write_config(config);
    RecorderProcess recorder(program_, local_);
    // Required for every row, including the one whose LAN address cannot be opened: that failure
    // costs the extra listener, not the start.
    ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();
    // What was printed ahead of the banner, which begins with this word. A row without an
    // announcement demands that nothing at all comes first.
    const std::string before_banner = recorder.out().substr(0, recorder.out().find("Korvane"));
    if (c.printed.empty()) {
      EXPECT_EQ(before_banner, "") << c.settings.dump();
    } else {
      EXPECT_TRUE(before_banner.starts_with(c.printed)) << c.settings.dump() << before_banner;
    }
    // Read back from the merged configuration, because the last row moves the main listener to
    // another loopback address.
    const std::string host = config.at("host").get<std::string>();
    EXPECT_TRUE(accepts_connections(port_, host)) << c.settings.dump();
    if (!c.reachable_on.empty()) {
      // A full request with the token, not just a connection: the fixed listener must serve the
      // same routes. The arbitrary Host value shows that it does not have to name the address.
      const Answer answer = parse_answer(
          exchange_bytes(port_,
                         "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             std::string(kToken) + "\r\n\r\n",
                         c.reachable_on));
      EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK") << c.settings.dump();
    } else if (host != "127.0.0.2") {
      // Without a fixed listener the second loopback address must refuse connections. The
      // condition above leaves out a row whose main listener would itself be there.
      EXPECT_FALSE(accepts_connections(port_, "127.0.0.2")) << c.settings.dump();
    }
    // The rows share one port, so each server has to be gone before the next one starts.
    EXPECT_EQ(recorder.terminate_and_wait(60s), 0) << recorder.err();
    if (!c.reachable_on.empty()) {
      EXPECT_FALSE(accepts_connections(port_, c.reachable_on)) << c.settings.dump();
    }
  }
}

TEST_F(RecorderE2E, AFirstStartCopiesTheExampleWithAFreshTokenAndServes) {
  // The example as shipped, on this test's ports.
  Value example = Value::parse(read_file(program_.parent_path() / "config.example.json"));
  // The ports in the shipped file are fixed and could be held by something else on the machine;
  // all other settings stay as shipped.
  example["port"] = port_;
  example["replayPort"] = unused_port();
  write_file(program_.parent_path() / "config.example.json", example.dump(2));
  // Read back after the rewrite, so the later comparison shows that the start left the example
  // byte for byte as it was.
  const std::string shipped = read_file(program_.parent_path() / "config.example.json");

  // Started without write_config(): the state folder is empty, and the program has to supply the
  // configuration itself.
  RecorderProcess recorder(program_, local_);
  ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();
  const Value written = Value::parse(read_file(state_ / "config.json"));
  const std::string token = written.at("apiToken").get<std::string>();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(token, example.at("apiToken").get<std::string>());
  EXPECT_EQ(read_file(program_.parent_path() / "config.example.json"), shipped);

  // Uses the token found in the written file, which shows that the running server took the one it
  // generated and not the example's.
  const Value health =
      json_request(port_, "/api/v1/health", std::nullopt, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(health.at("status"), "ok");
  EXPECT_EQ(recorder.terminate_and_wait(60s), 0) << recorder.err();
}

TEST_F(RecorderE2E, RefusedStartsSayWhyAndLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    // Runs inside the loop, after the state folder has been emptied, and builds the state that the
    // start must refuse.
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  // Two rows sit at the edge of the token rule. The example's token has 27 characters, so it is
  // refused for its value although the message speaks of length; the one of 23 is a single
  // character short, and is refused even when the program is only asked to list cameras.
  const Case cases[] = {
      {"two state folders",
       [&] {
         write_config(test_camera_config(port_));
         // Both folders hold a valid configuration, so neither is the obvious choice, and the
         // start stops rather than pick one.
         fs::create_directories(local_ / "KorvaneZivoraZ9QFieldPilot");
         write_file(local_ / "KorvaneZivoraZ9QFieldPilot" / "config.json",
                    test_camera_config(port_).dump());
       },
       {"--service", "recorder"},
       1,
       "Existen dos perfiles. Soporte debe identificar la instalación; no se mezclaron datos."},
      {"the example's token",
       [&] { write_config(test_camera_config(port_, "SUSTITUYE-CON-SECRETO-FIRME")); },
       {"--service", "recorder"},
       1,
       "Configura una apiToken de al menos 24 caracteres"},
      {"a 23-character token before listing cameras",
       [&] { write_config(test_camera_config(port_, std::string(23, 'x'))); },
       {"--service", "recorder", "--list-cameras"},
       1,
       "Configura una apiToken de al menos 24 caracteres"},
      {"a replay port past 65535, which would wrap",
       [&] {
         Value config = test_camera_config(port_);
         // Reduced to 16 bits this would be 86738 - 65536 = 21202, a usable port that nobody
         // configured.
         config["replayPort"] = 86738;
         write_config(config);
       },
       {"--service", "recorder"},
       1,
       "El valor de replayPort debe ser un puerto entre 1 y 65535"},
      {"the replay service with a share period of text",
       [&] {
         Value config = test_camera_config(port_);
         // The number 24 would lie within the range; as text it is refused, not converted.
         config["shareHours"] = "24";
         write_config(config);
       },
       {"--service", "replay"},
       1,
       "El valor de shareHours debe ser un número de horas mayor que 0 y de hasta 8760"},
      {"an unknown option",
       [&] { write_config(test_camera_config(port_)); },
       {"--service", "recorder", "--port", "1"},
       2,
       "Opción desconocida: --port (--help muestra las opciones)"},
  };
  for (const Case& c : cases) {
    // Removes the whole tree and not just config.json: the second profile folder of the first case
    // would otherwise make every later case fail with that case's message.
    fs::remove_all(local_);
    fs::create_directories(state_);
    c.prepare();
    // Taken after prepare(), so the comparison at the end covers the start alone.
    const auto before = snapshot(local_);

    const RunResult result = run_once(c.arguments);
    // A configuration that cannot be used ends with 1, a command line that cannot be understood
    // with 2.
    EXPECT_EQ(result.exit_code, c.status) << c.name << result.stderr_tail;
    EXPECT_NE(result.stderr_tail.find(c.message), std::string::npos)
        << c.name << ": " << result.stderr_tail;
    EXPECT_FALSE(accepts_connections(port_)) << c.name;
    // Nothing created beside the configuration, no error report either.
    EXPECT_EQ(snapshot(local_), before) << c.name;
  }
}

TEST_F(RecorderE2E, ListingCamerasEndsAtOnceWithoutStartingTheServer) {
  write_config(test_camera_config(port_));
  const RunResult result = run_once({"--service", "recorder", "--list-cameras"});
  EXPECT_EQ(result.exit_code, 0) << result.stderr_tail;
  // The missing database file is the sign that the command ended before the table's storage was
  // opened.
  EXPECT_FALSE(fs::exists(state_ / "data" / "zud.avorir"));
}

TEST_F(RecorderE2E, EvaluatingEncodersPrintsTheDocumentWithoutStartingTheServer) {
  write_config(test_camera_config(port_));
  const RunResult result = run_once({"--service", "recorder", "--evaluate-encoders"});
  ASSERT_EQ(result.exit_code, 0) << result.stderr_tail;
  const Value document = Value::parse(result.stdout_text);
  EXPECT_EQ(document.at("schema"), "zivora.encoder-evaluation.v1");
  const Value& rows = document.at("results");
  // Four rows in a fixed order, whatever this machine supports: an encoder that is not available
  // is reported, not left out. The hardware rows are checked for name and place alone, since their
  // results depend on the machine.
  ASSERT_EQ(rows.size(), 4u) << result.stdout_text;
  const char* order[] = {"libx264", "h264_qsv", "h264_nvenc", "h264_amf"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i].at("encoder"), order[i]);
  // Debian's ffmpeg has the software encoder, which works anywhere.
  EXPECT_EQ(rows[0].at("compiled"), true);
  EXPECT_EQ(rows[0].at("usable"), true) << result.stdout_text;
  EXPECT_GT(rows[0].at("wallSeconds").get<double>(), 0.0);
  // A usable encoder carries an explicit null here; the key is present all the same.
  EXPECT_TRUE(rows[0].at("failureCode").is_null());
  EXPECT_FALSE(fs::exists(state_ / "data" / "zud.avorir"));
  EXPECT_FALSE(accepts_connections(port_));
}

// A UDP port on loopback that nothing holds (bound, then released).
std::uint16_t unused_udp_port() {
  // Port 0 lets the system choose. The number is read while the socket is still bound, and the
  // port is released when probe goes out of scope on return.
  zivora::platform::DatagramSocket probe;
  probe.bind("127.0.0.1", 0);
  return probe.port();
}

std::string discovery_request(const std::string& nonce) {
  return zivora::lan_discovery::encode(
      {{"protocol", "zivoraz9q-discovery-v1"}, {"type", "discover"}, {"nonce", nonce}});
}

TEST_F(RecorderE2E, AnswersLanDiscoveryAndServesWithoutItWhenItsPortIsTaken) {
  const std::uint16_t discovery_port = unused_udp_port();
  Value config = test_camera_config(port_);
  config["discoveryEnabled"] = true;
  config["discoveryPort"] = discovery_port;
  // The second server below reuses this configuration, replayPort included; with the replay
  // service off, the discovery port is the one thing the two compete for.
  config["replayEnabled"] = false;
  write_config(config);
  RecorderProcess recorder(program_, local_);
  ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();
  // The notice that discovery is unavailable must be absent here; it is what the second server is
  // expected to print.
  EXPECT_EQ(recorder.out().find("Detección automática"), std::string::npos) << recorder.out();

  // Opened while the server runs. The identity is generated by the server, so the expected
  // advertisement has to take it from the database.
  auto database = zivora::sqlite::Connection::open(state_ / "data" / "zud.avorir");
  const std::string server_id =
      database.query_one("SELECT value FROM rur_settings WHERE key='plovServerId'")
          ->get<std::string>(0);

  zivora::platform::DatagramSocket asker;
  asker.bind("127.0.0.2", 0);
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  // Nothing for a packet over the limit nor for a short nonce.
  asker.send_to(std::string(2049, ' '), "127.0.0.1", discovery_port);
  // The nonce has 32 hexadecimal digits and substr(1) leaves 31, one too few.
  asker.send_to(discovery_request(nonce.substr(1)), "127.0.0.1", discovery_port);
  // One second of silence covers both bad packets. They go out before the valid request, so an
  // answer to either could not be mistaken for the real one.
  EXPECT_FALSE(asker.receive(4096, 1s));
  asker.send_to(discovery_request(nonce), "127.0.0.1", discovery_port);
  const auto answer = asker.receive(4096, 10s);
  ASSERT_TRUE(answer);
  const Value advertisement = Value::parse(answer->bytes);
  // Compared as text, so the order of the keys counts too. The nonce comes back unchanged, which
  // lets an asker match an answer to its request.
  EXPECT_EQ(advertisement.dump(), Value({{"product", "KorvaneZivoraZ9Q"},
                                         {"protocolVersion", 1},
                                         {"serverId", server_id},
                                         {"tableId", "mesa-01"},
                                         {"version", "0.17.6"},
                                         {"port", port_},
                                         {"protocol", "zivoraz9q-discovery-v1"},
                                         {"nonce", nonce},
                                         {"type", "advertisement"}})
                                      .dump());
  // A repeat within 2 s: nothing.
  asker.send_to(discovery_request(nonce), "127.0.0.1", discovery_port);
  // The silence does not extend to everyone: discover() just below asks the same port and still
  // gets its answer.
  EXPECT_FALSE(asker.receive(4096, 1s));

  // The client's view of the same exchange: a single entry whose address combines the host that
  // was asked with the advertised port.
  EXPECT_EQ(zivora::lan_discovery::discover(0.5, discovery_port, {"127.0.0.1"}),
            Value::array({Value{{"serverId", server_id},
                                {"tableId", "mesa-01"},
                                {"version", "0.17.6"},
                                {"url", "http://127.0.0.1:" + std::to_string(port_)}}}));

  // A second table server on the same discovery port says so and serves.
  const fs::path other_local = dir_ / "other";
  fs::create_directories(other_local / "KorvaneZivoraZ9Q");
  const std::uint16_t other_port = unused_port();
  // Only the port changes. The discovery port stays the same on purpose, while the separate
  // LOCALAPPDATA folder gives the second server its own configuration and database.
  config["port"] = other_port;
  write_file(other_local / "KorvaneZivoraZ9Q" / "config.json", config.dump(2));
  RecorderProcess second(program_, other_local);
  ASSERT_TRUE(second.wait_for_banner()) << second.out() << second.err();
  // Pins the order as well: the notice is the first thing printed and the banner follows directly.
  EXPECT_TRUE(second.out().starts_with(
      "Detección automática no disponible; puedes vincular por IP.\nKorvane Zivora Z9Q: "))
      << second.out();
  const Value health = json_request(other_port, "/api/v1/health", std::nullopt,
                                    {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(health.at("status"), "ok");
  EXPECT_EQ(second.terminate_and_wait(60s), 0) << second.err();

  // The orderly stop releases the port.
  EXPECT_EQ(recorder.terminate_and_wait(60s), 0) << recorder.err();
  zivora::platform::DatagramSocket again;
  // Binding throws while another socket holds the port, so success shows that the first server let
  // go of it.
  EXPECT_NO_THROW(again.bind("127.0.0.1", discovery_port));
}

TEST_F(RecorderE2E, RunsNoDiscoveryUnlessEnabled) {
  const std::uint16_t discovery_port = unused_udp_port();
  Value config = test_camera_config(port_);
  // The port is configured but discoveryEnabled is not set, which makes this a test of the
  // default.
  config["discoveryPort"] = discovery_port;
  config["replayEnabled"] = false;
  write_config(config);
  RecorderProcess recorder(program_, local_);
  ASSERT_TRUE(recorder.wait_for_banner()) << recorder.out() << recorder.err();
  zivora::platform::DatagramSocket port_is_free;
  // Tried while the server is still running, before the stop: a discovery listener would hold the
  // port at this moment and the bind would throw.
  EXPECT_NO_THROW(port_is_free.bind("127.0.0.1", discovery_port));
  EXPECT_EQ(recorder.terminate_and_wait(60s), 0) << recorder.err();
}

}  // namespace
