// zivora_install_crash --at preparing|backed-up|replacing:N|program-ready|copy:N|copied:N|
// restoring:N followed by the options of "install-native": runs that job and
// kills itself with SIGKILL after that journal write, half-way through the
// N-th copy, once the N-th copy is in place, or after the restore's N-th
// file, as a power cut would stop it.
// With --starter-dies-at and a journal write instead, it kills the process
// that started it there and carries on, as a job whose worker was killed.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/exit_request.h"
#include "services/install/install_main.h"
#include "support/install_cuts.h"

namespace {

// Returns once the starter is gone and a death signal would have come.
void end_starter() {
  const pid_t starter = ::getppid();
  ::kill(starter, SIGKILL);
  while (::getppid() == starter) ::usleep(10000);
  ::usleep(500000);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zivora::install;
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() < 3 || (arguments[1] != "--at" && arguments[1] != "--starter-dies-at")) {
    std::cerr << "usage: zivora_install_crash --at|--starter-dies-at POINT OPTIONS..." << std::endl;
    return 2;
  }
  const bool starter_dies = arguments[1] == "--starter-dies-at";
  const std::string at = arguments[2];
  arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
  const JobHooks hooks = zivora::testing::cut_hooks(
      at, starter_dies ? std::function<void()>(end_starter) : [] { zivora::testing::power_cut(); });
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
