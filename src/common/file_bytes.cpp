#include "common/file_bytes.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/errors.h"
#include "platform/regular_file.h"

namespace zivora {

std::string read_file_bytes(const std::filesystem::path& path, std::uint64_t limit) {
  std::optional<std::string> bytes;
  try {
    bytes = platform::read_regular_file(path, limit, platform::Links::follow);
  } catch (const OsError& error) {
    // Named by its whole path, the reason as the platform gave it.
    std::string reason = error.what();
    const std::string own = "No se pudo leer " + path.filename().string() + ": ";
    if (reason.starts_with(own)) reason.erase(0, own.size());
    throw OsError("No se pudo leer " + path.string() + ": " + reason);
  }
  if (!bytes) throw OsError("No se pudo leer " + path.string() + ": " + std::strerror(ENOENT));
  return std::move(*bytes);
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& path,
                                                std::uint64_t limit) {
  try {
    return read_file_bytes(path, limit);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace zivora
