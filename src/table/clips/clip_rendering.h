#pragma once
// The pieces of an export job that depend on nothing but their inputs: the
// concat list that joins the recorded parts, the ffmpeg command line that
// cuts and encodes the interval, and the error log of a failed export.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "table/clips/clip_service.h"

namespace zivora::clips {

// An export's ffmpeg run that has not ended by then is killed.
inline constexpr std::chrono::seconds kExportLimit{90};

// The error log keeps the end of the text, where ffmpeg names the cause.
inline constexpr std::size_t kErrorLogCharacters = 12000;

// Where an export job keeps its files, all named after the clip id: the
// output folder (`replay-cache` of the data folder for a broadcast copy,
// else `clips` of the session's media root `session_root`), the concat
// list, the temporary output that ffmpeg writes and the final output.
struct ExportFiles {
  std::filesystem::path directory;
  std::filesystem::path manifest;
  std::filesystem::path temp;
  std::filesystem::path output;
};
ExportFiles export_files(const json::Value& config, const std::filesystem::path& session_root,
                         const std::string& cid, bool broadcast);

// ffmpeg's concat list: for each part the absolute path it is read from,
// `paths[i]` for `parts[i]` (forward slashes, quotes escaped for the concat
// reader), and its length with 9 decimals.
std::string concat_list(const std::vector<std::string>& paths,
                        const std::vector<RecordedPart>& parts);

// The shortest decimal text that reads back as the same number, always in
// fixed notation (ffmpeg reads no exponent in a time) and with a point.
std::string seconds_text(double seconds);

// The ffmpeg command line of an export, the program first. `start` and `end`
// are the request's numbers as given: an interval of two integers has an
// integer length.
std::vector<std::string> export_arguments(const std::string& ffmpeg,
                                          const std::filesystem::path& manifest,
                                          const json::Value& start, const json::Value& end,
                                          double first_part_start,
                                          const std::filesystem::path& output, bool broadcast);

// The error log of a failed export: the one-line description, then ffmpeg's
// error output when there is some, cut to its last kErrorLogCharacters
// characters. Invalid UTF-8 in the error output becomes U+FFFD.
std::string error_log_text(std::string_view description, std::string_view error_output);

}  // namespace zivora::clips
