#pragma once
// The support outbox of one installation: consent preferences and one row
// per support report in "support/support.sqlite" of the data folder, and one
// sealed ZIP per report beside it. Reports are collected and redacted here,
// reviewed, downloaded, authorized or deleted at the table's monitor, and
// delivered through a DiagnosticTransport by support-watch.
//
// The table server and support-watch each build their own component over the
// same folder; each has its own lock, and between the two
// processes only SQLite's busy timeout of 3 s orders the units of work.
//
// Every refusal is an ApiError (status and Spanish message), in both
// processes. Other failures pass as they are: OsError and filesystem errors,
// sqlite::Error, InvalidValue for malformed stored content.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/sqlite.h"
#include "contract/identity/protect.h"
#include "platform/mutex.h"
#include "shared/support/support_profile.h"

namespace zivora::support {

class DiagnosticTransport;

inline constexpr std::uint64_t MAX_REPORT = 10485760;
inline constexpr std::uint64_t MAX_LOG = 98304;
inline constexpr std::size_t kMaxDescription = 2000;
inline constexpr std::uint64_t kOutboxSpace = 67108864;
inline constexpr int kReportsPerHour = 6;
inline constexpr int kUnfinishedReports = 20;
inline constexpr double kDuplicateWindow = 86400;
inline constexpr double kRetention = 2592000;
inline constexpr double kHousekeepingPause = 3600;

inline const std::vector<std::string> KINDS = {"general", "camera",      "recording",   "replay",
                                               "updates", "performance", "transmission"};
inline const std::vector<std::string> STATES = {"Nuevo",         "Pendiente",   "En revisión",
                                                "En desarrollo", "Solucionado", "Cerrado"};
inline const std::vector<std::string> LOG_NAMES = {"capture.log",        "desktop-recorder.log",
                                                   "desktop-replay.log", "desktop-gateway.log",
                                                   "launcher-error.log", "connection-error.log"};
// Code -> message shown in the review, in the order of the codes.
const std::vector<std::pair<std::string, std::string>>& error_messages();
// The message of a code; nullopt for an unknown one.
std::optional<std::string> error_message(std::string_view code);

// The camera capture as a report describes it.
struct CaptureState {
  bool running = false;  // a camera process is held
  bool failed = false;   // the output of the latest process ended
  std::size_t subscribers = 0;
};

// What the component reads of its owner: the table server's Store, or the
// record support-watch builds for one pass. Only config and data are
// required; a missing capture or performance monitor is left out of the
// report, a missing identifier reported as null.
class SupportOwner {
 public:
  virtual ~SupportOwner() = default;
  // The configuration as loaded (`dataDir` resolved, `_configPath` added).
  virtual json::Value config() const = 0;
  // The data folder, absolute.
  virtual std::filesystem::path data() const = 0;
  // The installation identifier; nullopt without a holder or an identifier.
  virtual std::optional<std::string> installation_id() const = 0;
  virtual std::optional<CaptureState> capture() const { return std::nullopt; }
  // Whether the owner has a performance monitor, and its snapshot.
  virtual bool has_performance() const { return false; }
  virtual json::Value performance_snapshot() const { return json::Value::object(); }
  // The tokens the table hands out, as known secrets: see
  // tokens_in_table_database.
  virtual std::vector<json::Value> held_tokens() const { return {}; }
};

// The live tokens of the table database: each share token as its text, and
// each viewer grant, paired screen and point-of-sale link, stored only as its
// token's digest, as {"sha256": hex}. A table not made yet holds none.
std::vector<json::Value> tokens_in_table_database(sqlite::Connection& db, double now);

// Secrets and personal data out of one text: the known secrets (texts of 4
// or more characters, longest first, {"sha256": hex} for a token known only
// by its digest; also split over two lines, percent-encoded,
// backslash-escaped, hexadecimal, base64 or base64url at any alignment),
// private-key blocks, web and stream addresses, authorization and bearer
// credentials of any scheme, sensitive assignments, JSON Web Tokens,
// e-mail addresses, user-profile folders and long mixed-case tokens; at most
// 262144 characters come back.
std::string redact_text(std::string_view value, const std::vector<json::Value>& known = {});
// A JSON value with every text redacted, secret-looking keys' values
// replaced, and its size bounded (200 entries, 80-character keys, depth 8).
json::Value sanitize(const json::Value& value, const std::vector<json::Value>& known = {},
                     int depth = 0);
// The screenshot's base64 text as a clean JPEG (quality 85, no metadata).
// ApiError 422 with one of three messages.
std::string image_attachment(const json::Value& encoded);

// The report's files, in archive order: entry name and content.
using Files = std::vector<std::pair<std::string, std::string>>;

struct SupportOptions {
  // Seals (decode false) and opens (decode true) report files; empty:
  // identity::protect.
  identity::Protector protector{};
  // Wall-clock Unix seconds; empty: the system clock.
  std::function<double()> clock{};
  // Free bytes of the volume holding a folder; empty: the volume's own.
  std::function<std::uintmax_t(const std::filesystem::path&)> free_space{};
  // The support profile that settings() reports; empty: the build's.
  std::optional<std::optional<SupportProfile>> profile{};
};

class SupportDiagnostics {
 public:
  // Makes the support folder (not the data folder) and the database with
  // its current schema. Throws InvalidValue "Directorio de soporte no seguro"
  // when the folder is a symbolic link, and the failures of the folder and
  // the database.
  explicit SupportDiagnostics(const SupportOwner& store, SupportOptions options = {});
  SupportDiagnostics(const SupportDiagnostics&) = delete;
  SupportDiagnostics& operator=(const SupportDiagnostics&) = delete;

