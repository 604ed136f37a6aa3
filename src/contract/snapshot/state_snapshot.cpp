/*
 * Packs an installation's state files into one sealed file and puts them back later. Taking a
 * snapshot chooses the files, reads databases as SQLite images and the rest as raw bytes, lists
 * them with their SHA-256 in a manifest, then zips, encodes, seals and writes. Bringing it back
 * checks the sealed file, the targets and the databases in memory before it writes, and updates a
 * journal after each file. The manifest's order ties the steps together: record i describes file i
 * from checking through writing.
 */
#include "contract/snapshot/state_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "common/file_bytes.h"
#include "common/resolved_path.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "common/zip_archive.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/base64.h"
#include "platform/errors.h"

namespace zivora::snapshot {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestEntry = "snapshot-manifest.json";
constexpr std::string_view kJournal = "state-restore-journal.json";
// Sealing works on base64 text, which is a third longer than the archive: 67108864 bytes become
// about 89.5 million characters. Three times LIMIT leaves room for that and the envelope.
constexpr std::uint64_t kSealedLimit = 3 * LIMIT;
constexpr std::int64_t kMaxEntries = 500;
// The main database carries no extension of its own; it is copied and
// restored like every ".sqlite" file, never as raw bytes.
constexpr std::string_view kMainDatabase = "zud.avorir";

// The name's text from its last dot on, when that dot is neither the first
// nor the last character.
std::string extension(std::string_view name) {
  const auto dot = name.rfind('.');
  // A name that is all extension has none here: "a.json" gives ".json", while ".json" and "a."
  // give empty text.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return std::string(name.substr(dot));
}

bool is_database(std::string_view name) {
  return extension(name) == ".sqlite" || name == kMainDatabase;
}

bool is_state_file(std::string_view name) {
  const std::string ext = extension(name);
  return ext == ".sqlite" || ext == ".json" || ext == ".protected";
}

std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compares whole components, so "/s/data2" is not inside "/s/data" although the text begins alike.
// A folder is inside itself. Nothing is resolved here, so callers pass paths without ".." parts.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// A missing entry is no link: the error is dropped and the answer is false, so restore can test
// targets that do not exist yet.
bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// The path's own entry or a folder between it and root is a link, or it
// leads out of root once links are resolved.
bool leads_through_link(const fs::path& path, const fs::path& root) {
  if (!inside(resolved_path(path), root)) return true;
  // Resolving alone would let through a link that points to another place within root, so each
  // entry is looked at too. For root "/s" and "/s/data/a.json" the walk tests a.json, data and
  // "/s", then stops.
  for (fs::path at = path;; at = at.parent_path()) {
    if (is_link(at)) return true;
    if (at == root || !inside(at, root) || at == at.parent_path()) return false;
  }
}

std::string to_string(const sqlite::Blob& blob) { return {blob.begin(), blob.end()}; }

// A consistent image of a database that another process may still hold open.
std::string database_image(const fs::path& path) {
  sqlite::Connection source = sqlite::Connection::open(path, {.read_only = true});
  sqlite::Connection copy = sqlite::Connection::open_memory();
  // SQLite's backup also reads committed pages that are still in a write-ahead log; copying the
  // main file's bytes would miss them.
  source.backup_to(copy);
  return to_string(copy.serialize());
}

std::string relative_name(const fs::path& file, const fs::path& root) {
  return fs::relative(file, root).generic_string();
}

// True when a whole component equals "identity": "data/identity/a.json" matches,
// "data/identity.json" does not.
bool in_identity_folder(std::string_view name) {
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "identity") return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return text;
}

bool selection_order(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) {
                                        return lowered(x.string()) < lowered(y.string());
                                      });
}

const std::string& text_field(const json::Value& object, const char* key) {
  if (!object.is_object()) throw TypeError("Respaldo: se esperaba un objeto");
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    throw TypeError(std::string("Respaldo: falta el texto \"") + key + "\"");
  }
  return found->get_ref<const std::string&>();
}

const json::Value& list_field(const json::Value& object, const char* key) {
  if (!object.is_object()) throw TypeError("Respaldo: se esperaba un objeto");
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) {
    throw TypeError(std::string("Respaldo: falta la lista \"") + key + "\"");
  }
  return *found;
}

