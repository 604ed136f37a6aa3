#include "services/table/table_lease/center_capture.h"

#include <mutex>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "shared/media/media_locations.h"
#include "shared/media/media_presence.h"
#include "shared/media/recorded_parts.h"

namespace zivora::table_lease {

namespace {

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS center_permissions(grant_id TEXT PRIMARY KEY,allowed INTEGER NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS center_invites(code_hash TEXT PRIMARY KEY,allowed INTEGER NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS center_leases(grant_id TEXT PRIMARY KEY,expires REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS center_owned(table_id TEXT PRIMARY KEY,session_id TEXT NOT NULL);";

constexpr const char* kCenterGone = "Centro cerrado, desconectado o permiso retirado";
constexpr const char* kTableTookOver = "Centro: continúa una partida iniciada desde la mesa o Plov";

// An install code as a Center types it: blanks and dashes between the digits.
std::string normalized_code(const std::string& code) {
  std::string out;
  for (const char c : code) {
    if (c != ' ' && c != '-') out += c;
  }
  return out;
}

constexpr const char* kFreeSpace =
    "Libera espacio en el disco de videos de la mesa; la grabación seguirá sola";
constexpr const char* kReconnectDrive =
    "Reconecta la unidad de videos de la mesa; la grabación seguirá sola";
constexpr const char* kDriveNotAnswering =
    "La unidad de videos de la mesa no responde; la grabación seguirá sola";

// The lease's words for a run the table's video drive cannot hold, which
// the lease tries again in its next round, so nobody need act by hand.
[[noreturn]] void refuse_for_the_center(const ApiError& refused) {
  if (refused.message() == store::kDriveMissing) throw ApiError(refused.status(), kReconnectDrive);
  if (refused.message() == store::kDriveStuck) throw ApiError(refused.status(), kDriveNotAnswering);
  if (refused.status() == 507) throw ApiError(507, kFreeSpace);
  throw refused;
}

// Why the lease cannot record while the table's newest session waits
// interrupted or closing, and what the person at the table does about it:
// a session waiting for its media volume goes on by itself once the volume
// has room again, and a stalled one while its automatic reconnection is
// still trying. Called with the Store's lock held, so that the session and
// its recovery agree.
std::string refusal_for(sessions::Store& table, const json::Value& session) {
  const json::Value& error = session.at("error");
  if (error == store::kDiskLow) return kFreeSpace;
  if (error == store::kDriveMissing) return kReconnectDrive;
  if (error == store::kDriveNotAnswering) return kDriveNotAnswering;
  if (error == store::kRecorderStopped) {
    const auto series = table.recording_recovery->find(session.at("id").get<std::string>());
    if (series && !series->paused)
      return "La mesa está reanudando su grabación interrumpida; la grabación seguirá sola";
  }
  return "Revisa o finaliza la grabación interrumpida en la mesa antes de continuar";
}

// The lease's own resume, refused for want of the drive or of room.
json::Value resumed_for_the_center(sessions::Store& table, const std::string& sid) {
  try {
    return table.recover(sid);
  } catch (const ApiError& refused) {
    refuse_for_the_center(refused);
  }
}

// Whether the session has a recorded part to relay: none while its drive is
// missing or its folder cannot be read.
bool has_parts(const sessions::Store& table, const std::string& sid) {
  try {
    return !table.recorded(sid).parts.empty();
  } catch (const media::DriveMissing&) {
    return false;
  } catch (const media::UnreadableRecording&) {
    return false;
  }
}

// The start's own step found nothing left to start.
struct NothingToStart {};

bool live_status(const json::Value& session) {
  const std::string& status = session.at("status").get_ref<const std::string&>();
  return status == "starting" || status == "recording";
}

}  // namespace

CenterCapture::CenterCapture(sessions::Store& store, std::chrono::milliseconds lease)
    : store_(store), lease_seconds_(std::chrono::duration<double>(lease).count()) {
  store_.db([](sqlite::Connection& connection) { connection.exec(kTables); });
}

CenterCapture* CenterCapture::of(sessions::Store& store) {
  // The Store's builder puts only this class behind the face.
  return static_cast<CenterCapture*>(store.center_capture.get());
}

std::string CenterCapture::table_id() const {
  return store_.config()->at("tableId").get<std::string>();
}

bool CenterCapture::allowed(const std::string& gid) const {
  return store_.db([&](sqlite::Connection& connection) {
    const auto row =
        connection.query_one("SELECT allowed FROM center_permissions WHERE grant_id=?", gid);
    return row && !row->is_null(0) && row->get<std::int64_t>(0) != 0;
  });
}

json::Value CenterCapture::permit(const json::Value& body) {
  const json::Value none;
  const json::Value& allowed =
      body.is_object() && body.contains("allowed") ? body["allowed"] : none;
  if (!allowed.is_boolean()) {
    throw ApiError(422, "Elige permitir o desactivar la grabación automática");
  }
  const json::Value& id = body.contains("id") ? body["id"] : none;
  // An id of another JSON type names no grant.
  const std::string gid = id.is_string()   ? id.get<std::string>()
                          : id.is_number() ? json::write(id, json::kAnswer)
                                           : std::string();
  store_.serialized([&] {
    store_.db(
        [&](sqlite::Connection& connection) {
          if ((!id.is_string() && !id.is_number()) ||
              !connection.query_one("SELECT 1 FROM broadcast_grants WHERE id=? AND revoked=0",
                                    gid)) {
            throw ApiError(404, "Acceso no encontrado");
          }
          connection.execute(
              "INSERT INTO center_permissions VALUES(?,?) ON CONFLICT(grant_id) DO UPDATE SET "
              "allowed=excluded.allowed",
              gid, allowed.get<bool>() ? 1 : 0);
        },
        sqlite::Mode::Immediate);
  });
  tick();
  return {{"allowed", allowed.get<bool>()}};
}

void CenterCapture::invite(const std::string& code, bool allowed) {
  store_.db([&](sqlite::Connection& connection) {
    connection.execute("INSERT OR REPLACE INTO center_invites VALUES(?,?)", sha256_hex(code),
                       allowed ? 1 : 0);
  });
}

void CenterCapture::paired(const std::string& code, const std::string& gid) {
  const std::string hash = sha256_hex(normalized_code(code));
  store_.db(
      [&](sqlite::Connection& connection) {
        const auto invite =
            connection.query_one("SELECT allowed FROM center_invites WHERE code_hash=?", hash);
        if (!invite) return;
        connection.execute("INSERT OR REPLACE INTO center_permissions VALUES(?,?)", gid,
                           invite->get<std::int64_t>(0));
        connection.execute("DELETE FROM center_invites WHERE code_hash=?", hash);
      },
      sqlite::Mode::Immediate);
}

std::optional<json::Value> CenterCapture::current() const {
  const std::string table = table_id();
  const auto row = store_.db([&](sqlite::Connection& connection) {
    return connection.query_one(
        "SELECT id FROM sessions WHERE table_id=? ORDER BY created DESC,rowid DESC LIMIT 1", table);
  });
  if (!row) return std::nullopt;
  return store_.session(row->get<std::string>(0));
}

json::Value CenterCapture::status(const std::string& gid) const {
  const std::optional<json::Value> session = current();
  const bool active = session && live_status(*session);
  const bool ready = active && session->at("recordingConfirmed").get<bool>() &&
                     has_parts(store_, session->at("id").get<std::string>());
  const std::string table = table_id();
  const auto owned = store_.db([&](sqlite::Connection& connection) {
    return connection.query_one("SELECT session_id FROM center_owned WHERE table_id=?", table);
  });
  const bool permitted = allowed(gid);
  json::Value answer = json::Value::object();
  answer["status"] = session ? session->at("status") : json::Value("idle");
  answer["active"] = active;
  answer["ready"] = ready;
  answer["allowed"] = permitted;
  answer["ownedByCenter"] =
      session && owned && owned->get<std::string>(0) == session->at("id").get<std::string>();
  answer["error"] = session ? session->at("error") : json::Value();
  return answer;
}

CenterCapture::Next CenterCapture::decide(const std::string& gid, std::string& resumed) {
  store_.db([&](sqlite::Connection& connection) {
    connection.execute(
        "INSERT INTO center_leases VALUES(?,?) ON CONFLICT(grant_id) DO UPDATE SET "
        "expires=excluded.expires",
        gid, unix_now() + lease_seconds_);
  });
  const std::optional<json::Value> session = current();
  const std::string state = session ? session->at("status").get<std::string>() : "";
  if (state == "interrupted" && restarted_center_recording(*session)) {
    // Nobody need be at the table while it broadcasts: the Center's own
    // recording, cut by a restart of the table, goes on in a new run, with
    // the checks of a resume by hand.
    resumed = session->at("id").get<std::string>();
    return Next::resume;
  }
  if (state == "interrupted" || state == "closing")
    throw ApiError(409, refusal_for(store_, *session));
  return session && live_status(*session) ? Next::nothing : Next::start;
}

json::Value CenterCapture::acquire(const json::Value& grant) {
  const std::string gid = grant.at("id").get<std::string>();
  if (!allowed(gid)) return status(gid);
  // Decided under the lock, done outside it: a resume or a start waits for
  // its drive and its recorder.
  std::string resumed;
  const Next next = store_.serialized([&] { return decide(gid, resumed); });
  if (next == Next::resume) resumed_for_the_center(store_, resumed);
  if (next == Next::start) start_owned(grant);
  return status(gid);
}

void CenterCapture::start_owned(const json::Value& grant) {
  // A table whose drive cannot record says so, and records nothing until
  // it can: the lease's next round tries again.
  try {
    store_.require_recordable(media::current_root(*store_.config()));
  } catch (const ApiError& refused) {
    refuse_for_the_center(refused);
  }
  const std::string gid = grant.at("id").get<std::string>();
  const std::string run = uuid4();
  const std::string table = grant.at("table_id").get<std::string>();
  json::Value request = json::Value::object();
  request["externalInstallationId"] = "zivora-center-local";
  request["branchId"] = "local";
  request["pointId"] = table;
  request["accountId"] = "center";
  request["occupancyId"] = run;
  request["centerCapture"] = true;
  store::StartSteps steps;
  // Decided again in the start's own step: whatever came in between (a
  // start at the table, another lease's round) has the last word.
  steps.check = [&] {
    std::string ignored;
    if (decide(gid, ignored) != Next::start) throw NothingToStart();
  };
  // Owned from the step that records it, so that a start at the table in
  // the next moment already finds it the Center's.
  steps.recorded = [&](const std::string& sid) {
    try {
      store_.db([&](sqlite::Connection& connection) {
        connection.execute("INSERT OR REPLACE INTO center_owned VALUES(?,?)", table, sid);
      });
    } catch (...) {
      // Without its ownership row no tick would ever end this recording,
      // which has no recorder yet.
      store_.close(sid, kCenterGone);
      throw;
    }
  };
  try {
    store_.start(table, request, "center:" + run, steps);
  } catch (const NothingToStart&) {
  }
}

json::Value CenterCapture::release(const json::Value& grant) {
  const std::string gid = grant.at("id").get<std::string>();
  store_.serialized([&] {
    store_.db([&](sqlite::Connection& connection) {
      connection.execute("DELETE FROM center_leases WHERE grant_id=?", gid);
    });
  });
  tick();
  return {{"released", true}};
}

bool CenterCapture::restarted_center_recording(const json::Value& session) const {
  if (session.at("error") != store::kRestartRepaired) return false;
  const std::string table = table_id();
  const auto owned = store_.db([&](sqlite::Connection& connection) {
    return connection.query_one("SELECT session_id FROM center_owned WHERE table_id=?", table);
  });
  return owned && owned->get<std::string>(0) == session.at("id").get<std::string>();
}

void CenterCapture::close_owned(const std::string& sid, const char* reason) {
  // Retired: a start at the table, or the monitor's pass, waits for no
  // Center recorder's end.
  store_.close(sid, reason, store::StoreCore::RecorderEnd::retired);
  store_.db([&](sqlite::Connection& connection) {
    connection.execute("DELETE FROM center_owned WHERE session_id=?", sid);
  });
}

bool CenterCapture::handoff(const std::string& sid) {
  const std::string table = table_id();
  const auto owned = store_.db([&](sqlite::Connection& connection) {
    return connection.query_one("SELECT session_id FROM center_owned WHERE table_id=?", table);
  });
  if (!owned || owned->get<std::string>(0) != sid) return false;
  close_owned(sid, kTableTookOver);
  return true;
}

void CenterCapture::tick() {
  store_.serialized([&] {
    const std::string table = table_id();
    struct Pass {
      bool leased = false;
      std::optional<std::string> owned;
    };
    const Pass pass = store_.db([&](sqlite::Connection& connection) {
      const double now = unix_now();
      connection.execute(
          "DELETE FROM center_leases WHERE expires<=? OR grant_id NOT IN (SELECT g.id FROM "
          "broadcast_grants g JOIN center_permissions p ON p.grant_id=g.id WHERE g.revoked=0 AND "
          "g.expires>? AND p.allowed=1)",
          now, now);
      Pass found;
      found.leased = connection.query_one("SELECT 1 FROM center_leases LIMIT 1").has_value();
      const auto row =
          connection.query_one("SELECT session_id FROM center_owned WHERE table_id=?", table);
      if (row) found.owned = row->get<std::string>(0);
      return found;
    });
    if (pass.owned && !pass.leased) close_owned(*pass.owned, kCenterGone);
  });
}

}  // namespace zivora::table_lease
