#include "services/table/obs_local/obs_local.h"

#include <memory>
#include <regex>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/local_http.h"
#include "common/origin_check.h"
#include "common/paced_relay.h"
#include "contract/score_modes/score_modes.h"
#include "contract/transmission_bridge/transmission_bridge.h"
#include "contract/transmission_contract/fault.h"
#include "platform/errors.h"
#include "services/table/table_api/handler.h"
#include "services/table/table_lease/center_capture.h"
#include "table/capture/broadcast.h"
#include "table/center_bridge/table_center_link.h"
#include "table/pos/plov_integration.h"

namespace zivora::obs_local {

namespace {

constexpr std::string_view kPrefix = "/api/v1/obs-local/";
constexpr double kDeliveryWindow = 10;
constexpr std::size_t kReplayAnswerLimit = 65537;
// One deadline for each call of the replay service: connecting, the request
// and the whole answer, a relayed frame or clip included.
constexpr std::chrono::seconds kReplayWait{12};
// The replay service gave no answer: its starter brings it back.
constexpr const char* kReplayUnavailable =
    "El control de repeticiones no responde; vuelve a intentar en unos segundos.";
// What the overlay of a broadcast shows of the table's board, in this order.
constexpr const char* kScoreKeys[] = {
    "configured",    "mode",       "modeName",      "names",       "countries",
    "scores",        "races",      "turn",          "target",      "unit",
    "averages",      "bestRuns",   "multipleRaces", "killerOrder", "killerDrawn",
    "killerStarted", "killerRule", "revision",      "balls",       "innings"};
// The replay service's bodies: pure ASCII.
constexpr json::WriteForm kReplayBody{false, true, ", ", ": "};

bool live_path(const std::string& path) {
  static const std::regex pattern(R"(/api/v1/obs-local/live/(live\.m3u8|part-\d{10,14}\.ts))");
  return std::regex_match(path, pattern);
}

bool clip_path(const std::string& path) {
  static const std::regex pattern(R"(/api/v1/obs-local/clip/[0-9a-f-]{36}\.webm)");
  return std::regex_match(path, pattern);
}

bool chunk_path(const std::string& path) {
  static const std::regex pattern(R"(/api/v1/obs-local/buffer/[0-9a-f]{24}\.webm)");
  return std::regex_match(path, pattern);
}

// Only the Center's own calls: the marker, and no page of another origin.
// A page's origin is the listener's own, scheme included: "http://" plus
// Host on the plain listener, "https://" plus Host on the secure one, where
// an "http://" origin names no page that could exist.
void check_marker(table_api::RequestHandler& h) {
  if (h.headers().value("X-Zivora-Center") != "1" ||
      !page_origin_or_none(h.headers(), h.request().tls() ? "https" : "http")) {
    throw ApiError(403, "Origen no permitido");
  }
}

std::string bearer_token(const table_api::RequestHandler& h) {
  std::string token = h.headers().value("Authorization");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  return token;
}

// The replay service's answer body, relayed at the pace of the reader.
class ReplayBody : public http::RelaySource {
 public:
  explicit ReplayBody(http::Stream& answer) : answer_(answer) {}

  std::string read(std::size_t max, bool wait) override {
    return wait ? answer_.read(max) : answer_.read_now(max);
  }
  bool ended() const override { return answer_.ended(); }
  std::size_t pace() override { return answer_.pace(); }