bool schema_is(const json::Value& object, std::string_view schema) {
  if (!object.is_object()) throw TypeError("Respaldo: se esperaba un objeto");
  const auto found = object.find("schema");
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == schema;
}

// --- restore writes ---

void write_durably(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw OsError("No se pudo escribir " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      const int saved = errno;
      ::close(fd);
      throw OsError("No se pudo escribir " + path.string() + ": " + std::strerror(saved));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // The bytes must reach the disk before the caller renames the file into place; otherwise a power
  // loss could leave the final name on incomplete content.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) throw OsError("No se pudo guardar " + path.string());
}

// Writes the whole list again each time, so the journal on disk tells by itself how far a restore
// got: "restoring" with the paths finished so far, or "complete".
void write_journal(const fs::path& root, std::string_view phase,
                   const std::vector<std::string>& restored) {
  identity::atomic_json(
      root / kJournal,
      json::Value{{"schema", "zivora.state-restore.v1"}, {"phase", phase}, {"restored", restored}});
}

}  // namespace

identity::Protector default_protector() {
  return [](std::string_view value, bool decode) { return identity::protect(value, decode); };
}

Selection selected(const fs::path& config_path) {
  const fs::path config = fs::canonical(fs::absolute(config_path));
  const fs::path root = config.parent_path();
  const json::Value settings = json::parse_strict([&] {
    std::string text = read_file_bytes(config);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
  }());
  if (!settings.is_object()) throw TypeError("La configuración no es un objeto JSON");
  std::string data_dir = "data";
  if (const auto found = settings.find("dataDir"); found != settings.end()) {
    if (!found->is_string()) throw TypeError("\"dataDir\" no es un texto");
    data_dir = found->get<std::string>();
  }
  const fs::path data = resolved_path(root / data_dir);
  // Joining an absolute dataDir discards root, and "../x" climbs out of it. Either is refused
  // unless it resolves to a place within root, since stored names are relative to root.
  if (!inside(data, root))
    throw InvalidValue("Revisa la carpeta externa de datos antes de migrar.");

  std::vector<fs::path> files{config};
  std::error_code error;
  if (fs::is_directory(data)) {
    for (const auto& entry : fs::directory_iterator(data)) {
      const std::string name = entry.path().filename().string();
      // Looks at direct children only. Write-ahead logs such as "a.sqlite-wal" do not match; their
      // committed content comes in through the database image.
      if (entry.is_regular_file() && (is_state_file(name) || name == kMainDatabase)) {
        files.push_back(entry.path());
      }
    }
    for (const char* folder : {"identity", "legal"}) {
      if (!fs::is_directory(data / folder)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(data / folder)) {
        if (entry.is_regular_file() && is_state_file(entry.path().filename().string())) {
          files.push_back(entry.path());
        }
      }
    }
    const fs::path support = data / "support";
    if (fs::is_regular_file(support / "support.sqlite"))
      files.push_back(support / "support.sqlite");
    if (fs::is_directory(support)) {
      for (const auto& entry : fs::directory_iterator(support)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && lowered(name).ends_with(".protected") &&
            name != "performance.protected") {
          files.push_back(entry.path());
        }
      }
    }
  }
  // is_regular_file and is_directory follow links, so linked files may have been gathered above;
  // one such file refuses the whole selection instead of being skipped.
  for (const fs::path& file : files) {
    if (leads_through_link(file, root)) throw InvalidValue("El respaldo no admite enlaces.");
  }
  std::sort(files.begin(), files.end(), selection_order);
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return {root, files};
}

