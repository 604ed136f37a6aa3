#include "center/service/center_front.h"

#include <array>
#include <charconv>
#include <filesystem>

#include "app/program_paths.h"
#include "center/service/center.h"
#include "center/service/center_error.h"
#include "common/file_bytes.h"
#include "common/http_cookies.h"
#include "common/http_responses.h"
#include "discovery/lan_discovery.h"
#include "setup/player_flags.h"
#include "table_api/client_credentials.h"

namespace zivora::center {
namespace {

using json::Value;

constexpr const char* kSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'self'";
constexpr const char* kNoToken =
    "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS";
constexpr const char* kNoAction = "Acción no disponible";

struct Page {
  std::string_view path;
  std::string_view file;
};
// The control page, the output page and what they load.
constexpr std::array<Page, 7> kPages = {{
    {"/", "center.html"},
    {"/output", "center-output.html"},
    {"/center.js", "center.js"},
    {"/center-output.js", "center-output.js"},
    {"/center.css", "center.css"},
    {"/theme.css", "theme.css"},
    {"/hls.min.js", "hls.min.js"},
}};

std::string_view page_type(std::string_view file) {
  if (file.ends_with(".html")) return "text/html; charset=utf-8";
  if (file.ends_with(".css")) return "text/css";
  return "text/javascript";
}

bool ascii(std::string_view text) {
  for (const unsigned char c : text)
    if (c > 0x7f) return false;
  return true;
}

}  // namespace

Handler::Handler(Center& center, http::Request& request, http::Response& response,
                 std::function<void()> stop_main)
    : center_(center), request_(request), response_(response), stop_main_(std::move(stop_main)) {}

void Handler::send(int status, const Value& data) {
  send(status, json::answer_text(data), "application/json");
}

void Handler::send(int status, std::string_view bytes, std::string_view mime,
                   const http::Headers& headers) {
  http::Headers all{
      {"Content-Type", std::string(mime)},   {"Content-Length", std::to_string(bytes.size())},
      {"Cache-Control", "no-store"},         {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", kSecurityPolicy}};
  for (const auto& [name, value] : headers) all.add(name, value);
  if (!response_.send(status, all, bytes)) throw ClientGone();
}

bool Handler::authorized(bool write) const {
  std::string token = request_.header("Authorization");
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  if (!ascii(token)) return false;
  if (table_api::constant_time_equals(token, center_.control())) return true;
  return !write && table_api::constant_time_equals(token, center_.output());
}

Value Handler::body() {
  if (parsed_body_) return *parsed_body_;
  const std::string given = request_.headers().get("Content-Length").value_or("0");
  long long length = -1;
  const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), length);
  if (error != std::errc() || end != given.data() + given.size() || length <= 0)
    throw CenterError(422, "Solicitud inválida");
  if (length > static_cast<long long>(kBodyLimit))
    throw CenterError(413, "Solicitud demasiado grande");
  if (request_.read_body(kBodyLimit) != http::BodyRead::kComplete)
    throw CenterError(422, "Solicitud inválida");
  Value parsed;
  try {
    parsed = json::parse_strict(request_.body());
  } catch (const InvalidValue&) {
    throw CenterError(422, "Solicitud inválida");
  }
  if (!parsed.is_object()) throw CenterError(422, "Solicitud inválida");
  parsed_body_ = std::move(parsed);
  return *parsed_body_;
}

void Handler::dispatch(const std::string& method) {
  // An answer already under way (a relayed body) is cut, never followed by
  // a second status line.
  try {
    route(method);
  } catch (const CenterError& error) {
    if (response_.started()) return;
    try {
      send(error.status,
           Value{{"error", error.message}, {"code", error.code ? Value(*error.code) : Value()}});
    } catch (const ClientGone&) {
    }
  } catch (const ClientGone&) {
    // Nobody is left to answer.
  } catch (const std::exception&) {
    if (response_.started()) return;
    try {
      send(503, Value{{"error", "No se pudo completar la operación del centro"}});
    } catch (const ClientGone&) {
    }
  }
}

void Handler::route(const std::string& method) {
  const std::string port = std::to_string(request_.local_port());
  const std::string host = request_.header("Host");
  const std::string origin = std::string(request_.tls() ? "https" : "http") + "://" + host;
  if (request_.peer_address() != "127.0.0.1" ||
      (host != "127.0.0.1:" + port && host != "localhost:" + port))
    throw CenterError(403, "El centro se controla desde esta laptop");
  const std::string& path = request_.path();
  const bool post = method == "POST";
  if (post) body();

  if (!post) {
    for (const Page& page : kPages) {
      if (path != page.path) continue;
      const std::string bytes = read_file_bytes(app::ROOT() / "web" / page.file);
      return send(200, bytes, page_type(page.file));
    }
    if (path.starts_with("/flags/")) {
      const auto asset = setup::flag_asset(path);
      if (!asset) throw CenterError(404, "Bandera no disponible");
      return send(200, read_file_bytes(asset->file), asset->content_type);
    }
  }

  if (!authorized(post && path != "/api/ready")) throw CenterError(401, kNoToken);
  if (post) {
    const std::optional<std::string> given_origin = request_.headers().get("Origin");
    if (request_.header("X-Zivora-Center") != "1" || (given_origin && *given_origin != origin))
      throw CenterError(403, "Origen no autorizado");
  }

  // The update manager comes with the Center's self-update.
  if (path == "/api/updates" || path.starts_with("/api/updates/"))
    throw CenterError(404, kNoAction);
  if (path.starts_with("/api/operator/"))
    throw CenterError(404, "Operadores no habilitados en esta edición");
  if (post && path == "/api/ready") return send(200, ready(*parsed_body_));
  if (!post && path.starts_with("/media/")) return media(path);

  if (!post && path == "/api/state") {
    Value state = center_.states();
    if (!authorized(true)) state["sources"] = selected_sources(state);
    return send(200, state);
  }
  if (!post && path == "/api/manage") {
    if (!authorized(true))
      throw CenterError(403, "Solo el administrador local puede ver la configuración");
    Value view = center_.public_view();
    view["outputUrl"] = origin + "/output#" + center_.output();
    return send(200, view);
  }
  if (post && path == "/api/add") return send(200, center_.add(*parsed_body_));
  if (post && path == "/api/change") return send(200, center_.change(*parsed_body_));
  if (post && path == "/api/control") return send(200, center_.command(*parsed_body_));
  if (post && path == "/api/quit") {
    center_.update_exit_requested = true;
    send(200, Value{{"stopping", true}});
    stop_main_();
    return;
  }
  if (post && path == "/api/discover") return send(200, discovery::discover());
  throw CenterError(404, kNoAction);
}

std::string operator_token(std::string_view cookie_header, std::string_view cookie_name) {
  const std::optional<http::Cookies> cookies = http::parse_cookies(cookie_header);
  if (!cookies) return {};
  const auto found = cookies->find(cookie_name);
  return found == cookies->end() ? std::string() : found->second;
}

http::ServerOptions listener_options(std::uint16_t port) {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.methods = {"GET", "POST"};
  options.server_header = "KorvaneZivoraCenter";
  // The handler bounds and reads the body itself.
  options.read_body_first = false;
  return options;
}

http::Handler listener_handler(Center& center, std::function<void()> stop_main) {
  return [&center, stop_main](http::Request& request, http::Response& response) {
    Handler(center, request, response, stop_main).dispatch(request.method());
  };
}

}  // namespace zivora::center
