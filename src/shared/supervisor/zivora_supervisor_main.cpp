// zivora-supervisor --config FILE [--samples N]: the sidecar's sampler run
// by itself from a small file of its own, for a number of passes or until
// interrupted.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "shared/supervisor/supervisor.h"

int main(int argc, char** argv) {
  try {
    return zivora::supervisor::command_main(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << "zivora-supervisor: " << error.what() << std::endl;
    return 1;
  }
}
