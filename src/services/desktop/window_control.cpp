/*
 * Answers a page's request to close its window, letting each one through a fixed row of gates:
 * origin, key, target, empty body, and only then the closing itself. The constructor settles key
 * and origins before the server exists, since the handler reads both without a lock, and publishes
 * the port before it starts serving. Answers go out through send(), the preflight's excepted, and
 * both depend on origin() for what a browser may read. close() ends serving before it withdraws
 * the file.
 */
#include "services/desktop/window_control.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/config_flags.h"
#include "common/random.h"
#include "common/secret_compare.h"
#include "contract/identity/atomic_json.h"
#include "shared/host_control/kiosk_browser.h"
#include "shared/host_control/local_request.h"

namespace zivora::desktop {
namespace fs = std::filesystem;
namespace {

constexpr json::WriteForm kEscapedAnswer{false, true, ", ", ": "};
constexpr const char* kNotClosed = "No se pudo cerrar la pantalla. Intenta el cierre forzoso.";

}  // namespace

WindowControl::WindowControl(json::Value config, Closer closer)
    : config_(std::move(config)),
      key_(random_token()),
      closer_(std::move(closer)),
      path_(host_control::state_folder(config_) / "window-control.json") {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (const std::uint16_t port : {table_port(config_), gateway_port(config_)})
      origins_.insert(std::string("http://") + host + ":" + std::to_string(port));
  }
  http::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.methods = {"OPTIONS", "POST"};
  options.read_body_first = false;
  options.log = [](const std::string&) {};
  server_ = std::make_unique<http::Server>(
      options,
      [this](http::Request& request, http::Response& response) { handle(request, response); });
  // The constructed server already knows its port, so the file is complete before the first
  // request is handled.
  identity::atomic_json(path_, {{"key", key_}, {"pid", ::getpid()}, {"port", server_->port()}});
  server_->start();
}

WindowControl::~WindowControl() { close(); }

void WindowControl::close() {
  if (closed_) return;
  closed_ = true;
  server_->stop();
  // Handlers use this object's members, so open connections get up to two seconds to end.
  server_->wait_for_connections(std::chrono::seconds(2));
  // A later endpoint's file, or a broken one, is not ours to remove.
  const auto published = host_control::read_json(path_);
  // Each endpoint draws its own key, so a match proves the file ours; a missing key compares as
  // null and leaves it alone.
  if (published && published->is_object() && published->value("key", json::Value()) == key_) {
    std::error_code error;
    fs::remove(path_, error);
  }
}

bool WindowControl::origin(const http::Request& request) const {
  if (request.peer_address() != "127.0.0.1") return false;
  const std::string own = std::to_string(request.local_port());
  const std::string host = request.header("Host");
  // The port is part of the match: on port 50123 "localhost:50123" passes and plain "localhost"
  // does not. Another name that resolves to loopback is refused too.
  if (host != "127.0.0.1:" + own && host != "localhost:" + own) return false;
  return origins_.contains(request.header("Origin"));
}

void WindowControl::send(const http::Request& request, http::Response& response, int status,
                         const json::Value& object) const {
  const std::string body = json::write(object, kEscapedAnswer);
  http::Headers headers;
  // Without this header a browser withholds the answer from the page; an accepted page with a
  // wrong key can still read its 403.
  if (origin(request)) headers.add("Access-Control-Allow-Origin", request.header("Origin"));
  headers.add("Cache-Control", "no-store");
  headers.add("Content-Type", "application/json");
  headers.add("Content-Length", std::to_string(body.size()));
  response.send(status, headers, body);
}

void WindowControl::handle(http::Request& request, http::Response& response) const {
  if (request.method() == "OPTIONS") {
    // A browser sends the preflight without the Authorization header, so it is judged by origin
    // alone, ahead of the key check.
    if (!origin(request)) return send(request, response, 403, {{"error", "Origen no permitido"}});
    response.start(204, {{"Access-Control-Allow-Origin", request.header("Origin")},
                         {"Access-Control-Allow-Methods", "POST"},
                         {"Access-Control-Allow-Headers", "Authorization, Content-Type"}});
    return;
  }
  if (!origin(request) ||
      !constant_time_equals(request.header("Authorization"), "Bearer " + key_)) {
    return send(request, response, 403, {{"error", "Salida local no autorizada"}});
  }
  if (request.target() != "/close" && request.target() != "/force")
    return send(request, response, 404, {{"error", "Acción no disponible"}});
  if (request.headers().contains("Content-Length") && request.header("Content-Length") != "0")
    return send(request, response, 413, {{"error", "Solicitud inválida"}});
  // A given closer serves both targets and is not told which was asked.
  const bool closed = closer_                        ? closer_(config_)
                      : request.target() == "/force" ? host_control::force_close_window(config_)
                                                     : host_control::close_window(config_);
  send(request, response, closed ? 200 : 409,
       {{"closed", closed}, {"recordingContinues", true}, {"error", closed ? "" : kNotClosed}});
}

}  // namespace zivora::desktop
