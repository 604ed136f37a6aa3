#pragma once
// The approved legal texts of a release: the `legal` folder of the program
// folder, its `manifest.json` and the ".txt" documents it names, each tied to
// the release by its SHA-256 digest. Read-only; nothing is cached, so every
// call reads the folder again and a replaced file counts from the next call.
//
// Every refusal is InvalidValue with a Spanish message (the JSON reader's and
// the UTF-8 decoder's own failures too); file-system failures while reading
// pass as std::filesystem::filesystem_error or OsError.
#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace zivora::setup {

inline constexpr std::string_view kDocumentMissing =
    "Documento legal no disponible. El titular debe proporcionar los textos aprobados.";
inline constexpr std::string_view kContentMismatch =
    "El contenido legal no coincide con esta versión";

class LegalBundle {
 public:
  // Absolute with links resolved; reads nothing. A missing folder has an
  // empty catalog.
  explicit LegalBundle(const std::filesystem::path& directory);

  // The manifest's `documents` list as it stands, once every entry and its
  // file passed their checks; empty without `manifest.json`.
  json::Value catalog() const;

  // The first entry whose `id` equals `document_id`, with `content` (its
  // text) last. Checks the whole bundle first unless a catalog is given.
  json::Value document(const json::Value& document_id) const;
  json::Value document(const json::Value& document_id, const json::Value& catalog) const;

  // Whether the catalog holds installation terms, a software licence and a
  // full privacy notice.
  bool ready_for_installer() const;

  const std::filesystem::path directory;
};

}  // namespace zivora::setup
