/*
 * Keeps the sampled rows of a run on disk as sealed JSON blocks, one folder per run, under a total
 * quota. Opening a run looks through the earlier folders for ones left unclosed, drops the oldest
 * and writes an execution record marked open. append gathers rows in memory, flush seals them into
 * a numbered batch and removes batches past the time window, and close rewrites the record as
 * closed. A process that dies before close therefore leaves the mark that the next start reports.
 * Every block passes through write, which enforces the size limits, and is read back through read,
 * which treats damaged content as absent.
 */
#include "shared/supervisor/evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "platform/volumes.h"

namespace zivora::supervisor {
namespace fs = std::filesystem;

namespace {

// The quota test counts the sealed text alone; this margin covers the JSON object that write wraps
// around it.
constexpr std::uintmax_t kQuotaMargin = 128;
constexpr std::size_t kFlushRows = 5;
constexpr double kFlushSeconds = 10;
constexpr std::size_t kRecordedPrior = 20;
constexpr double kBootTolerance = 30;

identity::Protector default_protector(identity::Protector given) {
  if (given) return given;
  return [](std::string_view value, bool decode) { return identity::protect(value, decode); };
}

bool batch_name(std::string_view name) {
  // The prefix and suffix take 16 characters together, so a longer name has at least one character
  // between them.
  return name.size() > 16 && name.starts_with("batch-") && name.ends_with(".protected");
}

// The order is whatever the file system gives, and a folder that is missing or cannot be listed
// yields what was found so far, without an error.
std::vector<fs::path> batches(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (batch_name(it->path().filename().string())) found.push_back(it->path());
  }
  return found;
}

// Seconds on the file clock, whose epoch may differ from that of clock(); use them only to compare
// files with each other.
double modified(const fs::directory_entry& entry) {
  const auto time = entry.last_write_time();
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

fs::path evidence_folder(const fs::path& data) { return data / "support-pilot" / "evidence"; }

// Also guards paths: a name of 32 lowercase hex digits can hold no separator or dots, so joined to
// the root it stays directly inside it.
bool run_name(std::string_view name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

fs::path safe_directory(const fs::path& path) {
  const fs::path absolute = fs::absolute(path);
  // Each ancestor up to the root is checked before anything is created, so a link in the path
  // cannot lead the new folders elsewhere. Steps that do not exist yet pass.
  for (fs::path step = absolute;; step = step.parent_path()) {
    std::error_code error;
    if (fs::symlink_status(step, error).type() == fs::file_type::symlink)
      throw InvalidValue(kLinkedPaths);
    if (step == step.parent_path()) break;
  }
  fs::create_directories(absolute);
  return absolute;
}

std::string compact(const json::Value& value) { return json::write(value, json::kCompactAscii); }

void atomic(const fs::path& path, const json::Value& value) {
  identity::atomic_text(path, compact(value));
}

void keep_newest(const fs::path& folder, const std::function<bool(std::string_view)>& chosen,
                 std::size_t keep) {
  struct Candidate {
    double modified;
    std::string name;
    bool folder;
  };
  std::vector<Candidate> candidates;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!chosen(name)) continue;
    std::error_code error;
    const fs::file_status status = entry.symlink_status(error);
    // Links and special files are neither counted towards `keep` nor removed.
    if (error ||
        (status.type() != fs::file_type::regular && status.type() != fs::file_type::directory))
      continue;
    const double time = modified(entry);
    candidates.push_back({time, name, status.type() == fs::file_type::directory});
  }
  if (candidates.size() <= keep) return;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Newest first, equal times by name. With `keep` 2 and times 30, 20 (b), 20 (a) and 10, the
    // ones at 30 and 20 (a) stay.
    return std::tie(b.modified, a.name) < std::tie(a.modified, b.name);
  });
  std::set<std::string> files;
  for (std::size_t i = keep; i < candidates.size(); ++i) {
    if (candidates[i].folder) {
      platform::remove_folder_tree_in(folder, candidates[i].name);
    } else {
      files.insert(candidates[i].name);
    }
  }
  if (!files.empty()) {
    platform::remove_entries_in(
        folder, [&](std::string_view name, double) { return files.contains(std::string(name)); });
  }
}

