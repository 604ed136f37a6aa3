/*
 * Finds the updates folder from the configuration and reads JSON files leniently: read_object
 * builds on read_json, and a file that is absent or malformed gives a substitute value instead of
 * an error.
 */
#include "updates/update_files.h"

#include <fstream>
#include <sstream>

namespace zivora::updates {
namespace fs = std::filesystem;

fs::path update_directory(const json::Value& config) {
  const auto config_path = config.find("_configPath");
  // The configuration file's own folder comes first: "/a/config.json" gives "/a/updates". dataDir
  // counts only when _configPath is absent, empty or not text.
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
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return fallback;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return fallback;
  try {
    // The strict reader refuses a byte-order mark and invalid UTF-8.
    return json::parse_strict(text.str());
  } catch (const std::exception&) {
    return fallback;
  }
}

json::Value read_object(const fs::path& path) {
  json::Value value = read_json(path);
  // Valid JSON of another kind, such as an array, also becomes an empty object, so callers can
  // look up members at once.
  return value.is_object() ? value : json::Value::object();
}

}  // namespace zivora::updates