  // One unit of work on support.sqlite: committed when fn returns, rolled
  // back when it throws; busy timeout 3 s.
  template <typename Fn>
  auto db(Fn&& fn) const {
    return sqlite::with_transaction(directory / "support.sqlite", open_options(),
                                    sqlite::Mode::Deferred, std::forward<Fn>(fn));
  }

  // {"mode", "revision", "automaticInitiallyDisabled", "maxReportBytes",
  // "retentionDays", "transportConfigured"}.
  json::Value settings() const;
  // {"mode"[, "consent": true]}: a new revision, and waiting automatic
  // reports withdrawn. 422 for a bad body.
  json::Value configure(const json::Value& body) EXCLUDES(lock_);

  // [apiToken, camera password, camera user] (the last two decoded; left
  // out when the camera address does not split), then the panel cookie, the
  // camera's user and password as written and encoded, and the owner's
  // held tokens.
  std::vector<json::Value> known_secrets() const;
  // The redacted files of one report. 422 for a bad request.
  Files collect(const json::Value& body) const;

  // A stored report's preview: a "draft" (manual) or "queued" (automatic)
  // report, or an earlier automatic one with the same fingerprint.
  json::Value prepare(const json::Value& body, bool automatic = false) EXCLUDES(lock_);
  // The row of a stored, not deleted report; 404 "Reporte no disponible.".
  json::Value record(const json::Value& rid) const;
  // The report's ZIP bytes.
  std::string archive(const json::Value& rid) const;

  json::Value preview(const json::Value& rid) const;
  json::Value authorize(const json::Value& rid, const json::Value& body) EXCLUDES(lock_);
  json::Value delete_report(const json::Value& rid) EXCLUDES(lock_);
  json::Value list() const;

  // Authorized, queued reports whose consent still holds, oldest first.
  std::vector<json::Value> pending() const;
  // Uploads the pending reports; the folios delivered. The first failure is
  // recorded on its report and thrown.
  std::vector<std::string> deliver(DiagnosticTransport& transport) EXCLUDES(lock_);
  // Asks support for the ticket state of up to five delivered reports.
  void sync_status(DiagnosticTransport& transport);
  // Deletes sent and withdrawn reports after 30 days, and orphaned sealed
  // and temporary files after an hour; at most once an hour.
  void housekeeping() EXCLUDES(lock_);

  const SupportOwner& store;
  const std::filesystem::path directory;

 private:
  sqlite::OpenOptions open_options() const;
  double now() const;
  std::filesystem::path sealed_path(const std::string& rid) const;
  std::uintmax_t outbox_bytes() const;
  void remove_orphans(double older_than) const;

  SupportOptions options_;
  // Orders configure, prepare, authorize, delete_report, deliver and
  // housekeeping in this process.
  platform::Mutex lock_;
  double last_housekeeping_ GUARDED_BY(lock_) = 0;
};

}  // namespace zivora::support
