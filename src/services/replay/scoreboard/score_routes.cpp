// The score API and its write gate: who is calling (administration, a
// display paired with the table, or a viewer grant) and for which table,
// and the routes under "/api/score/".
#include "common/http_cookies.h"
#include "common/sha256.h"
#include "services/replay/obs/installation.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/replay_core/responder.h"
#include "services/replay/scoreboard/board_rules.h"
#include "services/replay/scoreboard/scoreboard.h"

namespace zivora::scoreboard {
namespace {

// The table of the paired, unrevoked display whose credential the cookie
// carries. A table database without the displays table has none paired.
std::optional<std::string> paired_display(const replay::ReplayCore& replay,
                                          const std::string& credential) {
  // SQLite fails a SELECT on a table that does not exist, so the schema is asked first and absence
  // becomes "not paired" instead of an error.
  if (replay.query("SELECT 1 FROM sqlite_master WHERE type='table' AND name='displays'").empty())
    return std::nullopt;
  // The table holds hashes of the credentials, so the cookie's value is hashed before the lookup.
  // A revoked display matches no row and is treated like an unknown one.
  const auto rows = replay.query("SELECT table_id FROM displays WHERE token_hash=? AND revoked=0",
                                 {sha256_hex(credential)});
  if (rows.empty()) return std::nullopt;
  return rows.front().at("table_id").get<std::string>();
}

// Both POST routes call this before they read the body, so a request refused here stores nothing.
void check_score_post(const replay::Responder& handler) {
  obs::check_marked_post(handler.request, "X-Rur-Score");
}

// Every family other than survival is reported as "duel"; a further family would need its own case
// here.
const char* family_name(score_modes::Family family) {
  return family == score_modes::Family::survival ? "survival" : "duel";
}

// The game modes and the survival variants, which the score page lays out
// and labels its boards and forms by.
json::Value vocabulary() {
  // Built from the same tables the rules use, so a mode added to kModes reaches the page without a
  // change here.
  json::Value modes = json::Value::array();
  for (const score_modes::GameMode& mode : score_modes::kModes) {
    modes.push_back(json::Value{
        {"key", mode.key},
        {"name", mode.name},
        {"family", family_name(mode.family)},
        {"unit", mode.unit},
        {"options", {{"innings", mode.options.innings}, {"cueBalls", mode.options.cue_balls}}}});
  }
  json::Value rules = json::Value::array();
  for (const KillerRule& rule : kKillerRules)
    rules.push_back(json::Value{{"key", rule.key},
                                {"name", rule.name},
                                {"choice", rule.choice},
                                {"initial", rule.initial}});
  return {{"modes", std::move(modes)}, {"killerRules", std::move(rules)}};
}

}  // namespace

// Identities are tried in order and the first match decides. Administration acts for the
// configured table, a display for the table in its own row, and both may edit. A missing or
// unknown display cookie is no error; the caller is then tried as a viewer.
Actor Scoreboard::actor(const replay::Responder& handler, bool write) const {
  if (installation.admin(handler)) return {replay.config.at("tableId").get<std::string>(), true};
  const auto cookies = http::parse_cookies(handler.request.header("Cookie"));
  if (cookies) {
    const auto credential = cookies->find("dur_urorado");
    if (credential != cookies->end()) {
      if (auto table = paired_display(replay, credential->second)) return {*table, true};
    }
  }
  // Past this point only a viewer grant is left, so a write stops before any token is looked at.
  if (write) throw error(403, "Solo la pantalla de mesa vinculada puede modificar el marcador");
  std::string token = handler.request.header("Authorization");
  // Seven is the length of "Bearer " with its space. A header without that prefix is taken whole
  // as the token, and the cookie is consulted only when the result is empty.
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  if (token.empty()) token = obs::Installation::cookie(handler.request.headers());
  return {replay.auth(token).table_id, false};
}

// The gate runs before any route is matched, so every POST needs write access, even to an unknown
// path. A known path with the wrong method, such as a POST to the modes route, falls through to
// the final 403.
void Scoreboard::handle(replay::Responder& handler, const std::string& method,
                        const std::string& path) const {
  const Actor caller = actor(handler, method == "POST");
  if (path == "/api/score/modes" && method == "GET") {
    handler.send(200, vocabulary());
    return;
  }
  if (path == "/api/score/preferences") {
    const bool admin = installation.admin(handler);
    const bool can_configure = admin || installation.local(handler);
    json::Value record;
    if (method == "POST") {
      // Passing the write gate is not enough here: a paired display gets through actor() but is
      // not administration.
      if (!admin) throw error(403, "Solo administración puede configurar los juegos de esta mesa");
      check_score_post(handler);
      record = save_preferences(caller.table, installation.body(handler));
    } else {
      record = preferences(caller.table);
    }
    record["canConfigure"] = can_configure;
    handler.send(200, record);
    return;
  }
  if (path == "/api/score/state" && method == "GET") {
    json::Value answer = view(caller.table);
    answer["editable"] = caller.editable;
    handler.send(200, answer);
    return;
  }
  if (path == "/api/score/action" && method == "POST") {
    check_score_post(handler);
    json::Value answer = change(caller.table, installation.body(handler));
    // A POST got past actor() with `write` set, and both results it can return in that case are
    // editable, so the constant matches the caller.
    answer["editable"] = true;
    handler.send(200, answer);
    return;
  }
  throw error(403, "Acción no permitida");
}

}  // namespace zivora::scoreboard
