#pragma once
// The kernel's small text files (sysfs, procfs): a file's first line and the
// fields of a line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::platform {

// The first line of `file` without trailing blanks or carriage return;
// empty when the file cannot be read.
std::string first_line(const std::filesystem::path& file);

// The parts of `line` between blanks, tabs and carriage returns.
std::vector<std::string_view> blank_fields(std::string_view line);

}  // namespace zivora::platform
