#pragma once
// An approved legal bundle written for a test: `manifest.json` and one text
// file per document, each tied to it by its SHA-256 digest.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zivora::testing {

// One document of a legal fixture.
struct LegalText {
  std::string id;
  std::string type;
  std::string text;
};

// Writes `manifest.json` and the texts into `folder`; answers id -> digest.
std::map<std::string, std::string> write_legal(const std::filesystem::path& folder,
                                               const std::vector<LegalText>& texts);

}  // namespace zivora::testing
