/*
 * Joins the message text while keeping path and error number as separate fields for callers.
 */
#include "platform/path_error.h"

#include <cstring>

namespace zivora::platform {

void throw_path_error(const std::string& what, const std::filesystem::path& path, int error) {
  throw PathError(what + " " + path.string() + ": " + std::strerror(error), path, error);
}

}  // namespace zivora::platform
