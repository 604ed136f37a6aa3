/*
 * Deletes the recorded media of sessions that have outlived a configured number of days, and
 * recommends a period that fits the volume. A policy that enables deletion is previewed first, and
 * save accepts it only while the previewed sessions and clips are unchanged. tick then starts
 * sweep on a worker thread, which takes each expired session through the database states pending,
 * deleting and done, so an interrupted sweep is taken up by the next one. Drives are looked at
 * before the Store's lock is taken, because they may not answer. Every queued path passes through
 * confine before its file is removed.
 */
#include "table/storage/retention.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>
#include <regex>
#include <set>
#include <system_error>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/json_members.h"
#include "common/problem_log.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "contract/identity/installation_identity.h"
#include "platform/errors.h"
#include "shared/media/media_files.h"
#include "shared/media/media_locations.h"
#include "shared/media/media_presence.h"
#include "shared/media/media_space.h"
#include "shared/media/recorded_parts.h"
#include "table/store/store_core.h"

namespace zivora::storage {
namespace fs = std::filesystem;

namespace {

// Runs at each construction, so each statement has to tolerate tables that exist already. The
// check on id keeps the policy to a single row, which save overwrites. With path as the key of
// retention_targets, the same file queued twice stays one row. A session with an active row in
// zivora_privacy_holds is left out of expiry by timely.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS retention_policy(id INTEGER PRIMARY KEY CHECK(id=1),body TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS retention_targets(path TEXT PRIMARY KEY,session_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS zivora_privacy_holds(session_id TEXT PRIMARY KEY,request_id TEXT NOT NULL,created REAL NOT NULL,active INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS retention_runs(at REAL NOT NULL,files INTEGER NOT NULL,bytes INTEGER NOT NULL,errors INTEGER NOT NULL);
)sql";

// Seconds during which a preview can still be confirmed.
constexpr double kPreviewSeconds = 300;
// A new preview that finds more live ones than this drops them all, and their holders have to
// preview again.
constexpr std::size_t kMaxLivePreviews = 20;
// Bounds how many sessions a sweep newly marks; those left pending by earlier sweeps come on top.
constexpr std::size_t kSessionsPerSweep = 5;
constexpr double kFirstSweepDelay = 30;
constexpr double kSweepInterval = 60;
// The newest rows of retention_runs that a sweep keeps.
constexpr std::size_t kKeptRuns = 1000;

constexpr const char* kInvalidPolicy = "Elige el tipo de conservación y las horas de uso diario";
constexpr const char* kInvalidDays = "El plazo debe ser de 1 a 365 días";
constexpr const char* kStale = "La configuración cambió; vuelve a cargarla";
constexpr const char* kUnconfirmed =
    "Revisa de nuevo la vista previa y confirma la eliminación permanente";
constexpr const char* kDriveAbsent = "La unidad de videos no está disponible";
constexpr const char* kInvalidHours = "Las horas de uso deben estar entre 1 y 24";

// Recommendation constants.
constexpr double kInitialRate = 750000.0;
// Part of the volume's total size left free, unless the Store's own minimum is larger.
constexpr double kReserveShare = 0.15;
// Newest parts of a session that go into its measured rate.
constexpr std::size_t kMeasuredParts = 20;
// Seconds of video below which a session gives no sample.
constexpr double kMinimumMeasured = 10;
constexpr double kRateMargin = 1.5;
constexpr double kDailyMargin = 1.25;
// Must stay in ascending order: recommendation keeps the last choice that fits.
constexpr std::int64_t kPeriodChoices[] = {1, 3, 7, 14, 30, 60, 90, 180, 365};
constexpr const char* kInitialBasis = "Estimación inicial conservadora: 6 Mb/s";
constexpr const char* kMeasuredBasis = "Basada en video reciente, con margen para variaciones";
constexpr const char* kUnavailableBasis =
    "La unidad de videos no está disponible. Reconéctala o cambia la ubicación.";

// Compiled once, on first use, since compiling a regex for each row of a query would be costly.
const std::regex& id_pattern() {
  static const std::regex pattern(media::UUID);
  return pattern;
}

// regex_match has to cover the whole text, so an id with anything before or after it is refused.
bool is_id(const std::string& text) { return std::regex_match(text, id_pattern()); }
bool is_clip_id(const std::string& text) {
  static const std::regex pattern(media::CLIP_ID);
  return std::regex_match(text, pattern);
}

bool is_integer(const json::Value& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

// An integer value within [low, high]; booleans and 12.0 are no integers.
bool integer_within(const json::Value& value, std::int64_t low, std::int64_t high) {
  // Tested first because an unsigned value also counts as an integer: 18446744073709551615 read as
  // signed would come out as -1. The cast of high needs high to be non-negative, as it is in the
  // calls here.
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() <= std::uint64_t(high) &&
           std::int64_t(value.get<std::uint64_t>()) >= low;
  if (!value.is_number_integer()) return false;
  const auto number = value.get<std::int64_t>();
  return number >= low && number <= high;
}

// The answer of a sweep that stopped before doing anything; such a sweep leaves no row in
// retention_runs.
json::Value zero_result() { return {{"files", 0}, {"bytes", 0}, {"errors", 0}}; }

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Counts years from March, so that the leap day is the last day of its year. For 1970-01-01 the
  // year becomes 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  year -= month <= 2;
  // Division truncates toward zero, so a negative year is shifted by 399 first to round down.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// Reads an ISO date, with or without a time, as seconds since 1970. A time with an offset is taken
// as that instant, one without as local time. Anything that is not a string, is empty, has another
// form or names a day or time that does not exist gives nullopt, and timely then never expires the
// session.
std::optional<double> stamp(const json::Value& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  static const std::regex iso(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,](\d{1,6}))?)?)?)?(?:([+-])(\d{2}):(\d{2}))?)");
  std::string text = value.get<std::string>();
  // The pattern knows only numeric offsets, so Z is rewritten as one. A Z anywhere but at the end
  // makes the match below fail.
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) {
    text.replace(at, 1, "+00:00");
  }
  std::smatch parts;
  if (!std::regex_match(text, parts, iso)) return std::nullopt;
  // Groups that did not take part count as 0, so a bare date means midnight. The pattern limits
  // each group to a few digits, which keeps stoi in range.
  auto number = [&](int index) { return parts[index].matched ? std::stoi(parts[index].str()) : 0; };
  const int year = number(1), month = number(2), day = number(3);
  const int hour = number(4), minute = number(5), second = number(6);
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > kMonthDays[month - 1] + (month == 2 && leap(year))) {
    return std::nullopt;
  }
  // An hour without minutes is no time of day.
  if (parts[4].matched && !parts[5].matched) return std::nullopt;
  // A leap second, written as 60, is refused as well.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  double fraction = 0;
  if (parts[7].matched) fraction = std::stod("0." + parts[7].str());
  if (parts[8].matched) {
    const int offset_hours = number(9), offset_minutes = number(10);
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    // The offset is subtracted to reach UTC: 02:00 with +02:00 gives 00:00, and 02:00 with -02:00
    // gives 04:00.
    const std::int64_t offset =
        (offset_hours * 3600 + offset_minutes * 60) * (parts[8].str() == "-" ? -1 : 1);
    return double(days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                  offset) +
           fraction;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // Leaves it to mktime to find out whether daylight saving time applied on that date.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  // mktime returns -1 both for a failure and for the second before the epoch; the result is
  // accepted as a time only when the date is 31 December 1969.
  if (seconds == std::time_t(-1) && !(year == 1969 && month == 12 && day == 31))
    return std::nullopt;
  return double(seconds) + fraction;
}

