#pragma once
// A system call's failure on a file, as the OsError that callers catch.
#include <filesystem>
#include <string>

namespace zivora::platform {

// Throws OsError "<what> <path>: <the system's text for `error`>".
[[noreturn]] void throw_path_error(const std::string& what, const std::filesystem::path& path,
                                   int error);

}  // namespace zivora::platform
