/*
 * Keeps the updater's small JSON files: where they live, how they are read and merged, and the
 * record that tells whether a worker is running. State files are read leniently, a damaged one
 * counting as empty, while a job file that cannot be used ends in an ExitRequest refusal. The
 * worker functions share worker-active.json and the shape made by worker_record, which
 * worker_active compares with the live process.
 */
#include "shared/updates/update_files.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "common/exit_request.h"
#include "common/file_bytes.h"
#include "contract/identity/atomic_json.h"

namespace zivora::updates {
namespace fs = std::filesystem;

// The configuration file's own folder wins over dataDir: "/srv/a/config.json" gives
// "/srv/a/updates". With neither usable, InvalidValue is thrown.
fs::path update_directory(const json::Value& config) {
  const auto config_path = config.find("_configPath");
  if (config_path != config.end() && config_path->is_string() &&
      !config_path->get_ref<const std::string&>().empty()) {
    return fs::path(config_path->get<std::string>()).parent_path() / "updates";
  }
  const auto data = config.find("dataDir");
  if (data == config.end() || !data->is_string()) throw InvalidValue("dataDir");
  return fs::path(data->get<std::string>()) / "updates";
}

// A null fallback means an empty object. Callers cannot tell a missing file from a damaged one.
json::Value read_json(const fs::path& path, json::Value fallback) {
  if (fallback.is_null()) fallback = json::Value::object();
  // Bounded: an update's state files are small, a damaged one is no state.
  const std::optional<std::string> text = read_file_if_present(path);
  if (!text) return fallback;
  try {
    // The strict reader refuses a byte-order mark and invalid UTF-8.
    return json::parse_strict(*text);
  } catch (const std::exception&) {
    return fallback;
  }
}

json::Value read_job_file(const fs::path& path, const std::string& what) {
  std::error_code error;
  // The error_code form does not throw; a path whose state cannot be read counts as missing.
  if (!fs::exists(path, error))
    throw ExitRequest::refusal("No existe " + what + " " + path.string());
  std::string text;
  try {
    text = read_file_bytes(path);
  } catch (const std::exception&) {
    throw ExitRequest::refusal("No se pudo leer " + what + " " + path.string());
  }
  try {
    json::Value job = json::parse_strict(text);
    // A valid document that is no object falls through to the same refusal as broken JSON.
    if (job.is_object()) return job;
  } catch (const std::exception&) {
  }
  throw ExitRequest::refusal("No se pudo leer " + what + " " + path.string() +
                             ": no es un objeto JSON");
}

// Only UpdateError becomes a refusal; other exceptions pass through unchanged.
void check_job(const std::function<void()>& checks) {
  try {
    checks();
  } catch (const UpdateError& refused) {
    throw ExitRequest::refusal(refused.what());
  }
}

json::Value read_object(const fs::path& path) {
  json::Value value = read_json(path);
  return value.is_object() ? value : json::Value::object();
}

// Merges top-level keys only: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}, and a nested object
// is replaced whole. If the saved file is damaged, only `fields` remain.
void merge_status(const fs::path& status_file, const json::Value& fields) {
  json::Value status = read_object(status_file);
  for (const auto& [key, value] : fields.items()) status[key] = value;
  identity::atomic_json(status_file, status);
}

// Blocks for one second before each try after the first. With `tries` of 0 or less nothing is
// written and the result is false.
bool merge_status_logged(const fs::path& status_file, const json::Value& fields, int tries) {
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    try {
      merge_status(status_file, fields);
      return true;
    } catch (const std::exception& error) {
      std::cerr << "No se pudo anotar el estado de la actualización: " << error.what() << std::endl;
    }
  }
  return false;
}

bool worker_active(const fs::path& directory, const std::string& program_name) {
  const json::Value saved = read_object(directory / "worker-active.json");
  const auto pid = saved.find("pid");
  if (pid == saved.end() || !pid->is_number_integer()) return false;
  const auto number = pid->get<std::int64_t>();
  // Keeps the cast to 32 bits below from turning an out-of-range number into some other process's
  // id.
  if (number <= 0 || number > 0xFFFFFFFFLL) return false;
  // A live pid alone proves little, as the system reuses them. The creation mark and path must
  // match the saved record too.
  const auto live = platform::process_identity(static_cast<std::uint32_t>(number), program_name);
  if (!live) return false;
  // Compared as canonical text: the file's keys come back sorted.
  return json::compact_canonical(saved) == json::compact_canonical(worker_record(*live));
}

bool worker_active(const json::Value& config) {
  return worker_active(update_directory(config), kProgramName);
}

void record_worker(const fs::path& directory, int pid, const std::string& program_name) {
  const auto identity = platform::process_identity(static_cast<std::uint32_t>(pid), program_name);
  // A process that has already ended leaves no record, and an older file stays as it was.
  if (identity) identity::atomic_json(directory / "worker-active.json", worker_record(*identity));
}

OwnWorkerRecord::OwnWorkerRecord(fs::path directory, const std::string& program_name)
    : directory_(std::move(directory)) {
  const auto self =
      platform::process_identity(static_cast<std::uint32_t>(::getpid()), program_name);
  // record_ stays null here, which tells the destructor that there is nothing to remove.
  if (!self) return;
  record_ = worker_record(*self);
  identity::atomic_json(directory_ / "worker-active.json", record_);
}

OwnWorkerRecord::~OwnWorkerRecord() {
  if (record_.is_null()) return;
  // Another worker may have replaced the file meanwhile; its record must survive, so only an
  // identical one is deleted.
  if (json::compact_canonical(read_object(directory_ / "worker-active.json")) ==
      json::compact_canonical(record_))
    remove_quietly(directory_ / "worker-active.json");
}

// Writers and the comparison in worker_active both use this shape; changing a key makes records
// already on disk count as inactive.
json::Value worker_record(const platform::ProcessIdentity& identity) {
  return {{"pid", identity.pid}, {"created", identity.created}, {"path", identity.path}};
}

}  // namespace zivora::updates
