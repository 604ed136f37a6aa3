#include "services/center/center_updates/center_update_launch.h"

#include <charconv>
#include <fstream>

#include "base/center_profile/center_profile.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "services/center/center_updates/center_updates.h"
#include "shared/update_launch/launcher.h"
#include "shared/updates/installer_package.h"
#include "shared/updates/manifest.h"
#include "shared/updates/update_files.h"

namespace zivora::center {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kBackupMargin = 268435456;
constexpr std::uintmax_t kMarkerLimit = 16384;
constexpr const char* kBadMarker = "Marcador de instalación del Centro no válido.";

const json::Value* member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::string text_or(const json::Value* value, const std::string& fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  return value->is_string() ? value->get<std::string>() : std::string();
}

// The regular files' summed size of the program folder; refuses a link or
// mount point anywhere below it.
std::uintmax_t program_bytes(const fs::path& root) {
  std::uintmax_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (platform::is_link_or_mount_point(it->path()))
      throw updates::UpdateError("La instalación contiene enlaces");
    if (fs::is_regular_file(it->symlink_status())) total += it->file_size();
  }
  return total;
}

program_install::Marker read_marker(const fs::path& directory) {
  const fs::path path = directory / kCenterMarker;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (!fs::exists(status)) return {};
  if (!fs::is_regular_file(status) || fs::file_size(path) > kMarkerLimit)
    throw updates::UpdateError(kBadMarker);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw updates::UpdateError(kBadMarker);
  try {
    return program_install::parse_marker(program_install::decode_marker_text(bytes, false));
  } catch (const InvalidValue&) {
    throw updates::UpdateError(kBadMarker);
  }
}

}  // namespace

program_install::Marker owned(const fs::path& directory, const fs::path& data, int port,
                              const updates::UpdateProfile& profile) {
  const program_install::Marker marker = read_marker(directory);
  std::string expected = updates::kCenterProduct;
  if (updates::pilot_enabled(profile) && center_profile::has_profile())
    expected = center_profile::PROFILE().value("stateDirectory", std::string());
  if (marker.get("Owner", "product") != expected)
    throw updates::UpdateError("No es una instalación del Centro");
  const std::string recorded = marker.get("Owner", "datadir");
  if (recorded.empty() || program_install::resolved(recorded) != program_install::resolved(data))
    throw updates::UpdateError("Perfil de instalación del Centro diferente");
  const std::string given = marker.get("Owner", "port", "0");
  int value = 0;
  const auto [end, failure] = std::from_chars(given.data(), given.data() + given.size(), value);
  if (failure != std::errc() || end != given.data() + given.size())
    throw updates::UpdateError(kBadMarker);
  if (value != port) throw updates::UpdateError("Perfil de instalación del Centro diferente");
  return marker;
}

std::pair<fs::path, json::Value> validate(const fs::path& data, const json::Value& job,
                                          const updates::UpdateProfile& profile) {
  const json::Value config = updates::read_object(data / kCenterSettingsFile);
  const json::Value* settings = member(config, "updates");
  const json::Value* url = settings != nullptr ? member(*settings, "manifestUrl") : nullptr;
  const bool has_url = url != nullptr && url->is_string() && !url->get<std::string>().empty();
  const std::string channel =
      updates::pilot_enabled(profile) && !has_url
          ? "preview"
          : text_or(settings ? member(*settings, "channel") : nullptr, "stable");
  const fs::path directory = data / "updates";
  const json::Value* document = member(job, "manifest");
  const updates::Verified verified =
      updates::verify_manifest(document != nullptr ? *document : json::Value(), channel,
                               updates::read_json(directory / "trusted-state.json"), std::nullopt,
                               updates::kCenterProduct, updates::program_version(profile), profile);
  const json::Value& payload = verified.payload;
  if (updates::version_tuple(payload.at("version")) <=
      updates::version_tuple(updates::program_version(profile)))
    throw updates::UpdateError("Versión anterior o ya instalada");
  const fs::path installer =
      directory / (payload.at("installer").at("sha256").get<std::string>() + ".exe");
  updates::verify_package(installer, payload);
  if (updates::installer_version(installer) != updates::version_tuple(payload.at("version")))
    throw updates::UpdateError("Versión del instalador diferente");
  return {installer, payload};
}

void launch(CenterUpdates& manager, int port, const FreeBytes& free_bytes) {
  if (!manager.compiled()) throw updates::UpdateError("Requiere Centro compilado");
  const json::Value document = manager.approved().first;
  const fs::path data = program_install::resolved(manager.data_directory());
  owned(manager.root(), data, port, manager.profile());
  const std::uintmax_t size = program_bytes(manager.root());
  const fs::path root = program_install::resolved(manager.root());
  if (program_install::inside(data, root))
    throw updates::UpdateError("Los datos deben estar fuera del programa");
  const fs::path recovery = manager.directory() / "recovery" / uuid4_hex();
  if (program_install::inside(program_install::resolved(recovery), root))
    throw updates::UpdateError("Respaldo dentro del programa");
  update_launch::remove_earlier_recoveries(manager.directory());
  const std::uintmax_t free = free_bytes ? free_bytes(data) : platform::volume_free_bytes(data);
  if (free < 2 * size + kBackupMargin) throw updates::UpdateError("Falta espacio para el respaldo");

  update_launch::copy_program(manager.root(), recovery);
  const fs::path job = recovery / kCenterJob;
  identity::atomic_json(job, {{"product", updates::kCenterProduct},
                              {"installDir", manager.root().string()},
                              {"dataDir", data.string()},
                              {"port", port},
                              {"manifest", document}});
  const json::Value available = manager.state().value("availableVersion", json::Value());
  identity::atomic_json(manager.directory() / "installing.json",
                        {{"product", updates::kCenterProduct},
                         {"version", available.is_string() ? available : json::Value()}});
  manager.persist({{"phase", "installing"},
                   {"message", "Centro cerrado. Preparando actualización y respaldo."}});

  platform::SpawnOptions options;
  options.in = platform::Redirect::null();
  options.out = platform::Redirect::append_to(manager.directory() / "worker.log");
  options.err = options.out;
  options.cwd = recovery;
  // It outlives this Center, which ends once it has started.
  options.detached = true;
  const platform::Process worker = platform::Process::spawn(
      {(recovery / kCenterExe).string(), "--service", "center-update", "--job", job.string()},
      options);
  updates::record_worker(manager.directory(), worker.pid(), kCenterExe);
}

update_launch::TakeUp take_up_interrupted_update(const fs::path& data) {
  const fs::path directory = data / "updates";
  update_launch::InterruptedJob job;
  job.directory = directory;
  job.program_name = kCenterExe;
  job.recovery = [&]() -> std::optional<fs::path> {
    const json::Value record = updates::read_object(directory / "worker-active.json");
    const auto path = record.find("path");
    if (path == record.end() || !path->is_string()) return std::nullopt;
    const fs::path copy = fs::path(path->get<std::string>()).parent_path();
    std::error_code error;
    if (program_install::resolved(copy.parent_path()) !=
            program_install::resolved(directory / "recovery") ||
        !fs::is_regular_file(copy / kCenterJob, error))
      return std::nullopt;
    return copy;
  };
  job.resume = [](const fs::path& recovery) -> std::vector<std::string> {
    return {(recovery / kCenterExe).string(), "--service", "center-update", "--job",
            (recovery / kCenterJob).string(), "--resume"};
  };
  job.withdrawn = {"installing.json", "worker-active.json"};
  job.withdrawn_message = updates::kUpdateNotCompleted;
  return update_launch::take_up(job);
}

}  // namespace zivora::center
