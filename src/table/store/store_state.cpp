// The Store's shared state as its components read and change it: its
// construction, the configuration and its saves, the recorder figures, free
// space and health events. Below the components, which call these back; the
// Store that builds the components lies above them, in store.cpp.
#include <cstdlib>

#include "common/api_error.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/installation_identity.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "shared/media/media_space.h"
#include "table/store/store_core.h"

namespace zivora::store {
namespace fs = std::filesystem;

namespace {

// Resolving happens in two stages: weakly_canonical accepts a path whose last parts do not exist
// yet, while canonical needs the whole path to exist, so it runs only after create_directories. A
// relative dataDir is taken from the process's working directory.
fs::path prepare_data_folder(const json::Value& config) {
  const auto found = config.find("dataDir");
  if (found == config.end()) throw InvalidValue("dataDir");
  if (!found->is_string()) throw TypeError("dataDir debe ser un texto");
  const fs::path folder = fs::weakly_canonical(fs::absolute(found->get<std::string>()));
  fs::create_directories(folder);
  // The table server owns the data folder and its configuration's folder:
  // what a killed writer left in them goes.
  platform::sweep_temporaries(folder);
  if (const auto path = config.find("_configPath"); path != config.end() && path->is_string())
    platform::sweep_temporaries(fs::path(path->get<std::string>()).parent_path());
  return fs::canonical(folder);
}

}  // namespace

// Members are built in the order the class declares them, not in the order written here. The data
// folder is read from config_in before that value is moved into config_, and the installation
// identity takes data, so data has to stay declared ahead of both.
StoreCore::StoreCore(json::Value config_in, RecordingOptions options)
    : data(prepare_data_folder(config_in)),
      // First, for the storage's folder markers and the capture's banner.
      installation_identity(std::make_unique<identity::InstallationIdentity>(data)),
      config_(std::make_shared<const json::Value>(std::move(config_in))),
      options_(std::move(options)),
      drives_(options_.drive_patience) {
  prepare_database();
  sweep_recovery_folders();
}

StoreCore::~StoreCore() { join_retired_recorders(); }

void StoreCore::set_capture_address(std::function<std::string()> source) {
  platform::LockGuard guard(lock_);
  capture_address_ = std::move(source);
}

// True while an entry exists in processes_, even if its process has already ended; has_live_run
// asks the process itself.
bool StoreCore::recording(std::string_view sid) const {
  platform::LockGuard guard(lock_);
  return processes_.find(std::string(sid)) != processes_.end();
}

std::vector<std::string> StoreCore::recording_sessions() const {
  platform::LockGuard guard(lock_);
  std::vector<std::string> sids;
  sids.reserve(processes_.size());
  for (const auto& entry : processes_) sids.push_back(entry.first);
  return sids;
}

std::optional<std::string> StoreCore::active_index(std::string_view sid) const {
  platform::LockGuard guard(lock_);
  const auto active = active_indexes_.find(std::string(sid));
  if (active == active_indexes_.end()) return std::nullopt;
  return active->second;
}

// A run in runs_in_hand_ counts as live before its recorder is looked at. Without one, a session
// is live only if its listed recorder is still running.
bool StoreCore::has_live_run(std::string_view sid) {
  platform::LockGuard guard(lock_);
  if (runs_in_hand_.contains(sid)) return true;
  const auto recorder = processes_.find(std::string(sid));
  return recorder != processes_.end() && recorder->second.process.running();
}

std::optional<int> StoreCore::recorder_pid(std::string_view sid) const {
  platform::LockGuard guard(lock_);
  const auto recorder = processes_.find(std::string(sid));
  if (recorder == processes_.end()) return std::nullopt;
  return recorder->second.process.pid();
}

StoreCore::RecorderFigures StoreCore::recorder_figures() const {
  platform::LockGuard guard(recorders_mutex_);
  return recorders_;
}

// Reads processes_ without taking lock_, so the caller must hold it. The figures are built first
// and swapped in under recorders_mutex_, which lets recorder_figures answer without waiting for
// lock_. The count is complete but the pid list stops at six: with eight recorders it holds 8 and
// six pids.
void StoreCore::note_recorders() {
  constexpr std::size_t kWatched = 6;
  RecorderFigures figures{processes_.size(), {}};
  for (const auto& [sid, recorder] : processes_) {
    if (figures.pids.size() == kWatched) break;
    figures.pids.push_back(recorder.process.pid());
  }
  platform::LockGuard guard(recorders_mutex_);
  recorders_ = std::move(figures);
}

// Copy, change, publish: whoever already holds the earlier configuration keeps reading it
// unchanged, and a change that throws publishes nothing. config_writer_ keeps two writers from
// starting at the same copy, where the later store would drop the earlier change.
void StoreCore::update_config(const std::function<void(json::Value&)>& change) {
  platform::LockGuard guard(config_writer_);
  auto next = std::make_shared<json::Value>(*config_.load());
  change(*next);
  config_.store(std::move(next));
}

fs::path StoreCore::config_file() const {
  const auto config = this->config();
  const auto path = config->find("_configPath");
  if (path == config->end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    throw ApiError(409, "Este servicio no tiene configuración editable");
  }
  return path->get<std::string>();
}

// The change runs twice, first on the copy for the file and then on the live configuration, so it
// must give the same result both times and must not count on finding underscore keys. The file is
// written first: if that throws, the live configuration stays as it was.
void StoreCore::save_config(const std::function<void(json::Value&)>& change) {
  platform::LockGuard guard(lock_);
  const fs::path path = config_file();
  json::Value file = json::Value::object();
  for (const auto& [key, value] : config()->items()) {
    // Keys that start with an underscore, such as _configPath, live only in memory and are not
    // copied to the file.
    if (!key.starts_with("_")) file[key] = value;
  }
  change(file);
  identity::atomic_json(path, file);
  update_config(change);
}

std::uintmax_t StoreCore::free_bytes(const fs::path& folder) const {
  if (options_.free_space) return options_.free_space(folder);
  return media::volume_room(folder).free;
}

std::uintmax_t StoreCore::minimum_free_bytes() const {
  return media::minimum_free_bytes(*config());
}

// The callback runs with health_mutex_ held, so another thread that replaces it through
// report_health_to waits for a call in progress. With no callback set, the event is dropped.
void StoreCore::health_event(std::string_view code, std::string_view severity) {
  const platform::LockGuard guard(health_mutex_);
  if (health_events_) health_events_(code, severity);
}

bool StoreCore::has_health_recorder() const {
  const platform::LockGuard guard(health_mutex_);
  return static_cast<bool>(health_events_);
}

void StoreCore::report_health_to(std::function<void(std::string_view, std::string_view)> events) {
  const platform::LockGuard guard(health_mutex_);
  health_events_ = std::move(events);
}

}  // namespace zivora::store
