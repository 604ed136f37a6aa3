#pragma once
// The diagnostic sidecar's evidence journal: a bounded, sealed journal of
// the last five minutes, one run per start of the sidecar, in the evidence
// folder `support-pilot/evidence` of the data folder.
//
// A run is a folder named by 32 hexadecimal digits holding its execution
// record "execution.protected" and batch files "batch-%08d.protected"; every
// file is {"encrypted": sealed compact JSON}. The whole evidence folder is
// held under one quota, summed at each write. Runs beyond the newest 20 are
// deleted at each opening, so that a table started daily never fills it.
//
// Refused paths and content fail with InvalidValue; the quota, the sealing
// and the operating system with OsError or std::filesystem's error. Callers
// that keep going after a journal failure test `persistence_failure`.
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contract/identity/protect.h"

namespace zivora::supervisor {

inline constexpr std::uintmax_t kEvidenceQuota = 52428800;
inline constexpr std::size_t kMaxDocument = 262144;
inline constexpr std::uintmax_t kMaxReadBytes = 524288;
inline constexpr std::size_t kPendingRows = 150;
inline constexpr double kRunWindowSeconds = 300;
// Runs and archived signals kept beside the one being made.
inline constexpr std::size_t kKeptOlder = 19;

inline constexpr const char* kLinkedPaths = "Diagnostic paths cannot contain links";
inline constexpr const char* kLinkedExecution = "Linked diagnostic execution";
inline constexpr const char* kLinkedEvidence = "Linked diagnostic evidence";
inline constexpr const char* kBlockTooLarge = "Diagnostic block too large";
inline constexpr const char* kQuotaReached = "Diagnostic quota reached; previous evidence retained";
inline constexpr const char* kInvalidExecution = "Invalid execution";

// The evidence folder of a data folder.
std::filesystem::path evidence_folder(const std::filesystem::path& data);

// Whether a name is a run identifier: 32 lowercase hexadecimal digits.
bool run_name(std::string_view name);

// The path made absolute (without resolving links or ".."), refused with
// InvalidValue(kLinkedPaths) when it or any parent is a symbolic link, then
// created with its parents.
std::filesystem::path safe_directory(const std::filesystem::path& path);

// Writes value as compact JSON (keys in the order built, non-ASCII escaped)
// whole or not at all. NaN and infinities fail with InvalidValue.
void atomic(const std::filesystem::path& path, const json::Value& value);

// The compact JSON of the journal's files.
std::string compact(const json::Value& value);

// Deletes the entries of `folder` beyond the `keep` newest by modification
// time (ties by name) among those whose name `chosen` accepts: files, or
// folders with what they hold, as the quota counts it (regular files and
// folders). Links and other kinds stay.
void keep_newest(const std::filesystem::path& folder,
                 const std::function<bool(std::string_view name)>& chosen, std::size_t keep);

// True for the failures the journal's callers treat as "evidence cannot be
// kept": value, type, operating-system and file-system errors.
bool persistence_failure(const std::exception_ptr& error);

struct EvidenceOptions {
  // Sealing; empty: identity::protect.
  identity::Protector protector{};
  // Wall clock in Unix seconds; empty: the system time.
  std::function<double()> clock{};
  // Seconds since the machine started; none: the run has no boot epoch.
  std::optional<double> uptime{};
  std::uintmax_t quota = kEvidenceQuota;
};

class Evidence {
 public:
  // Opens a new run in `root`: lists the unclosed earlier runs, deletes runs
  // beyond the newest kKeptOlder, makes the run folder and writes its
  // execution record.
  explicit Evidence(const std::filesystem::path& root, EvidenceOptions options = {});
  // A reader of `root`, which opens no run and writes nothing but the folder.
  static Evidence reader(const std::filesystem::path& root, identity::Protector protector = {});

  const std::filesystem::path& root() const { return root_; }
  const std::optional<std::string>& run() const { return run_; }
  const std::vector<json::Value>& prior() const { return prior_; }
  const json::Value& metadata() const { return metadata_; }

  // The object of a sealed file; nothing when the file is a link, no
  // regular file, larger than kMaxReadBytes or does not open as an object.
  std::optional<json::Value> read(const std::filesystem::path& path) const;
  // Bytes of the regular files at every depth below the root.
  std::uintmax_t used() const;

  // Seals and writes one document within the quota.
  void write(const std::filesystem::path& path, const json::Value& value);
  // Keeps a row (an object with "at"); flushes at 5 rows or 10 s.
  void append(json::Value row);
  // Writes the pending rows as the next batch and deletes the run's batches
  // whose newest row is older than 300 s.
  void flush();
  // Writes the last rows and marks the execution record closed.
  void close();
  // The rows of a run (the own one when empty), batch by batch.
  json::Value samples(const std::optional<std::string>& run = std::nullopt) const;

 private:
  Evidence(std::filesystem::path root, identity::Protector protector);
  double clock() const;

  std::filesystem::path root_;
  identity::Protector protector_;
  std::function<double()> clock_;
  std::uintmax_t quota_ = kEvidenceQuota;
  std::optional<std::string> run_;
  std::filesystem::path path_;
  std::deque<json::Value> pending_;
  std::uint64_t sequence_ = 0;
  double last_flush_ = 0;
  std::vector<json::Value> prior_;
  json::Value metadata_;
};

}  // namespace zivora::supervisor
