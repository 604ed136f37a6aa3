/*
 * Checks an update request against the signed manifest, the downloaded package and the
 * installation itself, then copies the program aside and starts the worker from that copy.
 * launch_update drives the sequence: every refusal of the ticket, package or owner comes before
 * earlier recovery folders are removed, and the space check comes before the new copy is made. The
 * functions share no memory; they pass state through files of the updates folder, where
 * request.json goes in and update-job.json inside the recovery folder comes out. The request is
 * deleted last, once the worker has been launched.
 */
#include "shared/update_launch/launcher.h"

#include <sys/stat.h>

#include "base/program/config.h"
#include "base/program/program_paths.h"
#include "common/json_members.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "shared/program_install/preconditions.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/volume_room.h"
#include "shared/updates/installer_package.h"
#include "shared/updates/update_files.h"
#include "shared/updates/update_profile.h"

namespace zivora::update_launch {

namespace fs = std::filesystem;

namespace {

// Bytes required beyond the measured sizes, 256 MiB, added to the sum in launch_update.
constexpr std::uintmax_t kInstallMargin = 268435456;

// Gives nullptr both for a missing key and for a value that is no object, so lookups can be
// chained without type checks. A key holding null still gives a pointer, which callers test
// themselves. The pointer refers into the given value and is valid only while that value lives
// unchanged.
const json::Value* member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// The pilot's "preview" applies only while the configuration names no manifest address of its own;
// a non-empty manifestUrl gives the configured channel its say again. A missing or null channel
// means "stable", but one of another type, such as 5, becomes an empty string instead of silently
// falling back to "stable".
std::string channel_of(const json::Value& config) {
  const json::Value* settings = member(config, "updates");
  const json::Value* url = settings != nullptr ? member(*settings, "manifestUrl") : nullptr;
  const bool has_url = url != nullptr && url->is_string() && !url->get<std::string>().empty();
  if (updates::pilot_enabled() && !has_url) return "preview";
  const json::Value* channel = settings != nullptr ? member(*settings, "channel") : nullptr;
  if (channel == nullptr || channel->is_null()) return "stable";
  return channel->is_string() ? channel->get<std::string>() : std::string();
}

}  // namespace

std::pair<fs::path, json::Value> validate_ticket(const json::Value& config,
                                                 const json::Value& ticket) {
  const fs::path directory = updates::update_directory(config);
  const json::Value* document = member(ticket, "manifest");
  // A ticket without a manifest is refused as a manifest without content.
  const updates::Verified verified =
      updates::verify_manifest(document != nullptr ? *document : json::Value(), channel_of(config),
                               updates::read_json(directory / "trusted-state.json"));
  const json::Value& payload = verified.payload;
  // Equal versions are refused too: with 1.9.0 running, 1.9.0 and 1.8.5 fail while 1.10.0 passes,
  // because the parts compare as numbers and not as text.
  if (updates::version_tuple(payload.at("version")) <=
      updates::version_tuple(updates::program_version()))
    throw updates::UpdateError("Se rechazó una versión anterior o ya instalada");
  // The file name comes from the digest in the verified payload, so no other field of the ticket
  // can choose which file is installed.
  const fs::path installer =
      directory / (payload.at("installer").at("sha256").get<std::string>() + ".exe");
  updates::verify_package(installer, payload);
  return {installer, payload};
}

void owned_installation(const fs::path& directory, const fs::path& config_path) {
  program_install::Marker marker;
  try {
    marker = program_install::installation_marker(directory);
  } catch (const std::exception&) {
    throw updates::UpdateError(
        "No se pudo leer el identificador de esta instalación. Envía prepare.log a soporte; no "
        "reinstales ni borres el perfil.");
  }
  if (!program_install::is_owner(marker.get("Owner", "product")))
    throw updates::UpdateError(
        "La carpeta no pertenece a una instalación reconocida de Zivora Z9Q. No se reemplazó el "
        "programa.");
  // The marker's recorded path must be an existing file that resolves to the same place as the
  // chosen configuration. The error_code overload makes an unreachable path count as no file, so
  // it ends in this refusal and not in a filesystem exception.
  const std::string recorded = marker.get("Owner", "configpath");
  std::error_code error;
  if (recorded.empty() || !fs::is_regular_file(recorded, error) ||
      program_install::resolved(recorded) != program_install::resolved(config_path)) {
    throw updates::UpdateError(
        "La configuración elegida no corresponde a esta instalación. No se mezclaron perfiles; "
        "solicita soporte.");
  }
}

void check_installer(const fs::path& installer, const json::Value& payload) {
  if (updates::installer_version(installer) != updates::version_tuple(payload.at("version")))
    throw updates::UpdateError("La versión del instalador no coincide con la publicación");
  updates::check_package(installer);
}

std::uintmax_t program_size(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    // Must come before the loop's increment, since that is the step that would enter a mount point
    // and count another volume's files.
    if (platform::is_link_or_mount_point(it->path())) {
      throw updates::UpdateError("La instalación contiene enlaces no admitidos");
    }
    if (it->is_regular_file()) total += it->file_size();
  }
  return total;
}