 private:
  http::Stream& answer_;
};

}  // namespace

std::function<void(sessions::Store&)> center_components(CenterTimings timings) {
  return [timings](sessions::Store& store) {
    store.center_capture = std::make_unique<table_lease::CenterCapture>(store, timings.lease);
    store.obs_local = std::make_unique<OBSLocal>(store, timings);
  };
}

OBSLocal::OBSLocal(sessions::Store& store, const CenterTimings& timings)
    : store(store),
      buffer(std::make_unique<table_lease::BroadcastBuffer>(store, timings.buffer_wanted)),
      live(std::make_unique<table_lease::CenterLive>(store, timings.live_idle)) {}

OBSLocal* OBSLocal::of(sessions::Store& store) {
  // The Store's builder puts only this class behind the face.
  return static_cast<OBSLocal*>(store.obs_local.get());
}

void OBSLocal::handle(table_api::RequestHandler& h, std::string_view method,
                      const std::string& path) {
  const center_bridge::TableCenterLink* link = store.table_center_link.get();
  if (!link || !link->bridge_enabled()) {
    route(h, method, path);
    return;
  }
  try {
    route(h, method, path);
  } catch (const contract::Fault& fault) {
    // The Center reads the bridge's refusal; its code stays with the table.
    throw ApiError(fault.status(), fault.message());
  }
}

// One request under a viewer grant, as the granted routes see it.
struct OBSLocal::GrantedRequest {
  GrantedRequest(table_api::RequestHandler& h, std::string_view method, const std::string& path,
                 sessions::Store& store)
      : h(h),
        method(method),
        path(path),
        token(bearer_token(h)),
        grants(*store.broadcast),
        grant(grants.authenticate(token)),
        gid(grant.at("id").get<std::string>()),
        leases(*table_lease::CenterCapture::of(store)) {}

  // The body is read once: the bridge's proof covers it and the route then
  // uses the same value.
  const json::Value& body() {
    if (!posted) posted = h.body_json();
    return *posted;
  }

  // The answer, unless the grant stopped being delivered meanwhile.
  void respond(const json::Value& value) {
    if (!delivery()) throw ApiError(403, "El permiso de transmisión dejó de estar vigente");
    h.json(200, value);
  }

  table_api::RequestHandler& h;
  const std::string_view method;
  const std::string& path;
  const std::string token;
  capture::Broadcast& grants;
  const json::Value grant;
  const std::string gid;
  table_lease::CenterCapture& leases;
  // Outside the native media bridge's strict mode every delivery may go on;
  // the bridge narrows this check where it is enabled.
  std::function<bool()> delivery = [] { return true; };

