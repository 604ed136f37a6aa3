#include "shared/player_flags/player_flags.h"

#include <utility>

#include "base/program/program_paths.h"
#include "common/api_error.h"
#include "common/file_bytes.h"
#include "platform/errors.h"

namespace zivora::player_flags {
namespace {

constexpr std::string_view kFlagPrefix = "/flags/";
constexpr std::string_view kFlagSuffix = ".svg";

bool lower_letters(std::string_view text) {
  for (char c : text) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The code of a whole "/flags/<code>.svg" path whose code has flag form.
std::optional<std::string_view> flag_code(std::string_view path) {
  if (!path.starts_with(kFlagPrefix) || !path.ends_with(kFlagSuffix)) return std::nullopt;
  std::string_view code = path.substr(kFlagPrefix.size());
  if (code.size() < kFlagSuffix.size()) return std::nullopt;
  code.remove_suffix(kFlagSuffix.size());
  bool plain = code.size() == 2 && lower_letters(code);
  bool suffixed = code.size() == 6 && code[2] == '-' && lower_letters(code.substr(0, 2)) &&
                  lower_letters(code.substr(3));
  if (!plain && !suffixed) return std::nullopt;
  return code;
}

// A broken country file is the installation's fault, never the request's:
// every failure is an OsError, which no server answers as bad input.
std::unordered_set<std::string> load_codes(const std::filesystem::path& file) {
  json::Value countries;
  try {
    countries = json::parse_strict(read_file_bytes(file));
  } catch (const InvalidValue& error) {
    throw OsError(file.string() + " no es JSON válido: " + error.what());
  }
  if (!countries.is_array()) throw OsError(file.string() + " no es una lista");
  std::unordered_set<std::string> codes;
  for (const json::Value& country : countries) {
    auto code = country.is_object() ? country.find("code") : country.end();
    if (!country.is_object() || code == country.end() || !code->is_string()) {
      throw OsError(file.string() + " tiene un país sin código");
    }
    codes.insert(code->get<std::string>());
  }
  return codes;
}

}  // namespace

PlayerFlags::PlayerFlags(std::filesystem::path root) : root_(std::move(root)) {}

const std::unordered_set<std::string>& PlayerFlags::country_codes() const {
  // A throwing load leaves the flag unset, so the next use reads again.
  std::call_once(loaded_, [this] { codes_ = load_codes(root_ / "web" / "countries.json"); });
  return codes_;
}

std::optional<AssetFile> PlayerFlags::flag_asset(std::string_view path) const {
  if (path == "/countries.js" || path == "/player-flags.js" || path == "/player-flags.css") {
    return AssetFile{root_ / "web" / path.substr(1),
                     path.ends_with(".css") ? "text/css" : "text/javascript"};
  }
  // Only paths of flag form need the country file, so a broken one never
  // touches the servers' other routes.
  std::optional<std::string_view> code = flag_code(path);
  if (!code || !country_codes().contains(std::string(*code))) return std::nullopt;
  return AssetFile{root_ / "web" / "flags" / (std::string(*code) + ".svg"), "image/svg+xml"};
}

json::Value PlayerFlags::country_list(const json::Value& value, std::size_t count) const {
  auto refused = [] { return ApiError(422, std::string(kCountryRefused)); };
  if (!value.is_array() || value.size() != count) throw refused();
  for (const json::Value& entry : value) {
    if (!entry.is_string()) throw refused();
    // Players without a flag need no country file.
    const auto& code = entry.get_ref<const std::string&>();
    if (!code.empty() && !country_codes().contains(code)) throw refused();
  }
  return value;
}

namespace {
const PlayerFlags& process_flags() {
  static const PlayerFlags flags(program::ROOT());
  return flags;
}
}  // namespace

std::optional<AssetFile> flag_asset(std::string_view path) {
  return process_flags().flag_asset(path);
}

json::Value country_list(const json::Value& value, std::size_t count) {
  return process_flags().country_list(value, count);
}

}  // namespace zivora::player_flags
