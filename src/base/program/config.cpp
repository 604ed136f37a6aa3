#include "base/program/config.h"

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/program/build_constants.h"
#include "base/program/command_line.h"
#include "base/program/program_paths.h"
#include "common/file_bytes.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "platform/user_folders.h"
#include "platform/volumes.h"

namespace zivora::program {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool lies_inside(const fs::path& inner, const fs::path& outer) {
  const fs::path relative = inner.lexically_relative(outer);
  return !relative.empty() && *relative.begin() != "..";
}

bool in_range(const json::Value& value, double lowest, double highest) {
  return value.is_number() && value.get<double>() >= lowest && value.get<double>() <= highest;
}

bool port(const json::Value& value) {
  return value.is_number_integer() && in_range(value, 1, 65535);
}

// The table page publishes no gateway port for 0 or "", and takes the port
// as a number or its text.
bool gateway_port(const json::Value& value) {
  if (value == 0 || value == "") return true;
  if (!value.is_string()) return port(value);
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  return port(std::stoi(text));
}

bool free_megabytes(const json::Value& value) {
  return value.is_number() && value.get<double>() >= 0;
}

// A link is valid from 0 (excluded) to a year.
bool share_hours(const json::Value& value) {
  return in_range(value, 0, 8760) && value.get<double>() > 0;
}

// The frame rates a camera mode may have.
bool frame_rate(const json::Value& value) { return in_range(value, 1, 240); }

// A camera mode without a pixel format, the control mode not chosen yet, no
// point-of-sale bridge, an update channel not chosen.
bool text_or_null(const json::Value& value) { return value.is_string() || value.is_null(); }

// The moment of the last camera test, in Unix seconds; none yet.
bool moment_or_null(const json::Value& value) { return value.is_number() || value.is_null(); }

bool object(const json::Value& value) { return value.is_object(); }

// The appearance's count of saves.
bool revision(const json::Value& value) {
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

constexpr const char* kPortRange = "un puerto entre 1 y 65535";
constexpr const char* kText = "un texto";
constexpr const char* kFlag = "verdadero o falso";
constexpr const char* kObject = "un objeto";

constexpr MemberRule kValueRules[] = {
    {"port", port, kPortRange},
    {"replayPort", port, kPortRange},
    {"gatewayPort", gateway_port, kPortRange},
    {"discoveryPort", port, kPortRange},
    {"transmissionTlsPort", port, kPortRange},
    {"minimumFreeMB", free_megabytes, "un número de MB igual o mayor que 0"},
    {"shareHours", share_hours, "un número de horas mayor que 0 y de hasta 8760"},
    {"usbFrameRate", frame_rate, "un número entre 1 y 240"},
    // The text members: every service reads them as text.
    {"apiToken", is_text, kText},
    {"host", is_text, kText},
    {"replayHost", is_text, kText},
    {"gatewayHost", is_text, kText},
    {"lanHost", is_text, kText},
    {"publicBaseUrl", is_text, kText},
    {"tableId", is_text, kText},
    {"tableName", is_text, kText},
    {"source", is_text, kText},
    {"usbResolution", is_text, kText},
    {"usbInputCodec", is_text, kText},
    {"usbPixelFormat", text_or_null, kText},
    {"controlMode", text_or_null, kText},
    {"mediaDirectory", is_text, kText},
    {"bridgeConfig", text_or_null, kText},
    {"ffmpeg", is_text, kText},
    {"dataDir", is_text, kText},
    // The switches: true, false, or null for off. A text such as "false"
    // would read as on.
    {"desktopMode", is_flag, kFlag},
    {"desktopManagedNetwork", is_flag, kFlag},
    {"desktopConfigured", is_flag, kFlag},
    {"discoveryEnabled", is_flag, kFlag},
    {"replayEnabled", is_flag, kFlag},
    {"laboratory", is_flag, kFlag},
    {"cameraVerifiedAt", moment_or_null, "un número de segundos"},
    {"appearance", object, kObject},
    {"appearance.configured", is_flag, kFlag},
    {"appearance.standbyTheme", is_text, kText},
    {"appearance.defaultScoreLayout", is_text, kText},
    {"appearance.revision", revision, "un número entero igual o mayor que 0"},
    {"updates", object, kObject},
    {"updates.manifestUrl", is_text, kText},
    {"updates.channel", text_or_null, kText},
    {"updates.automatic", is_flag, kFlag},
};

// The member at `key`, "a.b" for member b of the object a; nullptr when
// absent (or its object is, or is no object).
const json::Value* member_at(const json::Value& object, std::string_view key) {
  const json::Value* at = &object;
  while (true) {
    const std::size_t dot = key.find('.');
    const std::string name(key.substr(0, dot));
    if (!at->is_object()) return nullptr;
    const auto found = at->find(name);
    if (found == at->end()) return nullptr;
    at = &*found;
    if (dot == std::string_view::npos) return at;
    key.remove_prefix(dot + 1);
  }
}

std::string read_config_text(const fs::path& path) {
  std::error_code error;
  if (fs::exists(path, error) && !fs::is_regular_file(path, error))
    throw ConfigRefusal("La configuración " + path.string() + " no es un archivo");
  try {
    return read_file_bytes(path);
  } catch (const OsError&) {
    throw ConfigRefusal("No se pudo leer la configuración " + path.string());
  }
}

bool parses(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  try {
    json::parse_strict(text);
    return true;
  } catch (const InvalidValue&) {
    return false;
  }
}

// A configuration saved in place (an editor's save, a script's: truncated,
// then written) can be read between the two steps: what does not parse is
// read again for half a second, so that a service starting or a settings
// change seen at that moment gets the whole file, and a file that stays
// broken is refused half a second later.
std::string settled_config_text(const fs::path& path) {
  constexpr int kRereads = 10;
  constexpr auto kRereadPause = std::chrono::milliseconds(50);
  std::string text = read_config_text(path);
  for (int reread = 0; reread < kRereads && !parses(text); ++reread) {
    std::this_thread::sleep_for(kRereadPause);
    text = read_config_text(path);
  }
  return text;
}

json::Value parse_config_text(std::string text, const fs::path& path) {
  if (std::string_view(text).starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  json::Value config;
  try {
    config = json::parse_strict(text);
  } catch (const InvalidValue&) {
    // The parser's own words are English and name no file.
    throw ConfigRefusal("La configuración " + path.string() + " no es JSON válido en UTF-8");
  }
  if (!config.is_object()) throw ConfigRefusal("La configuración debe ser un objeto JSON");
  return config;
}
}  // namespace

std::string local_app_data() {
  if (std::string value = env("LOCALAPPDATA"); !value.empty()) return value;
  return platform::user_folder("XDG_DATA_HOME", ".local/share").string();
}

fs::path default_config(const std::vector<std::string>& arguments) {
  if (ConfigOption given = first_config_option(arguments); given.path) return *given.path;
  if (!COMPILED()) return ROOT() / "config.local.json";
  const std::string base = local_app_data();
  if (base.empty()) throw ConfigRefusal("LOCALAPPDATA no está definido");
  if (LABORATORY_BUILD) return fs::path(base) / STATE_DIRECTORY / "config.json";
  return select_state_root(base) / "config.json";
}

fs::path default_config() { return default_config(command_line()); }

fs::path select_state_root(const std::string& local_app_data) {
  const fs::path base = fs::weakly_canonical(fs::absolute(local_app_data));
  std::vector<fs::path> holding;
  for (const char* name : {"KorvaneZivoraZ9QFieldPilot", "KorvaneZivoraZ9Q"}) {
    std::error_code error;
    if (fs::is_regular_file(base / name / "config.json", error)) holding.push_back(base / name);
  }
  if (holding.size() == 2) throw ConfigRefusal(kTwoProfilesRefusal);
  if (holding.size() == 1) return holding.front();
  return base / "KorvaneZivoraZ9Q";
}

json::Value load_config(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::canonical(fs::absolute(path), error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    throw ConfigRefusal("No existe la configuración " + path.string());
  if (error) throw ConfigRefusal("No se pudo leer la configuración " + path.string());

  json::Value config = parse_config_text(settled_config_text(absolute), absolute);

  if (COMPILED()) {
    const fs::path bundled = ROOT() / "ffmpeg";
    if (fs::is_regular_file(bundled, error)) config["ffmpeg"] = bundled.string();
  }
  if (LABORATORY_BUILD) {
    const auto marker = config.find("laboratory");
    if (marker == config.end() || !marker->is_boolean() || !marker->get<bool>())
      throw ConfigRefusal("La edición QA no abre una configuración de mesas reales");
  }

  check_config_values(config);
  fs::path data_dir = "data";
  if (const auto value = config.find("dataDir"); value != config.end())
    data_dir = value->get<std::string>();
  const fs::path config_folder = absolute.parent_path();
  if (data_dir.is_relative()) data_dir = config_folder / data_dir;
  // A path that cannot be resolved (a file on its way) is refused as written.
  const fs::path resolved = fs::weakly_canonical(data_dir, error);
  data_dir = error ? data_dir.lexically_normal() : resolved;
  check_data_folder(data_dir);
  if (LABORATORY_BUILD && data_dir != config_folder && !lies_inside(data_dir, config_folder))
    throw ConfigRefusal("QA mantiene su estado dentro de su perfil aislado");
  config["dataDir"] = data_dir.string();
  config["_configPath"] = absolute.string();
  return config;
}

void check_data_folder(const fs::path& folder, const std::string& name) {
  const std::string named = name + " " + folder.string();
  std::string capitalised = named;
  capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(named[0])));
  std::error_code error;
  if (fs::exists(folder, error)) {
    if (!fs::is_directory(folder, error)) throw ConfigRefusal(capitalised + " no es una carpeta");
    if (!platform::takes_writes(folder)) throw ConfigRefusal(capitalised + " no admite escritura");
    return;
  }
  // Not there yet: the services make it, in the nearest folder on its way.
  fs::path existing = fs::absolute(folder).parent_path();
  while (!fs::exists(existing, error) && existing.has_relative_path())
    existing = existing.parent_path();
  if (!fs::is_directory(existing, error) || !platform::takes_writes(existing))
    throw ConfigRefusal("No se puede crear " + named);
}

void check_config_folder(const fs::path& config_path) {
  check_data_folder(fs::absolute(config_path).parent_path(), "la carpeta de la configuración");
}

void check_api_token(const json::Value& config) {
  const auto token = config.find("apiToken");
  if (token == config.end() || !token->is_string()) throw ConfigRefusal(kTokenRefusal);
  const std::string& text = token->get_ref<const std::string&>();
  if (text == kExampleToken || character_count(text) < 24) throw ConfigRefusal(kTokenRefusal);
}

bool is_text(const json::Value& value) { return value.is_string(); }

bool is_flag(const json::Value& value) { return value.is_boolean() || value.is_null(); }

void check_members(const json::Value& object, std::span<const MemberRule> rules,
                   const std::string& of) {
  for (const MemberRule& rule : rules) {
    const json::Value* found = member_at(object, rule.key);
    if (found != nullptr && !rule.accepts(*found)) {
      throw ConfigRefusal(std::string("El valor de ") + rule.key + of + " debe ser " +
                          rule.expected);
    }
  }
}

void check_config_values(const json::Value& config) { check_members(config, kValueRules); }

}  // namespace zivora::program
