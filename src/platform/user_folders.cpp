/*
 * Finds the account's home from the environment or the user database and places other per-user
 * folders below it, with an empty path meaning that none is known.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zivora::platform {

std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

std::filesystem::path user_folder(const char* variable, const std::filesystem::path& under_home) {
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return value;
  const std::filesystem::path home = home_folder();
  // Joining onto an empty home would give a relative path, which depends on the working directory.
  if (home.empty()) return {};
  return home / under_home;
}

}  // namespace zivora::platform
