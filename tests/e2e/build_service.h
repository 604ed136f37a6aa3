#pragma once
// A service of the development build run as the desktop host runs it, for
// the end-to-end tests.
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace zivora::testing {

// One service of the development build, its output on pipes.
class Service {
  // Output on pipes; a test killed by its time limit takes the service with
  // it (as every child ends with its starter) rather than leaving a table
  // recording on the machine.
  static platform::SpawnOptions spawn_options() {
    platform::SpawnOptions options;
    options.out = platform::Redirect::pipe();
    options.err = platform::Redirect::pipe();
    return options;
  }

 public:
  Service(const std::string& name, const std::filesystem::path& config,
          const std::filesystem::path& local_app_data) {
    platform::SpawnOptions options = spawn_options();
    options.env_overrides = {{"LOCALAPPDATA", local_app_data.string()}};
    process_ = platform::Process::spawn({ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q", "--service",
                                         name, "--config", config.string()},
                                        options);
  }
  // The development build with these arguments after the program path.
  Service(const std::vector<std::string>& arguments, const platform::EnvOverrides& env)
      : Service(ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q", arguments, env) {}
  // Another build of the program (a test flavour) with these arguments.
  Service(const std::filesystem::path& program, const std::vector<std::string>& arguments,
          const platform::EnvOverrides& env) {
    platform::SpawnOptions options = spawn_options();
    options.env_overrides = env;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    process_ = platform::Process::spawn(argv, options);
  }
  ~Service() {
    if (process_.running()) process_.stop(std::chrono::seconds(5));
  }

  // Waits up to 30 s for a whole line of standard output holding `text`.
  bool wait_for_line(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      const std::size_t at = out_.find(text);
      if (at != std::string::npos && out_.find('\n', at) != std::string::npos) return true;
      if (!process_.running()) return false;
      drain(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::optional<int> stop_with(int signal, std::chrono::milliseconds limit) {
    ::kill(process_.pid(), signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      drain(std::chrono::milliseconds(50));
      if (auto status = process_.wait_for(std::chrono::milliseconds(0))) return status;
    }
    return std::nullopt;
  }

  // Waits up to `limit` for the process to end by itself.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      drain(std::chrono::milliseconds(50));
      if (auto status = process_.wait_for(std::chrono::milliseconds(0))) {
        drain(std::chrono::milliseconds(0));
        return status;
      }
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  int pid() const { return process_.pid(); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The error output written so far.
  const std::string& err_until_now() {
    drain(std::chrono::milliseconds(0));
    return err_;
  }

 private:
  void drain(std::chrono::milliseconds wait) {
    std::array<char, 4096> buffer;
    while (auto got = process_.read_stdout(buffer, wait)) {
      if (*got == 0) break;
      out_.append(buffer.data(), *got);
      wait = std::chrono::milliseconds(0);
    }
    while (auto got = process_.read_stderr(buffer, std::chrono::milliseconds(0))) {
      if (*got == 0) break;
      err_.append(buffer.data(), *got);
    }
  }

  platform::Process process_;
  std::string out_;
  std::string err_;
};

// The venue Center of the development build on `port` (and the two ports
// after it), its folders under `folder`, with a browser that opens nothing:
// started, not yet ready ("Centro local listo").
inline std::unique_ptr<Service> quiet_center(const std::filesystem::path& folder,
                                             std::uint16_t port) {
  const std::filesystem::path browser = folder / "browser.sh";
  std::ofstream{browser} << "#!/bin/sh\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  return std::make_unique<Service>(
      std::vector<std::string>{"--service", "center", "--data-dir", (folder / "centro").string(),
                               "--port", std::to_string(port)},
      platform::EnvOverrides{{"BROWSER", browser.string()},
                             {"XDG_CONFIG_HOME", (folder / "config").string()},
                             {"LOCALAPPDATA", (folder / "local").string()}});
}

}  // namespace zivora::testing
