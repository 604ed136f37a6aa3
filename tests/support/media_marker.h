#pragma once
// A videos folder marked as the folder choice marks it, for tests that set
// `mediaDirectory` by hand: a media root other than the data folder counts
// as present only while it holds its installation's marker.
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sha256.h"

namespace zivora::testing {

// Writes the marker of the installation whose data folder is `data` into
// `folder`, created when missing; with the installation's identifier when
// one is given, as the folder choice writes it.
inline void mark_media_root(const std::filesystem::path& folder, const std::filesystem::path& data,
                            const std::string& installation = {}) {
  std::filesystem::create_directories(folder);
  const std::string owner = sha256_hex(std::filesystem::weakly_canonical(data).string());
  std::ofstream(folder / ".zivora-media.json")
      << R"({"owner":")" << owner << R"(","product":"KorvaneZivoraZ9Q")"
      << (installation.empty() ? "" : R"(,"installation":")" + installation + '"') << "}";
}

}  // namespace zivora::testing