// Puts the first sweep off by kFirstSweepDelay and creates the tables, so the other methods can
// rely on them.
Retention::Retention(store::StoreCore& store, Options options)
    : store(store), options_(std::move(options)) {
  next_run_ = monotonic() + kFirstSweepDelay;
  store.db([](sqlite::Connection& connection) { connection.exec(kSchema); });
}

// The worker uses this object, so it must have ended before the members go. The wait lasts until
// the sweep returns; between files it leaves early once store.stopping is set.
Retention::~Retention() {
  if (worker_.joinable()) worker_.join();
}

// Wall-clock seconds, used for ages, expiry times and stored dates. The options can replace the
// clock.
double Retention::now() const {
  if (options_.wall) return options_.wall();
  return unix_now();
}

// Used only to schedule sweeps, so that setting the system's clock neither delays nor hastens
// them.
double Retention::monotonic() const {
  if (options_.monotonic) return options_.monotonic();
  return monotonic_now();
}

json::Value Retention::config() const { return *store.config(); }

// --- policy and candidates --------------------------------------------------

json::Value Retention::policy() const {
  // Until a policy is saved, the defaults apply: deletion is off and the revision is 0. The first
  // save therefore has to send revision 0, and stores 1.
  return store.db([](sqlite::Connection& connection) {
    if (auto row = connection.query_one("SELECT body FROM retention_policy WHERE id=1")) {
      return json::parse_strict(row->get<std::string>(0));
    }
    return json::Value{{"configured", false},
                       {"enabled", false},
                       {"days", nullptr},
                       {"dailyHours", 12},
                       {"revision", 0}};
  });
}

// Returns just the three settings, without the token, revision or confirmation of the request.
// preview and save both build the fingerprint from this result, so those extra members must not
// get into it. Missing hours count as 12.
json::Value Retention::validate(const json::Value& body) const {
  const json::Value enabled = json::member_or_null(body, "enabled");
  const json::Value days = json::member_or_null(body, "days");
  const json::Value hours = body.contains("dailyHours") ? body.at("dailyHours") : json::Value(12);
  if (!enabled.is_boolean() || !integer_within(hours, 1, 24)) throw ApiError(422, kInvalidPolicy);
  const bool on = enabled.get<bool>();
  if (on && !integer_within(days, 1, 365)) throw ApiError(422, kInvalidDays);
  // Days sent with a disabled policy are dropped unchecked and stored as null.
  return {{"enabled", on}, {"days", on ? days : json::Value()}, {"dailyHours", hours}};
}

std::vector<json::Value> Retention::candidates(std::int64_t days,
                                               std::optional<double> clock) const {
  // Looks at the drives itself, so it is not for callers that hold the Store's lock; they pass the
  // roots they found beforehand to the other overload.
  return candidates(days, present_roots(days, clock), clock);
}

