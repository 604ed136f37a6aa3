// Delivery of authorized reports, follow-up of their tickets and the
// outbox's clean-up.
#include <algorithm>
#include <regex>

#include "common/api_error.h"
#include "common/clock.h"
#include "platform/temporary_files.h"
#include "shared/support/diagnostic_transport.h"
#include "shared/support/support_diagnostics.h"

namespace zivora::support {

namespace fs = std::filesystem;

namespace {

// Seconds a leftover must have gone unmodified before housekeeping may remove it, which leaves a
// write still in progress alone.
constexpr double kOrphanAge = 3600;

// The whole string must match: "TKR-" and 8 to 48 capitals, digits or hyphens, so "TKR-AB12" with
// its four is refused. Without such a receipt deliver does not mark a report as sent.
bool folio(const json::Value& value) {
  static const std::regex pattern("TKR-[A-Z0-9-]{8,48}");
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), pattern);
}

// Checks the length and the characters, lower case only. An id that passes is stored by deliver
// and later handed to transport.status by sync_status.
bool central_id(const json::Value& value) {
  static const std::regex pattern("[a-f0-9-]{36}");
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), pattern);
}

bool known_state(const json::Value& value) {
  return value.is_string() && std::find(STATES.begin(), STATES.end(),
                                        value.get_ref<const std::string&>()) != STATES.end();
}

// "<32 hex>.protected", the name of a sealed report file.
std::optional<std::string> sealed_report(const std::string& name) {
  // 42 is the 32 digits plus the 10 characters of ".protected". The length is tested first because
  // substr(32) throws on a shorter name.
  if (name.size() != 42 || name.substr(32) != ".protected") return std::nullopt;
  const std::string id = name.substr(0, 32);
  if (!std::all_of(id.begin(), id.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  return id;
}

// What atomic_json leaves when it is cut short, also as earlier builds
// named it (without the leading ".").
bool atomic_leftover(const std::string& name) {
  return platform::temporary_name(name) || platform::temporary_name("." + name);
}

}  // namespace

// Oldest first, at most 20. A manual report stays eligible whatever the settings say; any other
// needs automatic mode and the very revision it was consented under. Consent given at revision 3
// no longer counts once the settings are at 4.
std::vector<json::Value> SupportDiagnostics::pending() const {
  const json::Value current = settings();
  const auto rows = db([](sqlite::Connection& connection) {
    return connection.query(
        "SELECT * FROM reports WHERE authorized = 1 AND phase = 'queued' "
        "ORDER BY created ASC LIMIT 20");
  });
  std::vector<json::Value> kept;
  for (const sqlite::Row& row : rows) {
    json::Value report = row.to_json();
    if (report["mode"] == "manual" ||
        (current["mode"] == "automatic" && report["consent_revision"] == current["revision"])) {
      kept.push_back(std::move(report));
    }
  }
  return kept;
}

// Returns the receipts of this run. The lock is taken anew for each report and held through its
// submission, so two callers cannot send the same one. An exception ends the run, but reports
// already marked as sent stay so.
std::vector<std::string> SupportDiagnostics::deliver(DiagnosticTransport& transport) {
  std::vector<std::string> sent;
  for (const json::Value& report : pending()) {
    platform::LockGuard guard(lock_);
    const std::string id = report["id"].get<std::string>();
    // The list was read before the lock was taken; since then the report may have been sent, or
    // the settings changed. Asking again applies the consent rule right before sending.
    const auto still = pending();
    if (std::none_of(still.begin(), still.end(),
                     [&](const json::Value& other) { return other["id"] == id; })) {
      continue;
    }
    // Leaves the phase at 'queued', so a later run picks the report up again.
    const auto record_failure = [&](const std::string& code) {
      db([&](sqlite::Connection& connection) {
        connection.execute("UPDATE reports SET last_error = ?, last_attempt = ? WHERE id = ?", code,
                           now(), id);
      });
    };
    std::string raw;
    try {
      raw = archive(id);
    } catch (const std::exception&) {
      // A report that cannot be read here fails alone: the next may go.
      record_failure("SUPPORT-CONNECTION");
      continue;
    }
    json::Value answer;
    try {
      answer = transport.submit(id, raw);
    } catch (const std::exception& error) {
      record_failure(failure_code(error));
      // Unlike an unreadable archive, a failed submission stops the whole run; the remaining
      // reports stay queued.
      throw;
    }
    // Thrown before the update below, so the row is still 'queued' afterwards.
    if (!answer.is_object() || !folio(answer.value("folio", json::Value(nullptr)))) {
      throw ApiError(
          502, "Soporte no confirmó un folio válido; el reporte se conserva para reintentar.");
    }
    // A missing id is accepted and stored as NULL, and sync_status then passes the report over. An
    // id that is present but malformed is refused.
    const json::Value central = answer.value("id", json::Value(nullptr));
    if (!central.is_null() && !central_id(central)) {
      throw ApiError(502, "Soporte devolvió un identificador inválido.");
    }
    const json::Value state = answer.value("state", json::Value(nullptr));
    const std::string receipt = answer["folio"].get<std::string>();
    // Phase and receipt change in one statement. A state outside STATES is stored as NULL instead
    // of failing a delivery that already has its receipt.
    db([&](sqlite::Connection& connection) {
      connection.execute(
          "UPDATE reports SET phase = 'sent', receipt = ?, central_id = ?, central_state = ?, "
          "last_error = NULL, last_attempt = ? WHERE id = ?",
          receipt, central.is_null() ? std::optional<std::string>() : central.get<std::string>(),
          known_state(state) ? std::optional<std::string>(state.get<std::string>())
                             : std::optional<std::string>(),
          now(), id);
    });
    sent.push_back(receipt);
  }
  return sent;
}

// Asks about at most five sent reports per call, those unchecked for longest first. At a time of
// 10000 a row is due when its status_checked lies below 6400. A transport error passes to the
// caller and leaves the remaining rows due.
void SupportDiagnostics::sync_status(DiagnosticTransport& transport) {
  const auto rows = db([&](sqlite::Connection& connection) {
    return connection.query(
        "SELECT id, central_id FROM reports WHERE phase = 'sent' AND central_id IS NOT NULL "
        "AND status_checked < ? ORDER BY status_checked ASC LIMIT 5",
        now() - 3600);
  });
  for (const sqlite::Row& row : rows) {
    const std::string central = row.get<std::string>("central_id");
    const json::Value answer = transport.status(central);
    if (!answer.is_object()) throw InvalidValue("Respuesta de estado de soporte inválida");
    const json::Value state = answer.value("state", json::Value(nullptr));
    // An answer about another id or with an unknown state changes nothing; status_checked keeps
    // its old value, so the row remains due.
    if (answer.value("id", json::Value(nullptr)) != central || !known_state(state)) continue;
    db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE reports SET central_state = ?, status_checked = ? WHERE id = ?",
                         state.get<std::string>(), now(), row.get<std::string>("id"));
    });
  }
}