json::Value capture(const fs::path& config_path, const fs::path& destination, bool idle,
                    const identity::Protector& protector) {
  if (!idle)
    throw InvalidValue("Espera a que terminen partida, grabación, transmisión y exportaciones.");
  const Selection selection = selected(config_path);
  std::error_code error;
  if (fs::exists(fs::symlink_status(destination, error))) {
    throw InvalidValue("No se sobrescribe un respaldo anterior.");
  }

  zip::ArchiveWriter archive;
  json::Value records = json::Value::array();
  std::uint64_t total = 0;
  for (const fs::path& file : selection.files) {
    std::string content =
        is_database(file.filename().string()) ? database_image(file) : read_file_bytes(file, LIMIT);
    // Counts uncompressed bytes and stops at the first file that goes over: 40 MiB followed by 30
    // MiB exceeds the 64 MiB limit and is refused.
    total += content.size();
    if (total > LIMIT)
      throw InvalidValue("El estado supera el límite de respaldo; solicita revisión.");
    const std::string name = relative_name(file, selection.root);
    // The digest is taken from the very bytes that go into the archive, before they are moved
    // away; reading the file again could give other content.
    records.push_back(
        {{"path", name}, {"sha256", sha256_hex(content)}, {"identity", in_identity_folder(name)}});
    archive.add(name, std::move(content));
  }
  json::Value manifest{{"schema", "zivora.state-snapshot.v1"},
                       {"config", fs::path(config_path).filename().string()},
                       {"files", std::move(records)},
                       {"mediaIncluded", false},
                       {"privateKeysExported", false}};
  archive.add(std::string(kManifestEntry), json::write(manifest, {.sort_keys = false,
                                                                  .ascii_only = true,
                                                                  .item_separator = ", ",
                                                                  .key_separator = ": "}));
  const std::string bytes = archive.finish();
  if (bytes.size() > LIMIT) throw InvalidValue("El respaldo comprimido supera el límite.");
  const std::string sealed = protector(identity::base64_encode(bytes), false);
  identity::atomic_json(
      destination, json::Value{{"schema", "zivora.protected-snapshot.v1"}, {"encrypted", sealed}});
  return manifest;
}

Contents inspect(const fs::path& snapshot, const identity::Protector& protector) {
  if (is_link(snapshot)) throw InvalidValue("Respaldo no válido.");
  if (fs::file_size(snapshot) > kSealedLimit) throw InvalidValue("Respaldo no válido.");
  const json::Value envelope = json::parse_strict(read_file_bytes(snapshot, kSealedLimit));
  if (!schema_is(envelope, "zivora.protected-snapshot.v1"))
    throw InvalidValue("Formato de respaldo no válido.");
  const std::string text = protector(text_field(envelope, "encrypted"), true);
  const auto bytes = identity::decode_strict_base64(text);
  if (!bytes) throw InvalidValue("Respaldo: el contenido no es base64");

  const zip::ArchiveReader archive(*bytes);
  // Uses the sizes the archive declares, before an entry is unpacked, so a small file that would
  // expand hugely is refused early.
  if (archive.entries() > kMaxEntries || archive.declared_size(LIMIT) > LIMIT) {
    throw InvalidValue("Respaldo excesivo.");
  }
  Contents contents{json::parse_strict(archive.read(std::string(kManifestEntry))), {}};
  if (!schema_is(contents.manifest, "zivora.state-snapshot.v1")) {
    throw InvalidValue("Inventario de respaldo no válido.");
  }
  std::set<std::string> seen;
  for (const json::Value& record : list_field(contents.manifest, "files")) {
    const std::string& path = text_field(record, "path");
    // The added slashes let one search find ".." at the start, middle or end: "../a" becomes
    // "/../a/". A name like "a..b" does not match.
    const bool dot_dot = ("/" + path + "/").find("/../") != std::string::npos;
    if (path.starts_with("/") || dot_dot || path.find_first_of("\\:") != std::string::npos ||
        !seen.insert(path).second) {
      throw InvalidValue("Ruta de respaldo no válida.");
    }
    std::string content = archive.read(path);
    if (sha256_hex(content) != text_field(record, "sha256")) {
      throw InvalidValue("Integridad de respaldo inválida.");
    }
    // Each record either adds one file here or ends the call, so files and records share their
    // indexes, as restore requires.
    contents.files.emplace_back(path, std::move(content));
  }
  return contents;
}