// Rethrows the exception to sort it by type, so `error` must hold one; a null pointer is undefined
// behaviour here.
bool persistence_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const InvalidValue&) {
    return true;
  } catch (const TypeError&) {
    return true;
  } catch (const OsError&) {
    return true;
  } catch (const fs::filesystem_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

Evidence::Evidence(fs::path root, identity::Protector protector)
    : root_(std::move(root)), protector_(default_protector(std::move(protector))) {}

// Opens the store without starting a run, though it creates the root folder when missing. With no
// run of its own, samples then needs a run name.
Evidence Evidence::reader(const fs::path& root, identity::Protector protector) {
  return Evidence(safe_directory(root), std::move(protector));
}

Evidence::Evidence(const fs::path& root, EvidenceOptions options)
    : Evidence(safe_directory(root), std::move(options.protector)) {
  clock_ = std::move(options.clock);
  quota_ = options.quota;
  run_ = uuid4_hex();
  path_ = root_ / *run_;
  last_flush_ = clock();

  // Earlier runs are examined before keep_newest deletes some of them and before this run's folder
  // exists, so an unclean run is reported even if it is about to go, and this run never finds
  // itself.
  for (const fs::directory_entry& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    std::error_code error;
    if (!run_name(name) || !fs::is_directory(entry.path(), error)) continue;
    // is_directory follows links, so this test must precede the sweep, which would otherwise
    // delete files in the link's target.
    if (platform::is_link_or_mount_point(entry.path())) throw InvalidValue(kLinkedExecution);
    // An earlier run's folder is this run's to clear: a block it was
    // writing when it was killed.
    platform::sweep_temporaries(entry.path());
    // A record that cannot be read is passed over, not reported as unclean; a readable one without
    // "closed" is reported.
    const std::optional<json::Value> previous = read(entry.path() / "execution.protected");
    if (!previous || previous->empty() || previous->value("closed", json::Value()) == true)
      continue;
    const json::Value old_boot = previous->value("bootEpoch", json::Value());
    json::Value changed = nullptr;
    if (options.uptime && old_boot.is_number()) {
      // Boot time is derived as now minus uptime, and small drifts are tolerated. With a recorded
      // boot of 1000 and a clock of 5000, an uptime of 3990 gives 1010, the same boot; an uptime
      // of 500 gives 4500, a new one. Without both figures the answer stays null.
      const double boot = clock() - *options.uptime;
      changed = std::abs(boot - old_boot.get<double>()) > kBootTolerance;
    }
    prior_.push_back({{"run", name},
                      {"code", "previous_execution_unclean"},
                      {"bootChanged", changed},
                      {"windowsFreezeProven", false}});
  }
  keep_newest(root_, run_name, kKeptOlder);

  // create_directory returns false for a folder that already exists, so two runs cannot share one.
  if (!fs::create_directory(path_)) throw OsError("Run folder exists: " + path_.string());
  const double started = clock();
  json::Value recorded = json::Value::array();
  // Only the last 20 entries, in listing order, go into the record: with 27, the first 7 are left
  // out. prior_ itself keeps them all.
  const std::size_t first = prior_.size() > kRecordedPrior ? prior_.size() - kRecordedPrior : 0;
  for (std::size_t i = first; i < prior_.size(); ++i) recorded.push_back(prior_[i]);
  metadata_ = {{"schema", "zivora.hp-diagnostics.execution.v1"},
               {"run", *run_},
               {"started", started},
               {"bootEpoch", options.uptime ? json::Value(started - *options.uptime) : nullptr},
               {"closed", false},
               {"prior", std::move(recorded)}};
  write(path_ / "execution.protected", metadata_);
}

double Evidence::clock() const { return clock_ ? clock_() : unix_now(); }

// Nothing is returned for a missing file, a link, an oversized file or content that does not
// unseal to a JSON object. A size that cannot be read for another reason throws instead.
std::optional<json::Value> Evidence::read(const fs::path& path) const {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() != fs::file_type::regular) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) {
    // Replaced or deleted by its writer since the test above.
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    throw fs::filesystem_error("Cannot size evidence", path, error);
  }
  if (size > kMaxReadBytes) return std::nullopt;
  try {
    const json::Value sealed = json::parse_strict(read_file_bytes(path));
    const json::Value document =
        json::parse_strict(protector_(sealed.at("encrypted").get<std::string>(), true));
    if (document.is_object()) return document;
  } catch (const std::exception&) {
    // A damaged file, a seal of another account or another shape: absent.
  }
  return std::nullopt;
}

