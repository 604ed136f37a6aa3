// The segment recorder: an ffmpeg process that copies the live MPEG-TS
// stream into 2-second MP4 parts with a CSV index, one process per recording
// run, and the session's parts across all its runs.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/program/ffmpeg_binary.h"
#include "common/api_error.h"
#include "common/ffmpeg_concat.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "shared/media/media_locations.h"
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

void StoreCore::spawn(const std::string& sid, const std::string& index, const std::string& prefix) {
  platform::LockGuard guard(lock_);
  if (has_live_run(sid)) throw std::logic_error("a second recording run of session " + sid);
  const fs::path folder = media(sid);
  // Nothing is written under a mount point whose drive is gone.
  if (!media_root_present(folder.parent_path())) throw ApiError(503, kDriveMissing);
  std::uintmax_t free = 0;
  try {
    free = free_bytes(folder.parent_path());
  } catch (const std::system_error&) {
    throw ApiError(503, kDriveMissing);
  } catch (const OsError&) {
    throw ApiError(503, kDriveMissing);
  }
  if (free < minimum_free_bytes()) throw ApiError(507, "Espacio libre insuficiente");
  fs::create_directory(folder);
  const std::string address = capture_address_ ? capture_address_() : std::string();
  if (address.empty()) throw ApiError(503, "Servidor de captura no disponible");

  // The address carries the capture's key, which lets anyone read the
  // camera.
  const PrivateFfmpegInput input =
      private_ffmpeg_input(address, "http,tcp", {{"rw_timeout", "15000000"}});
  std::vector<std::string> argv{binary(), "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), input.arguments.begin(), input.arguments.end());
  argv.insert(argv.end(), {"-c:v", "copy", "-map", "0:v:0", "-an"});
  for (std::string& argument : part_output_arguments(index, prefix + "-%06d.mp4"))
    argv.push_back(std::move(argument));
  platform::SpawnOptions spawn_options;
  spawn_options.private_input = input.list;
  // The stop command goes to the recorder's standard input.
  spawn_options.in = platform::Redirect::pipe();
  spawn_options.out = platform::Redirect::null();
  spawn_options.err = platform::Redirect::append_to(folder / "ffmpeg.log");
  spawn_options.cwd = folder;
  Recorder recorder{platform::Process::spawn(argv, spawn_options),
                    std::chrono::steady_clock::now()};
  processes_.insert_or_assign(sid, std::move(recorder));
  note_recorders();
  active_indexes_[sid] = index;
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
