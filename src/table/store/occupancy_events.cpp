// The occupancy event intake: each point-of-sale event opens or closes one
// session exactly once; a repeated event gets its first answer again.
#include "common/api_error.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "table/store/store_core.h"
#include "table/store/stored_text.h"

namespace zivora::store {

namespace {

const json::Value* member(const json::Value& body, const char* name) {
  const auto found = body.find(name);
  return found == body.end() ? nullptr : &*found;
}

}  // namespace

json::Value StoreCore::incoming(const json::Value& body, const Precondition& check) {
  const json::Value* event_id = body.is_object() ? member(body, "eventId") : nullptr;
  if (!event_id || !event_id->is_string() || event_id->get_ref<const std::string&>().empty() ||
      text_length(event_id->get_ref<const std::string&>()) > 200) {
    throw ApiError(422, "eventId requerido");
  }
  const std::string id = event_id->get<std::string>();
  const std::string payload = json::write(body, json::kFingerprint);

  // The answer an event got before, or none; 409 when its id came with
  // other content.
  const auto answered = [&]() -> std::optional<json::Value> {
    const auto handled = db([&](sqlite::Connection& connection) {
      return connection.query_one("SELECT payload,response FROM incoming WHERE id=?", id);
    });
    if (!handled) return std::nullopt;
    if (handled->get<std::string>("payload") != payload) {
      throw ApiError(409, "eventId reutilizado con otros datos");
    }
    return json::parse_strict(handled->get<std::string>("response"));
  };
  {
    platform::LockGuard guard(lock_);
    if (check) check();
    if (std::optional<json::Value> earlier = answered()) return *earlier;
  }

  // The start or the close takes the lock itself, checks again in its own
  // step, and waits for its drive and its recorder outside it. A second
  // delivery of the event meanwhile meets the same key or the same close,
  // which answer the same session.
  const json::Value* type = member(body, "type");
  json::Value result;
  if (type && *type == "occupancy.opened") {
    const json::Value* request = member(body, "session");
    if (!request || !request->is_object()) throw ApiError(422, "session debe ser un objeto");
    const json::Value* table = member(body, "tableId");
    result =
        start(table && table->is_string() ? std::optional(table->get<std::string>()) : std::nullopt,
              *request, "event:" + sha256_hex(id), {check, {}});
  } else if (type && *type == "occupancy.closed") {
    const json::Value* sid = member(body, "sessionId");
    const json::Value view = session(sid && sid->is_string() ? sid->get<std::string>() : "");
    const json::Value& metadata = view.at("metadata");
    if (!metadata.is_object() || !metadata.contains("occupancyId")) {
      throw InvalidValue("La sesión no tiene occupancyId");
    }
    const json::Value* occupancy = member(body, "occupancyId");
    if ((occupancy ? *occupancy : json::Value(nullptr)) != metadata.at("occupancyId")) {
      throw ApiError(409, "La ocupación no corresponde a esta sesión");
    }
    const json::Value* reason = member(body, "reason");
    if (reason && !reason->is_string()) throw InvalidValue("reason debe ser un texto");
    result = close(view.at("id").get<std::string>(),
                   reason ? reason->get<std::string>() : "korvane", RecorderEnd::awaited, check);
  } else {
    throw ApiError(422, "Evento no soportado");
  }

  platform::LockGuard guard(lock_);
  // A second delivery that finished first stored its answer: the event's.
  if (std::optional<json::Value> earlier = answered()) return *earlier;
  db([&](sqlite::Connection& connection) {
    connection.execute("INSERT INTO incoming(id,payload,response) VALUES(?,?,?)", id, payload,
                       json::write(result, kStoredForm));
  });
  return result;
}

}  // namespace zivora::store