std::uintmax_t Evidence::used() const {
  std::uintmax_t total = 0;
  // The iterator does not descend into symbolic links, but it would enter a mount point, hence the
  // separate test. Temporary files count as well.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_)) {
    const fs::file_status status = entry.symlink_status();
    if (status.type() == fs::file_type::symlink) throw InvalidValue(kLinkedEvidence);
    if (status.type() == fs::file_type::directory) {
      if (platform::is_link_or_mount_point(entry.path())) throw InvalidValue(kLinkedEvidence);
    } else if (status.type() == fs::file_type::regular) {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(entry.path(), error);
      // Another writer's temporary file renamed away since the listing.
      if (error == std::errc::no_such_file_or_directory) continue;
      if (error) throw fs::filesystem_error("Cannot size evidence", entry.path(), error);
      total += size;
    }
  }
  return total;
}

void Evidence::write(const fs::path& path, const json::Value& value) {
  const std::string raw = compact(value);
  if (raw.size() > kMaxDocument) throw InvalidValue(kBlockTooLarge);
  const std::string sealed = protector_(raw, false);
  std::error_code error;
  std::uintmax_t old = 0;
  if (fs::symlink_status(path, error).type() == fs::file_type::regular) {
    old = fs::file_size(path, error);
    if (error) old = 0;
  }
  // The file being replaced is discounted. With a quota of 1,000,000, 900,000 used and an old file
  // of 50,000, a sealed text of 149,000 fits (999,128 with the margin) and one of 150,000 does
  // not.
  if (used() - old + sealed.size() + kQuotaMargin > quota_) throw OsError(kQuotaReached);
  atomic(path, json::Value{{"encrypted", sealed}});
}

void Evidence::append(json::Value row) {
  // The row is stored before any flush, so it stays pending if the flush throws. The cap matters
  // when writes keep failing: the oldest rows are then dropped.
  pending_.push_back(std::move(row));
  while (pending_.size() > kPendingRows) pending_.pop_front();
  if (pending_.size() >= kFlushRows || clock() - last_flush_ >= kFlushSeconds) flush();
}

void Evidence::flush() {
  if (pending_.empty()) return;
  char name[40];
  // Zero padding makes name order match write order, which samples relies on when it sorts.
  std::snprintf(name, sizeof name, "batch-%08llu.protected",
                static_cast<unsigned long long>(sequence_));
  json::Value rows = json::Value::array();
  for (const json::Value& row : pending_) rows.push_back(row);
  write(path_ / name, {{"schema", "zivora.hp-diagnostics.samples.v1"}, {"samples", rows}});
  // Reached only once the batch is written. After a failed write the rows and the number remain,
  // so the next flush tries again under the same name.
  pending_.clear();
  ++sequence_;
  last_flush_ = clock();

  // A batch goes only when its newest row is older than the window, so "at" must be on the same
  // time scale as clock(). Unreadable batches stay; one without any numeric "at" counts as time 0
  // and is removed.
  const double cutoff = clock() - kRunWindowSeconds;
  for (const fs::path& file : batches(path_)) {
    const std::optional<json::Value> block = read(file);
    if (!block || block->empty()) continue;
    double newest = 0;
    const json::Value samples = block->value("samples", json::Value::array());
    for (const json::Value& row : samples) {
      if (row.is_object() && row.contains("at") && row["at"].is_number())
        newest = std::max(newest, row["at"].get<double>());
    }
    if (newest < cutoff) fs::remove(file);
  }
}

void Evidence::close() {
  // Pending rows go first: if they cannot be written, the record stays open and the next start
  // reports this run as unclean.
  flush();
  metadata_["closed"] = true;
  metadata_["finished"] = clock();
  write(path_ / "execution.protected", metadata_);
}

// Reads batches from disk only, so rows still pending are not included. A run without a folder
// gives an empty array, and unreadable batches are skipped.
json::Value Evidence::samples(const std::optional<std::string>& run) const {
  const std::string name = run && !run->empty() ? *run : run_.value_or("");
  if (!run_name(name)) throw InvalidValue(kInvalidExecution);
  std::vector<fs::path> files = batches(root_ / name);
  std::sort(files.begin(), files.end());
  json::Value rows = json::Value::array();
  for (const fs::path& file : files) {
    const std::optional<json::Value> block = read(file);
    if (!block || block->empty()) continue;
    const json::Value samples = block->value("samples", json::Value::array());
    if (!samples.is_array()) continue;
    for (const json::Value& row : samples) rows.push_back(row);
  }
  return rows;
}

}  // namespace zivora::supervisor
