#include "shared/media/recorded_parts.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "common/utf8.h"
#include "platform/errors.h"
#include "platform/regular_file.h"
#include "shared/media/recovery_list.h"

namespace zivora::media {
namespace fs = std::filesystem;

namespace {

bool named_with(std::string_view name, std::string_view ending) {
  return name.size() > ending.size() && name.ends_with(ending);
}

// What a run's index and its parts are named: the recorder writes ".csv"
// indexes and ".mp4" parts, so no line can name the index, the run list,
// the recorder's log or anything else the folder holds.
bool index_name(std::string_view name) { return named_with(name, ".csv"); }
bool part_name(std::string_view name) { return named_with(name, ".mp4"); }

// The one rule of what may be a recorded part, for the listing, the serving
// and the export alike: a bare part name of the folder whose entry is a
// regular file itself. A link is none, wherever it leads, nor a FIFO or a
// folder; how many names the file has does not count (a backup's hard link
// is harmless).
bool part_entry(std::string_view name, fs::file_type entry) {
  return part_name(name) && name.find_first_of("/\\") == std::string_view::npos &&
         entry == fs::file_type::regular;
}

// What one listing of the session folder holds: every name, and which of
// them may be recorded parts.
struct FolderListing {
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> parts;
};

FolderListing list_folder(const fs::path& folder) {
  FolderListing listing;
  std::error_code error;
  fs::directory_iterator entry(folder, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) {
    return listing;
  }
  for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
    std::string name = entry->path().filename().string();
    std::error_code type_error;
    if (part_entry(name, entry->symlink_status(type_error).type())) listing.parts.insert(name);
    listing.names.insert(std::move(name));
  }
  if (error) throw OsError("No se pudo leer la carpeta de la sesión: " + error.message());
  return listing;
}

void require_utf8(const std::string& text, const fs::path& file) {
  if (!valid_utf8(text)) throw InvalidValue("Texto no UTF-8 en " + file.filename().string());
}

// The file's UTF-8 text, none when it is not there. A folder, a FIFO or a
// link in its place, or more than `limit` bytes, is a damaged recording,
// never skipped, never followed and never waited on.
std::optional<std::string> read_text(const fs::path& file, std::uint64_t limit) {
  std::optional<std::string> text =
      platform::read_regular_file(file, limit, platform::Links::refuse);
  if (text) require_utf8(*text, file);
  return text;
}

std::uint64_t line_count(std::string_view text) {
  std::uint64_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
      ++lines;
  }
  return lines + (!text.empty() && text.back() != '\n' && text.back() != '\r' ? 1 : 0);
}

// What the indexes of one reading may still take in: together they hold at
// most what the longest session writes, in bytes and in lines, so that no
// reading costs more than such a session's.
class IndexBudget {
 public:
  std::optional<std::string> read(const fs::path& file) {
    const std::string name = file.filename().string();
    std::optional<platform::RegularFile> opened =
        platform::RegularFile::open(file, platform::Links::refuse);
    if (!opened) return std::nullopt;
    const std::uint64_t room = kIndexBytes - bytes_;
    if (opened->size() > room) {
      throw OsError(name + " supera los " + std::to_string(kIndexBytes) + " bytes");
    }
    std::string text = opened->read_all(room);
    bytes_ += text.size();
    lines_ += line_count(text);
    if (lines_ > kIndexLines)
      throw OsError(name + " supera las " + std::to_string(kIndexLines) + " líneas");
    require_utf8(text, file);
    return text;
  }

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t lines_ = 0;
};

// The last name of a path written with "/" or "\" separators, as a run
// list or an index written on Windows may hold it (a drive prefix such as
// "C:" goes too).
std::string last_component(std::string_view text) {
  const auto slash = text.find_last_of("/\\");
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])))
    text.remove_prefix(2);
  return std::string(text);
}

// Whether a path of an index line or of the run list lies in the folder
// named `folder_name`: a bare name, or one whose folder is that one (or
// "."), as a file written with whole paths holds it.
bool in_folder(std::string_view path, std::string_view folder_name) {
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string_view::npos) return true;
  const std::string folder = last_component(path.substr(0, slash));
  return folder == "." || folder == folder_name;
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

// A time of a part line plus its run's offset. A recorder writes decimals;
// "nan", "inf", a word or a number past the largest double is damage, the
// same for every reader.
double timeline_seconds(std::string_view text, double offset) {
  const std::string written(text);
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
    throw InvalidValue("Tiempo de fragmento inválido: " + written);
  }
  const double time = value + offset;
  if (!std::isfinite(time)) throw InvalidValue("Tiempo de fragmento fuera de rango: " + written);
  return time;
}

// Runs `read`, a reading of recording files, with what keeps them from
// being read named as `damage`.
template <class Read>
void skipping_damage(RecordingDamage& damage, Read&& read) {
  try {
    read();
  } catch (const InvalidValue& problem) {
    damage.add(problem.what());
  } catch (const OsError& problem) {
    damage.add(problem.what());
  }
}

