#pragma once
// The countries players may stand for and the files that draw their flags.
//
// "web/countries.json" of the program folder lists the countries (a JSON
// array of objects with a text `code`); it is read at the first use that
// needs it and kept for the life of the object, so a changed file takes
// effect when the process starts again. A failed read is not kept: the use
// fails and the next one reads again.
//
// Every server that shows scores asks `flag_asset` about the paths of its
// requests and serves what it names: the two scripts and the style sheet of
// the flags, and "/flags/<code>.svg" for a listed code of flag form (two
// lowercase ASCII letters, optionally "-" and three more). Nothing else of
// the `web` folder is reachable this way, the country file included.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/json.h"

namespace zivora::player_flags {

// The refusal of `country_list`, answered 422 with this text.
inline constexpr std::string_view kCountryRefused =
    "Elige un país disponible o Sin bandera para cada jugador";

struct AssetFile {
  std::filesystem::path file;
  std::string content_type;
};

class PlayerFlags {
 public:
  // `root` is the program folder.
  explicit PlayerFlags(std::filesystem::path root);

  // The file and content type for a request path (without query, not
  // percent-decoded), or nothing. Whether the file exists is the caller's
  // concern. Throws OsError when a flag path needs the country file and it
  // cannot be read or is malformed.
  std::optional<AssetFile> flag_asset(std::string_view path) const;

  // A copy of `value` when it is an array of exactly `count` texts, each
  // empty (no flag) or a listed code as written; otherwise ApiError 422
  // kCountryRefused. Throws OsError as flag_asset does.
  json::Value country_list(const json::Value& value, std::size_t count) const;

 private:
  const std::unordered_set<std::string>& country_codes() const;

  std::filesystem::path root_;
  mutable std::once_flag loaded_;
  // Written once inside loaded_'s call, read-only afterwards.
  mutable std::unordered_set<std::string> codes_;
};

// The process's own PlayerFlags, over the program folder (program::ROOT()).
std::optional<AssetFile> flag_asset(std::string_view path);
json::Value country_list(const json::Value& value, std::size_t count);

}  // namespace zivora::player_flags
