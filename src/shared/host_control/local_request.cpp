/*
 * Derives everything from the configuration or path it is handed and keeps no state between calls,
 * so the functions can run in any order. The file readers build on each other: a missing file
 * becomes empty text, which the strict parser rejects, and so ends as nullopt. Callers therefore
 * see one outcome for absent and malformed JSON alike.
 */
#include "shared/host_control/local_request.h"

#include "base/program/program_paths.h"
#include "common/config_flags.h"
#include "common/config_text.h"
#include "common/file_bytes.h"
#include "common/local_http.h"
#include "platform/errors.h"

namespace zivora::host_control {
namespace fs = std::filesystem;

json::Value request(const json::Value& config, std::string_view path,
                    const std::optional<json::Value>& body, std::chrono::milliseconds timeout) {
  const int port = table_port(config);
  http::Headers headers{{"Content-Type", "application/json"},
                        {"Origin", "http://127.0.0.1:" + std::to_string(port)},
                        {"X-Rur-Panel", "1"}};
  // A configuration without its token still asks, without one: a stop then
  // finds no table (none starts without it), and a table that answers
  // refuses the request.
  if (const std::string token = config_text(config, "apiToken", ""); !token.empty())
    headers.add("Authorization", "Bearer " + token);
  return http::json_request(port, path, body, headers, timeout, "127.0.0.1");
}

std::vector<std::string> entry(std::string_view service, const fs::path& config_path) {
  return {program::program_executable().string(), "--service", std::string(service), "--config",
          config_path.string()};
}

json::Value signature(const json::Value& config) {
  json::Value view = json::Value::object();
  // Only top-level keys are tested; a nested key beginning with "_" stays in the view, and
  // changing it makes two views differ.
  for (const auto& [key, value] : config.items()) {
    if (key.starts_with("_") || key == "updates" || key == "mediaDirectory" || key == "appearance")
      continue;
    view[key] = value;
  }
  return view;
}

fs::path data_folder(const json::Value& config) {
  return fs::path(config.at("dataDir").get<std::string>());
}

// The parent is taken from the text alone: "/srv/t/data" gives "/srv/t", but "/srv/t/data/" gives
// "/srv/t/data".
fs::path state_folder(const json::Value& config) { return data_folder(config).parent_path(); }

std::optional<fs::path> config_option(const std::vector<std::string>& arguments,
                                      std::size_t& index) {
  // `index` must be in range, and the caller must already have recognised the option: any text
  // without "--config=" is taken as the option's bare form.
  const std::string& argument = arguments[index];
  if (argument.starts_with("--config=")) return fs::path(argument.substr(9));
  if (index + 1 >= arguments.size()) return std::nullopt;
  // Leaves `index` on the value, so the caller's own increment steps past both.
  return fs::path(arguments[++index]);
}

fs::path resolved_config_path(const fs::path& given) {
  return fs::weakly_canonical(fs::absolute(given));
}

std::string read_text(const fs::path& path) { return read_file_if_present(path).value_or(""); }

std::optional<json::Value> read_json(const fs::path& path) {
  try {
    return json::parse_strict(read_text(path));
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
}

}  // namespace zivora::host_control