PartsReading read_parts(const fs::path& folder) {
  PartsReading reading;
  // One listing answers every question of existence below, as the folder
  // was at that moment. A part is finished before the recorder lists it, so
  // an index line written after the listing names a part that the listing
  // lacks and is left for the next call.
  const FolderListing listing = list_folder(folder);
  std::vector<RecoveryRun> runs{{kFirstIndex, 0.0}};
  if (listing.names.contains(kRecoveryList)) {
    // Watched even when damaged, so that a mended list is read again.
    reading.files.emplace_back(kRecoveryList);
    skipping_damage(reading.damage, [&] {
      if (const auto text = read_text(folder / kRecoveryList, kRunListBytes)) {
        for (RecoveryRun& run : recovery_runs(*text)) runs.push_back(std::move(run));
      }
    });
  }
  const auto present = [&](std::string_view file) { return listing.parts.contains(file); };
  IndexBudget budget;
  const std::string folder_name = folder.filename().string();
  for (const RecoveryRun& run : runs) {
    const std::string index = last_component(run.index);
    // Another folder's index, a session's own perhaps, is none of this one's.
    if (index_name(index) && !in_folder(run.index, folder_name)) {
      reading.damage.add("Índice de otra carpeta en recoveries.json: " + run.index);
      continue;
    }
    if (!index_name(index) || !listing.names.contains(index)) continue;
    reading.files.push_back(index);
    skipping_damage(reading.damage, [&] {
      const auto text = budget.read(folder / index);
      if (!text) return;
      std::vector<RecordedPart> listed =
          index_parts(*text, run.offset, folder_name, present, reading.damage);
      std::move(listed.begin(), listed.end(), std::back_inserter(reading.parts));
    });
  }
  std::stable_sort(reading.parts.begin(), reading.parts.end(),
                   [](const RecordedPart& a, const RecordedPart& b) { return a.start < b.start; });
  return reading;
}

// Runs `read`, a reading of recording files, with what keeps them from
// being read named as an unreadable recording.
template <class Read>
auto named_unreadable(Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const InvalidValue& problem) {
    throw UnreadableRecording(problem.what());
  } catch (const OsError& problem) {
    throw UnreadableRecording(problem.what());
  }
}

}  // namespace

void RecordingDamage::add(std::string what) {
  if (count_++ == 0) first_ = std::move(what);
}

std::string RecordingDamage::text() const {
  if (count_ == 0) return "";
  std::string text = "Grabación dañada: " + first_;
  if (count_ > 1) text += " (y " + std::to_string(count_ - 1) + " más)";
  return text;
}

void report_unreadable(json::Value& view, std::string problem) {
  const json::Value& own = view.at("error");
  // A session interrupted for the same cause says it once.
  if (own == problem) return;
  if (own.is_string() && !own.get_ref<const std::string&>().empty()) {
    problem = own.get<std::string>() + "; " + problem;
  }
  view["error"] = std::move(problem);
}

void report_damage(json::Value& view, const RecordingDamage& damage) {
  if (!damage.empty()) report_unreadable(view, damage.text());
}

void to_json(json::Value& value, const RecordedPart& part) {
  value = {{"file", part.file}, {"start", part.start}, {"end", part.end}};
}

std::vector<RecordedPart> index_parts(std::string_view text, double offset,
                                      std::string_view folder_name,
                                      const std::function<bool(std::string_view)>& present,
                                      RecordingDamage& damage) {
  std::vector<RecordedPart> parts;
  for (std::string_view line : split_lines(text)) {
    const std::vector<std::string> fields = csv_fields(line);
    if (fields.size() != 3) continue;
    std::string file = last_component(fields[0]);
    // The part of another folder, a session's own perhaps, is none of this
    // one's, whatever its last name.
    if (part_name(file) && !in_folder(fields[0], folder_name)) {
      damage.add("Fragmento de otra carpeta en el índice: " + fields[0]);
      continue;
    }
    if (!present(file)) continue;
    double start = 0;
    double end = 0;
    try {
      start = timeline_seconds(fields[1], offset);
      end = timeline_seconds(fields[2], offset);
    } catch (const InvalidValue& problem) {
      damage.add(problem.what());
      continue;
    }
    // Before the session began or of no length: no part of its timeline.
    if (start < 0 || !(start < end)) continue;
    parts.push_back({std::move(file), start, end});
  }
  return parts;
}

PartsReading read_recording(const fs::path& folder) {
  return named_unreadable([&] { return read_parts(folder); });
}

PartsReading read_recorded_parts(const fs::path& folder) {
  PartsReading reading = read_recording(folder);
  if (!reading.damage.empty()) throw UnreadableRecording(reading.damage.first());
  return reading;
}

bool run_lists_a_part(const fs::path& folder, std::string_view index) {
  return named_unreadable([&] {
    const FolderListing listing = list_folder(folder);
    if (!index_name(index) || !listing.names.contains(index)) return false;
    const auto text = IndexBudget().read(folder / std::string(index));
    const auto present = [&](std::string_view file) { return listing.parts.contains(file); };
    RecordingDamage damage;
    return text && !index_parts(*text, 0, folder.filename().string(), present, damage).empty();
  });
}

json::Value read_recovery_list(const fs::path& folder) {
  return named_unreadable([&] {
    const auto text = read_text(folder / kRecoveryList, kRunListBytes);
    return text ? parse_recovery_list(*text) : json::Value::array();
  });
}

platform::RegularFile open_recorded_part(const fs::path& folder, std::string_view name) {
  const auto gone = [] { return ApiError(404, "Fragmento no disponible"); };
  // A bare name only: a part is never reached through another folder.
  if (!part_entry(name, fs::file_type::regular)) throw gone();
  std::error_code error;
  const fs::path path = folder / std::string(name);
  if (!part_entry(name, fs::symlink_status(path, error).type())) throw gone();
  try {
    // Opened without following a link and checked again on the descriptor,
    // so that a swap after the look above hands out nothing else.
    std::optional<platform::RegularFile> file =
        platform::RegularFile::open(path, platform::Links::refuse);
    if (!file) throw gone();
    return std::move(*file);
  } catch (const OsError&) {
    throw gone();
  }
}

PartsForChild open_parts_for_child(const fs::path& folder, const std::vector<std::string>& names) {
  PartsForChild opened;
  for (const std::string& name : names) {
    opened.files.push_back(open_recorded_part(folder, name));
    opened.paths.push_back(opened.files.back().path_for_children());
  }
  return opened;
}

}  // namespace zivora::media
