/*
 * Settles each request in one pass: repeated Host or Origin headers are refused first, then a GET
 * may be met from a file on disk, and whatever is left is given a target. The health answer and
 * the refusals are written here, while requests for the table server or the replay service go to
 * forward(), which comes back to send_error() or send_unavailable() when it cannot deliver. The
 * order of the checks in dispatch() matters, since the first one that matches ends the request.
 */
#include "services/table_screens/gateway_handler.h"

#include <fstream>
#include <iostream>
#include <iterator>

#include "base/program/program_paths.h"
#include "common/problem_log.h"
#include "common/refusal_page.h"
#include "shared/player_flags/player_flags.h"

namespace zivora::table_screens {
namespace {

constexpr std::string_view kHealth = R"({"service":"rur-table","status":"ok"})";
constexpr std::string_view kConfigurationMessage =
    "Configura los juegos desde la mini PC de esta mesa.";
constexpr std::string_view kConfigurationRefusal =
    R"({"error": "Configura los juegos desde la mini PC de esta mesa."})";
// Ties the texts to the lengths written out as "37" and "64" where they are sent: changing a text
// stops the build until its number here, and the header with it, is changed.
static_assert(kHealth.size() == 37 && kConfigurationRefusal.size() == 64);

// The one-line explanation of the standard error page.
std::string_view explanation(int status) {
  switch (status) {
    case 400:
      return "La solicitud no es válida.";
    case 403:
      return "Esta pantalla no puede abrir esa dirección.";
    case 404:
      return "Nada responde a esa dirección en la pantalla de mesa.";
    case 411:
      return "La solicitud debe indicar su longitud.";
    case 413:
      return "El cuerpo de la solicitud es demasiado grande.";
    case 431:
      return "Los encabezados de la solicitud son demasiado grandes.";
    case 501:
      return "La pantalla de mesa no atiende ese método.";
    case 503:
      return "El servicio de la mesa no respondió; inténtalo de nuevo.";
    default:
      return "";
  }
}

}  // namespace

void Handler::dispatch() {
  const std::string& path = request_.path();
  const std::string& method = request_.method();
  const bool get = method == "GET";

  // The gateway and its target must never read different Hosts or Origins.
  if (request_.headers().get_all("Host").size() > 1 ||
      request_.headers().get_all("Origin").size() > 1)
    return send_error(400);

  // Other methods on a file's path skip this block and are routed like any other path.
  if (get) {
    std::optional<player_flags::AssetFile> asset;
    try {
      asset = player_flags::flag_asset(path);
    } catch (const std::exception& e) {
      std::cerr << "No se pudo servir " + path + ": " + e.what() + "\n" << std::flush;
      return;
    }
    if (asset) return send_file(asset->file, asset->content_type, true);
    // substr(1) takes off the leading slash: joined with operator/, an absolute right-hand path
    // would discard the "web" folder before it.
    if (const PublicFile* file = public_app_file(path))
      return send_file(program::ROOT() / "web" / file->path.substr(1), file->content_type, false);
  }

  // `local` can be true only for a configuration path, and it outlives the choice of target: a
  // local GET of such a path passes through upstream() below, yet forward() still gives it the
  // target's own Host and Origin.
  const bool configuration = configuration_path(path);
  const bool local = configuration && local_configuration();
  Target target = Target::kNone;
  if (support_path(path)) {
    if (!local) return configuration_error();
    target = Target::kTableServer;
  } else if (configuration && method == "POST") {
    if (!local) return configuration_error();
    target = Target::kReplay;
  } else if (plain_path(path)) {
    target = upstream(path, method);
  }

  // kNone also covers a path that plain_path() turned down, since `target` then keeps its first
  // value.
  switch (target) {
    case Target::kNone:
      return send_error(404, kNotForScreens);
    case Target::kGateway:
      return send(200, {{"Content-Type", "application/json"}, {"Content-Length", "37"}}, kHealth);
    case Target::kTableServer:
    case Target::kReplay:
      return forward(target, local);
  }
}

bool Handler::local_configuration() const {
  return table_screens::local_configuration(request_.peer_address(), request_.headers().get("Host"),
                                            request_.headers().get("Origin"),
                                            request_.local_port());
}

void Handler::configuration_error() {
  // A request without Accept is judged as if it had sent an empty one.
  if (asks_for_page(request_.headers().get("Accept").value_or(""))) {
    const std::string page = refusal_page(kConfigurationMessage);
    send(403,
         {{"Content-Type", std::string(kRefusalPageType)},
          {"Content-Length", std::to_string(page.size())}},
         page);
    return;
  }
  send(403, {{"Content-Type", "application/json"}, {"Content-Length", "64"}},
       kConfigurationRefusal);
}

// An empty `reason` is replaced by the status's usual phrase on the page only; the response itself
// is handed `reason` as it came. The result is false when the client has gone.
bool send_standard_error(http::Response& response, int status, std::string_view reason) {
  const std::string page =
      refusal_page(std::to_string(status) + " " +
                       std::string(reason.empty() ? http::reason_phrase(status) : reason),
                   explanation(status));
  return response.send(status,
                       {{"Connection", "close"},
                        {"Content-Type", "text/html;charset=utf-8"},
                        {"Content-Length", std::to_string(page.size())}},
                       page, reason);
}

void Handler::send_error(int status, std::string_view reason) {
  // False only when the client has gone: nobody is left to tell.
  (void)send_standard_error(response_, status, reason);
}

// The cause goes to the problem log alone, beside the path stripped of tokens; the screen is told
// just kUnavailable with the 503.
void Handler::send_unavailable(std::string_view cause) {
  log_problem(request_.method() + " " + without_tokens(request_.path()), cause);
  send_error(503, kUnavailable);
}

void Handler::send_file(const std::filesystem::path& file, std::string_view content_type,
                        bool nosniff) {
  std::ifstream in(file, std::ios::binary);
  // The file is read whole before anything is sent, so Content-Length is the count of bytes in
  // hand. An empty file that opens is still answered, with length 0.
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.is_open() || in.bad()) {
    // No answer at all, so the access log gets no line either.
    std::cerr << "No se pudo leer " + file.string() + "\n" << std::flush;
    return;
  }
  http::Headers headers{{"Content-Type", std::string(content_type)}};
  if (nosniff) headers.add("X-Content-Type-Options", "nosniff");
  headers.add("Cache-Control", "no-cache");
  headers.add("Content-Length", std::to_string(bytes.size()));
  send(200, headers, bytes);
}

void Handler::send(int status, const http::Headers& headers, std::string_view body,
                   std::string_view reason) {
  // False only when the client has gone: nobody is left to tell.
  (void)response_.send(status, headers, body, reason);
}

}  // namespace zivora::table_screens