// Finds which media roots of the sessions now due are there. This is the part that may wait on a
// drive, so preview, save and sweep call it before they enter the serialized section and hand the
// result to candidates.
std::set<std::string> Retention::present_roots(std::int64_t days,
                                               std::optional<double> clock) const {
  const std::vector<json::Value> rows = timely(days, clock);
  std::set<std::string> present;
  if (rows.empty()) return present;
  std::vector<std::string> ids;
  for (const json::Value& row : rows) ids.push_back(row.at("id").get<std::string>());
  sqlite::Connection connection = store.connect();
  // A set, so that a root shared by many sessions is looked at once.
  std::set<fs::path> roots;
  for (const auto& [sid, root] : media::session_roots(config(), connection, ids))
    roots.insert(root);
  const fs::path data = store.data;
  const std::string installation = store.installation_identity->installation_id();
  for (const fs::path& root : roots) {
    try {
      // The lambda holds copies, so it would depend on nothing in this frame should a read go on
      // after on_drive has given up on it.
      if (store.on_drive<bool>(root, [root, data, installation] {
            return media::media_root_present(root, data, installation);
          }))
        present.insert(root.string());
    } catch (const store::DriveNotAnswering&) {
      // Waits for the drive as one that is gone does.
    }
  }
  return present;
}

// Works out the due sessions anew, since they may have changed after present_roots ran. A session
// that became due in between on a root not in the set is left out, and has its turn in a later
// sweep.
std::vector<json::Value> Retention::candidates(std::int64_t days,
                                               const std::set<std::string>& present_roots,
                                               std::optional<double> clock) const {
  const std::vector<json::Value> timely = this->timely(days, clock);
  if (timely.empty()) return timely;
  // Every root in one query: the callers hold the Store's lock meanwhile.
  std::vector<std::string> ids;
  for (const json::Value& row : timely) ids.push_back(row.at("id").get<std::string>());
  sqlite::Connection connection = store.connect();
  // The lookup below is unchecked and relies on an entry for each id passed here.
  const auto roots = media::session_roots(config(), connection, ids);
  std::vector<json::Value> kept;
  for (const json::Value& row : timely) {
    // A session whose drive is gone waits for it: purged meanwhile, its
    // files would stay on the drive for good.
    const fs::path& root = roots.find(row.at("id").get_ref<const std::string&>())->second;
    if (present_roots.contains(root.string())) kept.push_back(row);
  }
  return kept;
}

// Lists the sessions whose period is over, whether or not their drive is there. A session that is
// already being purged, is held, or has a clip being exported is left out by the query.
std::vector<json::Value> Retention::timely(std::int64_t days, std::optional<double> clock) const {
  // A given clock stands in for now, so that the due sessions can be worked out for another
  // moment.
  const double present = clock ? *clock : now();
  const std::vector<json::Value> rows = store.db([](sqlite::Connection& connection) {
    std::vector<json::Value> found;
    for (const sqlite::Row& row : connection.query(
             "SELECT id,created,closed,status FROM sessions WHERE status IN ('closed','failed') "
             "AND id NOT IN (SELECT session_id FROM retention_purges) "
             "AND id NOT IN (SELECT session_id FROM zivora_privacy_holds WHERE active=1) "
             "AND id NOT IN (SELECT session_id FROM clips WHERE status='exporting') "
             "ORDER BY rowid")) {
      found.push_back(row.to_json());
    }
    return found;
  });
  std::vector<json::Value> timely;
  for (const json::Value& row : rows) {
    const json::Value& id = row.at("id");
    // The id becomes part of the paths to delete, and confine accepts only ids of this form.
    if (!id.is_string() || !is_id(id.get<std::string>())) continue;
    const json::Value& closed = row.at("closed");
    const bool has_closed = closed.is_string() && !closed.get_ref<const std::string&>().empty();
    // A session without a closing time is aged from its creation.
    const std::optional<double> end = stamp(has_closed ? closed : row.at("created"));
    // A session that ended exactly the given number of days ago is due already. An unreadable end
    // or one before 1970 keeps the session, so a damaged date never leads to deletion.
    if (!end || *end < 0 || *end > present - double(days * DAY)) continue;
    // The status in the database is not enough: a session whose recorder still runs must not lose
    // its files.
    if (store.recording(id.get<std::string>())) continue;
    timely.push_back(row);
  }
  return timely;
}

// --- previewed confirmation --------------------------------------------------

std::string Retention::fingerprint(const json::Value& settings,
                                   const std::vector<json::Value>& rows) const {
  // The hash covers the settings, each session's id, closing time and status, and each clip's id
  // and status. A clip added or a status changed between preview and save therefore gives another
  // hash, and the confirmation no longer holds.
  std::vector<std::pair<std::string, std::string>> clip_pairs =
      store.db([&](sqlite::Connection& connection) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const json::Value& row : rows) {
          for (const sqlite::Row& clip :
               connection.query("SELECT id,status FROM clips WHERE session_id=?",
                                row.at("id").get<std::string>())) {
            pairs.emplace_back(clip.get<std::string>(0), clip.get<std::string>(1));
          }
        }
        return pairs;
      });
  // Sorted, as the sessions are below, so that the order in which the rows come back does not
  // alter the hash.
  std::sort(clip_pairs.begin(), clip_pairs.end());
  std::vector<json::Value> sessions;
  for (const json::Value& row : rows) {
    sessions.push_back(json::Value::array({row.at("id"), row.at("closed"), row.at("status")}));
  }
  std::sort(sessions.begin(), sessions.end(), [](const json::Value& a, const json::Value& b) {
    return a[0].get_ref<const std::string&>() < b[0].get_ref<const std::string&>();
  });
  json::Value clips = json::Value::array();
  for (const auto& [id, status] : clip_pairs) clips.push_back(json::Value::array({id, status}));
  const json::Value proposal = json::Value::array({settings, json::Value(sessions), clips});
  return sha256_hex(json::write(proposal, json::kFingerprint));
}

