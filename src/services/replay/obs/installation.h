#pragma once
// The replay service's broadcast-laptop component and its request checks:
// who is the server computer itself, who administers the table, the laptop's
// cookie, the origin rule of browser POSTs and the bounded JSON body. The
// scoreboard's routes use the same checks.
//
// It keeps no state of its own beyond its owner: every check reads the
// request, the configuration and the table database anew, so a revoked
// owner session or a new `apiToken` counts from the next request on.
#include <string>
#include <string_view>
#include <utility>

#include "common/http_headers.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "services/replay/replay_core/replay_core.h"
#include "services/replay/replay_core/replay_error.h"

namespace zivora::http {
class Request;
}

namespace zivora::replay {
class Responder;
}

namespace zivora::obs {

class Installation {
 public:
  explicit Installation(replay::ReplayCore& replay);

  // A new read-write connection to the table database, 10 s busy timeout.
  sqlite::Connection db() const;
  static replay::ReplayError error(int status, const std::string& message);

  // From 127.0.0.1, naming a loopback host with the listener's own port.
  bool local(const replay::Responder& handler) const;
  // The administrator token as a Bearer credential, or the administration
  // cookie on a local request where the owner's login allows it.
  bool admin(const replay::Responder& handler) const;
  // The administration cookie's value: it changes with `apiToken` only.
  std::string admin_cookie() const;
  // The owner's login is not required, or the table server confirms the
  // browser's owner session for a local request. Any failure to ask is false.
  bool owner_allowed(const replay::Responder& handler) const;
  // The `rur_install` cookie (a laptop's viewer grant token), or "".
  static std::string cookie(const http::Headers& headers);
  // 403 "Origen no autorizado" without the `X-Rur-Install` marker or from a
  // foreign origin.
  void check_post(const replay::Responder& handler) const;
  // The request's JSON object body of 1 to 4096 bytes; 413 or 422 otherwise.
  json::Value body(replay::Responder& handler) const;

  // The replay service's address as a laptop on the LAN reaches it:
  // "scheme://host:replayPort", without path or trailing "/".
  std::string base() const;
  // A one-use 8-digit install code valid 300 s: {id, code, expires, tableId,
  // hours, installUrl}. Refuses another table (404), a bad name or hours
  // (422).
  json::Value issue(const json::Value& body) const;
  // Redeems a code into a new viewer grant, counting the attempt under
  // `actor`; the grant's token and record. 422 for a bad name, 429 past ten
  // attempts in 600 s, 401 for an unknown, used or lapsed code.
  std::pair<std::string, replay::Grant> pair(const json::Value& body,
                                             const std::string& actor) const;
  // The laptop's record with its control and output page addresses.
  json::Value bundle(const std::string& token) const;
  // The laptop's 20 lines of installation instructions.
  std::string instructions(const std::string& token) const;

  // The install administration, the laptop's pairing and enrolment and its
  // two downloads; writes the answer or throws ReplayError.
  void handle(replay::Responder& handler, const std::string& method, const std::string& path) const;

  replay::ReplayCore& replay;
};

// The rule of the replay service's browser POSTs: the marker header must be
// exactly "1", and an Origin, when one is sent, must name the request's Host
// exactly. 403 "Origen no autorizado" otherwise.
void check_marked_post(const http::Request& request, std::string_view marker);

}  // namespace zivora::obs
