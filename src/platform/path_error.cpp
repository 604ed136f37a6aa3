#include "platform/path_error.h"

#include <cstring>

#include "platform/errors.h"

namespace zivora::platform {

void throw_path_error(const std::string& what, const std::filesystem::path& path, int error) {
  throw OsError(what + " " + path.string() + ": " + std::strerror(error));
}

}  // namespace zivora::platform
