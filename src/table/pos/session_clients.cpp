/*
 * Gives the bridge two ways to reach the table's sessions: LocalClient works inside the process on
 * the Store, and HttpClient sends the same questions over HTTP through ZudAvedir.
 * ZudAvedir::request() is the path that the HTTP calls share: it adds the token, sends, and turns
 * a status of 400 or more into HttpError, which HttpClient::lookup() relies on to recognise an
 * unknown occupancy.
 */
#include "table/pos/session_clients.h"

#include <mutex>
#include <vector>

#include "common/http_client.h"
#include "platform/mutex.h"
#include "table/discovery/devices.h"
#include "table/store/store_core.h"

namespace zivora::pos {

// Gives the number 12 as "12" and leaves text without added quotes. The form matters for lookups
// by text: SQLite does not treat an integer from json_extract as equal to the text '12'.
std::string text_form(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::write(value, json::kAnswer);
}

// Covers the unfinished sessions. Their ids are read in one call and the views built afterwards,
// so a view may already show a later status.
json::Value LocalClient::sessions() {
  const auto ids = store.db([](sqlite::Connection& db) {
    std::vector<std::string> found;
    for (const sqlite::Row& row : db.query("SELECT id FROM sessions WHERE status IN "
                                           "('starting','recording','closing','interrupted')")) {
      found.push_back(row.get<std::string>(0));
    }
    return found;
  });
  json::Value views = json::Value::array();
  for (const std::string& sid : ids) views.push_back(store.session(sid));
  return views;
}

std::optional<json::Value> LocalClient::lookup(const std::string& occupancy) {
  // An occupancy can have more than one session, and the newest is taken. Sessions whose metadata
  // has no occupancyId give NULL here and do not match.
  const auto id = store.db([&](sqlite::Connection& db) {
    return db.query_one(
        "SELECT id FROM sessions WHERE json_extract(metadata,'$.occupancyId')=? ORDER BY created "
        "DESC LIMIT 1",
        occupancy);
  });
  if (!id) return std::nullopt;
  return store.session(id->get<std::string>(0));
}

json::Value LocalClient::open(const json::Value& event) {
  // The mode cannot leave "korvane" between the check and the intake: its
  // change takes the Store's lock, under which the intake checks it in its
  // own step.
  return store.incoming(event, [this]() REQUIRES(devices.store.owner_lock()) {
    if (devices.control_mode_held() != "korvane") {
      throw std::runtime_error("Modo independiente activo");
    }
  });
}

// The answer can be out of date as soon as it is returned, which is why open() checks the mode
// again by itself.
std::optional<std::string> LocalClient::control_mode() { return devices.control_mode(); }

namespace {

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

ZudAvedir::ZudAvedir(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : url(without_trailing_slashes(std::move(base_url))),
      token(std::move(token)),
      timeout(timeout) {}

// The presence of a body makes the request a POST; without one the default method of ClientRequest
// stays. The answer goes through the strict parser, so a success has to carry JSON.
json::Value ZudAvedir::request(const std::string& path,
                               const std::optional<json::Value>& body) const {
  http::ClientRequest exchange;
  exchange.url = url + path;
  exchange.headers.add("Authorization", "Bearer " + token);
  if (body) {
    exchange.method = "POST";
    exchange.headers.add("Content-Type", "application/json");
    exchange.body = json::write(*body, json::kSpacedAscii);
  }
  exchange.timeout = timeout;
  const http::ClientResponse answer = http::fetch(exchange);
  if (answer.status >= 400) throw HttpError(answer.status);
  return json::parse_strict(answer.body);
}

// The five identifiers inside the session are turned into text, while the event id, the table id
// and the time are sent with the JSON type they came in.
json::Value ZudAvedir::open(const json::Value& event_id, const json::Value& table_id,
                            const json::Value& installation, const json::Value& branch,
                            const json::Value& point, const json::Value& account,
                            const json::Value& occupancy, const json::Value& occurred_at) const {
  json::Value session = json::Value::object();
  session["externalInstallationId"] = text_form(installation);
  session["branchId"] = text_form(branch);
  session["pointId"] = text_form(point);
  session["accountId"] = text_form(account);
  session["occupancyId"] = text_form(occupancy);
  json::Value event = json::Value::object();
  event["eventId"] = event_id;
  event["type"] = "occupancy.opened";
  event["tableId"] = table_id;
  event["occurredAt"] = occurred_at;
  event["session"] = std::move(session);
  return request("/api/v1/integrations/korvane/events", event);
}

// Names the session by the id the table gave it; the occupancy stands beside it at the top level,
// not inside a "session" object as in open().
json::Value ZudAvedir::close(const json::Value& event_id, const json::Value& session_id,
                             const json::Value& occupancy, const json::Value& occurred_at,
                             const json::Value& reason) const {
  json::Value event = json::Value::object();
  event["eventId"] = event_id;
  event["type"] = "occupancy.closed";
  event["sessionId"] = session_id;
  event["occupancyId"] = text_form(occupancy);
  event["occurredAt"] = occurred_at;
  event["reason"] = reason;
  return request("/api/v1/integrations/korvane/events", event);
}

json::Value ZudAvedir::status(const std::string& session_id) const {
  return request("/api/v1/sessions/" + session_id);
}

json::Value HttpClient::sessions() { return client.request("/api/v1/sessions"); }

std::optional<json::Value> HttpClient::lookup(const std::string& occupancy) {
  try {
    return client.request("/api/v1/integrations/korvane/occupancies/" + occupancy);
  } catch (const HttpError& error) {
    // 404 means that the occupancy has no session, the same empty result as LocalClient::lookup().
    // Other errors go on to the caller, so that a refused token is not mistaken for a missing
    // session.
    if (error.status() == 404) return std::nullopt;
    throw;
  }
}

json::Value HttpClient::open(const json::Value& event) {
  return client.request("/api/v1/integrations/korvane/events", event);
}

}  // namespace zivora::pos
