/*
 * Serves the broadcast routes below one prefix: the live signal, the buffered chunks, and the
 * prepare and release calls around a capture lease. handle turns the bearer token into a grant,
 * and that grant then selects the lease and the buffer. File answers receive a check they can
 * repeat while sending, so permission is not settled once at the start. replay_json carries the
 * requests to the replay service on this computer, and center_components installs the capture
 * leases and this handler in a Store.
 */
#include "obs/obs_local.h"

#include <regex>

#include "capture/broadcast.h"
#include "center/table_lease/center_capture.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "sessions/store.h"
#include "table_api/handler.h"

namespace zivora::obs {

namespace {

constexpr std::string_view kPrefix = "/api/v1/obs-local/";
constexpr double kDeliveryWindow = 10;
constexpr std::size_t kReplayAnswerLimit = 65537;
constexpr std::chrono::seconds kReplayWait{12};
// The replay service's bodies: pure ASCII.
constexpr json::WriteForm kReplayBody{false, true, ", ", ": "};

// The whole path must match, so no extra folder or suffix gets through. "part-" needs 10 to 14
// digits.
bool live_path(const std::string& path) {
  static const std::regex pattern(R"(/api/v1/obs-local/live/(live\.m3u8|part-\d{10,14}\.ts))");
  return std::regex_match(path, pattern);
}

// handle relies on this exact form when it cuts 24 characters out of the path as the key.
bool chunk_path(const std::string& path) {
  static const std::regex pattern(R"(/api/v1/obs-local/buffer/[0-9a-f]{24}\.webm)");
  return std::regex_match(path, pattern);
}

// Only the Center's own calls: the marker, and no page of another origin.
void check_marker(table_api::RequestHandler& h) {
  const std::optional<std::string> origin = h.headers().get("Origin");
  if (h.headers().value("X-Zivora-Center") != "1" ||
      (origin && !origin->empty() && *origin != "http://" + h.headers().value("Host"))) {
    throw ApiError(403, "Origen no permitido");
  }
}

std::string bearer_token(const table_api::RequestHandler& h) {
  std::string token = h.headers().value("Authorization");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  return token;
}

}  // namespace

std::function<void(sessions::Store&)> center_components(CenterTimings timings) {
  // The timings are captured by value, so the returned function may run after the caller's own
  // copy is gone.
  return [timings](sessions::Store& store) {
    store.center_capture = std::make_unique<center::CenterCapture>(store, timings.lease);
    store.obs_local = std::make_unique<OBSLocal>(store, timings);
  };
}

OBSLocal::OBSLocal(sessions::Store& store, const CenterTimings& timings)
    : store(store),
      buffer(std::make_unique<center::BroadcastBuffer>(store, timings.buffer_wanted)),
      live(std::make_unique<center::CenterLive>(store, timings.live_idle)) {}

// Gives null while the Store has no such component, since casting a null pointer keeps it null.
OBSLocal* OBSLocal::of(sessions::Store& store) {
  // The Store's builder puts only this class behind the face.
  return static_cast<OBSLocal*>(store.obs_local.get());
}

void OBSLocal::handle(table_api::RequestHandler& h, std::string_view method,
                      const std::string& path) {
  // Only POST changes the lease, so only POST needs the marker; it is checked before the token is
  // looked at.
  if (method == "POST") check_marker(h);
  const std::string token = bearer_token(h);
  capture::Broadcast& grants = *store.broadcast;
  const json::Value grant = grants.authenticate(token);
  const std::string gid = grant.at("id").get<std::string>();
  center::CenterCapture& leases = *center::CenterCapture::of(store);

  // Outside the native media bridge's strict mode every delivery may go on;
  // the bridge narrows this check where it is enabled.
  const std::function<bool()> delivery = [] { return true; };
  // JSON answers go through here so that the check falls after the work and right before the
  // sending.
  const auto respond = [&](const json::Value& value) {
    if (!delivery()) throw ApiError(403, "El permiso de transmisión dejó de estar vigente");
    h.json(200, value);
  };
  // Relies on the caller passing only paths that begin with the prefix, since the cut is made by
  // length alone.
  const std::string_view route = std::string_view(path).substr(kPrefix.size());
  // Each such GET moves the end of the window to ten past the present time; POST requests and
  // "central-" routes leave it as it is.
  if (method == "GET" && !route.starts_with("central-")) {
    delivery_until_ = monotonic_now() + kDeliveryWindow;
  }

  if (method == "GET" && live_path(path)) {
    if (!leases.status(gid).at("active").get<bool>()) {
      throw ApiError(403, "No hay grabación autorizada para esta señal.");
    }
    // Asks again for the token and the lease each time it is called. An exception counts as no, so
    // a failed look-up ends the sending instead of escaping into it. It refers to locals of handle
    // and must not be kept after handle returns.
    const std::function<bool()> valid = [&] {
      try {
        return delivery() && grants.valid(token) && leases.status(gid).at("active").get<bool>();
      } catch (const std::exception&) {
        return false;
      }
    };
    live->serve(route.substr(std::string_view("live/").size()), valid,
                [&](const std::filesystem::path& file, std::string_view mime,
                    const std::function<bool()>& still) { h.file(file, mime, "GET", {}, still); });
    return;
  }
  if (method == "GET" && path == "/api/v1/obs-local/buffer") {
    respond(buffer->manifest(grant));
    return;
  }
  if (method == "GET" && chunk_path(path)) {
    // "buffer/" is cut off and the next 24 characters are the key, without ".webm".
    const std::string key(route.substr(std::string_view("buffer/").size(), 24));
    const std::filesystem::path file = buffer->resolve(grant, key);
    if (!delivery()) throw ApiError(403, "Permiso retirado");
    const std::function<bool()> valid = [&] {
      try {
        return delivery() && grants.valid(token);
      } catch (const std::exception&) {
        return false;
      }
    };
    h.file(file, "video/webm", method, {}, valid);
    return;
  }
  if (method == "POST" && path == "/api/v1/obs-local/prepare") {
    // Comes before the lease: if the replay service cannot be reached, this throws and no lease is
    // taken.
    const json::Value warm = replay_json("/api/control", json::Value{{"action", "warm"}}, token);
    if (!delivery()) throw ApiError(403, "Permiso retirado durante la preparación");
    json::Value status = leases.acquire(grant);
    // The buffer is warmed only for a lease that is really active; the status goes back to the
    // caller either way.
    if (status.at("active").get<bool>()) buffer->warm(grant);
    // An answer that is no object, or lacks "prepared", gives videoReady false and not an error.
    const auto prepared = warm.is_object() ? warm.find("prepared") : warm.end();
    status["videoReady"] = prepared != warm.end() && json::truthy(*prepared);
    status["bufferVersion"] = 1;
    respond(status);
    return;
  }
  if (method == "POST" && path == "/api/v1/obs-local/release") {
    // The lease goes first, so a replay service that is down cannot keep it held.
    const json::Value result = leases.release(grant);
    try {
      replay_json("/api/control", json::Value{{"action", "cool"}}, token);
    } catch (const std::exception&) {
      // The lease is already given back; the replay service lets its frames
      // go by itself when nobody asks for them.
    }
    respond(result);
    return;
  }
  throw ApiError(404, "Acción de transmisión no disponible");
}

// A body makes the request a POST, its absence a GET. With admin set, the configured apiToken is
// sent in place of the caller's token.
json::Value OBSLocal::replay_json(const std::string& path, const std::optional<json::Value>& body,
                                  const std::string& token, bool admin) const {
  const auto config = store.config();
  const auto configured = config->find("replayPort");
  // A port written as text is not an integer and falls back to 8766.
  const int port = configured != config->end() && configured->is_number_integer()
                       ? configured->get<int>()
                       : 8766;
  http::ClientRequest request;
  request.method = body ? "POST" : "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers.add("Content-Type", "application/json");
  // check_marked_post asks for this marker; no Origin is added here, so the marker is enough for
  // it.
  request.headers.add("X-Rur-Install", "1");
  request.headers.add("X-Rur-Replay", "1");
  if (admin) {
    request.headers.add("Authorization", "Bearer " + config->at("apiToken").get<std::string>());
  } else if (!token.empty()) {
    request.headers.add("Authorization", "Bearer " + token);
  }
  if (body) request.body = json::write(*body, kReplayBody);
  // The waiting is bounded by the connect and stall limits, twelve seconds each, and not by a
  // total time.
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = kReplayWait;
  request.stall_timeout = kReplayWait;
  request.max_response_bytes = kReplayAnswerLimit;
  http::ClientResponse response;
  try {
    response = http::fetch(request);
  } catch (const http::TransportError& error) {
    // An answer cut at the limit is no JSON.
    if (error.kind() == http::TransportError::Kind::kTooLarge) throw InvalidValue(error.what());
    throw;
  }
  // Parsed before the status is looked at, so an error answer that is not JSON surfaces as a parse
  // failure and not as an ApiError.
  const json::Value answer = json::parse_strict(response.body);
  if (response.status >= 400) {
    // A 403 with {"error": "x"} becomes an ApiError 403 with "x"; without a text under "error" the
    // general message is used.
    const auto message = answer.is_object() ? answer.find("error") : answer.end();
    throw ApiError(response.status, message != answer.end() && message->is_string()
                                        ? message->get<std::string>()
                                        : "No se pudo consultar la transmisión");
  }
  return answer;
}

}  // namespace zivora::obs
