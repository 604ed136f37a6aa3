/*
 * Builds the list of media files and media roots of one installation without writing anything.
 * read_database collects sessions, clips and mapped roots, and refuses while a recording or an
 * export is running. media_files then gathers the candidate roots, proves each one, and only
 * afterwards goes through session folders, clip names and the catalogue. That order matters,
 * because catalogue files are checked against the finished set of roots. A refusal is thrown, so
 * the caller gets a complete inventory or none.
 */
#include "services/install/media_inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <system_error>
#include <vector>

#include "common/file_bytes.h"
#include "common/sqlite.h"
#include "platform/errors.h"
#include "shared/media/media_files.h"
#include "shared/media/media_locations.h"
#include "shared/program_install/preconditions.h"

namespace zivora::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffixes[] = {".mp4", ".partial.mp4", ".txt", ".error.log"};

// symlink_status does not follow links, so a link to a regular file answers false. A missing or
// unreadable path also answers false, since the error code keeps the call from throwing.
bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// The pattern is compiled once. regex_match must cover the whole text, so an id with anything
// extra before or after it fails.
bool is_clip_id(const std::string& text) {
  static const std::regex pattern(media::CLIP_ID);
  return std::regex_match(text, pattern);
}

// Nothing for a NULL or a number, which leaves the choice to the caller: a bad id is refused, a
// bad media_roots row is skipped.
std::optional<std::string> text_cell(const sqlite::Row& row, std::size_t index) {
  if (const auto* text = std::get_if<std::string>(&row.cell(index))) return *text;
  return std::nullopt;
}

// A JSON object read from a small file; an empty object when it is not a
// regular file.
json::Value read_object(const fs::path& path, const char* what) {
  if (!is_regular(path)) return json::Value::object();
  const json::Value value = json::parse_strict(read_file_bytes(path));
  if (!value.is_object())
    throw TypeError(std::string(what) + " no es un objeto JSON: " + path.string());
  return value;
}

