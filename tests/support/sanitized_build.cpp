#include "support/sanitized_build.h"

#include <cstdlib>

namespace zivora::testing {

bool sanitized_build() { return ZIVORA_SANITIZED; }

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  return limit * ZIVORA_TIME_FACTOR;
}

std::vector<std::string> under_strace(std::vector<std::string> strace_command) {
  if (!sanitized_build()) return strace_command;
  // strace sets it for the traced program itself, so the command still
  // begins with the caller's strace, found however the caller finds it.
  const char* options = std::getenv("ASAN_OPTIONS");
  strace_command.insert(
      strace_command.begin() + 1,
      {"-E", std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0"});
  return strace_command;
}

}  // namespace zivora::testing
