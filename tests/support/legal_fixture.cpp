/*
 * Writes a small legal bundle in which the manifest and the text files agree. Each text is stored
 * and digested from the same string, its entry is added to the document list, and the manifest is
 * written last from that list.
 */
#include "support/legal_fixture.h"

#include "common/json.h"
#include "common/sha256.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace fs = std::filesystem;

// Ids name the files and key the returned map, so they must be distinct: a repeated id overwrites
// the earlier text while its entry stays in the manifest.
std::map<std::string, std::string> write_legal(const fs::path& folder,
                                               const std::vector<LegalText>& texts) {
  json::Value documents = json::Value::array();
  std::map<std::string, std::string> digests;
  for (const LegalText& text : texts) {
    write_file(folder / (text.id + ".txt"), text.text);
    digests[text.id] = sha256_hex(text.text);
    documents.push_back({{"id", text.id},
                         {"type", text.type},
                         {"title", "Documento " + text.id},
                         {"state", "Publicado"},
                         {"file", text.id + ".txt"},
                         {"sha256", digests[text.id]}});
  }
  write_file(folder / "manifest.json", json::Value{{"schema", "korvane.legal-bundle.v1"},
                                                   {"product", "korvane.rur"},
                                                   {"country", "MX"},
                                                   {"documents", documents}}
                                           .dump());
  return digests;
}

}  // namespace zivora::testing
