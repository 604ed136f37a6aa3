#include "shared/updates/update_files.h"

#include <optional>
#include <string>

#include "common/file_bytes.h"

namespace zivora::updates {
namespace fs = std::filesystem;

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

json::Value read_object(const fs::path& path) {
  json::Value value = read_json(path);
  return value.is_object() ? value : json::Value::object();
}

bool worker_active(const json::Value& config) {
  const json::Value saved = read_object(update_directory(config) / "worker-active.json");
  const auto pid = saved.find("pid");
  if (pid == saved.end() || !pid->is_number_integer()) return false;
  const auto number = pid->get<std::int64_t>();
  if (number <= 0 || number > 0xFFFFFFFFLL) return false;
  const auto live = platform::process_identity(static_cast<std::uint32_t>(number), kProgramName);
  if (!live) return false;
  // Compared as canonical text: the file's keys come back sorted.
  return json::compact_canonical(saved) == json::compact_canonical(worker_record(*live));
}

json::Value worker_record(const platform::ProcessIdentity& identity) {
  return {{"pid", identity.pid}, {"created", identity.created}, {"path", identity.path}};
}

}  // namespace zivora::updates
