/*
 * Wraps an HTTP server into a listener that can stop serving before it closes, and assembles the
 * main listener with its Store and handler. A request first meets the stop flag, then the attached
 * handler, which for the table's routes enters the RequestGate before it touches the handler or
 * the Store. Routes have to be attached before serving starts, because they are read without a
 * lock. make_server binds and wires but leaves starting to its caller.
 */
#include "services/table/table_server/server_frame.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/version.hpp>
#include <iostream>
#include <mutex>

#include "base/center_profile/center_profile.h"
#include "base/program/error_report.h"
#include "base/program/program_paths.h"
#include "platform/errors.h"
#include "services/table/field_table/table_owner_binding.h"
#include "services/table/obs_local/obs_local.h"
#include "services/table/supervisor_probe/probe.h"
#include "shared/host_control/kiosk_browser.h"
#include "table/capture/capture.h"

namespace zivora::table_server {
namespace {

// The table server's listeners keep a short queue of unaccepted connections.
constexpr int kBacklog = 5;

http::ServerOptions listener_options(const std::string& host, std::uint16_t port,
                                     std::optional<http::TlsIdentity> tls,
                                     std::function<std::string(const http::Request&)> client_of) {
  http::ServerOptions options;
  table_api::Handler::prepare_listener(options);
  options.host = host;
  options.port = port;
  options.methods = {"GET", "POST", "HEAD"};
  options.server_header = server_header();
  options.backlog = kBacklog;
  options.tls = std::move(tls);
  options.client_of = std::move(client_of);
  return options;
}

std::uint16_t config_port(const json::Value& config) {
  const auto port = config.find("port");
  if (port == config.end() || !port->is_number_integer())
    throw InvalidValue("La configuración requiere port como número entero");
  // Read as 64 bits and checked before narrowing: 65536 cast straight to 16 bits would become 0,
  // which passes here and lets the system choose a free port.
  const auto value = port->get<std::int64_t>();
  if (value < 0 || value > 65535) throw InvalidValue("port fuera de rango");
  return static_cast<std::uint16_t>(value);
}

std::string config_host(const json::Value& config) {
  const auto host = config.find("host");
  if (host == config.end() || !host->is_string())
    throw InvalidValue("La configuración requiere host como texto");
  return host->get<std::string>();
}

}  // namespace

std::string server_header() {
  return std::string(table_api::Handler::server_version) + " " + BOOST_BEAST_VERSION_STRING;
}

// Shared by the Listener, the server's callbacks and the stopper functions, since a connection
// thread or a stopper may still use it after the Listener is gone.
struct Listener::Slot {
  // Written once by attach() before serving starts; the serving thread is
  // started afterwards, which orders the write before every read.
  http::Handler handler;
  std::function<std::string(const http::Request&)> client_of;
  platform::Mutex mutex;
  platform::ConditionVariable changed;
  bool serving_stopped GUARDED_BY(mutex) = false;

