#pragma once
// A table installation of stand-in programs (shell scripts under the
// program's name) with its state folder, a stand-in table server that
// answers once a stand-in host has started, and one update source for the
// whole test program: what a launched update and the worker's job run on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/file_bytes.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/random.h"
#include "common/sqlite.h"
#include "shared/update_launch/launcher.h"
#include "shared/updates/installer_package.h"
#include "shared/updates/update_files.h"
#include "shared/updates/update_profile.h"
#include "support/eventually.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/updates/standin_process.h"

namespace zivora::testing {

class UpdateLaunchTest : public ::testing::Test {
 protected:
  // How a stand-in program behaves.
  struct Behaviour {
    std::string version;     // what its host's table server reports
    int install_status = 0;  // of install-native, which copies its stage
    int stop_status = 0;
    // Run for install-native instead of the copy, when given.
    std::string installer;
    // Run by its host before it reports its version.
    std::string host;
  };

  UpdateLaunchTest() {
    source();
    port_ = unused_port();
    write_file(config_, json::Value({{"port", port_}, {"apiToken", "token-1"}}).dump());
    std::filesystem::create_directories(dir_ / "state" / "data");
    sqlite::Connection::open(dir_ / "state" / "data" / "zud.avorir")
        .exec("CREATE TABLE sessions (id TEXT, status TEXT)");
    write_file(dir_ / "state" / "data" / "settings.json", R"({"a": 1})");
    program(program_, {"0.17.6"});
    write_file(program_ / "install-owner.ini",
               "[Owner]\nProduct=KorvaneZivoraZ9Q\nConfigPath=" + config_.string() + "\n");
    write_file(program_ / "web" / "index.html", "old page");
    watcher_ = std::thread([this] { serve_when_hosted(); });
  }

  ~UpdateLaunchTest() override {
    stopping_ = true;
    watcher_.join();
  }

  // One update source for the whole binary; the worker reads the profile in
  // force, so it is set before any update code runs.
  static UpdateStandIn& source() {
    static UpdateStandIn standin;
    static const bool trusted = [] {
      updates::use_update_profile(UpdateStandIn::profile(standin.port()));
      return true;
    }();
    (void)trusted;
    return standin;
  }

  static json::Value read_json_file(const std::filesystem::path& path) {
    return json::parse_strict(read_file(path));
  }

  // A stand-in program folder: its executable logs each call to calls.log.
  void program(const std::filesystem::path& folder, const Behaviour& behaviour) {
    const std::string script =
        "#!/bin/sh\n"
        "echo \"" +
        behaviour.version + " $*\" >> '" + (dir_ / "calls.log").string() +
        "'\n"
        "case \"$2\" in\n"
        "  install-native) " +
        (behaviour.installer.empty()
             ? "[ " + std::to_string(behaviour.install_status) + " = 0 ] || exit " +
                   std::to_string(behaviour.install_status) +
                   "\n"
                   "    cp -a \"$4\"/. \"$6\"/ && echo '{\"installed\": true}'"
             : behaviour.installer) +
        " ;;\n"
        "  host) " +
        behaviour.host + " echo " + behaviour.version + " > '" + served_.string() +
        "' ;;\n"
        "  stop) rm -f '" +
        served_.string() + "'; exit " + std::to_string(behaviour.stop_status) +
        " ;;\n"
        "esac\n";
    write_file(folder / updates::kProgramName, script);
    std::filesystem::permissions(folder / updates::kProgramName, std::filesystem::perms(0755));
  }

  // The stand-in table server: up once a host ran, answering the version
  // that host reported, 503 while none runs.
  void serve_when_hosted() {
    std::unique_ptr<http::Server> server;
    while (!stopping_) {
      // A stopped table closes its port.
      if (server && !std::filesystem::exists(served_)) {
        server->stop();
        server.reset();
        table_open_ = false;
      }
      if (!server && std::filesystem::exists(served_)) {
        http::ServerOptions options;
        options.port = port_;
        server = std::make_unique<http::Server>(
            options, [this](http::Request& request, http::Response& response) {
              std::error_code error;
              if (!std::filesystem::exists(served_, error) ||
                  request.headers().get("Authorization").value_or("") != "Bearer token-1") {
                return void(response.send(503, {}, ""));
              }
              std::string version = read_file(served_);
              version.erase(version.find_last_not_of("\n") + 1);
              // The host's shell makes the file before it writes the
              // version: a table still starting.
              if (version.empty()) return void(response.send(503, {}, ""));
              const json::Value answer = {{"version", version},
                                          {"edition", updates::update_edition()},
                                          {"trustedPublisher", true}};
              response.send(200, {{"Content-Type", "application/json"}}, answer.dump());
            });
        server->start();
        table_open_ = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Publishes a package of the stand-in program `next`, downloads it into
  // the updates folder, requests it and launches the worker's copy.
  std::filesystem::path launch(const Behaviour& next, const std::string& stamp = "0.17.7") {
    program(dir_ / "next", next);
    write_file(dir_ / "next" / "web" / "index.html", "new page");
    write_file(dir_ / "next" / "web" / "added.js", "added");
    const std::filesystem::path package = dir_ / "package.exe";
    write_file(package, updates::pack_program(dir_ / "next", stamp));
    const json::Value published = source().publish(package, "0.17.7");
    sha256_ = published.at("sha256").get<std::string>();
    std::filesystem::create_directories(updates_);
    std::filesystem::copy_file(package, updates_ / (sha256_ + ".exe"),
                               std::filesystem::copy_options::overwrite_existing);
    write_file(updates_ / "request.json",
               json::Value({{"manifest", published.at("manifest")}}).dump());
    write_file(updates_ / "installing.json",
               json::Value({{"requestedAt", 1}, {"requestId", uuid4_hex()}}).dump());
    update_launch::LaunchPlace place{
        program_, true, [](const std::filesystem::path&) { return std::uintmax_t(1) << 40; }};
    return update_launch::launch_update(config_, place);
  }

  std::string calls() const {
    return std::filesystem::exists(dir_ / "calls.log") ? read_file(dir_ / "calls.log") : "";
  }
  // Ends the stand-in table as a stop would, and waits until its port is
  // closed: the next job must not find it still open.
  void close_table() {
    std::filesystem::remove(served_);
    ASSERT_TRUE(eventually([&] { return !table_open_; }));
  }

  bool eventually_has(const std::string& text) const {
    return eventually([&] { return calls().find(text) != std::string::npos; });
  }
  json::Value status() const { return read_json_file(updates_ / "status.json"); }

  TempDir dir_;
  ScopedEnv seal_{"XDG_CONFIG_HOME", (dir_ / "seal").string()};
  std::filesystem::path config_ = dir_ / "state" / "config.json";
  std::filesystem::path updates_ = dir_ / "state" / "updates";
  std::filesystem::path program_ = dir_ / "program";
  std::filesystem::path served_ = dir_ / "served-version";
  std::string sha256_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> table_open_{false};  // the watcher's stand-in table listens
  std::thread watcher_;
};

}  // namespace zivora::testing
