/*
 * Turns the state folder of an installation into a JSON record of what a cleanup deletes and what
 * it keeps. `context` settles the paths and refuses any layout but the standard one; then the
 * media are listed, the fixed names are expanded into a set of files, and the mode adds the media
 * to that set or takes them out. What is left over in the state folder is reported as unknown.
 * Paths are gathered in ordered sets, so an unchanged file system gives the same order twice, as
 * comparing two plans needs.
 */
#include "services/install/cleanup_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "base/program/build_constants.h"
#include "base/program/config.h"
#include "common/file_bytes.h"
#include "platform/errors.h"
#include "services/install/media_inventory.h"
#include "shared/host_control/host_contract.h"
#include "shared/media/media_files.h"

namespace zivora::install {

namespace fs = std::filesystem;

namespace {

// These four lists decide what counts as the program's own. A file under none of these names, and
// not media or the catalogue, ends up in "unknown" and stays, so a new state file needs an entry
// here.
constexpr std::array<const char*, 6> STATE_FILES = {
    "config.json",     "desktop-window.json", host_control::kHostStartLock,
    "initialize.lock", "launcher-error.log",  "window-control.json"};
constexpr std::array<const char*, 4> STATE_DIRS = {"edge-admin", "edge-profile", "launch-pages",
                                                   "updates"};
constexpr std::array<const char*, 12> DATA_FILES = {
    "capture.log",          "connection-error.log",
    "desktop-gateway.log",  "desktop-host.lock",
    "desktop-recorder.log", "desktop-replay.log",
    "desktop-stop.json",    host_control::kStopResultFile,
    "replay.log",           "scoreboard.sqlite",
    "table-access.log",     "zud.avorir"};
constexpr std::array<const char*, 8> DATA_DIRS = {
    "broadcast-buffer", "camera-network", "center-link",        "korvane-bridge",
    "replay-cache",     "table-live",     "table-review-cache", "identity"};

struct Context {
  fs::path config;
  fs::path state;
  fs::path data;
  json::Value values;
};

Context context(const fs::path& config_path) {
  Context found;
  found.config = safe(config_path);
  found.state = found.config.parent_path();
  const std::string base = program::local_app_data();
  if (base.empty()) throw OsError("LOCALAPPDATA no está definido");
  const fs::path expected = safe(fs::path(base) / program::STATE_DIRECTORY);
  // The state folder is taken from the config path, so it must equal the one expected for this
  // edition. Otherwise a config path elsewhere would choose which folder is cleaned.
  if (found.state != expected || found.config.filename() != "config.json") {
    throw InvalidValue(
        "La limpieza completa requiere la carpeta de datos propia de esta edición. La "
        "desinstalación conservando datos sigue disponible.");
  }
  found.values = json::Value::object();
  std::error_code error;
  // A missing configuration is accepted: the values stay an empty object and the data folder falls
  // back to "data".
  if (fs::exists(fs::symlink_status(found.config, error))) {
    std::string text = read_file_bytes(found.config);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    found.values = json::parse_strict(text);
    if (!found.values.is_object()) throw TypeError("La configuración debe ser un objeto JSON");
  }
  fs::path data_dir = "data";
  if (const auto given = found.values.find("dataDir"); given != found.values.end()) {
    if (!given->is_string()) throw TypeError("dataDir debe ser un texto");
    data_dir = given->get<std::string>();
  }
  // An absolute `dataDir` replaces the state folder in this join: "/srv/v" gives "/srv/v" and is
  // refused below, while "./data" resolves to the standard folder and passes.
  found.data = safe(found.state / data_dir);
  if (found.data != found.state / "data")
    throw InvalidValue("La carpeta de datos personalizada requiere revisión; no se borrará.");
  return found;
}

json::Value texts(const std::set<fs::path>& paths) {
  json::Value list = json::Value::array();
  for (const fs::path& path : paths) list.push_back(path.string());
  return list;
}

}  // namespace

json::Value make_plan(const fs::path& config_path, const std::optional<std::string>& mode,
                      const Progress& progress) {
  // An empty optional differs from both texts, so a missing mode is refused here and the later
  // `*mode` always has a value.
  if (mode != "reset" && mode != "purge") throw InvalidValue("Modo de limpieza inválido");
  const Context where = context(config_path);
  std::error_code error;
  MediaInventory inventory;
  if (fs::is_directory(fs::symlink_status(where.data, error)))
    inventory = media_files(where.data, where.values, where.state, progress);

  std::set<fs::path> deleted;
  const auto add_tree = [&](const fs::path& path) {
    for (const fs::path& file : tree_files(path, progress)) deleted.insert(file);
  };
  // A listed name may be a file, a folder or absent; `tree_files` handles all three and adds
  // nothing for the last.
  for (const char* name : STATE_FILES) add_tree(where.state / name);
  for (const char* name : STATE_DIRS) add_tree(where.state / name);
  for (const std::string name : DATA_FILES) {
    add_tree(where.data / name);
    // The write-ahead log, shared memory and rollback journal of a database
    // go with it; the main database has no ".sqlite" name.
    if (name.ends_with(".sqlite") || name == "zud.avorir") {
      for (const char* companion : {"-wal", "-shm", "-journal"})
        add_tree(where.data / (name + companion));
    }
  }
  for (const char* name : DATA_DIRS) add_tree(where.data / name);

  const fs::path catalogue = where.state / CATALOG;
  if (*mode == "purge") {
    deleted.insert(inventory.media.begin(), inventory.media.end());
    if (fs::exists(fs::symlink_status(catalogue, error))) deleted.insert(safe(catalogue));
    for (const fs::path& root : inventory.roots) {
      if (root != where.data) deleted.insert(safe(root / media::kMediaMarker));
    }
  } else {
    // Must follow the trees above, since media may lie inside a listed folder and would have been
    // added with it.
    for (const fs::path& file : inventory.media) deleted.erase(file);
  }

  json::Value unknown = json::Value::array();
  // The data folder lies inside the state folder, so this walk covers both. In a reset the
  // catalogue is kept but named in neither list.
  for (const fs::path& file : tree_files(where.state, progress)) {
    if (!deleted.contains(file) && !inventory.media.contains(file) && file != catalogue)
      unknown.push_back(file.string());
  }

  json::Value files = json::Value::array();
  for (const fs::path& file : deleted) {
    struct stat info {};
    // The file may have changed since it was collected: one that is gone or has become a link ends
    // the plan with an exception, and another kind of entry is left out.
    if (::lstat(file.c_str(), &info) != 0)
      throw std::system_error(errno, std::generic_category(), file.string());
    if (S_ISLNK(info.st_mode))
      throw InvalidValue("La lista cambió durante la revisión: " + file.string());
    if (!S_ISREG(info.st_mode)) continue;
    json::Value entry = json::Value::object();
    entry["path"] = file.string();
    entry["size"] = static_cast<std::int64_t>(info.st_size);
    // Whole nanoseconds, so that two writes within one second can still differ: 1700000000 s and 5
    // ns give 1700000000000000005.
    entry["mtime"] = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    files.push_back(entry);
  }

  json::Value plan = json::Value::object();
  plan["interruptedSessions"] = inventory.interrupted;
  plan["unknown"] = unknown;
  plan["version"] = 1;
  plan["mode"] = *mode;
  plan["state"] = where.state.string();
  plan["data"] = where.data.string();
  plan["config"] = where.config.string();
  plan["files"] = files;
  // In a purge the media are already among "files", so nothing is listed as kept.
  plan["preserved"] = *mode == "reset" ? texts(inventory.media) : json::Value::array();
  plan["roots"] = texts(inventory.roots);
  return plan;
}

}  // namespace zivora::install