void SupportDiagnostics::housekeeping() {
  const double start = now();
  {
    // Test and update share one lock, so of two simultaneous callers only one goes on. The time is
    // set before the work, so a run that fails also waits out the pause. The deletions happen
    // after the lock is released.
    platform::LockGuard guard(lock_);
    if (start - last_housekeeping_ < kHousekeepingPause) return;
    last_housekeeping_ = start;
  }
  const auto rows = db([&](sqlite::Connection& connection) {
    // Age alone does not remove a report here: one still 'queued' is kept however old it is.
    return connection.query(
        "SELECT id FROM reports WHERE created < ? AND phase IN ('sent', 'consent-revoked')",
        start - kRetention);
  });
  for (const sqlite::Row& row : rows) delete_report(row.get<std::string>("id"));
  // File times are the system's own, whatever clock the outbox keeps.
  remove_orphans(unix_now() - kOrphanAge);
}

// `older_than` is in Unix seconds. Works in two passes, first collecting old files by name and
// then deleting them, so the folder does not change while it is being iterated.
void SupportDiagnostics::remove_orphans(double older_than) const {
  // Only the outbox's own leftovers, judged without following any link.
  std::vector<std::pair<fs::path, std::optional<std::string>>> candidates;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    std::error_code error;
    // symlink_status describes the link itself, so a link is not a regular file here and is
    // skipped.
    if (!fs::is_regular_file(entry.symlink_status(error)) || error) continue;
    const std::string name = entry.path().filename().string();
    const auto id = sealed_report(name);
    if (!id && !atomic_leftover(name)) continue;
    const auto written = entry.last_write_time(error);
    if (error) continue;
    // The file clock may have another epoch; to_sys brings the time to Unix seconds, comparable
    // with `older_than`. With a limit of 6400, a file written at 6500 stays.
    const double age_mark =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count();
    if (age_mark >= older_than) continue;
    candidates.emplace_back(entry.path(), id);
  }
  for (const auto& [path, id] : candidates) {
    if (id) {
      // A plain name for the id: clang 14 captures no structured binding.
      const auto& report = *id;
      const auto row = db([&](sqlite::Connection& connection) {
        return connection.query_one("SELECT phase FROM reports WHERE id = ?", report);
      });
      // A sealed file goes only when its report has no row or is marked 'deleted'; in any other
      // phase the row still needs it. Temporary leftovers carry no id and skip this check.
      if (row && row->get<std::string>("phase") != "deleted") continue;
    }
    std::error_code ignored;
    // A failed removal is ignored; the file remains a candidate for a later pass.
    fs::remove(path, ignored);
  }
}

}  // namespace zivora::support