// A missing key is an empty list, but a value of another shape throws, so that a damaged catalogue
// stops the job instead of silently shortening the list.
std::vector<std::string> text_list(const json::Value& catalogue, const char* key) {
  std::vector<std::string> texts;
  const auto found = catalogue.find(key);
  if (found == catalogue.end()) return texts;
  if (!found->is_array()) throw TypeError(std::string("El catálogo de videos no lista ") + key);
  for (const json::Value& item : *found) {
    if (!item.is_string()) throw TypeError(std::string("El catálogo de videos no lista ") + key);
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Session ids are checked while they are read; clip cells stay optional here and are checked in
// media_files.
struct Database {
  std::vector<std::string> sessions;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> clips;
  std::map<std::string, std::string> roots;
  std::int64_t interrupted = 0;
};

Database read_database(const fs::path& data) {
  Database found;
  const fs::path path = data / media::kDatabaseName;
  // Without a database file the lists stay empty, and the configured folder and the catalogue can
  // still contribute.
  if (!is_regular(path)) return found;
  sqlite::Connection connection = sqlite::Connection::open(
      safe(path), {.read_only = true, .busy_timeout = std::chrono::seconds(5)});
  // The table names are read first because a query on a missing table would fail; a database
  // without media_roots just maps nothing.
  std::set<std::string> tables;
  for (const sqlite::Row& row :
       connection.query("SELECT name FROM sqlite_master WHERE type='table'"))
    if (const auto name = text_cell(row, 0)) tables.insert(*name);
  if (tables.contains("sessions")) {
    if (connection.query_one(
            "SELECT 1 FROM sessions WHERE status IN ('starting','recording','closing')")) {
      throw InvalidValue("Finaliza la grabación antes de limpiar los datos.");
    }
    found.interrupted =
        connection.query_one("SELECT count(*) FROM sessions WHERE status='interrupted'")
            ->get<std::int64_t>(0);
    // Interrupted sessions are accepted only once services_stopped agrees; their count goes to the
    // caller in the inventory.
    if (found.interrupted != 0 && !services_stopped(data)) {
      throw InvalidValue(
          "Hay una grabación interrumpida y Zivora no ha terminado de cerrar. Cierra Zivora antes "
          "de preparar la limpieza.");
    }
    for (const sqlite::Row& row : connection.query("SELECT id FROM sessions")) {
      const auto id = text_cell(row, 0);
      // The id later becomes a folder name under a media root, so a malformed one ends the whole
      // job and is not skipped.
      if (!id || !media::is_session_id(*id))
        throw InvalidValue("Identificador de grabación inválido");
      found.sessions.push_back(*id);
    }
  }
  if (tables.contains("clips")) {
    if (connection.query_one("SELECT 1 FROM clips WHERE status='exporting'")) {
      throw InvalidValue("Espera a que termine la exportación de clips.");
    }
    for (const sqlite::Row& row : connection.query("SELECT id,session_id FROM clips"))
      found.clips.emplace_back(text_cell(row, 0), text_cell(row, 1));
  }
  if (tables.contains("media_roots")) {
    for (const sqlite::Row& row : connection.query("SELECT session_id,root FROM media_roots")) {
      const auto sid = text_cell(row, 0);
      const auto root = text_cell(row, 1);
      // If a session appears twice, the row read last wins.
      if (sid && root) found.roots[*sid] = *root;
    }
  }
  return found;
}

// The catalogue's file accepted only in a session's or a clip's place
// directly under a verified root.
bool catalogued_media(const fs::path& file, const std::set<fs::path>& roots) {
  for (const fs::path& root : roots) {
    if (!program_install::inside(file, root) || file == root) continue;
    // Under the root /m, the file /m/S/F has the two parts S and F, which must be a session id and
    // a session file name. Clips are judged by their whole relative path instead.
    const fs::path relative = file.lexically_relative(root);
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    if (parts.size() == 2 && media::is_session_id(parts[0].string()) &&
        media::is_session_file(parts[1].string())) {
      return true;
    }
    if (media::is_clip_file(relative.generic_string())) return true;
  }
  return false;
}

}  // namespace

MediaInventory media_files(const fs::path& data, const json::Value& config, const fs::path& state,
                           const Progress& progress) {
  MediaInventory inventory;
  const Database database = read_database(data);
  inventory.interrupted = database.interrupted;
  const json::Value catalogue = read_object(state / CATALOG, "El catálogo de videos");

  // The data folder always comes first; the others follow in the order found, with repeated texts
  // dropped.
  std::vector<std::string> candidates = {data.string()};
  const auto add_candidate = [&](const std::string& root) {
    if (std::find(candidates.begin(), candidates.end(), root) == candidates.end())
      candidates.push_back(root);
  };
  const auto configured = config.find("mediaDirectory");
  if (configured != config.end() && configured->is_string() &&
      !configured->get<std::string>().empty()) {
    add_candidate(safe(configured->get<std::string>()).string());
  }
  std::map<std::string, std::string> session_roots;
  for (const std::string& sid : database.sessions) {
    const auto mapped = database.roots.find(sid);
    // A session without a mapped root is looked for in the data folder.
    session_roots[sid] = mapped != database.roots.end() ? mapped->second : data.string();
    add_candidate(session_roots[sid]);
  }
  for (const std::string& root : text_list(catalogue, "roots")) add_candidate(root);

  // Computed from the data folder, so a marker written for another data folder does not match.
  const std::string owner = media::owner_digest(data);
  for (const std::string& candidate : candidates) {
    const fs::path root = safe(candidate);
    std::error_code error;
    // A drive that is not connected leaves no folder, or the empty mount
    // point it was plugged into.
    const bool unmarked = root != data && !is_regular(root / media::kMediaMarker);
    // Two cases are refused: no real folder (a link counts as none), and an empty folder without a
    // marker. A folder with files but no marker passes here and is refused by the marker check
    // below.
    if (!fs::is_directory(fs::symlink_status(root, error)) ||
        (unmarked && fs::is_empty(root, error) && !error)) {
      throw InvalidValue("Conecta la unidad de grabaciones antes de continuar: " + root.string());
    }
    if (root != data) {
      // A missing marker reads as an empty object, so both lookups give null and the comparison
      // fails. The data folder itself needs no marker.
      const json::Value marker =
          read_object(safe(root / media::kMediaMarker), "La marca de la carpeta de videos");
      if (marker.value("product", json::Value()) != media::kProduct ||
          marker.value("owner", json::Value()) != owner) {
        throw InvalidValue("No se reconoce la propiedad de la carpeta de videos: " + root.string());
      }
    }
    inventory.roots.insert(root);
  }

  for (const std::string& sid : database.sessions) {
    const fs::path folder = safe(fs::path(session_roots[sid]) / sid);
    std::error_code error;
    // A session whose folder is gone adds nothing and is no error.
    if (!fs::is_directory(fs::symlink_status(folder, error))) continue;
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename());
    // Directory iteration has no fixed order; sorting makes the progress calls within a folder
    // repeatable.
    std::sort(names.begin(), names.end());
    for (const fs::path& name : names) {
      if (!media::is_session_file(name.string())) continue;
      const fs::path file = folder / name;
      // Must come before is_regular, which answers false for a link and would let it be skipped
      // unnoticed.
      if (fs::is_symlink(fs::symlink_status(file, error)))
        throw InvalidValue(kLinkRefusal + file.string());
      if (!is_regular(file)) continue;
      inventory.media.insert(file);
      if (progress) progress(file);
    }
  }
  for (const auto& [cid, sid] : database.clips) {
    if (!cid || !sid || !is_clip_id(*cid) || !media::is_session_id(*sid))
      throw InvalidValue("Identificador de clip inválido");
    const auto mapped = session_roots.find(*sid);
    // A clip may outlive its session's row; it is then looked for in the data folder.
    const fs::path root = mapped != session_roots.end() ? fs::path(mapped->second) : data;
    for (const char* suffix : kSuffixes) {
      const fs::path file = safe(root / "clips" / (*cid + suffix));
      if (is_regular(file)) inventory.media.insert(file);
    }
  }
  for (const std::string& text : text_list(catalogue, "files")) {
    const fs::path file = safe(text);
    // The place is checked before existence: a misplaced entry is refused even if its file is
    // gone, while a well-placed missing file is left out.
    if (!catalogued_media(file, inventory.roots)) throw InvalidValue("Catálogo de videos inválido");
    if (is_regular(file)) inventory.media.insert(file);
  }
  return inventory;
}

}  // namespace zivora::install
