// The segment recorder: an ffmpeg process that copies the live MPEG-TS
// stream into 2-second MP4 parts with a CSV index, one process per recording
// run, and the session's parts across all its runs.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/program/ffmpeg_binary.h"
#include "common/api_error.h"
#include "common/ffmpeg_concat.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/installation_identity.h"
#include "platform/errors.h"
#include "platform/file_descriptor.h"
#include "shared/media/media_locations.h"
#include "shared/media/media_space.h"
#include "shared/media/recorded_parts.h"
#include "table/store/part_format.h"
#include "table/store/recovery_runs.h"
#include "table/store/store_core.h"
#include "table/store/stored_text.h"

namespace zivora::store {
namespace fs = std::filesystem;

void write_recovery_runs(const fs::path& folder, const json::Value& runs) {
  identity::atomic_text(folder / media::kRecoveryList, json::write(runs, kStoredForm));
}

std::string StoreCore::binary() const {
  return program::ffmpeg_binary(*config(), options_.program_folder);
}

fs::path StoreCore::media_root(std::string_view sid) const {
  return db([&](sqlite::Connection& connection) {
    return media::session_root(*config(), connection, sid);
  });
}

fs::path StoreCore::media(std::string_view sid) const { return media_root(sid) / std::string(sid); }

StoreCore::Volume StoreCore::volume(const fs::path& root) const {
  const fs::path data_folder = data;
  const std::string installation = installation_identity->installation_id();
  const FreeSpace free_space = options_.free_space;
  try {
    return on_drive<Volume>(root, [root, data_folder, installation, free_space] {
      Volume volume;
      // A drive pulled from under its mount point leaves the mount point's
      // own disk, whose free space tells nothing: the marker does.
      volume.present = media::media_root_present(root, data_folder, installation);
      if (!volume.present) return volume;
      try {
        volume.free = free_space ? free_space(root) : media::volume_room(root).free;
      } catch (const std::system_error&) {
        // The drive went between the marker and the query.
      } catch (const OsError&) {
      }
      return volume;
    });
  } catch (const DriveNotAnswering&) {
    throw ApiError(503, kDriveStuck);
  }
}

void StoreCore::require_recordable(const fs::path& root) const {
  const Volume found = volume(root);
  // Nothing is written under a mount point whose drive is gone.
  if (!found.present || !found.free) throw ApiError(503, kDriveMissing);
  if (*found.free < minimum_free_bytes()) throw ApiError(507, "Espacio libre insuficiente");
}

StoreCore::RunPlan StoreCore::plan_run(const std::string& sid, const std::string& index,
                                       const std::string& prefix) {
  if (has_live_run(sid)) throw std::logic_error("a second recording run of session " + sid);
  RunPlan plan{sid, media(sid), index, prefix,
               capture_address_ ? capture_address_() : std::string()};
  runs_in_hand_.insert(sid);
  return plan;
}

Recorder StoreCore::start_recorder(const RunPlan& plan) const {
  const fs::path folder = plan.folder;
  require_recordable(folder.parent_path());
  if (plan.capture_address.empty()) throw ApiError(503, "Servidor de captura no disponible");
  // The address carries the capture's key, which lets anyone read the
  // camera.
  const PrivateFfmpegInput input =
      private_ffmpeg_input(plan.capture_address, "http,tcp", {{"rw_timeout", "15000000"}});
  std::vector<std::string> argv{binary(), "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), input.arguments.begin(), input.arguments.end());
  argv.insert(argv.end(), {"-c:v", "copy", "-map", "0:v:0", "-an"});
  for (std::string& argument : part_output_arguments(plan.index, plan.prefix + "-%06d.mp4"))
    argv.push_back(std::move(argument));
  // The folder and the log are readied on the drive within its patience;
  // the spawn itself then touches the drive no more than its child's
  // change of folder.
  std::shared_ptr<platform::FileDescriptor> log;
  try {
    log = on_drive<std::shared_ptr<platform::FileDescriptor>>(folder.parent_path(), [folder] {
      fs::create_directory(folder);
      // Owner-only: ffmpeg logs echo camera addresses with their passwords.
      const fs::path file = folder / "ffmpeg.log";
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) throw OsError("No se pudo abrir " + file.string() + ": " + std::strerror(errno));
      return std::make_shared<platform::FileDescriptor>(fd);
    });
  } catch (const DriveNotAnswering&) {
    throw ApiError(503, kDriveStuck);
  }
  platform::SpawnOptions spawn_options;
  spawn_options.private_input = input.list;
  // The stop command goes to the recorder's standard input.
  spawn_options.in = platform::Redirect::pipe();
  spawn_options.out = platform::Redirect::null();
  spawn_options.err = platform::Redirect::descriptor(log->fd);
  spawn_options.cwd = folder;
  return Recorder{platform::Process::spawn(argv, spawn_options), std::chrono::steady_clock::now(),
                  folder};
}

bool StoreCore::register_run(const RunPlan& plan, Recorder recorder, bool wanted) {
  runs_in_hand_.erase(plan.sid);
  if (!wanted) {
    // A close came while it started: it ends as the close would have.
    retire_recorder(plan.sid, std::move(recorder), [](bool) {});
    return false;
  }
  processes_.insert_or_assign(plan.sid, std::move(recorder));
  note_recorders();
  active_indexes_[plan.sid] = plan.index;
  return true;
}

void StoreCore::spawn(const std::string& sid, const std::string& index, const std::string& prefix) {
  RunPlan plan;
  {
    platform::LockGuard guard(lock_);
    plan = plan_run(sid, index, prefix);
  }
  std::optional<Recorder> recorder;
  try {
    recorder.emplace(start_recorder(plan));
  } catch (...) {
    platform::LockGuard guard(lock_);
    runs_in_hand_.erase(sid);
    throw;
  }
  platform::LockGuard guard(lock_);
  register_run(plan, std::move(*recorder), true);
}

media::PartsReading StoreCore::recorded(std::string_view sid) const {
  if (!session(sid).at("mediaAvailable").get<bool>()) return {};
  return media::read_recording(present_media(sid));
}

json::Value StoreCore::segments(std::string_view sid) const { return recorded(sid).parts; }

platform::RegularFile StoreCore::recorded_part(std::string_view sid, std::string_view name) const {
  const json::Value parts = segments(sid);
  const bool listed = std::any_of(parts.begin(), parts.end(),
                                  [&](const json::Value& part) { return part.at("file") == name; });
  if (!listed) throw ApiError(404, "Fragmento no disponible");
  return media::open_recorded_part(media(sid), name);
}

}  // namespace zivora::store