namespace {

// Equality by value, as a preview compares: 1.0 and true both match 1.
bool same_revision(const json::Value& sent, std::int64_t revision) {
  if (sent.is_boolean()) return (sent.get<bool>() ? 1 : 0) == revision;
  if (sent.is_number_integer()) return sent.get<std::int64_t>() == revision;
  if (sent.is_number_unsigned())
    return revision >= 0 && sent.get<std::uint64_t>() == std::uint64_t(revision);
  if (sent.is_number_float()) return sent.get<double>() == double(revision);
  return false;
}

}  // namespace

// Shows what a policy would delete without changing the database, and issues the token that save
// asks for. The revision sent must be the current one, so nobody confirms on top of settings they
// have not seen.
json::Value Retention::preview(const json::Value& body) {
  const json::Value settings = validate(body);
  const json::Value current = policy();
  const std::int64_t revision = current.at("revision").get<std::int64_t>();
  if (!same_revision(json::member_or_null(body, "revision"), revision)) throw ApiError(409, kStale);
  std::vector<json::Value> rows;
  std::int64_t clips = 0;
  const bool enabled = settings.at("enabled").get<bool>();
  // Their drives are read before the lock.
  const std::set<std::string> present =
      enabled ? present_roots(settings.at("days").get<std::int64_t>()) : std::set<std::string>();
  // The sessions and the count of their clips are taken in one serialized section, so that they
  // belong to the same state.
  store.serialized([&] {
    if (enabled) rows = candidates(settings.at("days").get<std::int64_t>(), present);
    store.db([&](sqlite::Connection& connection) {
      for (const json::Value& row : rows) {
        // Clips that have expired already are not counted, as the policy would take nothing more
        // from them.
        clips +=
            connection
                .query_one("SELECT COUNT(*) FROM clips WHERE session_id=? AND status!='expired'",
                           row.at("id").get<std::string>())
                ->get<std::int64_t>(0);
      }
    });
  });
  const std::string token = random_token(24);
  double expires = 0;
  {
    platform::LockGuard guard(lock_);
    // Expired previews go first, so that only live ones count toward the limit.
    std::erase_if(previews_, [&](const auto& entry) { return entry.second.expires <= now(); });
    if (previews_.size() > kMaxLivePreviews) previews_.clear();
    expires = now() + kPreviewSeconds;
    previews_[token] = Preview{expires, revision, fingerprint(settings, rows)};
  }
  json::Value answer = settings;
  answer["previewToken"] = token;
  answer["expires"] = expires;
  // Counts the sessions whose drive was there; due sessions on an absent drive are not in it.
  answer["sessions"] = rows.size();
  answer["clips"] = clips;
  return answer;
}

// Stores a policy under the next revision. Turning deletion on needs a live preview with the same
// revision and fingerprint as well as an explicit confirmation; turning it off needs only the
// current revision.
json::Value Retention::save(const json::Value& body) {
  const json::Value settings = validate(body);
  // Their drives are read before the lock.
  const std::set<std::string> present = settings.at("enabled").get<bool>()
                                            ? present_roots(settings.at("days").get<std::int64_t>())
                                            : std::set<std::string>();
  return store.serialized([&] {
    if (store.update_pending) throw ApiError(409, "Espera a que termine la actualización");
    const json::Value current = policy();
    const std::int64_t revision = current.at("revision").get<std::int64_t>();
    const json::Value sent = json::member_or_null(body, "revision");
    // Stricter than preview: here 1.0 or true does not pass for revision 1.
    if (!is_integer(sent) || !same_revision(sent, revision)) throw ApiError(409, kStale);
    if (settings.at("enabled").get<bool>()) {
      // Copied out, so that lock_ is let go before the queries and the hashing below.
      std::optional<Preview> found;
      {
        platform::LockGuard previews_guard(lock_);
        const json::Value token = json::member_or_null(body, "previewToken");
        // A list or an object is a malformed request and raises TypeError; any other value that is
        // not a known token ends in the refusal below.
        if (token.is_array() || token.is_object()) throw TypeError("previewToken");
        if (token.is_string()) {
          if (auto at = previews_.find(token.get<std::string>()); at != previews_.end()) {
            found = at->second;
          }
        }
      }
      // Worked out again under the Store's lock: the fingerprint must match what would be deleted
      // now, not what the preview once showed.
      const std::vector<json::Value> rows =
          candidates(settings.at("days").get<std::int64_t>(), present);
      const json::Value confirmation = json::member_or_null(body, "confirmPermanentDeletion");
      if (!confirmation.is_boolean() || !confirmation.get<bool>() || !found ||
          found->expires <= now() || found->revision != revision ||
          found->fingerprint != fingerprint(settings, rows)) {
        throw ApiError(409, kUnconfirmed);
      }
    }
    json::Value stored = settings;
    stored["configured"] = true;
    // Raising the revision also ends every preview issued before, since each remembers the
    // revision it was made for. A token therefore serves for one successful save at most.
    stored["revision"] = revision + 1;
    stored["updatedAt"] = now();
    store.db([&](sqlite::Connection& connection) {
      connection.execute(
          "INSERT INTO retention_policy VALUES(1,?) ON CONFLICT(id) DO UPDATE SET "
          "body=excluded.body",
          json::write(stored, json::kAnswer));
    });
    // Makes the next tick due at once instead of after the rest of the interval. If a worker is
    // running, tick returns without touching this value, so the new sweep starts on the first tick
    // after it ends.
    next_run_ = 0;
    return stored;
  });
}

