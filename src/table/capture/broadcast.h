#pragma once
// Viewer grants: revocable, time-limited, read-only credentials for one
// table. Whoever holds a grant's bearer token may watch the table's live
// stream. Only the token's digest is stored, in `broadcast_grants` of
// `zud.avorir`, which other processes of the table read and write too; rows
// are never deleted, and the only change ever made to one is its revocation.
//
// The component keeps nothing in memory and takes no lock: every operation
// is one unit of database work on a connection of its own.
#include <string>

#include "base/venue_network/public_base.h"
#include "common/http_headers.h"
#include "common/json.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::capture {

class Broadcast {
 public:
  // Creates the table when it is missing. `lan_address` defaults to the
  // computer's own detection.
  explicit Broadcast(store::StoreCore& store, venue::LanAddress lan_address = {});

  // Issues a grant from a request body ("tableId", "name", "hours", and
  // "local": true for a program of this computer, whose grant is answered
  // with a null url and so never asks `base`):
  // {id, name, tableId, created, expires, token, url}; the only answer that
  // ever carries the token. ApiError 404 "Mesa no configurada", 422 for a bad
  // name or duration, and the 422 of `base`, which is asked before anything
  // is stored so that a refusal leaves no grant behind.
  json::Value issue(const json::Value& body) const;
  // The origin of viewer addresses: the one of clip share links
  // (venue::public_base).
  std::string base() const;
  // Every grant, newest first: {id, name, table_id, created, expires, revoked}.
  json::Value list() const;
  // {"revoked": true}; ApiError 404 "Acceso no encontrado".
  json::Value revoke(const std::string& gid) const;
  // The grant row of an active grant, by column name. ApiError 401 "Acceso de
  // transmisión requerido" for anything but a text of 20 to 100 characters,
  // 401 "Acceso vencido o revocado" when no active grant has that token.
  json::Value authenticate(const json::Value& token) const;
  // Whether authenticate accepts the token; database failures propagate.
  bool valid(const json::Value& token) const;
  // The `rur_broadcast` cookie of a request, "" when absent or unreadable.
  static std::string cookie_token(const http::Headers& headers);

  store::StoreCore& store;

 private:
  venue::LanAddress lan_address_;
};

}  // namespace zivora::capture
