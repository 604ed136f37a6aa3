// The recorded parts of a session as the table review reads them: the index
// file of every recording run, offset onto the session's time axis, parsed
// once per change of the file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/utf8.h"
#include "platform/errors.h"
#include "services/replay/replay_core/replay.h"
#include "services/replay/table_screens_replay/table_review.h"
#include "shared/media/media_ledger.h"
#include "shared/media/media_locations.h"
#include "shared/media/recovery_list.h"

namespace zivora::table_screens {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kCachedIndexes = 32;

// The last name of a path written with "/" or "\" separators (a drive
// prefix such as "C:" goes too).
std::string last_component(std::string_view text) {
  const auto slash = text.find_last_of("/\\");
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
    text.remove_prefix(2);
  return std::string(text);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("No se pudo leer", file,
                               std::error_code(errno, std::generic_category()));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw OsError("No se pudo leer " + file.string());
  if (!valid_utf8(text)) throw OsError("Texto no UTF-8 en " + file.string());
  return text;
}

std::vector<storage::RecoveryRun> runs_of(const fs::path& folder) {
  std::vector<storage::RecoveryRun> runs{{"segments.csv", 0}};
  const fs::path recoveries = folder / "recoveries.json";
  std::error_code missing;
  if (!fs::exists(recoveries, missing)) return runs;
  std::vector<storage::RecoveryRun> recovered;
  try {
    recovered = storage::recovery_runs(read_text(recoveries));
  } catch (const storage::RecoveryListError& error) {
    using Fault = storage::RecoveryListError::Fault;
    if (error.fault == Fault::NotJson) throw OsError("recoveries.json ilegible: " + error.detail);
    if (error.fault == Fault::NotList) throw OsError("recoveries.json no es una lista");
    throw OsError("recoveries.json con una recuperación inválida");
  }
  runs.insert(runs.end(), recovered.begin(), recovered.end());
  return runs;
}

// The fields of one CSV line: "," separated, a field optionally quoted with
// "" standing for one quote inside; nothing is trimmed.
std::vector<std::string> csv_fields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// A decimal number with optional sign and exponent, blanks around it allowed.
std::optional<double> number(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<RecordedPart> parse_index(const std::string& text, double offset) {
  std::vector<RecordedPart> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end +
         (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n'
              ? 2
              : 1);
    const auto fields = csv_fields(line);
    if (fields.size() != 3) continue;
    const auto start = number(fields[1]);
    const auto finish = number(fields[2]);
    if (!start || !finish) continue;
    const double from = *start + offset;
    const double to = *finish + offset;
    if (!std::isfinite(from) || !std::isfinite(to) || from < 0 || !(from < to)) continue;
    parts.push_back({last_component(fields[0]), from, to});
  }
  return parts;
}

}  // namespace

std::vector<RecordedPart> TableReview::segments(const std::string& sid) {
  if (!storage::is_session_id(sid) || storage::purged(data, sid)) return {};
  const fs::path folder = storage::session_dir(replay.config, sid);
  const std::vector<storage::RecoveryRun> runs = runs_of(folder);

  std::vector<RecordedPart> gathered;
  {
    std::lock_guard guard(index_lock);
    for (const storage::RecoveryRun& run : runs) {
      const fs::path index = folder / last_component(run.index);
      struct stat status {};
      if (::stat(index.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        throw fs::filesystem_error("No se pudo examinar", index,
                                   std::error_code(errno, std::generic_category()));
      }
      const std::int64_t modified =
          std::int64_t(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
      const auto cached = indexes.find(index);
      std::shared_ptr<const std::vector<RecordedPart>> parts;
      if (cached != indexes.end() && cached->second.size == std::uintmax_t(status.st_size) &&
          cached->second.modified_ns == modified && cached->second.offset == run.offset) {
        parts = cached->second.parts;
      } else {
        parts = std::make_shared<const std::vector<RecordedPart>>(
            parse_index(read_text(index), run.offset));
        indexes[index] = {std::uintmax_t(status.st_size), modified, run.offset, parts};
      }
      gathered.insert(gathered.end(), parts->begin(), parts->end());
    }
    if (indexes.size() > kCachedIndexes) {
      std::erase_if(indexes,
                    [&](const auto& entry) { return entry.first.parent_path() != folder; });
    }
  }
  std::stable_sort(gathered.begin(), gathered.end(),
                   [](const RecordedPart& a, const RecordedPart& b) { return a.start < b.start; });
  return gathered;
}

}  // namespace zivora::table_screens