// --- deletion targets --------------------------------------------------------

std::vector<std::string> Retention::targets(const std::string& sid) const {
  // Lists by name what belongs to a session, as the relative paths that confine understands. sweep
  // calls it without the Store's lock, because it reads the drive.
  const fs::path root = store.media_root(sid);
  // An absent drive has to raise an error. An empty list would let queue move the purge on to
  // deleting, and the sweep would then close it as done with the files still on the drive.
  if (!store.media_root_present(root)) throw OsError(kDriveAbsent);
  std::error_code error;
  std::set<std::string> found;
  const fs::path folder = root / sid;
  // symlink_status does not follow a link, so a folder that is itself a link is not listed; nor is
  // one with another volume mounted on it.
  if (fs::is_directory(fs::symlink_status(folder, error)) &&
      !platform::is_link_or_mount_point(folder)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // Files of other kinds are left alone. If some remain, the folder is not empty and stays
      // when the purge ends.
      if (media::is_session_file(name)) found.insert("media/" + sid + "/" + name);
    }
  }
  std::vector<std::string> clip_ids;
  store.db([&](sqlite::Connection& connection) {
    for (const sqlite::Row& row :
         connection.query("SELECT path FROM retention_cache WHERE session_id=?", sid)) {
      found.insert(row.get<std::string>(0));
    }
    for (const sqlite::Row& row :
         connection.query("SELECT id FROM clips WHERE session_id=?", sid)) {
      if (!row.is_null(0)) clip_ids.push_back(row.get<std::string>(0));
    }
  });
  // Clip names are derived from the ids without looking whether the files exist. Those that do not
  // are simply cleared from the queue during the sweep.
  for (const std::string& cid : clip_ids) {
    if (!is_clip_id(cid)) continue;
    for (const char* suffix : {".mp4", ".partial.mp4", ".txt", ".error.log"}) {
      found.insert("clip-media/" + sid + "/" + cid + suffix);
    }
    for (const char* suffix : {".webm", ".partial.webm"})
      found.insert("replay-cache/" + cid + suffix);
  }
  // The set has removed duplicates, such as a file both found in the folder and noted in
  // retention_cache.
  return {found.begin(), found.end()};
}

// Turns a queued path into a base folder and the components below it, or throws. InvalidValue
// means the path is not one this code may delete, OsError that the drive is absent or cannot be
// examined; sweep counts either as an error and keeps the row for a later try.
Retention::Confined Retention::confine(const std::string& relative) const {
  // 1. "/" alone separates; empty and "." components drop out.
  if (relative.starts_with("/")) throw InvalidValue("Ruta de video inválida");
  std::vector<std::string> parts;
  // Running up to and including the size lets the last component through, and min turns a missing
  // slash into the end of the text. For example, a/./b//c gives a, b and c.
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    std::string part = relative.substr(start, slash - start);
    if (part == "..") throw InvalidValue("Ruta de video inválida");
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (parts.empty()) throw InvalidValue("Ruta de video inválida");
  // 2. The forms that lie in the data folder.
  const bool data_form =
      (parts.size() == 2 && is_id(parts[0]) && media::is_session_file(parts[1])) ||
      media::is_clip_file(relative) || media::is_cache_file(relative);
  // 3. and 4. The base folder.
  fs::path base = store.data;
  // Paths in these two forms lie on the session's own media root. media/ID/FILE becomes ID/FILE
  // below that root, while clip-media/ID/FILE becomes clips/FILE: there the id only selects the
  // root.
  if (parts.size() == 3 && (parts[0] == "media" || parts[0] == "clip-media") && is_id(parts[1])) {
    const bool session_file = parts[0] == "media";
    if (session_file ? !media::is_session_file(parts[2])
                     : !media::is_clip_file("clips/" + parts[2])) {
      throw InvalidValue("Archivo ajeno a los videos");
    }
    base = store.media_root(parts[1]);
    // Checked again for each file, as the drive may have gone since the path was queued.
    if (!store.media_root_present(base)) throw OsError(kDriveAbsent);
    parts = {session_file ? parts[1] : std::string("clips"), parts[2]};
  } else if (!data_form) {
    throw InvalidValue("Archivo ajeno a la conservación de videos");
  }
  // 5. The base itself is no link.
  std::error_code error;
  if (fs::is_symlink(fs::symlink_status(base, error))) {
    throw InvalidValue("La carpeta de datos es un enlace; revisa su ubicación");
  }
  // 6. and 7. Nothing from the base down to the file is a link or a mount
  // point; missing components are skipped.
  fs::path target = base;
  // Each step of the way is kept, since a link at any level would lead the deletion elsewhere.
  std::vector<fs::path> walk{base};
  for (const std::string& part : parts) {
    target /= part;
    walk.push_back(target);
  }
  for (const fs::path& item : walk) {
    const fs::file_status status = fs::symlink_status(item, error);
    // A component that does not exist is fine, as the file may be gone already. Any other failure
    // stops here, because what cannot be examined cannot be ruled out as a link.
    if (error && error != std::errc::no_such_file_or_directory &&
        error != std::errc::not_a_directory) {
      throw OsError("No se puede examinar " + item.string() + ": " + error.message());
    }
    if (fs::is_symlink(status)) throw InvalidValue("No se eliminan enlaces");
    // The base is exempt, since a media root may itself be the mount point of its drive.
    if (item != base && platform::is_link_or_mount_point(item)) {
      throw InvalidValue("No se eliminan enlaces ni puntos de reanálisis");
    }
  }
  // 8. Inside the base once links are resolved.
  const fs::path resolved_base = fs::weakly_canonical(base);
  const fs::path resolved_target = fs::weakly_canonical(target);
  const fs::path inside = resolved_target.lexically_relative(resolved_base);
  if (inside.empty() || *inside.begin() == "..") {
    throw InvalidValue("El archivo está fuera de la carpeta de datos");
  }
  // Returned in two pieces, because sweep hands the base and the components separately to the
  // removal; safe_path joins them for callers that want one path.
  return {base, parts};
}

