#pragma once
// What every HTTP listener of the table server is made of, and the building
// of the main listener with the table's Store.
//
// A listener binds as soon as it is constructed (connections that arrive
// before serving wait in the backlog), answers in HTTP/1.0 with one request
// per connection and one thread per request, lets only GET, POST and HEAD
// reach its handler (others get 501 from the HTTP layer), and carries the
// Server header on every answer. Connection threads are not waited for when
// a listener stops.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assembly/sessions/store.h"
#include "common/http_server.h"
#include "common/json.h"
#include "platform/mutex.h"
#include "services/table/table_api/handler.h"

namespace zivora::table_server {

// The Server header: the product token, a blank and the HTTP runtime's token.
std::string server_header();

// What answers a listener's requests, and whom each request counts for in
// the listener's bound of what one client may hold.
struct Routes {
  http::Handler answer;
  std::function<std::string(const http::Request&)> client_of;
};

class Listener {
 public:
  // Binds (host, port) over IPv4. Throws std::system_error when the address
  // cannot be bound, std::invalid_argument for a host that names no IPv4
  // address or a TLS identity that is refused.
  Listener(const std::string& host, std::uint16_t port,
           std::optional<http::TlsIdentity> tls = std::nullopt);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Sets what answers this listener's requests; called once, before serving.
  // An exception that escapes it is written with its trace to standard error
  // and the connection is closed without an answer. Until then, and with a
  // bare handler, each request counts for its peer.
  void attach(http::Handler handler);
  void attach(Routes routes);

  std::uint16_t port() const { return server_.port(); }
  const std::string& host() const { return server_.host(); }

  // Serves on the calling thread's behalf until stop_serving() is called
  // from another thread.
  void serve_forever();
  // Serves on a background thread.
  void start();
  // Ends serving without closing: requests in progress run on to their end
  // (the live capture stream that recorders read among them), requests
  // that come from now on are answered 503 "Servidor deteniéndose".
  // Callable from any thread.
  void stop_serving();
  // stop_serving as a function that stays safe to call after the listener
  // is gone (it then does nothing of consequence).
  std::function<void()> stopper() const;
  // Closes the socket and every connection still open; returns without
  // waiting for request threads. Idempotent.
  void close();

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  http::Server server_;
};

// Lets requests use the handler and the Store until the server retires them:
// every request holds it shared; retiring takes it whole, so once retired no
// request can still be inside or enter.
class RequestGate {
 public:
  // Runs the request unless the gate is retired; false when it was.
  bool pass(const std::function<void()>& request) EXCLUDES(mutex_);
  // True when no request was inside within `wait`; from then on none enters.
  bool retire(std::chrono::milliseconds wait) EXCLUDES(mutex_);

 private:
  platform::SharedTimedMutex mutex_;
  bool retired_ GUARDED_BY(mutex_) = false;
};

// A LAN origin of the table server (`lan_address`): written by the listener
// that makes it true, read by any thread. Absent until first written, then
// "" while no listener of that kind is open, else the address it serves on.
class AddressText {
 public:
  std::optional<std::string> get() const EXCLUDES(mutex_) {
    platform::LockGuard lock(mutex_);
    return text_;
  }
  void set(std::string text) EXCLUDES(mutex_) {
    platform::LockGuard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable platform::Mutex mutex_;
  std::optional<std::string> text_ GUARDED_BY(mutex_);
};

// The main listener with the Store it serves. Members are declared so that
// the listener stops before the handler and the Store go away.
struct TableServer {
  std::shared_ptr<RequestGate> gate = std::make_shared<RequestGate>();
  std::unique_ptr<sessions::Store> store;
  std::unique_ptr<table_api::Handler> handler;
  std::unique_ptr<Listener> main;
  AddressText lan_address;
};

// Binds the main listener on the configuration's `host`:`port`, builds the
// Store from the configuration and attaches it. Not yet serving. A configuration
// without `host` or `port` fails before anything is bound; a failed bind
// before the Store is built.
std::unique_ptr<TableServer> make_server(const json::Value& config,
                                         sessions::StoreOptions options = {});

// The routes of a listener that serves the table's: `handler` answers each
// request while `gate` lets it, counted for the client it names.
Routes table_routes(table_api::Handler& handler, std::shared_ptr<RequestGate> gate);

}  // namespace zivora::table_server
