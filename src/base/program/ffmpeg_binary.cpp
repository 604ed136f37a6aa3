/*
 * Tries three sources in turn and returns at the first hit, so a later one is looked at only when
 * the earlier ones give nothing. A configured text is returned as it stands, without a look at the
 * disk; the other two must be regular files and come back absolute. Nothing is kept between calls.
 */
#include "base/program/ffmpeg_binary.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/api_error.h"

namespace zivora::program {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kFfmpegName = "ffmpeg.exe";
constexpr char kPathSeparator = ';';
#else
constexpr const char* kFfmpegName = "ffmpeg";
constexpr char kPathSeparator = ':';
#endif

std::optional<fs::path> find_on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto separator = rest.find(kPathSeparator);
    const std::string_view folder = rest.substr(0, separator);
    // An empty entry, as in the middle of "/usr/bin::/bin", is skipped and not read as the current
    // folder.
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / name;
      std::error_code error;
      const auto status = fs::status(candidate, error);
      // One execute bit of the three is enough. A link counts by its target, since fs::status
      // follows it.
      if (!error && fs::is_regular_file(status) &&
          (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                   fs::perms::others_exec)) != fs::perms::none) {
        return fs::absolute(candidate);
      }
    }
    if (separator == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(separator + 1);
  }
}

}  // namespace

std::string ffmpeg_binary(const json::Value& config, const fs::path& program_folder) {
  const auto configured = config.find("ffmpeg");
  if (configured != config.end() && configured->is_string() &&
      !configured->get<std::string>().empty()) {
    return configured->get<std::string>();
  }
  // With an empty folder the joined path would be the bare name, looked up in the current folder.
  if (!program_folder.empty()) {
    const fs::path bundled = program_folder / kFfmpegName;
    std::error_code error;
    if (fs::is_regular_file(bundled, error)) return fs::absolute(bundled).string();
  }
  if (auto found = find_on_search_path(kFfmpegName)) return found->string();
  throw ApiError(503,
                 "FFmpeg no disponible; reinstala el programa o instala FFmpeg y vuelve a "
                 "intentarlo");
}

}  // namespace zivora::program
