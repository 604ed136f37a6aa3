/*
 * Recognizes the names of media files by full regular-expression match and hashes a data folder's
 * path into its owner digest. Each test takes its pattern from a function that builds it once, on
 * first use, and returns the same object afterwards.
 */
#include "shared/media/media_files.h"

#include <regex>

#include "common/sha256.h"

namespace zivora::media {
namespace {

const std::regex& session_file_pattern() {
  static const std::regex pattern(
      std::string("(?:") + SEGMENT +
      R"(|segments\.csv|recoveries\.json|ffmpeg\.log|recovery-[0-9a-f]{32}\.csv))");
  return pattern;
}
// The separators are "/" only, so a path written with backslashes matches nothing here.
const std::regex& cache_file_pattern() {
  static const std::regex pattern(
      std::string(
          R"((?:table-review-cache/(?:[0-9a-f]{24}\.(?:mp4|partial\.mp4|txt)|dvr/[0-9a-f]{24}\.(?:ts|partial\.ts))|broadcast-buffer/[a-f0-9]{24}\.(?:webm|partial\.webm)|replay-cache/)") +
      CLIP_ID + R"(\.(?:webm|partial\.webm|txt|error\.log)))");
  return pattern;
}
const std::regex& clip_file_pattern() {
  static const std::regex pattern(std::string("clips/") + CLIP_ID +
                                  R"(\.(?:mp4|partial\.mp4|txt|error\.log))");
  return pattern;
}

}  // namespace

// The path text is hashed as given: "/data" and "/data/" yield different digests.
std::string owner_digest(const std::filesystem::path& data) { return sha256_hex(data.string()); }

bool is_session_file(const std::string& name) {
  return std::regex_match(name, session_file_pattern());
}
bool is_clip_file(const std::string& relative) {
  return std::regex_match(relative, clip_file_pattern());
}
bool is_cache_file(const std::string& relative) {
  return std::regex_match(relative, cache_file_pattern());
}

}  // namespace zivora::media
