#include "support/sanitized_build.h"

#include <cstdlib>

namespace zivora::testing {

bool sanitized_build() { return ZIVORA_SANITIZED; }

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return limit * ZIVORA_TIME_FACTOR;
}

std::vector<std::string> under_strace(std::vector<std::string> strace_command) {
  if (!sanitized_build()) return strace_command;
  const char* options = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> command = {
      "env", std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0"};
  command.insert(command.end(), strace_command.begin(), strace_command.end());
  return command;
}

}  // namespace zivora::testing
