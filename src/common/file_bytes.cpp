#include "common/file_bytes.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/errors.h"

namespace zivora {

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError("No se pudo leer " + path.string() + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw OsError("No se pudo leer " + path.string());
  return bytes;
}

std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  try {
    return read_file_bytes(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace zivora