  void stop_serving() EXCLUDES(mutex);
};

Listener::Listener(const std::string& host, std::uint16_t port,
                   std::optional<http::TlsIdentity> tls)
    : slot_(std::make_shared<Slot>()),
      server_(listener_options(host, port, std::move(tls),
                               [slot = slot_](const http::Request& request) {
                                 return slot->client_of ? slot->client_of(request)
                                                        : request.peer_address();
                               }),
              [slot = slot_](http::Request& request, http::Response& response) {
                {
                  // The lock covers the flag test and the refusal, not the handler call below, so
                  // requests run side by side and stop_serving() does not wait for those already
                  // past this point.
                  platform::LockGuard lock(slot->mutex);
                  if (slot->serving_stopped) return table_api::refuse_unread_request(response, 503);
                }
                if (!slot->handler) return;
                try {
                  slot->handler(request, response);
                } catch (...) {
                  // The handler answers its own errors, so whatever reaches
                  // here is a fault worth its trace.
                  std::cerr << program::describe_current_exception() << std::flush;
                }
              }) {
  boost::system::error_code error;
  // make_address parses literals and looks up no names, so a text like "localhost" fails here just
  // as the IPv6 literal "::1" does.
  const auto address = boost::asio::ip::make_address(server_.host(), error);
  if (error || !address.is_v4())
    throw std::invalid_argument("La dirección de escucha debe ser IPv4: " + host);
}

Listener::~Listener() { close(); }

void Listener::attach(http::Handler handler) { slot_->handler = std::move(handler); }

void Listener::attach(Routes routes) {
  slot_->handler = std::move(routes.answer);
  slot_->client_of = std::move(routes.client_of);
}

void Listener::serve_forever() {
  server_.start();
  // The serving happens on other threads; this one sleeps until the flag is set. A stop that came
  // before the wait makes the predicate true at once, so it is not lost.
  platform::UniqueLock lock(slot_->mutex);
  slot_->changed.wait(lock, [&]() REQUIRES(slot_->mutex) { return slot_->serving_stopped; });
}

void Listener::start() { server_.start(); }

void Listener::Slot::stop_serving() {
  {
    // Setting the flag under the mutex keeps a waiter from testing it, missing the notification
    // and then sleeping on.
    platform::LockGuard lock(mutex);
    serving_stopped = true;
  }
  changed.notify_all();
}

void Listener::stop_serving() { slot_->stop_serving(); }

std::function<void()> Listener::stopper() const {
  return [slot = slot_] { slot->stop_serving(); };
}

void Listener::close() {
  // The flag goes first, so that a request arriving while the server shuts down is refused and a
  // thread in serve_forever() wakes.
  stop_serving();
  server_.stop();
}

bool RequestGate::pass(const std::function<void()>& request) {
  // Held shared until the request returns: requests do not block one another, yet retire() cannot
  // succeed while one is inside.
  platform::SharedLockGuard lock(mutex_);
  if (retired_) return false;
  request();
  return true;
}

bool RequestGate::retire(std::chrono::milliseconds wait) {
  // On a timeout the gate stays open, and false tells the caller that requests may still be using
  // the handler and the Store. On success the guard below adopts the lock already taken and
  // releases it on return.
  if (!mutex_.try_lock_for(wait)) return false;
  platform::LockGuard lock(mutex_, std::adopt_lock);
  retired_ = true;
  return true;
}

// The routes share ownership of the gate but only refer to the handler, so the gate must be
// retired before the handler is destroyed if the routes can still be called. After that the answer
// leaves the response untouched and the client is the peer address.
Routes table_routes(table_api::Handler& handler, std::shared_ptr<RequestGate> gate) {
  return {[&handler, gate](http::Request& request, http::Response& response) {
            gate->pass([&] { handler.handle(request, response); });
          },
          [&handler, gate](const http::Request& request) {
            std::string client = request.peer_address();
            // Once retired, the handler and its Store may be gone.
            gate->pass([&] { client = handler.client_of(request); });
            return client;
          }};
}

std::unique_ptr<TableServer> make_server(const json::Value& config,
                                         sessions::StoreOptions options) {
  const std::string host = config_host(config);
  const std::uint16_t port = config_port(config);

  auto server = std::make_unique<TableServer>();
  auto listener = std::make_unique<Listener>(host, port);
  // These defaults fill in what the caller left empty; a value already present in `options` is
  // kept.
  if (options.program_folder.empty()) options.program_folder = program::ROOT();
  if (!options.center_components) options.center_components = obs_local::center_components();
  if (!options.diagnostic_probe) options.diagnostic_probe = supervisor_probe::install;
  if (!options.field_owner &&
      json::truthy(center_profile::PROFILE().value("fieldPilot", json::Value()))) {
    options.field_owner = [](sessions::Store& store) -> std::unique_ptr<store::FieldOwner> {
      return std::make_unique<field_table::TableOwnerBinding>(store, center_profile::PROFILE());
    };
  }
  server->store = std::make_unique<sessions::Store>(config, std::move(options));
  server->handler = std::make_unique<table_api::Handler>(*server->store, program::ROOT());
  // The desktop's stop request ends serving as SIGTERM does.
  server->handler->set_stop_serving(listener->stopper());
  server->handler->set_close_window(&host_control::close_window);
  // The raw pointer stays good when the returned unique_ptr is moved, because the TableServer
  // itself keeps its place on the heap.
  server->handler->set_lan_address([frame = server.get()] { return frame->lan_address.get(); });
  server->handler->set_obs_local([&store = *server->store](table_api::RequestHandler& h,
                                                           std::string_view method,
                                                           const std::string& path) {
    obs_local::OBSLocal::of(store)->handle(h, method, path);
  });
  server->handler->set_obs_codes(
      [&store = *server->store](const json::Value& body, const std::string& address) {
        return obs_local::OBSLocal::of(store)->issue(body, address);
      });
  listener->attach(table_routes(*server->handler, server->gate));
  server->main = std::move(listener);
  // Where recorders read the camera: the port actually bound, on loopback.
  capture::Capture& capture = *server->store->capture;
  // With port 0 in the configuration the real number exists only once the listener has bound,
  // hence port() and not the configured value.
  capture.set_url("http://127.0.0.1:" + std::to_string(server->main->port()) + "/capture/" +
                  capture.key + ".ts");
  return server;
}

}  // namespace zivora::table_server
