/*
 * Builds the journal part of a support report by listing the evidence root twice, once for run
 * folders and once for archived signals, keeping the newest few of each and opening them through
 * the Evidence reader. The two filters judge an entry by its name, the run filter also by its
 * kind, and the shared listing helper sorts and cuts. What does not open is skipped without
 * failing the snapshot, and the remaining figures are constants.
 */
#include "shared/supervisor/journal_view.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zivora::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRuns = 3;
constexpr std::size_t kArchives = 3;
// At one row every 2 s, 150 rows span the 300 s that the snapshot states as its window.
constexpr std::size_t kRows = 150;

struct Listed {
  fs::path path;
  fs::file_time_type modified;
};

// The entries that `chosen` picks, newest first (the listing order among
// equal times). One that vanished since the listing is left out.
std::vector<Listed> newest(const fs::path& root, bool (*chosen)(const fs::directory_entry&),
                           std::size_t count) {
  // Dates each entry once, before sorting, so the order cannot shift while a running sidecar still
  // writes to the folder.
  std::vector<Listed> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (!chosen(entry)) continue;
    std::error_code error;
    const fs::file_time_type modified = fs::last_write_time(entry.path(), error);
    if (error == std::errc::no_such_file_or_directory) continue;
    if (error) throw fs::filesystem_error("Cannot date evidence", entry.path(), error);
    found.push_back({entry.path(), modified});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Listed& a, const Listed& b) { return a.modified > b.modified; });
  // Cut only after filtering and sorting, so other files in the root never use up a place.
  if (found.size() > count) found.resize(count);
  return found;
}

// Looks at length and kind only, not at the characters. An entry whose kind cannot be determined
// counts as no run instead of failing the listing.
bool run_folder(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.path().filename().string().size() == 32 && entry.is_directory(error);
}

bool archive(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  // The prefix has 17 characters and the suffix 10, so a length above 27 demands at least one
  // character between them.
  return name.size() > 27 && name.starts_with("previous-signals-") && name.ends_with(".protected");
}

}  // namespace

json::Value JournalView::snapshot() const {
  json::Value executions = json::Value::array();
  for (const Listed& run : newest(evidence.root(), run_folder, kRuns)) {
    const std::optional<json::Value> meta = evidence.read(run.path / "execution.protected");
    // A skipped run is not replaced by an older one: with one unreadable record among the three
    // newest, the report shows two runs.
    if (!meta || meta->empty()) continue;
    json::Value rows = evidence.samples(run.path.filename().string());
    // Rows come oldest first, so the surplus goes from the front: of 180 rows the first 30 are
    // erased.
    if (rows.size() > kRows) rows.erase(rows.begin(), rows.end() - kRows);
    executions.push_back({{"execution", *meta}, {"samples", std::move(rows)}});
  }
  json::Value previous = json::Value::array();
  for (const Listed& file : newest(evidence.root(), archive, kArchives)) {
    const std::optional<json::Value> value = evidence.read(file.path);
    if (value && !value->empty()) previous.push_back(*value);
  }
  return {{"schema", "zivora.hp-pilot.journal-view.v1"},
          {"intervalSeconds", 2},
          {"windowSeconds", 300},
          {"executions", std::move(executions)},
          {"previousSignals", std::move(previous)},
          {"automaticUpload", false},
          {"temperaturesAvailable", false},
          {"windowsFreezeCannotBeProvenFromHeartbeatAlone", true}};
}

}  // namespace zivora::supervisor