fs::path Retention::safe_path(const std::string& relative) const {
  Confined confined = confine(relative);
  fs::path target = confined.base;
  for (const std::string& part : confined.components) target /= part;
  return target;
}

// --- sweep ---------------------------------------------------------------

void Retention::tick() {
  // Meant to be called often: it returns at once unless a sweep is due and no worker is running.
  // Deleting can take long, so it goes on in a thread of its own.
  if (monotonic() < next_run_) return;
  if (worker_running_) return;
  // Moved on before the policy is read, so that a disabled policy is looked up once per interval
  // and not on every call.
  next_run_ = monotonic() + kSweepInterval;
  if (!policy().value("enabled", false)) return;
  if (worker_.joinable()) worker_.join();  // the last worker, ended already
  // Nothing may escape from the worker, as an exception leaving a thread's function ends the
  // program. The flag is cleared last, so the join in a later tick has next to nothing to wait
  // for.
  std::function<void()> work = [this] {
    try {
      sweep();
    } catch (...) {
      // The queue and the purge states stay in the database; the next
      // sweep goes on from them.
      log_current_exception("conservación de videos");
    }
    worker_running_ = false;
  };
  // Set before the start: set afterwards, it could overwrite the false of a worker that had
  // already finished, and no sweep would ever start again.
  worker_running_ = true;
  try {
    worker_ = options_.start_worker ? options_.start_worker(std::move(work))
                                    : std::thread(std::move(work));
  } catch (...) {
    // No worker runs, so none may be awaited.
    worker_running_ = false;
    throw;
  }
}

// Puts a session into expiry: its clips expire and its shared links are revoked before any of its
// files is touched. sweep calls it in the same serialized section that chose the session.
void Retention::mark(const std::string& sid) {
  store.db([&](sqlite::Connection& connection) {
    // From here on timely leaves the session out, so it is not marked a second time.
    connection.execute("INSERT OR IGNORE INTO retention_purges VALUES(?,?,?)", sid, now(),
                       "pending");
    connection.execute(
        "UPDATE clips SET status='expired',error='Plazo de conservación vencido' WHERE "
        "session_id=?",
        sid);
    // Covers the links to the session itself as well as those to each of its clips.
    connection.execute(
        "UPDATE shares SET revoked=1 WHERE (kind='session' AND target=?) OR "
        "(kind='clip' AND target IN (SELECT id FROM clips WHERE session_id=?))",
        sid, sid);
  });
  store.event(sid, "session.media_expired");
}

void Retention::queue(const std::string& sid, const std::vector<std::string>& paths) {
  store.db([&](sqlite::Connection& connection) {
    // Listed without the lock: a purge no longer pending is another's now.
    if (!connection.query_one(
            "SELECT 1 FROM retention_purges WHERE session_id=? AND state='pending'", sid))
      return;
    // The paths go in before the state changes: a session in deleting without any target counts as
    // finished and would be closed as done.
    for (const std::string& path : paths) {
      connection.execute("INSERT OR IGNORE INTO retention_targets VALUES(?,?)", path, sid);
    }
    connection.execute("UPDATE retention_purges SET state='deleting' WHERE session_id=?", sid);
  });
}

