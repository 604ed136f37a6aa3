#pragma once
// How the desktop's programs reach the table server and each other: the
// authenticated loopback call, the command line of a sibling service, the
// files that lie beside the data folder, and the part of the configuration
// whose change restarts the table-screen services.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zivora::host_control {

// The error box's caption.
inline constexpr const char* NAME = "Korvane Zivora Z9Q";

// GET (no body) or POST (with body, even an empty object) to the table
// server on 127.0.0.1:`port` (table_port) with the administrator token, the local origin
// and the panel marker. Fails as http::json_request does; a configuration
// without `apiToken` is a missing-key error before anything is sent.
json::Value request(const json::Value& config, std::string_view path,
                    const std::optional<json::Value>& body = std::nullopt,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The command line that starts another service of this program, from its
// program folder.
std::vector<std::string> entry(std::string_view service, const std::filesystem::path& config_path);

// The configuration without the keys whose change concerns neither
// "replay" nor "gateway": those beginning with "_", `updates`,
// `mediaDirectory` and `appearance`.
json::Value signature(const json::Value& config);

// The data folder and the state folder that holds it.
std::filesystem::path data_folder(const json::Value& config);
std::filesystem::path state_folder(const json::Value& config);

// The `--config` option of a desktop service (also "--config=PATH"), made
// absolute with links resolved; the default configuration when absent.
// nullopt for an option standing last without its value.
std::optional<std::filesystem::path> config_option(const std::vector<std::string>& arguments,
                                                   std::size_t& index);
std::filesystem::path resolved_config_path(const std::filesystem::path& given);

// A small state file's whole text; empty when it is missing or unreadable.
std::string read_text(const std::filesystem::path& path);
// A small state file's JSON value; nullopt when it is missing, unreadable or
// not JSON.
std::optional<json::Value> read_json(const std::filesystem::path& path);

}  // namespace zivora::host_control
