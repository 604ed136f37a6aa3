#pragma once
// A table server of the development build in a folder of its own, on ports
// chosen at run time, with the replay service it starts: what the
// end-to-end tests of a Center or a broadcast laptop talk to.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "e2e/build_service.h"
#include "e2e/sessions.h"
#include "platform/process_table.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace zivora::testing {

// Every process of this account whose command line names `text`.
inline std::vector<int> processes_naming(const std::string& text) {
  std::vector<int> found;
  for (const int pid : platform::own_processes()) {
    for (const std::string& argument : platform::process_arguments(pid)) {
      if (argument.find(text) != std::string::npos) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

class TableProcess {
 public:
  static constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";

  // Writes the configuration (the test camera, `extra` merged over it) and
  // starts the table: the development build, or the given test flavour.
  explicit TableProcess(const json::Value& extra = json::Value::object(),
                        std::filesystem::path program = {})
      : port_(unused_port()),
        replay_port_(unused_port()),
        data_(dir_ / "data"),
        program_(std::move(program)) {
    json::Value config{{"apiToken", kToken},   {"host", "127.0.0.1"},
                       {"port", port_},        {"replayPort", replay_port_},
                       {"tableId", "mesa-01"}, {"source", "testsrc"},
                       {"minimumFreeMB", 1},   {"dataDir", data_.string()}};
    config.update(extra);
    // A replay service of the test's own may listen where `extra` says.
    replay_port_ = config.at("replayPort").get<std::uint16_t>();
    write_file(dir_ / "config.json", config.dump());
    start();
  }

  ~TableProcess() {
    service_.reset();
    // Whatever a failing test left running.
    for (const int pid : processes_naming(dir_.path().string() + "/")) ::kill(pid, SIGKILL);
  }

  // Starts the table server again in the same folder, once its banner and
  // its replay service's health answer are there.
  void start() {
    service_ = program_.empty()
                   ? std::make_unique<Service>("recorder", dir_ / "config.json", dir_ / "local")
                   : std::make_unique<Service>(
                         program_,
                         std::vector<std::string>{"--service", "recorder", "--config",
                                                  (dir_ / "config.json").string()},
                         platform::EnvOverrides{{"LOCALAPPDATA", (dir_ / "local").string()}});
    ASSERT_TRUE(service_->wait_for_line("Korvane Zivora Z9Q: "))
        << service_->out() << service_->err();
    ASSERT_TRUE(eventually([&] { return replay("GET", "/health").status == 200; }))
        << "the replay service did not answer";
  }

  Service& service() { return *service_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  const std::filesystem::path& data() const { return data_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t replay_port() const { return replay_port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string replay_base() const { return "http://127.0.0.1:" + std::to_string(replay_port_); }

  Reply table(const std::string& method, const std::string& path, http::Headers headers = {},
              const std::string& body = {}) const {
    return fetch_local(port_, method, path, std::move(headers), body);
  }
  Reply replay(const std::string& method, const std::string& path, http::Headers headers = {},
               const std::string& body = {}) const {
    return fetch_local(replay_port_, method, path, std::move(headers), body);
  }
  // A route with the administrator credential; a body makes it JSON.
  Reply admin(const std::string& method, const std::string& path,
              const json::Value& body = nullptr) const {
    return table(
        method, path,
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
        body.is_null() ? "" : body.dump());
  }
  sqlite::Connection database() const { return sqlite::Connection::open(data_ / "zud.avorir"); }

  // A session of the test camera, under `occupancy`, closed once at least
  // `parts` parts are listed; its id.
  std::string closed_recording(const std::string& occupancy, std::size_t parts) const {
    const Reply opened = table("POST", "/api/v1/tables/mesa-01/sessions",
                               {{"Authorization", std::string("Bearer ") + kToken},
                                {"Content-Type", "application/json"},
                                {"Idempotency-Key", occupancy}},
                               session_opening(occupancy).dump());
    EXPECT_EQ(opened.status, 200) << opened.body;
    const std::string sid = opened.json().at("id").get<std::string>();
    EXPECT_TRUE(eventually(
        [&] {
          const Reply timeline = admin("GET", "/api/v1/sessions/" + sid + "/timeline");
          return timeline.status == 200 && timeline.json().at("segments").size() >= parts;
        },
        std::chrono::seconds(90)))
        << "the test camera never reached the recorder";
    const Reply closed = admin("POST", "/api/v1/sessions/" + sid + "/close");
    EXPECT_EQ(closed.status, 200) << closed.body;
    return sid;
  }

  // What a Center's lease starts: a recording (the camera and its
  // recorder), the chunks of its buffer and, once asked, its live copy; then
  // the export of a clip of the recording's first part, under the
  // idempotency key `clip_key`. The lease's grant token; empty after a
  // failure.
  std::string lease_and_clip(const std::string& clip_key) const {
    const Reply issued = admin("POST", "/api/v1/broadcast-grants", json::Value::object());
    EXPECT_EQ(issued.status, 200) << issued.body;
    if (issued.status != 200) return {};
    const std::string grant = issued.json().at("token").get<std::string>();
    EXPECT_EQ(admin("POST", "/api/v1/desktop/obs-recording",
                    {{"id", issued.json().at("id")}, {"allowed", true}})
                  .status,
              200);
    const auto center = [&](const std::string& method, const std::string& route) {
      http::Headers headers{{"Authorization", "Bearer " + grant}};
      if (method == "POST") headers.add("X-Zivora-Center", "1");
      return table(method, "/api/v1/obs-local/" + route, headers, method == "POST" ? "{}" : "");
    };
    EXPECT_EQ(center("POST", "prepare").status, 200);
    center("GET", "live/live.m3u8");
    const auto owned = database().query_one("SELECT session_id FROM center_owned");
    EXPECT_TRUE(owned) << "the lease started no recording";
    if (!owned) return {};
    const std::string sid = owned->get<std::string>(0);
    json::Value first_part;
    EXPECT_TRUE(eventually([&] {
      const json::Value parts =
          admin("GET", "/api/v1/sessions/" + sid + "/timeline").json().at("segments");
      if (!parts.empty()) first_part = parts[0];
      return !parts.empty();
    })) << "the camera never reached the recorder";
    if (first_part.is_null()) return {};
    const Reply clip =
        table("POST", "/api/v1/sessions/" + sid + "/clips",
              {{"Authorization", std::string("Bearer ") + kToken},
               {"Content-Type", "application/json"},
               {"Idempotency-Key", clip_key}},
              json::Value{{"start", first_part.at("start")}, {"end", first_part.at("end")}}.dump());
    EXPECT_EQ(clip.status, 200) << clip.body;
    return grant;
  }

  // The replay service's live pictures through `grant` (their answer, once
  // they end) and the table's own live view, which it encodes.
  std::future<Reply> replay_live(const std::string& grant) const {
    auto pictures = std::async(std::launch::async,
                               [this, grant] { return replay("GET", "/frame/" + grant + ".jpg"); });
    const Reply live =
        replay("GET", "/device-live/status", {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(live.status, 200) << live.body;
    return pictures;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::uint16_t replay_port_;
  std::filesystem::path data_;
  std::filesystem::path program_;
  std::unique_ptr<Service> service_;
};

}  // namespace zivora::testing
