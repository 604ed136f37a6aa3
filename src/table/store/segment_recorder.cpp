// The segment recorder: an ffmpeg process that copies the live MPEG-TS
// stream into 2-second MP4 parts with a CSV index, one process per recording
// run, and the reading of a session's parts across all its runs.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <vector>

#include "base/program/ffmpeg_binary.h"
#include "common/api_error.h"
#include "common/utf8.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "shared/media/media_locations.h"
#include "shared/media/recovery_list.h"
#include "table/store/part_format.h"
#include "table/store/kept_parts.h"
#include "table/store/recovery_runs.h"
#include "table/store/store_core.h"
#include "table/store/stored_text.h"

namespace zivora::sessions {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRecoveryList = "recoveries.json";

// The whole file, or nullopt when there is no such file (or no file there).
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad() || text.bad()) {
    // Only a failed read pays for a look at what is there.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (error) throw OsError("No se pudo leer " + path.string() + ": " + error.message());
    if (!fs::is_regular_file(status)) return std::nullopt;
    throw OsError("No se pudo leer " + path.string());
  }
  std::string bytes = std::move(text).str();
  if (!valid_utf8(bytes)) throw InvalidValue("Texto no UTF-8 en " + path.filename().string());
  return bytes;
}

// The names of the regular files in a folder (links followed), from one
// listing: the readers below look names up here instead of on the disk.
// None for a folder that is not there.
std::set<std::string, std::less<>> regular_files(const fs::path& folder) {
  std::set<std::string, std::less<>> names;
  std::error_code error;
  fs::directory_iterator entry(folder, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return names;
  }
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::error_code type_error;
    if (entry->is_regular_file(type_error)) names.insert(entry->path().filename().string());
  }
  if (error) throw OsError("No se pudo leer " + folder.string() + ": " + error.message());
  return names;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(begin, i - begin));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      begin = i + 1;
    }
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// One line of comma-separated values with double-quote quoting.
std::vector<std::string> csv_fields(std::string_view line) {
  std::vector<std::string> fields;
  if (line.empty()) return fields;
  std::string field;
  bool quoted = false;
  bool at_field_start = true;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
      at_field_start = true;
      continue;
    } else if (c == '"' && at_field_start) {
      quoted = true;
    } else {
      field += c;
    }
    at_field_start = false;
  }
  fields.push_back(std::move(field));
  return fields;
}

double seconds_field(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  // from_chars reads a minus sign but not a plus; a time has one sign at most.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value)) {
    throw InvalidValue("Tiempo de fragmento inválido: " + std::string(text));
  }
  return value;
}

}  // namespace

json::Value read_recovery_runs(const fs::path& folder) {
  const auto text = read_text(folder / kRecoveryList);
  return text ? storage::parse_recovery_list(*text) : json::Value::array();
}

void write_recovery_runs(const fs::path& folder, const json::Value& runs) {
  identity::atomic_text(folder / kRecoveryList, json::write(runs, kStoredForm));
}

std::string StoreCore::binary() const { return app::ffmpeg_binary(*config(), options_.program_folder); }

fs::path StoreCore::media(std::string_view sid) const { return storage::session_dir(*config(), sid); }

void StoreCore::spawn(const std::string& sid, const std::string& index, const std::string& prefix) {
  std::lock_guard guard(lock);
  const fs::path folder = media(sid);
  if (free_bytes(folder.parent_path()) < minimum_free_bytes()) {
    throw ApiError(507, "Espacio libre insuficiente");
  }
  fs::create_directory(folder);
  const std::string address = capture_address_ ? capture_address_() : std::string();
  if (address.empty()) throw ApiError(503, "Servidor de captura no disponible");

  std::vector<std::string> argv{
      binary(), "-hide_banner", "-loglevel", "error", "-y",   "-rw_timeout", "15000000",
      "-i",     address,        "-c:v",      "copy",  "-map", "0:v:0",       "-an",
  };
  for (std::string& argument : part_output_arguments(index, prefix + "-%06d.mp4"))
    argv.push_back(std::move(argument));
  platform::SpawnOptions spawn_options;
  // The stop command goes to the recorder's standard input.
  spawn_options.in = platform::Redirect::pipe();
  spawn_options.out = platform::Redirect::null();
  spawn_options.err = platform::Redirect::append_to(folder / "ffmpeg.log");
  spawn_options.cwd = folder;
  Recorder recorder{platform::Process::spawn(argv, spawn_options),
                    std::chrono::steady_clock::now()};
  processes.insert_or_assign(sid, std::move(recorder));
  note_recorders();
  active_indexes[sid] = index;
}

json::Value StoreCore::segments(std::string_view sid) const {
  if (!session(sid).at("mediaAvailable").get<bool>()) return json::Value::array();
  return recorded_parts(media(sid));
}

json::Value recorded_parts(const fs::path& folder) { return read_recorded_parts(folder).parts; }

PartsReading read_recorded_parts(const fs::path& folder) {
  PartsReading reading;
  // One listing answers every question of existence below, as the folder
  // was at that moment. A part is finished before the recorder lists it, so
  // an index line written after the listing names a part that the listing
  // lacks and is left for the next call.
  const std::set<std::string, std::less<>> files = regular_files(folder);
  std::vector<storage::RecoveryRun> runs{{kFirstIndex, 0.0}};
  if (files.contains(kRecoveryList)) {
    if (const auto text = read_text(folder / kRecoveryList)) {
      reading.files.emplace_back(kRecoveryList);
      for (storage::RecoveryRun& run : storage::recovery_runs(*text))
        runs.push_back(std::move(run));
    }
  }

  std::vector<IndexedPart> found;
  for (const storage::RecoveryRun& run : runs) {
    const std::string index = fs::path(run.index).filename().string();
    if (!files.contains(index)) continue;
    const auto text = read_text(folder / index);
    if (!text) continue;
    reading.files.push_back(index);
    std::vector<IndexedPart> listed =
        index_parts(*text, run.offset, [&](std::string_view file) { return files.contains(file); });
    std::move(listed.begin(), listed.end(), std::back_inserter(found));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const IndexedPart& a, const IndexedPart& b) { return a.start < b.start; });
  reading.parts = json::Value::array();
  for (const IndexedPart& part : found) {
    reading.parts.push_back({{"file", part.file}, {"start", part.start}, {"end", part.end}});
  }
  return reading;
}

std::vector<IndexedPart> index_parts(std::string_view text, double offset,
                                     const std::function<bool(std::string_view)>& present) {
  // A time that the offset carries past the largest double would reach
  // the answer as no number at all.
  const auto on_timeline = [offset](const std::string& field) {
    const double time = seconds_field(field) + offset;
    if (!std::isfinite(time)) throw InvalidValue("Tiempo de fragmento fuera de rango: " + field);
    return time;
  };
  std::vector<IndexedPart> parts;
  for (std::string_view line : split_lines(text)) {
    const std::vector<std::string> fields = csv_fields(line);
    if (fields.size() != 3) continue;
    std::string file = fs::path(fields[0]).filename().string();
    if (!present(file)) continue;
    const double start = on_timeline(fields[1]);
    parts.push_back({std::move(file), start, on_timeline(fields[2])});
  }
  return parts;
}

}  // namespace zivora::sessions
