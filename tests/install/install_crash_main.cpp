// zivora_install_crash --at preparing|backed-up|replacing:N|program-ready|copy:N|restoring:N
// followed by the options of "install-native": runs that job and kills
// itself with SIGKILL after that journal write, half-way through the N-th
// copy, or after the restore's N-th file, as a power cut would stop it.
// With --starter-dies-at and a journal write instead, it kills the process
// that started it there and carries on, as a job whose worker was killed.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/exit_request.h"
#include "services/install/install_main.h"

namespace {

void copy_with_half(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(to, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// Returns once the starter is gone and a death signal would have come.
void end_starter() {
  const pid_t starter = ::getppid();
  ::kill(starter, SIGKILL);
  while (::getppid() == starter) ::usleep(10000);
  ::usleep(500000);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace zivora::install;
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() < 3 || (arguments[1] != "--at" && arguments[1] != "--starter-dies-at")) {
    std::cerr << "usage: zivora_install_crash --at|--starter-dies-at POINT OPTIONS..." << std::endl;
    return 2;
  }
  const bool starter_dies = arguments[1] == "--starter-dies-at";
  const std::string at = arguments[2];
  arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
  const auto colon = at.find(':');
  const std::string point = at.substr(0, colon);
  const std::size_t count = colon == std::string::npos ? 0 : std::stoul(at.substr(colon + 1));

  JobHooks hooks;
  hooks.watch = [&](std::string_view phase, std::size_t written) {
    if (phase != point || (point == "replacing" && written != count)) return;
    if (starter_dies) return end_starter();
    die();
  };
  std::size_t copies = 0;
  hooks.copy_file = [&](const fs::path& from, const fs::path& to) {
    if (point == "copy" && ++copies == count) {
      // Half the bytes reach the partial file, then the power goes.
      fs::path partial = to;
      partial += ".native-partial";
      copy_with_half(from, partial);
      die();
    }
    durable_copy(from, to);
  };
  hooks.restored_file = [&](std::size_t files) {
    if (point == "restoring" && files == count) die();
  };
  try {
    std::cout << output_line(run_install_native(arguments, hooks)) << std::endl;
    return 0;
  } catch (const zivora::ExitRequest& request) {
    if (request.message()) std::cerr << *request.message() << std::endl;
    return request.exit_status();
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
