#pragma once
// A path made absolute, with its links, "." and ".." resolved as far as it
// exists, so that two spellings of one place compare equal.
#include <filesystem>

namespace zivora {

inline std::filesystem::path resolved_path(const std::filesystem::path& path) {
  return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

}  // namespace zivora
