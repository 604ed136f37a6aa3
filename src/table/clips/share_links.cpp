// Share links: the public base address of this table, expiring links to a
// session's ready clips or to one clip, and the check of a link token.
#include <cctype>

#include "base/venue_network/public_base.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/random.h"
#include "platform/ascii_text.h"
#include "platform/errors.h"
#include "table/clips/clip_service.h"
#include "table/store/store_core.h"

namespace zivora::clips {
namespace {

// In URL-safe base64, 24 bytes make a token of 32 characters.
constexpr std::size_t kTokenBytes = 24;
constexpr double kDefaultShareHours = 24;

// Used by the queries on `clips` here, so that a link is issued and opened under the same
// condition.
constexpr std::string_view kReadyClips =
    "status='ready' AND id NOT IN (SELECT id FROM broadcast_exports)";

}  // namespace

std::string ClipService::base() { return venue::public_base(*store.config(), lan_address_); }

json::Value ClipService::share(std::string_view kind, std::string_view target) {
  // Found first, so that a failure to determine the address ends the call before a link is stored.
  const std::string origin = base();
  if (kind == "session") {
    // A session record without the flag counts as having its media.
    if (!store.session(target).value("mediaAvailable", true)) {
      throw ApiError(410, "El plazo de conservación de esta grabación venció");
    }
  }
  // Checked only when a new link is made: a bad value must not hide a link
  // already issued, nor the refusal of a clip that is not there.
  std::optional<json::Value> hours_given;
  {
    // The value is copied out so that the configuration need not be held during the database work.
    const auto config = store.config();
    if (const auto given = config->find("shareHours"); given != config->end()) {
      hours_given = *given;
    }
  }
  // The clip check, the search for a valid link and the insert share one immediate transaction.
  // Without it, two simultaneous requests for the same target could both find no link and issue
  // one each.
  const auto [token, expires] = store.db(
      [&](sqlite::Connection& db) -> std::pair<std::string, double> {
        if (kind != "session" &&
            !db.query_one("SELECT 1 FROM clips WHERE id=? AND " + std::string(kReadyClips),
                          target)) {
          throw ApiError(404, "Clip no disponible");
        }
        const double now = unix_now();
        // The link that lasts longest is reused, however little time it has left, and its expiry
        // is not extended. Callers must therefore go by `expires` and not assume a full period.
        if (auto valid = db.query_one(
                "SELECT token, expires FROM shares WHERE kind=? AND target=? AND expires>? AND "
                "revoked=0 ORDER BY expires DESC LIMIT 1",
                kind, target, now)) {
          return {valid->get<std::string>(0), valid->get<double>(1)};
        }
        double hours = kDefaultShareHours;
        if (hours_given) {
          if (!hours_given->is_number()) throw TypeError("shareHours debe ser un número");
          hours = hours_given->get<double>();
        }
        std::string issued = random_token(kTokenBytes);
        // With the default 24 hours, a link made at second 1000 expires at 1000 + 24 * 3600 =
        // 87400.
        const double until = now + hours * 3600;
        // Values are bound by column position, so this order must follow the table's; the closing
        // 0 leaves the link unrevoked.
        db.execute("INSERT INTO shares VALUES(?,?,?,?,0)", issued, kind, target, until);
        return {issued, until};
      },
      sqlite::Mode::Immediate);

  const std::string host = ascii_lower(venue::origin_host(origin));
  json::Value answer = json::Value::object();
  // The row stores no address, so a reused token is answered with the origin found by this call.
  answer["url"] = origin + "/s/" + token;
  answer["qr"] = origin + "/s/" + token + "/qr.svg";
  answer["qrPath"] = "/s/" + token + "/qr.svg";
  answer["expires"] = expires;
  // A loopback address leads a phone back to itself, so the client is told that the link works
  // only on this computer.
  answer["localOnly"] = host == "localhost" || host == "127.0.0.1" || host == "::1";
  return answer;
}

ResolvedLink ClipService::resolve(std::string_view token) {
  return store.db([&](sqlite::Connection& db) {
    auto row = db.query_one("SELECT * FROM shares WHERE token=? AND expires>? AND revoked=0", token,
                            unix_now());
    if (!row) throw ApiError(404, "Enlace vencido o no disponible");
    ResolvedLink resolved{row->to_json(), json::Value::array()};
    const std::string target = row->get<std::string>("target");
    // A session's clips are read at each visit, so those that became ready after the link was
    // issued appear too. The oldest comes first, which gives the page its numbering. A valid link
    // with no ready clip yields an empty array, not a refusal.
    const std::vector<sqlite::Row> clips =
        row->get<std::string>("kind") == "clip"
            ? db.query("SELECT * FROM clips WHERE id=? AND " + std::string(kReadyClips), target)
            : db.query("SELECT * FROM clips WHERE session_id=? AND " + std::string(kReadyClips) +
                           " ORDER BY created",
                       target);
    for (const sqlite::Row& clip : clips) resolved.clips.push_back(clip.to_json());
    return resolved;
  });
}

}  // namespace zivora::clips