 private:
  std::optional<json::Value> posted;
};

void OBSLocal::route(table_api::RequestHandler& h, std::string_view method,
                     const std::string& path) {
  if (method == "GET" && path == "/api/v1/obs-local/tls-info") {
    tls_info(h);
    return;
  }
  if (method == "GET" && path == "/api/v1/obs-local/info") {
    json::Value info = store.plov->info();
    info["broadcastMode"] = "local-pilot";
    info["centralContractEnabled"] = false;
    h.json(200, info);
    return;
  }
  if (method == "POST") check_marker(h);
  if (method == "POST" && path == "/api/v1/obs-local/pair") {
    pair(h);
    return;
  }
  GrantedRequest call(h, method, path, store);
  if (bridge_request(call)) return;
  if (path.starts_with("/api/v1/obs-local/central-")) {
    central(h, method, path, call.grant);
    return;
  }
  granted_route(call);
}

bool OBSLocal::bridge_request(GrantedRequest& call) {
  center_bridge::TableCenterLink* link = store.table_center_link.get();
  const bool strict = link && link->bridge_enabled();
  const bool challenge = call.path == "/api/v1/obs-local/central-challenge";
  const bool channel = call.path == "/api/v1/obs-local/central-channel";
  if (!strict || !(challenge || channel || !call.path.starts_with("/api/v1/obs-local/central-"))) {
    return false;
  }
  if (!call.h.request().tls()) throw ApiError(403, "La transmisión central requiere HTTPS");
  transmission_bridge::TableBridge& bridge = link->media_bridge();
  if (call.method == "POST" && challenge) {
    bridge.ready();
    call.h.json(200, bridge.authority().challenge(call.body()));
    return true;
  }
  if (call.method == "POST" && channel) {
    call.h.json(200, bridge.open(call.grant, call.body(), call.h.headers()));
    return true;
  }
  std::optional<json::Value> proven;
  if (call.method == "POST") proven = call.body();
  const transmission_bridge::TableBridge::Guard authorization =
      bridge.authorize(call.grant, std::string(call.method), call.path, proven, call.h.headers());
  call.delivery = [authorization, &grants = call.grants, token = call.token] {
    try {
      return authorization() && grants.valid(token);
    } catch (const std::exception&) {
      // A retired channel or a withdrawn grant ends the delivery.
      return false;
    }
  };
  return false;
}

void OBSLocal::granted_route(GrantedRequest& call) {
  const std::string_view method = call.method;
  const std::string& path = call.path;
  const std::string_view route = std::string_view(path).substr(kPrefix.size());
  if (method == "GET") delivery_until_ = monotonic_now() + kDeliveryWindow;

  if (method == "GET" && live_path(path)) {
    serve_live(call, route.substr(std::string_view("live/").size()));
  } else if (method == "GET" && path == "/api/v1/obs-local/buffer") {
    call.respond(buffer->manifest(call.grant));
  } else if (method == "GET" && chunk_path(path)) {
    serve_chunk(call, std::string(route.substr(std::string_view("buffer/").size(), 24)));
  } else if (method == "GET" && path == "/api/v1/obs-local/state") {
    call.respond(replay_state(call));
  } else if (method == "POST" && path == "/api/v1/obs-local/control") {
    call.h.json(200, replay_json("/api/control", call.body(), call.token));
  } else if (method == "POST" && path == "/api/v1/obs-local/prepare") {
    call.respond(prepare_lease(call));
  } else if (method == "POST" && path == "/api/v1/obs-local/release") {
    call.respond(release_lease(call));
  } else if (method == "GET" && path == "/api/v1/obs-local/frame.jpg") {
    relay(call.h, "/frame/" + call.token + ".jpg", call.token, call.delivery);
  } else if (method == "GET" && clip_path(path)) {
    relay(call.h, "/replay-media/" + call.token + "/" + path.substr(path.rfind('/') + 1),
          call.token, call.delivery);
  } else {
    throw ApiError(404, "Acción de transmisión no disponible");
  }
}

void OBSLocal::serve_live(GrantedRequest& call, std::string_view name) {
  if (!call.leases.status(call.gid).at("active").get<bool>()) {
    throw ApiError(403, "No hay grabación autorizada para esta señal.");
  }
  const std::function<bool()> valid = [&] {
    try {
      return call.delivery() && call.grants.valid(call.token) &&
             call.leases.status(call.gid).at("active").get<bool>();
    } catch (const std::exception&) {
      return false;
    }
  };
  live->serve(
      name, valid,
      [&](const std::filesystem::path& file, std::string_view mime,
          const std::function<bool()>& still) { call.h.file(file, mime, "GET", {}, still); });
}

void OBSLocal::serve_chunk(GrantedRequest& call, const std::string& key) {
  const std::filesystem::path file = buffer->resolve(call.grant, key);
  if (!call.delivery()) throw ApiError(403, "Permiso retirado");
  const std::function<bool()> valid = [&] {
    try {
      return call.delivery() && call.grants.valid(call.token);
    } catch (const std::exception&) {
      return false;
    }
  };
  call.h.file(file, "video/webm", call.method, {}, valid);
}

json::Value OBSLocal::replay_state(GrantedRequest& call) const {
  json::Value state = replay_json("/api/state", {}, call.token);
  state["recording"] = call.leases.status(call.gid);
  state["bufferAllowed"] = true;
  state["liveHlsVersion"] = 1;
  try {
    state["scoreboard"] = score(call.token);
  } catch (const ApiError&) {
    // A board the replay service refuses leaves the rest of the state.
    state["scoreboard"] = nullptr;
  }
  state["expires"] = call.grant.at("expires");
  state["tableId"] = call.grant.at("table_id");
  return state;
}

json::Value OBSLocal::prepare_lease(GrantedRequest& call) {
  const json::Value warm = replay_json("/api/control", json::Value{{"action", "warm"}}, call.token);
  if (!call.delivery()) throw ApiError(403, "Permiso retirado durante la preparación");
  json::Value status = call.leases.acquire(call.grant);
  if (status.at("active").get<bool>()) buffer->warm(call.grant);
  const auto prepared = warm.is_object() ? warm.find("prepared") : warm.end();
  status["videoReady"] = prepared != warm.end() && json::truthy(*prepared);
  status["bufferVersion"] = 1;
  return status;
}

json::Value OBSLocal::release_lease(GrantedRequest& call) {
  const json::Value result = call.leases.release(call.grant);
  try {
    replay_json("/api/control", json::Value{{"action", "cool"}}, call.token);
  } catch (const std::exception&) {
    // The lease is already given back; the replay service lets its frames
    // go by itself when nobody asks for them.
  }
  return result;
}

void OBSLocal::tls_info(table_api::RequestHandler& h) {
  const center_bridge::TableCenterLink* link = store.table_center_link.get();
  const std::string address = store.transmission_address.get();
  const std::optional<std::string> certificate =
      link ? link->tls().public_certificate() : std::nullopt;
  if (!link || address.empty() || !certificate || certificate->empty()) {
    throw ApiError(503, "La señal HTTPS QA aún no está lista");
  }
  h.json(200,
         json::Value{
             {"address", address}, {"certificate", *certificate}, {"deviceId", link->device()}});
}

void OBSLocal::central(table_api::RequestHandler& h, std::string_view method,
                       const std::string& path, const json::Value& grant) {
  center_bridge::TableCenterLink* link = store.table_center_link.get();
  if (!link) throw ApiError(403, "Este instalador no incluye el vínculo central QA");
  std::optional<json::Value> answer;
  try {
    if (method == "GET" && path.ends_with("/central-identity")) {
      answer = link->descriptor(grant);
    } else if (method == "POST" && path.ends_with("/central-map-proof")) {
      answer = link->mapping_proof(grant, h.body_json());
    } else if (method == "POST" && path.ends_with("/central-register-proof")) {
      const json::Value body = h.body_json();
      answer = link->registration_proof(grant, body.at("body"), body.at("challenge"));
    }
  } catch (const std::exception&) {
    // The Center learns only that the table refused: which check failed
    // stays with the table.
    throw ApiError(403, center_bridge::kBindingRefusal);
  }
  if (!answer) throw ApiError(404, "Operación de vínculo no disponible");
  h.json(200, *answer);
}

void OBSLocal::pair(table_api::RequestHandler& h) {
  const json::Value body = h.body_json();
  const auto server = body.find("serverId");
  if (server == body.end() || *server != store.plov->server_id) {
    throw ApiError(409, "Selecciona de nuevo el equipo correcto");
  }
  const json::Value bundle = replay_json("/api/install/pair", body);
  const auto given = body.find("code");
  const std::string code = given == body.end()  ? ""
                           : given->is_string() ? given->get<std::string>()
                                                : json::write(*given, json::kAnswer);
  const std::string gid = bundle.at("id").get<std::string>();
  table_lease::CenterCapture::of(store)->paired(code, gid);
  if (store.table_center_link) store.table_center_link->paired(code, gid);
  const std::string control = bundle.at("controlUrl").get<std::string>();
  const auto hash = control.find('#');
  h.json(200, json::Value{{"id", gid},
                          {"token", hash == std::string::npos ? "" : control.substr(hash + 1)},
                          {"expires", bundle.at("expires")},
                          {"tableId", bundle.at("tableId")},
                          {"serverId", store.plov->server_id}});
}

json::Value OBSLocal::issue(const json::Value& body, const std::string& address) {
  const json::Value hours = body.value("hours", json::Value(24));
  if (!hours.is_number() || hours.get<double>() < 1 || hours.get<double>() > 24) {
    throw ApiError(422, "Autoriza entre una y 24 horas para esta prueba local");
  }
  json::Value answer = replay_json("/api/install-admin/codes", body, {}, true);
  const std::string code = answer.at("code").get<std::string>();
  table_lease::CenterCapture::of(store)->invite(
      code, body.value("centerRecording", json::Value()) == true);
  if (store.table_center_link) {
    store.table_center_link->invite(code, body.value("centralMapping", json::Value()) == true);
  }
  answer["address"] = address;
  answer["serverId"] = store.plov->server_id;
  return answer;
}

json::Value OBSLocal::score(const std::string& token) const {
  const json::Value board = replay_json("/api/score/state", {}, token);
  json::Value projection = json::Value::object();
  for (const char* key : kScoreKeys) {
    if (board.contains(key)) projection[key] = board[key];
  }
  json::Value scores = board.at("scores");
  const score_modes::GameMode* mode = score_modes::find_mode(board.at("mode"));
  if (mode && mode->options.innings) {
    // The open inning of the player at the table shows on the overlay at
    // once; the board adds it only when the inning closes.
    json::Value& current = scores.at(board.at("turn").get<std::size_t>());
    const json::Value pending = board.value("pendingRun", json::Value(0));
    if (current.is_number_integer() && pending.is_number_integer()) {
      current = current.get<std::int64_t>() + pending.get<std::int64_t>();
    } else {
      current = current.get<double>() + pending.get<double>();
    }
  }
  projection["scores"] = std::move(scores);
  return projection;
}

void OBSLocal::relay(table_api::RequestHandler& h, const std::string& remote,
                     const std::string& token, const std::function<bool()>& delivery) {
  http::ClientRequest ask;
  ask.url = "http://127.0.0.1:" + std::to_string(replay_port()) + remote;
  if (const std::string range = h.headers().value("Range"); !range.empty()) {
    ask.headers.add("Range", range);
  }
  // The body goes at the reader's pace (a Center relaying it to its
  // output): each wait for the replay service is bounded, not the whole.
  ask.timeout = http::kLongestRelay;
  ask.stall_timeout = kReplayWait;
  ask.relayed = true;
  std::unique_ptr<http::Stream> answer;
  try {
    answer = http::Stream::open(ask);
  } catch (...) {
    // Named without the grant's token, which the log must not hold.
    http::rethrow_unanswered(kReplayUnavailable,
                             "Servicio de repeticiones " + remote.substr(0, remote.find(token)));
  }
  const int status = answer->status();
  if (status != 200 && status != 206) throw ApiError(status, "Video de transmisión no disponible");
  if (!delivery()) throw ApiError(403, "Permiso retirado antes de entregar video");
  http::Headers headers;
  for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges"}) {
    const std::string value = answer->headers().value(name);
    if (!value.empty()) headers.add(name, value);
  }
  headers.add("Cache-Control", "no-store");
  headers.add("Referrer-Policy", "no-referrer");
  if (!h.start_stream(status, headers, kReplayWait)) return;

