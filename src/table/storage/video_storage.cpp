#include "table/storage/video_storage.h"

#include <mutex>
#include <system_error>

#include "common/api_error.h"
#include "common/problem_log.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/installation_identity.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "platform/volumes.h"
#include "shared/media/media_files.h"
#include "shared/media/media_locations.h"
#include "table/store/store_core.h"

namespace zivora::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kDialogLimit{180};
constexpr std::size_t kMaxPathCharacters = 1000;
constexpr std::string_view kProbeBytes = "zivora-storage-check";
constexpr const char* kDialogTitle = "Selecciona la carpeta para los videos de Korvane Zivora Z9Q";

constexpr const char* kBusy =
    "Finaliza o recupera la grabación y espera a que terminen las exportaciones antes de cambiar "
    "la ubicación.";
constexpr const char* kUpdating = "Espera a que termine la actualización.";
constexpr const char* kInvalidFolder = "Escribe una carpeta local válida";
constexpr const char* kNotAbsolute = "Selecciona una ruta absoluta en un disco local";
constexpr const char* kNoDrive = "La unidad local no está disponible. Reconéctala o elige otra.";
// A folder on a drive that is there but holds no recordings for long, by
// what that drive is.
constexpr const char* kMemoryDrive =
    "Esa carpeta está en una unidad en memoria (RAM), que se vacía al apagar o reiniciar la "
    "computadora: se perderían las grabaciones. Elige una carpeta en un disco local.";
constexpr const char* kNetworkDrive =
    "Esa carpeta está en una unidad de red, que se desconecta cuando falla la red: la grabación "
    "se cortaría. Elige una carpeta en un disco local.";
constexpr const char* kOpticalDrive =
    "Esa carpeta está en un disco óptico, que no admite grabaciones continuas. Elige una carpeta "
    "en un disco local.";
constexpr const char* kSystemDrive =
    "Esa carpeta no está en un disco sino en una unidad del sistema, que no conserva archivos. "
    "Elige una carpeta en un disco local.";
constexpr const char* kLinked = "Elige una carpeta directa, sin enlaces ni uniones de carpetas";
constexpr const char* kDriveRoot =
    "Crea o selecciona una carpeta para los videos, no la raíz del disco";
constexpr const char* kNotFolder = "La ruta debe ser una carpeta, no un archivo";
constexpr const char* kForeign =
    "Elige una carpeta vacía o una carpeta de videos de esta instalación. No se modificarán "
    "archivos ajenos.";
constexpr const char* kUnwritable =
    "No se puede escribir en esa carpeta. Revisa los permisos y el espacio disponible.";
constexpr const char* kNoDialog = "No se pudo abrir el selector. Escribe la ruta de la carpeta.";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Why a folder on no local drive is refused: the drive it is on is of a
// kind that cannot keep recordings, or there is none.
const char* no_drive_refusal(const std::optional<platform::Mount>& holder) {
  if (!holder) return kNoDrive;
  switch (platform::no_drive_kind(*holder)) {
    case platform::NoDriveKind::memory:
      return kMemoryDrive;
    case platform::NoDriveKind::network:
      return kNetworkDrive;
    case platform::NoDriveKind::optical:
      return kOpticalDrive;
    case platform::NoDriveKind::other:
      break;
  }
  return kSystemDrive;
}

}  // namespace

VideoStorage::VideoStorage(store::StoreCore& store) : store(store) {
  // The media folder's marker is written at its top: a save cut short
  // leaves its temporary there (a drive taken out is swept when it is back
  // at a later start).
  try {
    // Only a root that is this installation's: another disk mounted in the
    // drive's place is left alone.
    const fs::path root = media::current_root(*store.config());
    if (root != store.data && store.owns_media_root(root)) platform::sweep_temporaries(root);
  } catch (const std::exception& problem) {
    // The folder's status says what is wrong with it; the sweep waits.
    log_problem("carpeta de videos", problem.what());
  }
}

std::vector<platform::Mount> VideoStorage::mounts() const {
  const platform::MountTable& table = store.options().mounts;
  return table ? table() : platform::system_mounts();
}

json::Value VideoStorage::drives() const {
  json::Value list = json::Value::array();
  for (const platform::Drive& drive : platform::local_drives(mounts())) {
    try {
      const platform::VolumeSpace space = platform::volume_space(drive.root);
      list.push_back(
          {{"path", drive.root.string()}, {"totalBytes", space.total}, {"freeBytes", space.free}});
    } catch (const OsError&) {
      // A reader without its card and the like: not on offer.
    }
  }
  return list;
}

std::string VideoStorage::busy_reason() const {
  const bool busy = store.db([](sqlite::Connection& connection) {
    return connection
               .query_one(
                   "SELECT 1 FROM sessions WHERE status IN "
                   "('starting','recording','closing','interrupted')")
               .has_value() ||
           connection.query_one("SELECT 1 FROM clips WHERE status='exporting'").has_value();
  });
  return busy ? kBusy : store.update_pending ? kUpdating : "";
}

