#pragma once
// One table PC of an end-to-end test, as a venue runs it: a home of its own
// with the state folder, a configuration of the test camera on free
// loopback ports and a program folder; what it recorded, whether it records
// now and what its program folder holds. Every process is started with the
// home's environment, so that tables of one test run side by side.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/http_headers.h"
#include "common/json.h"
#include "common/local_http.h"
#include "desktop_table_config.h"
#include "e2e/sessions.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace zivora::testing {

// A program folder as the outside installer lays it out: the executable
// and the pages of this tree.
inline void lay_out_program(const std::filesystem::path& folder,
                            const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  fs::copy_file(executable, folder / "KorvaneZivoraZ9Q", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "KorvaneZivoraZ9Q", fs::perms(0755));
  fs::copy(fs::path(ZIVORA_TEST_SOURCE_DIR) / "web", folder / "web",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A session that was recorded and closed, and the parts it listed.
struct RecordedSession {
  std::string id;
  std::vector<std::string> parts;
};

class VenueTable {
 public:
  static constexpr const char* kToken = "token-de-prueba-e2e-con-mas-de-24-caracteres";

  // The program folder is `program` below the home.
  explicit VenueTable(const std::string& program = "P")
      : program_(home_ / program),
        env_{{"LOCALAPPDATA", (home_ / "local").string()},
             {"XDG_DATA_HOME", (home_ / "xdg").string()},
             {"XDG_CONFIG_HOME", (home_ / "seal").string()},
             {"HOME", home_.path().string()}} {}

  // Ends whatever of this installation still runs.
  ~VenueTable() {
    for (const int pid : platform::own_processes()) {
      for (const std::string& argument : platform::process_arguments(pid)) {
        if (argument == config_.string()) {
          ::kill(pid, SIGKILL);
          break;
        }
      }
    }
  }

  VenueTable(const VenueTable&) = delete;
  VenueTable& operator=(const VenueTable&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& config() const { return config_; }
  const std::filesystem::path& program() const { return program_; }
  std::filesystem::path updates() const { return config_.parent_path() / "updates"; }
  std::filesystem::path data() const { return config_.parent_path() / "data"; }
  std::uint16_t port() const { return port_; }

  // The desktop table's configuration on free ports.
  void configure() {
    write_file(config_, json::compact_canonical(desktop_table_config(kToken, port_)));
  }

  platform::RunResult run(const std::vector<std::string>& argv,
                          const platform::EnvOverrides& extra = {},
                          std::chrono::milliseconds limit = std::chrono::minutes(5)) const {
    platform::RunOptions options;
    options.env_overrides = env_;
    options.env_overrides.insert(options.env_overrides.end(), extra.begin(), extra.end());
    return platform::run(argv, limit, options);
  }

  // The program folder's executable as the given service.
  platform::RunResult service(const std::string& name,
                              const platform::EnvOverrides& extra = {}) const {
    return run(
        {(program_ / "KorvaneZivoraZ9Q").string(), "--service", name, "--config", config_.string()},
        extra);
  }

  json::Value call(const std::string& path, const std::optional<json::Value>& body = std::nullopt,
                   const http::Headers& extra = {}) const {
    http::Headers headers{{"Authorization", std::string("Bearer ") + kToken},
                          {"Origin", "http://127.0.0.1:" + std::to_string(port_)},
                          {"X-Rur-Panel", "1"}};
    for (const auto& [name, value] : extra) headers.add(name, value);
    return http::json_request(port_, path, body, headers, std::chrono::seconds(10));
  }

  // The version the running table reports; empty while none answers.
  std::string answering_version() const {
    try {
      return call("/api/v1/desktop/updates").at("version").get<std::string>();
    } catch (const std::exception&) {
      return "";
    }
  }

  // Records a session on the test camera until it lists `parts` parts and
  // closes it; nullopt when the table did not open one (it may still be
  // settling an update) or the camera never reached the recorder in time.
  std::optional<RecordedSession> record(const std::string& occupancy, std::size_t parts,
                                        std::chrono::seconds limit = std::chrono::seconds(120)) {
    RecordedSession session;
    std::string refusal;
    const bool opened = eventually(
        [&] {
          try {
            session.id = call("/api/v1/tables/mesa-01/sessions", session_opening(occupancy),
                              {{"Idempotency-Key", occupancy}})
                             .at("id")
                             .get<std::string>();
            return true;
          } catch (const std::exception& error) {
            refusal = error.what();
            return false;
          }
        },
        limit);
    if (!opened) {
      ADD_FAILURE() << "no session opened: " << refusal;
      return std::nullopt;
    }
    const auto timeline = [&] { return call("/api/v1/sessions/" + session.id + "/timeline"); };
    if (!eventually(
            [&] {
              const json::Value now = timeline();
              return now.at("session").at("status") == "recording" &&
                     now.at("segments").size() >= parts;
            },
            limit)) {
      return std::nullopt;
    }
    call("/api/v1/sessions/" + session.id + "/close", json::Value::object());
    eventually([&] { return timeline().at("session").at("status") == "closed"; }, limit);
    // Held here: a loop over a member of the call's own result would outlive it.
    const json::Value closed = timeline();
    for (const json::Value& part : closed.at("segments"))
      session.parts.push_back(part.at("file").get<std::string>());
    return session;
  }

  // What is wrong with a recorded session now: a part its timeline no longer
  // lists, or one that does not decode. Empty when nothing.
  std::string check(const RecordedSession& session) const {
    std::vector<std::string> listed;
    const json::Value timeline = call("/api/v1/sessions/" + session.id + "/timeline");
    for (const json::Value& part : timeline.at("segments"))
      listed.push_back(part.at("file").get<std::string>());
    std::string wrong;
    for (const std::string& part : session.parts) {
      if (std::find(listed.begin(), listed.end(), part) == listed.end()) {
        wrong += part + " is no longer listed; ";
        continue;
      }
      const platform::RunResult decoded =
          platform::run({"ffmpeg", "-v", "error", "-nostdin", "-i",
                         (data() / session.id / part).string(), "-f", "null", "-"},
                        std::chrono::seconds(60));
      if (decoded.exit_code != 0 || !decoded.stderr_tail.empty())
        wrong += part + " does not decode: " + decoded.stderr_tail + "; ";
    }
    return wrong;
  }

  // The temporaries of an installation, an atomic write or a restore left in
  // the program folder.
  std::vector<std::string> temporaries() const {
    static const std::regex kTemporary(R"(.*\.native-partial|.*\.restore-[0-9a-f]{32}|\..*\.tmp)");
    std::vector<std::string> found;
    std::error_code error;
    if (!std::filesystem::exists(program_, error)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(program_)) {
      if (std::regex_match(entry.path().filename().string(), kTemporary))
        found.push_back(entry.path().lexically_relative(program_).string());
    }
    return found;
  }

 private:
  TempDir home_;
  std::filesystem::path program_;
  platform::EnvOverrides env_;
  std::filesystem::path config_ = home_ / "local" / "KorvaneZivoraZ9Q" / "config.json";
  std::uint16_t port_ = unused_port();
};

}  // namespace zivora::testing