  // A failure from here on cuts the transfer: the status line is sent.
  capture::Broadcast& grants = *store.broadcast;
  ReplayBody body(*answer);
  try {
    http::relay_at_readers_pace(h.response(), body, {}, [&] {
      grants.authenticate(token);
      return delivery();
    });
  } catch (const http::TransportError&) {
    // The replay service broke off: the client's answer ends short of its
    // length, which tells it so.
  }
}

int OBSLocal::replay_port() const {
  const auto config = store.config();
  const auto configured = config->find("replayPort");
  return configured != config->end() && configured->is_number_integer() ? configured->get<int>()
                                                                        : 8766;
}

json::Value OBSLocal::replay_json(const std::string& path, const std::optional<json::Value>& body,
                                  const std::string& token, bool admin) const {
  const auto config = store.config();
  const int port = replay_port();
  http::ClientRequest request;
  request.method = body ? "POST" : "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("X-Rur-Install", "1");
  request.headers.add("X-Rur-Replay", "1");
  if (admin) {
    request.headers.add("Authorization", "Bearer " + config->at("apiToken").get<std::string>());
  } else if (!token.empty()) {
    request.headers.add("Authorization", "Bearer " + token);
  }
  if (body) request.body = json::write(*body, kReplayBody);
  request.timeout = kReplayWait;
  request.max_response_bytes = kReplayAnswerLimit;
  http::ClientResponse response;
  try {
    response = http::fetch(request);
  } catch (const http::TransportError& error) {
    // An answer cut at the limit is no JSON.
    if (error.kind() == http::TransportError::Kind::kTooLarge) throw InvalidValue(error.what());
    http::rethrow_unanswered(kReplayUnavailable, "Servicio de repeticiones " + path);
  }
  const json::Value answer = json::parse_strict(response.body);
  if (response.status >= 400) {
    const auto message = answer.is_object() ? answer.find("error") : answer.end();
    throw ApiError(response.status, message != answer.end() && message->is_string()
                                        ? message->get<std::string>()
                                        : "No se pudo consultar la transmisión");
  }
  return answer;
}

}  // namespace zivora::obs_local
