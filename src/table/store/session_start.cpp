// Session start: the one way to open a recording session for the table.
#include <array>

#include "common/api_error.h"
#include "common/random.h"
#include "platform/errors.h"
#include "shared/media/media_locations.h"
#include "table/store/store_core.h"
#include "table/store/stored_text.h"

namespace zivora::store {

namespace {

// Checks a start request, writes the session's rows under the Store's lock, launches the recorder
// with the lock released, then takes the lock again to write the outcome. Because the lock is let
// go in between, a close can come first, so the last step acts only on a session whose status is
// still 'starting'. The request key stored with the session lets a repeated request get that
// session back instead of opening a second one.
constexpr std::array<const char*, 5> kIdentifiers{"externalInstallationId", "branchId", "pointId",
                                                  "accountId", "occupancyId"};
constexpr std::size_t kMaxText = 200;

bool is_blank(std::string_view text) {
  // An empty text counts as blank too, since the search finds nothing in it.
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Extra fields pass, and a body that is not an object is refused before any lookup in it. Once
// this returns, the body.at calls in start cannot miss a name.
void check_identifiers(const json::Value& body) {
  bool valid = body.is_object();
  for (const char* name : kIdentifiers) {
    if (!valid) break;
    const auto found = body.find(name);
    valid = found != body.end() && found->is_string() &&
            !is_blank(found->get_ref<const std::string&>()) &&
            text_length(found->get_ref<const std::string&>()) <= kMaxText;
  }
  if (!valid) {
    std::string message = "Identificadores requeridos como texto: ";
    for (std::size_t i = 0; i < kIdentifiers.size(); ++i) {
      if (i) message += ", ";
      message += kIdentifiers[i];
    }
    throw ApiError(422, message);
  }
}

}  // namespace

// A recorder that fails to start is normally no exception for the caller: the answer is the
// session's view, with the failure in its row.
json::Value StoreCore::start(const std::optional<std::string>& table, const json::Value& body,
                             const std::optional<std::string>& key, const StartSteps& steps) {
  std::string configured;
  {
    const auto config = this->config();
    const auto found = config->find("tableId");
    if (found == config->end() || !found->is_string()) throw InvalidValue("tableId");
    configured = found->get<std::string>();
  }
  if (!table || *table != configured) throw ApiError(404, "Mesa no configurada");
  if (!key || key->empty() || text_length(*key) > kMaxText) {
    throw ApiError(422, "Se requiere Idempotency-Key de hasta 200 caracteres");
  }
  check_identifiers(body);
  // Covers the table and the whole body, so the same key sent again with one field changed is a
  // conflict, not a repeat.
  const std::string fingerprint =
      json::write(json::Value::array({*table, body}), json::kFingerprint);
  // accountId is left out: the same occupancy under another account is still the same occupancy.
  const std::string occupancy =
      json::write(json::Value::array({body.at("externalInstallationId"), body.at("branchId"),
                                      body.at("pointId"), body.at("occupancyId")}),
                  json::kFingerprint);
  // Resolved on the drive, so before the lock.
  const std::string root = media::current_root(*config()).string();

  const std::string sid = uuid4_hex();
  RunPlan plan;
  {
    platform::LockGuard guard(lock_);
    if (steps.check) steps.check();
    struct Earlier {
      std::optional<sqlite::Row> request;
      bool occupied = false;
    };
    // Read-only, and ended before anything below closes another session, so
    // no read transaction stays open across that close.
    const Earlier earlier = db([&](sqlite::Connection& connection) {
      Earlier found;
      found.request =
          connection.query_one("SELECT fingerprint,session_id FROM requests WHERE key=?", *key);
      if (!found.request) {
        found.occupied =
            connection.query_one("SELECT 1 FROM sessions WHERE occupancy=?", occupancy).has_value();
      }
      return found;
    });
    // A repeat is answered before the refusals below, so a client that lost the first answer gets
    // its session even while an update is pending. That holds for a session that has failed or
    // closed since.
    if (earlier.request) {
      if (earlier.request->get<std::string>("fingerprint") != fingerprint) {
        throw ApiError(409, "Clave reutilizada con otra solicitud");
      }
      return session(earlier.request->get<std::string>("session_id"));
    }
    if (update_pending) throw ApiError(409, "Actualización en curso; espera a que termine");
    if (const std::optional<std::string> refused = start_refused()) throw ApiError(409, *refused);
    // The lookup has no status filter: under a new key, an occupancy whose session failed or
    // closed is refused as well.
    if (earlier.occupied) {
      throw ApiError(409, "Esta ocupación ya tiene sesión; consulta la original");
    }
    const auto center = body.find("centerCapture");
    LeaseKeeper* const leases = lease_keeper();
    // Only a boolean true marks a Center capture; a missing field, 1 or "true" takes the handoff
    // path.
    if (leases && !(center != body.end() && center->is_boolean() && center->get<bool>())) {
      // A start from the table or a point of sale takes over from a running
      // Center-owned recording, whose recorder ends on a thread of its own;
      // any other live session still refuses it below.
      const auto live = db([&](sqlite::Connection& connection) {
        return connection.query_one(
            "SELECT id FROM sessions WHERE table_id=? AND status IN ('starting','recording') "
            "ORDER BY created DESC,rowid DESC LIMIT 1",
            *table);
      });
      if (live) leases->handoff(live->get<std::string>("id"));
    }
    // Immediate mode takes SQLite's write lock before the check, so no other process can insert a
    // session between the check and the inserts. A throw rolls back all three rows together.
    db(
        [&](sqlite::Connection& connection) {
          if (connection.query_one("SELECT 1 FROM sessions WHERE table_id=? AND status IN "
                                   "('starting','recording','closing','interrupted')",
                                   *table)) {
            throw ApiError(409, "La mesa ya tiene una sesión activa o interrumpida");
          }
          connection.execute(
              "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) "
              "VALUES(?,?,?,?,'starting',?)",
              sid, *table, occupancy, json::write(body, kStoredForm), now());
          connection.execute("INSERT INTO requests(key,fingerprint,session_id) VALUES(?,?,?)", *key,
                             fingerprint, sid);
          // Kept per session, so its folder is still found after the configured root changes.
          connection.execute("INSERT INTO media_roots(session_id,root) VALUES(?,?)", sid, root);
        },
        sqlite::Mode::Immediate);
    if (steps.recorded) steps.recorded(sid);
    // Planned before the lock is released, so the session already counts as having a live run
    // while its recorder starts. The failure paths below must take it out of runs_in_hand_
    // themselves.
    plan = plan_run(sid, kFirstIndex, kFirstPrefix);
  }

  // The recorder starts outside the lock: its drive may hang.
  std::optional<Recorder> recorder;
  std::optional<std::string> failure;
  try {
    recorder.emplace(start_recorder(plan));
  } catch (const ApiError& error) {
    // For example, a full drive is stored as "507: Espacio libre insuficiente".
    failure = std::to_string(error.status()) + ": " + error.message();
  } catch (const OsError& error) {
    failure = error.what();
  } catch (const std::system_error& error) {
    // Also takes std::filesystem::filesystem_error, which derives from std::system_error.
    failure = error.what();
  } catch (...) {
    platform::LockGuard guard(lock_);
    // Left in the set, the session would go on counting as having a live run.
    runs_in_hand_.erase(sid);
    throw;
  }

  platform::LockGuard guard(lock_);
  if (failure) {
    runs_in_hand_.erase(sid);
    // A close meanwhile has the last word.
    const bool failed = db([&](sqlite::Connection& connection) {
      // The count of changed rows tells who came first: 0 means the session had already left
      // 'starting', and then no failure event is written.
      return connection.execute(
                 "UPDATE sessions SET status='failed',error=? WHERE id=? AND status='starting'",
                 *failure, sid) > 0;
    });
    if (failed) event(sid, "session.recording_failed", "No se pudo iniciar el motor");
  } else if (register_run(plan, std::move(*recorder), status_of(sid) == "starting")) {
    event(sid, "session.start_requested");
  }
  return session(sid);
}

}  // namespace zivora::store