void copy_program(const fs::path& from, const fs::path& target) {
  fs::create_directories(target.parent_path());
  // create_directory returns false for a folder that already exists, which keeps a new copy from
  // mixing with the files of another one.
  if (!fs::create_directory(target))
    throw OsError("La carpeta de recuperación ya existe: " + target.string());
  program_install::on_volumes({{target, program_size(from)}}, "la copia de recuperación", [&] {
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator();
         ++it) {
      // Rebases each entry: with from "/a/prog", "/a/prog/lib/x" becomes target / "lib/x". The
      // iterator yields a folder before its contents, so the parent of each file already exists in
      // the target.
      const fs::path to = target / it->path().lexically_relative(from);
      const fs::file_status status = it->symlink_status();
      if (fs::is_directory(status)) {
        fs::create_directory(to);
        fs::permissions(to, status.permissions());
      } else if (fs::is_regular_file(status)) {
        program_install::copy_with_times(it->path(), to);
      }
    }
  });
}

void remove_earlier_recoveries(const fs::path& directory) {
  std::error_code error;
  if (!fs::is_directory(directory / "recovery", error)) return;
  // When status.json names no recovery folder, named is empty and every entry below recovery is
  // removed.
  const std::string named =
      json::text_member(updates::read_object(directory / "status.json"), "recoveryFolder");
  for (const auto& folder : fs::directory_iterator(directory / "recovery")) {
    if (named.empty() ||
        program_install::resolved(folder.path()) != program_install::resolved(named))
      fs::remove_all(folder.path());
  }
}

fs::path launch_update(const fs::path& config_path, const LaunchPlace& place) {
  if (!place.compiled) throw updates::UpdateError("Solo disponible en la instalación compilada");
  const json::Value config = program::load_config(config_path);
  const fs::path directory = updates::update_directory(config);
  const json::Value ticket = updates::read_json(directory / "request.json");
  const auto [installer, payload] = validate_ticket(config, ticket);
  check_installer(installer, payload);
  owned_installation(place.root, config_path);

  const fs::path root = program_install::resolved(place.root);
  const fs::path recovery =
      directory / "recovery" / ("v" + payload.at("version").get<std::string>() + "-" + uuid4_hex());
  // A recovery folder inside the program would be walked by its own copy and would lie in the very
  // folder being updated.
  if (program_install::inside(program_install::resolved(recovery), root))
    throw updates::UpdateError("La carpeta de recuperación debe estar fuera del programa");
  // Runs before free space is measured, so the room these old copies give back counts for this
  // update.
  remove_earlier_recoveries(directory);
  // Room for two program sizes, the installer and the margin: a 300 MiB program with a 100 MiB
  // installer needs 600 + 100 + 256 = 956 MiB free.
  const std::uintmax_t needed = 2 * program_size(root) + fs::file_size(installer) + kInstallMargin;
  const std::uintmax_t free =
      place.free_bytes ? place.free_bytes(directory) : platform::volume_free_bytes(directory);
  if (free < needed)
    throw updates::UpdateError("Falta espacio para respaldar e instalar la actualización");

  copy_program(root, recovery);
  const fs::path job = recovery / "update-job.json";
  const fs::path resolved_config = program_install::resolved(config_path);
  // at("manifest") finds its key here because validate_ticket has already refused a ticket without
  // one.
  json::Value record = {{"config", resolved_config.string()},
                        {"installDir", place.root.string()},
                        {"manifest", ticket.at("manifest")}};
  // Tells this job's recovery folder from every other: the request's own id.
  const json::Value request = updates::read_object(directory / "installing.json");
  const auto id = request.find(updates::kRequestId);
  if (id != request.end() && id->is_string()) record[updates::kRequestId] = *id;
  // Written before the worker starts, because the worker gets this path as its --job argument.
  identity::atomic_json(job, record);
  platform::SpawnOptions options;
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::append_to(directory / "worker.log");
  options.err = options.out;
  // Both the executable and the working directory belong to the copy, so the worker does not run
  // from the program folder it is to update.
  options.cwd = recovery;
  platform::launch_detached({(recovery / updates::kProgramName).string(), "--service", "update",
                             "--config", resolved_config.string(), "--job", job.string()},
                            options);
  // Only after the launch has returned: if an earlier step throws, request.json stays and the
  // update can be launched again.
  fs::remove(directory / "request.json");
  return recovery;
}

void launch_update(const fs::path& config_path) {
  launch_update(config_path, {program::ROOT(), program::COMPILED(), {}});
}

// A missing level or a value of the wrong type makes at() or get() throw, and either one ends as
// the empty string, so callers need not check the record's shape first.
std::string payload_version(const json::Value& job) {
  try {
    return job.at("manifest").at("payload").at("version").get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace zivora::update_launch
