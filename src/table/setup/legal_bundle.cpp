/*
 * Reads the legal manifest and its text files, and refuses the whole catalog at the first entry
 * that fails a check. catalog() checks the manifest's scope, then runs document() on each entry's
 * id with the list it has in hand; document() finds the entry, checks its file name, size and
 * digest and adds the text. The one-argument document() and ready_for_installer() go through
 * catalog() first, so one refused entry stops them as well. The only state is the folder path,
 * fixed at construction.
 */
#include "table/setup/legal_bundle.h"

#include <set>
#include <string>
#include <system_error>

#include "common/file_bytes.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "platform/errors.h"

namespace zivora::setup {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kManifestLimit = 65536;
constexpr std::uintmax_t kDocumentLimit = 200000;
constexpr std::size_t kMaxDocuments = 30;

constexpr const char* kBadManifest = "Manifiesto legal no válido";
constexpr const char* kBadScope = "Ámbito legal no válido";
constexpr const char* kBadCatalog = "Catálogo legal no válido";
constexpr const char* kUnpublished = "Documento no publicado";
constexpr const char* kBadPath = "Ruta legal no válida";

bool is_text(const json::Value& entry, const char* key) {
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string();
}

bool equals(const json::Value& manifest, const char* key, std::string_view expected) {
  const auto found = manifest.find(key);
  return found != manifest.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

}  // namespace

// weakly_canonical accepts a path whose end does not exist, so a missing folder is no error here.
// Inside the parentheses `directory` is the parameter, not the member.
LegalBundle::LegalBundle(const fs::path& directory)
    : directory(fs::weakly_canonical(fs::absolute(directory))) {}

json::Value LegalBundle::catalog() const {
  const fs::path manifest_path = directory / "manifest.json";
  std::error_code error;
  // A link to a regular file counts as present, and is then refused.
  if (!fs::is_regular_file(fs::status(manifest_path, error))) return json::Value::array();
  if (fs::is_symlink(fs::symlink_status(manifest_path)) ||
      fs::file_size(manifest_path) > kManifestLimit) {
    throw InvalidValue(kBadManifest);
  }
  const json::Value manifest = json::parse_strict(read_file_bytes(manifest_path));
  // Any other top level cannot carry the fields checked below.
  if (!manifest.is_object()) throw InvalidValue(kBadManifest);
  if (!equals(manifest, "schema", "korvane.legal-bundle.v1") ||
      !equals(manifest, "product", "korvane.rur") || !equals(manifest, "country", "MX")) {
    throw InvalidValue(kBadScope);
  }
  const auto documents = manifest.find("documents");
  if (documents == manifest.end() || !documents->is_array() || documents->size() > kMaxDocuments) {
    throw InvalidValue(kBadCatalog);
  }
  for (const json::Value& entry : *documents) {
    if (!entry.is_object() || !equals(entry, "state", "Publicado") || !is_text(entry, "id") ||
        !is_text(entry, "sha256")) {
      throw InvalidValue(kUnpublished);
    }
    // Called for its checks; the answer is dropped. The list must be passed along, as the
    // one-argument form would call catalog() again without end.
    document(entry.at("id"), *documents);
  }
  return *documents;
}

json::Value LegalBundle::document(const json::Value& document_id) const {
  return document(document_id, catalog());
}

json::Value LegalBundle::document(const json::Value& document_id,
                                  const json::Value& catalog) const {
  const json::Value* chosen = nullptr;
  for (const json::Value& entry : catalog) {
    const auto id = entry.find("id");
    if (id != entry.end() && *id == document_id && document_id.is_string()) {
      chosen = &entry;
      break;
    }
  }
  if (!chosen) throw InvalidValue(std::string(kDocumentMissing));

  const auto file_member = chosen->find("file");
  const json::Value file = file_member == chosen->end() ? json::Value("") : *file_member;
  if (!file.is_string()) throw InvalidValue(kBadPath);
  const std::string& name = file.get_ref<const std::string&>();
  const fs::path relative(name);
  // Only a bare file name passes: "terms.txt" does, "old/terms.txt" does not, as its last part
  // differs from the whole. A missing `file` arrives here as empty text.
  if (name.empty() || relative.filename().string() != name || relative.has_root_name() ||
      name.find('\\') != std::string::npos || !name.ends_with(".txt")) {
    throw InvalidValue(kBadPath);
  }
  const fs::path path = directory / relative;
  std::error_code error;
  // The error code lets a missing file end as a bad path instead of a filesystem_error.
  if (fs::is_symlink(fs::symlink_status(path, error)) ||
      !fs::is_regular_file(fs::status(path, error)) || fs::file_size(path) > kDocumentLimit) {
    throw InvalidValue(kBadPath);
  }
  const std::string bytes = read_file_bytes(path);
  // The digest covers the raw bytes, a byte order mark included, so it has to be compared before
  // the mark is cut off.
  if (sha256_hex(bytes) != chosen->at("sha256").get<std::string>())
    throw InvalidValue(std::string(kContentMismatch));
  std::string_view text = bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!valid_utf8(text)) throw InvalidValue("El texto legal no es UTF-8 válido");

  // An entry's own `content` is replaced where it stands.
  json::Value answer = *chosen;
  answer["content"] = std::string(text);
  return answer;
}

bool LegalBundle::ready_for_installer() const {
  std::set<std::string> types;
  // catalog() does not check `type`, so an entry without one makes at() throw here.
  for (const json::Value& entry : catalog()) types.insert(entry.at("type").get<std::string>());
  return types.contains("installation-terms") && types.contains("software-license") &&
         types.contains("privacy-full");
}

}  // namespace zivora::setup
