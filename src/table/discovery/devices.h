#pragma once
// The table screens: pairing a screen to the table with a one-use 8-digit
// code, the long-lived display credential it then holds in the cookie
// `dur_urorado`, what a paired screen may see (the newest session of its own
// table only) and the table's control mode (who starts and closes its
// recordings).
//
// A component of the Store (`devices`). Its state lives in four tables of
// `zud.avorir` (`displays`, `display_pairings`, `pairing_attempts`,
// `rur_settings`); every operation opens its own unit of work and nothing
// is cached, since the replay service reads `displays` from its own process.
// Refusals are ApiError with the text the screen shows.
#include <optional>
#include <string>
#include <string_view>

#include "common/http_headers.h"
#include "common/json.h"
#include "platform/thread_annotations.h"
#include "table/store/store_core.h"

namespace zivora::discovery {

// The stored form of display credentials and pairing codes: the lowercase
// hexadecimal SHA-256 of the text's bytes. The replay service finds a
// display by the same digest of its cookie.
std::string digest(std::string_view value);

inline constexpr const char* kDisplayCookie = "dur_urorado";

class Devices {
 public:
  // Creates the tables and seeds the control mode in one unit of work. The
  // Store builds it once, after its own `sessions` table exists.
  explicit Devices(store::StoreCore& store);

  // A pairing code for the table: {"code", "tableId", "expires"}. `body` may
  // name the table, which must be the configured one (404 "Mesa no
  // configurada").
  json::Value issue(const json::Value& body);

  struct Pairing {
    json::Value display;  // {"id", "name", "tableId"}
    std::string credential;
  };
  // Redeems `code` for a new display named `name`; `actor` keys the attempt
  // limit (10 counted attempts per 600 s). Counting, recording the attempt
  // and redeeming the code are one immediate transaction, so of two
  // redemptions of one code exactly one wins.
  Pairing pair(const json::Value& body, const std::string& actor);

  // The display record of the request's `dur_urorado` cookie; 401 without a
  // readable cookie or for a credential of no live display.
  json::Value authenticate(const http::Headers& headers);

  // Every display, revoked ones too, newest first:
  // [{"id", "name", "table_id", "created", "revoked"}].
  json::Value list();

  // Marks the display revoked for good: {"revoked": true}; 404 "Pantalla no
  // encontrada" when no display has that id (a JSON text, or null).
  json::Value revoke(const json::Value& did);

  // The id of the newest session of the display's table, every status
  // counted; nothing when the table has none.
  std::optional<std::string> latest(const json::Value& display);
  // Refuses (403) any session but the display's latest.
  void require_session(const json::Value& display, std::string_view sid);
  // A session record narrowed to what a screen may see: never its
  // `metadata` or `occupancy`.
  static json::Value session_view(const json::Value& session);

  // The stored control mode; empty text when the row is missing, a mode
  // under which nobody may start or close recordings.
  std::string control_mode();
  // The same where no change may come before the caller's next step: under
  // the Store's lock, which every change of the mode holds.
  std::string control_mode_held() REQUIRES(store.owner_lock()) { return control_mode(); }
  // Stores "standalone" or "korvane" (422 "Modo inválido" otherwise) under
  // the Store's lock; a change while any session is live is refused with
  // 409. Answers {"mode": mode}.
  json::Value set_control_mode(const json::Value& mode);

  store::StoreCore& store;

 private:
  // Stores a valid mode; 409 while any session is live, which no session
  // start can change meanwhile, as it takes the same lock.
  void write_control_mode(const std::string& mode) REQUIRES(store.owner_lock());
};

}  // namespace zivora::discovery
