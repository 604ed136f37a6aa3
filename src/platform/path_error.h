#pragma once
// A system call's failure on a file, as the OsError that callers catch.
#include <filesystem>
#include <string>

#include "platform/errors.h"

namespace zivora::platform {

// The failure with what a caller needs to say it in its own words: the
// file and the system's error number.
class PathError : public OsError {
 public:
  PathError(const std::string& message, std::filesystem::path path, int code)
      : OsError(message), path_(std::move(path)), code_(code) {}
  const std::filesystem::path& path() const { return path_; }
  int code() const { return code_; }

 private:
  std::filesystem::path path_;
  int code_;
};

// Throws PathError "<what> <path>: <the system's text for `error`>".
[[noreturn]] void throw_path_error(const std::string& what, const std::filesystem::path& path,
                                   int error);

}  // namespace zivora::platform
