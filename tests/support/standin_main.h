#pragma once
// The shared start of the stand-in server programs: their options and the
// signals that end them.
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace zivora::testing {

struct StandInArguments {
  std::filesystem::path fixtures;
  std::uint16_t port = 0;  // 0: one the system chooses
};

// "--fixtures DIR [--port N]"; nothing, after the usage line, without a
// fixtures folder.
inline std::optional<StandInArguments> standin_arguments(int argc, char** argv,
                                                         const char* program) {
  StandInArguments arguments;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--fixtures") arguments.fixtures = argv[i + 1];
    if (option == "--port") arguments.port = std::uint16_t(std::atoi(argv[i + 1]));
  }
  if (arguments.fixtures.empty()) {
    std::cerr << "usage: " << program << " --fixtures DIR [--port N]\n";
    return std::nullopt;
  }
  return arguments;
}

// SIGTERM and SIGINT held back from every thread started after it, so that
// `wait` alone receives them and the servers stop in order.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void wait() const {
    int received = 0;
    sigwait(&signals_, &received);
  }

 private:
  sigset_t signals_;
};

}  // namespace zivora::testing