json::Value restore(const fs::path& snapshot, const fs::path& config_path, bool idle,
                    const identity::Protector& protector) {
  if (!idle) throw InvalidValue("La restauración requiere inactividad.");
  const fs::path root = fs::canonical(fs::absolute(config_path)).parent_path();
  const Contents contents = inspect(snapshot, protector);
  if (text_field(contents.manifest, "config") != fs::path(config_path).filename().string()) {
    throw InvalidValue("La configuración no corresponde a este respaldo.");
  }
  const json::Value& records = contents.manifest.at("files");

  // Paths and identity are settled for the whole list before anything is written, so a refusal at
  // the last file leaves the installation as it was.
  std::vector<bool> identity_files;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& [path, content] = contents.files[i];
    const fs::path target = root / path;
    if (leads_through_link(target, root)) throw InvalidValue("La restauración no admite enlaces.");
    const auto identity = records[i].find("identity");
    if (identity == records[i].end() || !identity->is_boolean()) {
      throw TypeError("Respaldo: falta \"identity\" en " + path);
    }
    identity_files.push_back(identity->get<bool>());
    // An identity file must still be present with exactly the snapshot's bytes. One changed byte
    // refuses the whole restore, since bringing back the other files would pair them with an
    // identity state from another time.
    if (identity_files.back() && (!fs::is_regular_file(fs::symlink_status(target)) ||
                                  read_file_bytes(target, LIMIT) != content)) {
      throw InvalidValue(
          "El estado de identidad de esta instalación cambió; no se revierte el estado. Solicita "
          "una revisión de recuperación.");
    }
  }

  std::vector<std::string> images(contents.files.size());
  for (std::size_t i = 0; i < contents.files.size(); ++i) {
    const auto& [path, content] = contents.files[i];
    if (!is_database(last_component(path))) continue;
    // Works on a copy because header bytes 18 and 19, the write and read format versions, are
    // changed below: 2 stands for a write-ahead log, 1 for a rollback journal.
    std::string image = content;
    // A SQLite header is 100 bytes long and starts with a 16-byte text whose last byte is zero;
    // the explicit length keeps that zero in the comparison.
    if (image.size() < 100 ||
        image.compare(0, 16, std::string_view("SQLite format 3\0", 16)) != 0) {
      throw InvalidValue("Base de respaldo no válida.");
    }
    // Loaded whole into memory, a write-ahead-log header would stop SQLite.
    image[18] = 1;
    image[19] = 1;
    sqlite::Connection check = sqlite::Connection::deserialize(
        std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    const auto verdict = check.query_one("PRAGMA integrity_check");
    // A sound database answers with the single row "ok"; otherwise the first row describes a
    // problem, so one row is enough. No row or a NULL is refused too.
    if (!verdict || verdict->get<std::optional<std::string>>(0) != "ok") {
      throw InvalidValue("Base de respaldo dañada.");
    }
    images[i] = std::move(image);
  }

  std::vector<std::string> restored;
  // Written before the first change, so a restore that stops early can be told from one that never
  // began.
  write_journal(root, "restoring", restored);
  for (std::size_t i = 0; i < contents.files.size(); ++i) {
    if (identity_files[i]) continue;
    const auto& [path, content] = contents.files[i];
    const fs::path target = root / path;
    fs::create_directories(target.parent_path());
    if (is_database(last_component(path))) {
      const sqlite::Connection image = sqlite::Connection::deserialize(
          std::span(reinterpret_cast<const std::uint8_t*>(images[i].data()), images[i].size()));
      // Copying into the opened target lets SQLite deal with the existing database's own journal
      // files, which swapping the file underneath them would leave mismatched.
      sqlite::Connection into = sqlite::Connection::open(target);
      image.backup_to(into);
    } else {
      // The partial file sits in the target's folder, so the rename stays on one file system and
      // swaps the old content for the new in one step.
      fs::path partial = target;
      partial += ".restore-partial";
      write_durably(partial, content);
      fs::rename(partial, target);
    }
    // Listed only once the file is in place. A stop between the two leaves that file written but
    // unlisted: after a, b and an interrupted c the journal names a and b, still "restoring".
    restored.push_back(path);
    write_journal(root, "restoring", restored);
  }
  write_journal(root, "complete", restored);
  return json::Value{{"restored", restored}, {"identityPreserved", true}, {"mediaTouched", false}};
}

}  // namespace zivora::snapshot