// Does one round of expiry: it marks the sessions due, queues their files, deletes up to max_files
// of them, and closes the purges that have nothing left. Whatever it does not get to remains in
// the database for the next round.
json::Value Retention::sweep(std::size_t max_files) {
  const json::Value applied = policy();
  if (!applied.value("enabled", false)) return zero_result();
  if (store.update_pending) return zero_result();
  std::int64_t errors = 0;
  // The drives are read without the Store's lock: before it, which of them
  // are there, and after it, what each expired session holds.
  const std::set<std::string> present = present_roots(applied.at("days").get<std::int64_t>());
  std::vector<std::string> pending;
  // The policy was read before the lock. If a save came in between, the days and the roots belong
  // to the old one, so nothing is marked and this round ends.
  const bool current = store.serialized([&] {
    if (policy().at("revision") != applied.at("revision")) return false;
    std::vector<json::Value> expired = candidates(applied.at("days").get<std::int64_t>(), present);
    // Sessions cut off here are still unmarked, so the next sweep finds them again.
    if (expired.size() > kSessionsPerSweep) expired.resize(kSessionsPerSweep);
    for (const json::Value& row : expired) mark(row.at("id").get<std::string>());
    // Includes purges left pending by earlier sweeps, such as those whose drive was absent.
    pending = store.db([](sqlite::Connection& connection) {
      std::vector<std::string> ids;
      for (const sqlite::Row& row : connection.query(
               "SELECT session_id FROM retention_purges WHERE state='pending' ORDER BY rowid")) {
        ids.push_back(row.get<std::string>(0));
      }
      return ids;
    });
    return true;
  });
  if (!current) return zero_result();
  for (const std::string& sid : pending) {
    try {
      const std::vector<std::string> paths = targets(sid);
      // The lock is taken for each session in turn, so that other work on the Store can go on
      // between them.
      store.serialized([&] { queue(sid, paths); });
    } catch (const OsError&) {
      // Its drive is not connected: the session waits for it, and the
      // others go on.
      ++errors;
    }
  }

  std::int64_t removed = 0;
  std::int64_t size = 0;
  // The limit keeps a round short; the remaining rows wait for later rounds.
  const auto queued = store.db([&](sqlite::Connection& connection) {
    std::vector<std::string> paths;
    for (const sqlite::Row& row :
         connection.query("SELECT path,session_id FROM retention_targets LIMIT ?",
                          static_cast<std::int64_t>(max_files))) {
      paths.push_back(row.get<std::string>(0));
    }
    return paths;
  });
  for (const std::string& path : queued) {
    // Checked before every file, so that stopping, an update or turning the policy off takes
    // effect after the current file at the latest. The rows not reached stay queued.
    if (store.stopping || store.update_pending || !policy().value("enabled", false)) break;
    try {
      const Confined confined = confine(path);
      // An empty result adds nothing to the totals, but the row is still cleared below.
      if (const auto bytes = platform::remove_file_beneath(confined.base, confined.components)) {
        // A file of zero bytes does not add to the number of files.
        removed += *bytes != 0;
        size += static_cast<std::int64_t>(*bytes);
      }
      // The row goes only after its file. An interruption between the two leaves a row that is
      // tried again, whereas the other order could leave a file that nothing points to.
      store.db([&](sqlite::Connection& connection) {
        connection.execute("DELETE FROM retention_targets WHERE path=?", path);
      });
    } catch (const InvalidValue&) {
      ++errors;
    } catch (const OsError&) {
      ++errors;
    } catch (const fs::filesystem_error&) {
      ++errors;
    }
  }

  const auto deleting = store.db([](sqlite::Connection& connection) {
    std::vector<std::string> ids;
    for (const sqlite::Row& row : connection.query(
             "SELECT session_id FROM retention_purges WHERE state='deleting' ORDER BY rowid")) {
      ids.push_back(row.get<std::string>(0));
    }
    return ids;
  });
  // A purge is done once no target of its session is left; one path that keeps failing holds its
  // session in deleting.
  for (const std::string& sid : deleting) {
    const bool waiting = store.db([&](sqlite::Connection& connection) {
      return connection.query_one("SELECT 1 FROM retention_targets WHERE session_id=?", sid)
          .has_value();
    });
    if (waiting) continue;
    const fs::path folder = store.media(sid);
    try {
      std::error_code error;
      if (fs::is_directory(fs::symlink_status(folder, error)))
        platform::remove_empty_folder(folder);
    } catch (const OsError&) {
      // Not empty, in use or a link: the folder stays, the expiry is done.
    }
    store.db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE retention_purges SET state='done' WHERE session_id=?", sid);
    });
  }

  store.db([&](sqlite::Connection& connection) {
    // Reached also when the loop above stopped early, so the row tells what was really deleted up
    // to then.
    connection.execute("INSERT INTO retention_runs VALUES(?,?,?,?)", now(), removed, size, errors);
    connection.execute(
        "DELETE FROM retention_runs WHERE rowid NOT IN "
        "(SELECT rowid FROM retention_runs ORDER BY at DESC LIMIT ?)",
        static_cast<std::int64_t>(kKeptRuns));
  });
  return {{"files", removed}, {"bytes", size}, {"errors", errors}};
}

// --- status and recommendation -------------------------------------------------

namespace {

// Carries the same figures as a normal recommendation, at zero, so that a reader finds each of
// them. The suggested period stays at 1, the shortest choice, and fitsOneDay is false.
json::Value unavailable(std::int64_t hours) {
  return {{"available", false}, {"totalBytes", 0},       {"freeBytes", 0},
          {"reservedBytes", 0}, {"videoBudgetBytes", 0}, {"estimatedBytesPerDay", 0},
          {"estimatedMbps", 0}, {"dailyHours", hours},   {"capacityDays", 0},
          {"suggestedDays", 1}, {"fitsOneDay", false},   {"basis", kUnavailableBasis}};
}

}  // namespace