json::Value VideoStorage::status() const {
  const json::Value config = *store.config();
  const fs::path root = media::current_root(config);
  const std::string reason = busy_reason();
  json::Value value;
  value["directory"] = root.string();
  value["stateDirectory"] = store.data.string();
  // The empty mount point a drive leaves behind is no folder for videos.
  value["available"] = store.media_root_present(root);
  value["canChange"] = reason.empty();
  value["reason"] = reason;
  value["drives"] = drives();
  return value;
}

json::Value VideoStorage::folder() const {
  const platform::FolderDialog dialog = platform::choose_folder(kDialogTitle, kDialogLimit);
  using Outcome = platform::FolderDialog::Outcome;
  if (dialog.outcome == Outcome::NoDesktop || dialog.outcome == Outcome::Failed) {
    throw ApiError(503, kNoDialog);
  }
  const std::string directory = trimmed(dialog.folder);
  return {{"directory", directory}, {"cancelled", directory.empty()}};
}

std::string VideoStorage::installation_id() const {
  return store.installation_identity->installation_id();
}

fs::path VideoStorage::validate(const json::Value& value) const {
  // 1. A text of at most 1000 characters without control characters.
  if (!value.is_string()) throw ApiError(422, kInvalidFolder);
  const std::string& text = value.get_ref<const std::string&>();
  if (trimmed(text).empty() || character_count(text) > kMaxPathCharacters) {
    throw ApiError(422, kInvalidFolder);
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) throw ApiError(422, kInvalidFolder);
  }
  // 2. Absolute, and neither a network share nor a device path.
  const fs::path path(trimmed(text));
  if (!path.is_absolute() || path.string().starts_with("//")) throw ApiError(422, kNotAbsolute);
  // 3. On a fixed or removable local drive.
  const std::vector<platform::Mount> table = mounts();
  const std::optional<platform::Drive> drive = platform::local_drive_of(path, table);
  if (!drive) throw ApiError(422, no_drive_refusal(platform::mount_holding(path, table)));
  // 4. No link on the path as written, and no mount point below the drive.
  for (fs::path at = path;; at = at.parent_path()) {
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(at, error))) throw ApiError(422, kLinked);
    // The drive's own mount point is where the drive begins, not a link.
    const fs::path inside = at.lexically_normal().lexically_relative(drive->root);
    const bool below_drive = !inside.empty() && inside != "." && *inside.begin() != "..";
    bool linked = false;
    try {
      linked = below_drive && platform::is_link_or_mount_point(at);
    } catch (const OsError&) {
      // An entry this account may not examine cannot be told apart; the
      // write probe below refuses a folder behind it.
    }
    if (linked) throw ApiError(422, kLinked);
    if (at == at.parent_path()) break;
  }
  // From here on a path this account may not examine, or whose names are
  // too long for the drive, is a folder it cannot write to.
  fs::path root;
  const std::string digest = media::owner_digest(store.data);
  bool data_folder = false;
  try {
    // 5. and 6. Links resolved, no trailing separator, not a drive root.
    root = fs::weakly_canonical(fs::absolute(path));
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    const std::optional<platform::Drive> root_drive = platform::local_drive_of(root, table);
    if (root == root.root_path() || (root_drive && root_drive->root == root)) {
      throw ApiError(422, kDriveRoot);
    }
    // 7. A folder, when it exists.
    const bool exists = fs::exists(fs::symlink_status(root));
    if (exists && !fs::is_directory(root)) throw ApiError(422, kNotFolder);
    // 8. and 9. Empty, or marked as this installation's.
    data_folder = root == store.data;
    if (exists && !data_folder && !store.owns_media_root(root) && !fs::is_empty(root)) {
      throw ApiError(409, kForeign);
    }
    // 10. Writable, with room for recordings.
    fs::create_directories(root);
    // A folder below the floor every recorder keeps free would interrupt
    // each recording at its first pass.
    if (store.free_bytes(root) < store.minimum_free_bytes()) throw ApiError(422, kUnwritable);
    platform::probe_write(root, kProbeBytes);
  } catch (const OsError&) {
    throw ApiError(422, kUnwritable);
  } catch (const fs::filesystem_error&) {
    throw ApiError(422, kUnwritable);
  }
  // 11. The marker, written once.
  std::error_code error;
  const fs::path marker = root / media::kMediaMarker;
  if (!data_folder && fs::symlink_status(marker, error).type() == fs::file_type::not_found) {
    json::Value content = {{"owner", digest}, {"product", media::kProduct}};
    if (const std::string id = installation_id(); !id.empty()) content["installation"] = id;
    identity::atomic_json(marker, content);
  }
  return root;
}

json::Value VideoStorage::save(const json::Value& body) {
  const auto idle = [this] {
    if (const std::string reason = busy_reason(); !reason.empty()) throw ApiError(409, reason);
  };
  // Refused before the folder is looked at.
  store.serialized(idle);
  store.config_file();
  // On the chosen drive, which may hang: without the Store's lock, and the
  // table found idle again, in one step with the save.
  const auto requested = body.find("directory");
  const fs::path root = validate(requested == body.end() ? json::Value() : *requested);
  store.serialized([&] {
    idle();
    store.save_config([&](json::Value& next) { next["mediaDirectory"] = root.string(); });
  });
  json::Value answer = {{"saved", true}};
  const json::Value after = status();
  for (const auto& [key, value] : after.items()) answer[key] = value;
  return answer;
}

}  // namespace zivora::storage
