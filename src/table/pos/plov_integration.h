#pragma once
// The table's link with one point-of-sale terminal of the Plov product: the
// server identifier that names this table server towards terminals and
// venue Centers, pairing codes shown on the local panel, the revocable link
// token a terminal redeems one for, the proof that the table holds a link,
// and the terminal's occupancy events, which open and close recordings
// while the control mode is "korvane".
//
// Refusals are ApiError with the Spanish text the terminal shows.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_headers.h"
#include "common/json.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::discovery {
class Devices;
}

namespace zivora::pos {

// What the link routes need of one HTTP request; the table server's request
// handler provides it.
class PlovRequest {
 public:
  virtual ~PlovRequest() = default;
  virtual const http::Headers& headers() const = 0;
  // The peer's IP address text.
  virtual std::string client_address() const = 0;
  // The port of the listener that accepted the connection.
  virtual std::uint16_t server_port() const = 0;
  // The body as a JSON object, within the table server's limits.
  virtual json::Value body_json() = 0;
  virtual void json(int status, const json::Value& value) = 0;
};

class PlovIntegration {
 public:
  // Needs `rur_settings`, so the Store builds it after `devices`. Creates
  // the link tables and the server identifier once.
  PlovIntegration(store::StoreCore& store, discovery::Devices& devices);

  // The public identity record, members in this order: "product",
  // "protocolVersion" 1, "serverId", "tableId", "version", and "port" (the
  // given one, else the configuration's `port`, else 8765). Holds no
  // credential and changes nothing; fails with the JSON reader's
  // out-of-range error when the configuration has no `tableId`.
  json::Value info(std::uint16_t port = 0) const;

  // Every request under "/api/v1/plov/": writes the answer or raises.
  void handle(PlovRequest& h, std::string_view method, std::string_view path);

  // --- codes and links ----------------------------------------------------
  // A new 8-digit code valid 300 s; every earlier code stops working.
  json::Value issue();
  // Redeems a code into the one live link; `actor` is the client's address.
  json::Value pair(const json::Value& body, const std::string& actor);
  // The link record {id, name, branch_id, point_id} of the live link whose
  // token the Authorization header carries; 401 otherwise.
  json::Value authenticate(const http::Headers& headers);
  // Every link, newest first, revoked ones included.
  json::Value links();
  // Revokes a link and hands recording control back to the table screens.
  json::Value revoke(const json::Value& link_id);

  // --- occupancy events ---------------------------------------------------
  // The caller holds the Store's lock.
  json::Value event(const json::Value& link, const json::Value& body);
  json::Value require_session(const json::Value& link, const json::Value& session_id);
  // The link's sessions, at most 100, newest first.
  json::Value sessions(const json::Value& link);

  store::StoreCore& store;
  discovery::Devices& devices;
  // Set once at construction.
  const std::string server_id;

 private:
  json::Value proof(PlovRequest& h);
};

}  // namespace zivora::pos