// Estimates how many days of video the volume can hold at the given hours per day. It starts from
// the space now free, less a reserve, and divides it by a daily amount based on recent recordings
// or, without usable ones, on the initial rate.
json::Value Retention::recommendation(std::int64_t hours) const {
  const json::Value settings = config();
  platform::VolumeSpace space;
  try {
    const fs::path root = media::current_root(settings);
    // The empty mount point a drive leaves behind has the system disk's room.
    if (!store.media_root_present(root)) return unavailable(hours);
    space = options_.volume ? options_.volume(root) : media::volume_room(root);
  } catch (const OsError&) {
    return unavailable(hours);
  } catch (const fs::filesystem_error&) {
    return unavailable(hours);
  }
  const auto reserve = std::max<std::uintmax_t>(
      store.minimum_free_bytes(),
      static_cast<std::uintmax_t>(static_cast<double>(space.total) * kReserveShare));
  // The values are unsigned, so a reserve larger than the free space must give 0 here instead of
  // wrapping round to a huge budget.
  const std::uintmax_t budget = space.free > reserve ? space.free - reserve : 0;

  double rate = kInitialRate;
  const char* basis = kInitialBasis;
  const auto measured = store.db([](sqlite::Connection& connection) {
    std::vector<std::string> ids;
    for (const sqlite::Row& row : connection.query(
             "SELECT id FROM sessions WHERE status IN ('recording','closed') AND id NOT IN "
             "(SELECT session_id FROM retention_purges) ORDER BY created DESC LIMIT 3")) {
      ids.push_back(row.get<std::string>(0));
    }
    return ids;
  });
  // Any damaged or unreadable index, missing drive or vanished part
  // abandons the measurement as a whole; the conservative initial rate
  // then stands.
  try {
    std::optional<double> largest;
    for (const std::string& sid : measured) {
      const json::Value parts = media::read_recorded_parts(store.present_media(sid)).parts;
      // Takes the end of the list: with 50 parts it starts at index 30, with 12 at index 0.
      const std::size_t first = parts.size() > kMeasuredParts ? parts.size() - kMeasuredParts : 0;
      double duration = 0;
      for (std::size_t i = first; i < parts.size(); ++i) {
        duration += parts[i].at("end").get<double>() - parts[i].at("start").get<double>();
      }
      // Too short a sample says little about the rate, and skipping it also rules out a division
      // by zero below.
      if (duration < kMinimumMeasured) continue;
      const fs::path folder = store.media(sid);
      std::uintmax_t bytes = 0;
      for (std::size_t i = first; i < parts.size(); ++i) {
        bytes += fs::file_size(folder / parts[i].at("file").get<std::string>());
      }
      const double sample = static_cast<double>(bytes) / duration;
      // The highest rate among the sessions counts, so the estimate errs toward more space per
      // day.
      largest = std::max(largest.value_or(sample), sample);
    }
    if (largest) {
      // The initial rate is also the lower bound: 400000 bytes per second with the margin is
      // 600000 and gives 750000, while 600000 becomes 900000.
      rate = std::max(kInitialRate, *largest * kRateMargin);
      basis = kMeasuredBasis;
    }
  } catch (const media::UnreadableRecording&) {
  } catch (const media::DriveMissing&) {
  } catch (const InvalidValue&) {
  } catch (const TypeError&) {
  } catch (const OsError&) {
  } catch (const fs::filesystem_error&) {
  } catch (const json::Value::exception&) {
  }

  // At the initial rate and 12 hours: 750000 * 12 * 3600 * 1.25 is 40.5 GB a day. A budget of 850
  // GB then holds 20 whole days, and the suggestion becomes 14.
  const double daily = rate * static_cast<double>(hours) * 3600 * kDailyMargin;
  const double capacity = daily > 0 ? std::floor(static_cast<double>(budget) / daily) : 0;
  std::int64_t suggested = 1;
  // When not even one day fits, the suggestion stays at 1 and fitsOneDay tells the difference.
  for (std::int64_t choice : kPeriodChoices) {
    if (static_cast<double>(choice) <= capacity) suggested = choice;
  }
  // The rate in megabits is rounded to one decimal: 750000 bytes per second gives 6.0.
  return {{"totalBytes", space.total},
          {"freeBytes", space.free},
          {"reservedBytes", reserve},
          {"videoBudgetBytes", budget},
          {"estimatedBytesPerDay", static_cast<std::int64_t>(daily)},
          {"estimatedMbps", std::nearbyint(rate * 8 / 1000000 * 10) / 10},
          {"dailyHours", hours},
          {"capacityDays", static_cast<std::int64_t>(std::max(0.0, capacity))},
          {"suggestedDays", suggested},
          {"fitsOneDay", capacity >= 1},
          {"basis", basis}};
}

// Gathers what a settings view needs. The hours asked for affect only the recommendation and are
// not stored; with null, those of the policy apply.
json::Value Retention::status(const json::Value& hours) const {
  const json::Value current = policy();
  const json::Value asked = hours.is_null() ? json::member_or_null(current, "dailyHours") : hours;
  if (!integer_within(asked, 1, 24)) throw ApiError(422, kInvalidHours);
  // Stays null until a first sweep has been recorded.
  json::Value last;
  std::int64_t pending = 0;
  store.db([&](sqlite::Connection& connection) {
    if (auto row = connection.query_one("SELECT * FROM retention_runs ORDER BY at DESC LIMIT 1")) {
      last = row->to_json();
    }
    // Counts purges in pending and in deleting alike. COUNT returns a row even for an empty table,
    // so the result can be read without a check.
    pending = connection.query_one("SELECT COUNT(*) FROM retention_purges WHERE state!='done'")
                  ->get<std::int64_t>(0);
  });
  return {{"policy", current},
          {"recommendation", recommendation(asked.get<std::int64_t>())},
          {"lastCleanup", last},
          {"pending", pending}};
}

}  // namespace zivora::storage
