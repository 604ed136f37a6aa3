/*
 * Binds and listens in the constructor, serves from a detached reactor thread plus accepting
 * threads, and shuts down through a handshake on one shared State. The mutex in State guards the
 * shutdown flags, and its condition variable wakes those waiting for the listener to close, for
 * connections to leave or for handlers to end. Threads hold the State by shared pointer, so it can
 * outlive the Server object. The request and response methods only forward to the connection's
 * exchange, and two free functions format dates and reason phrases.
 */
#include "common/http_server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "common/http_exchange.h"
#include "common/http_server_state.h"
#include "common/http_tls.h"
#include "common/port_in_use.h"
#include "platform/process.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace zivora::http {

namespace bhttp = boost::beast::http;

namespace {

// A recurring complaint reaches the log at most this often.
constexpr std::chrono::seconds kComplaintInterval{1};
// How long a server's end waits for handlers that its stop did not end.
constexpr std::chrono::seconds kHandlerEndWait{30};

void keep_from_children(int native_handle) {
#ifndef _WIN32
  // Listening and accepted sockets must not stay open in processes the
  // system starts (ffmpeg, other services).
  // Close-on-exec is the only descriptor flag there is.
  ::fcntl(native_handle, F_SETFD, FD_CLOEXEC);
#else
  (void)native_handle;
#endif
}

// Zero limits are raised to 1 before the waiting room is derived, so 256 connections give a
// waiting room of 512 and a configured 0 gives 1 and 2.
AdmissionRules admission_rules(const ServerOptions& options) {
  AdmissionRules rules;
  rules.limit = std::max<std::size_t>(options.max_connections, 1);
  rules.share = std::max<std::size_t>(options.client_limit, 1);
  rules.waiting_room = 2 * rules.limit;
  return rules;
}

// Brackets around an IPv6 literal are stripped, so "[::1]" parses as "::1". Only text that is no
// literal address reaches the resolver, which is asked for IPv4 alone.
tcp::endpoint listening_endpoint(asio::io_context& io, std::string host, std::uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) return {address, port};
  tcp::resolver resolver(io);
  auto results = resolver.resolve(tcp::v4(), host, "", ec);
  if (ec || results.empty()) {
    throw std::invalid_argument("cannot resolve listening host " + host);
  }
  return {results.begin()->endpoint().address(), port};
}

}  // namespace

// Lets the destructor tell whether it runs inside a handler of the same server, which it must not
// wait for.
thread_local const Server::State* handling = nullptr;

// Messages at 0, 0.3, 0.6 and 1.2 seconds yield the first, two nullopts, then the fourth with
// "(and 2 times since the last report)". A suppressed message does not move last_, so a steady
// stream still gets through once per interval.
std::optional<std::string> Complaint::note(const std::string& message) {
  const Clock::time_point now = Clock::now();
  platform::LockGuard lock(mutex_);
  if (written_ && now - last_ < kComplaintInterval) {
    ++unsaid_;
    return std::nullopt;
  }
  std::string text = message;
  if (unsaid_ > 0) text += " (and " + std::to_string(unsaid_) + " times since the last report)";
  written_ = true;
  last_ = now;
  unsaid_ = 0;
  return text;
}

Server::State::State(ServerOptions o, Handler h)
    : options(std::move(o)),
      handler(std::move(h)),
      admission(admission_rules(options)),
      reactor(*this),
      accepting(*this) {}

void Server::State::log(const std::string& message) const {
  if (options.log) {
    options.log(message);
  } else {
    std::cerr << "zivora::http: " + message + "\n";
  }
}

void Server::State::complain(Complaint& complaint, const std::string& message) const {
  if (auto text = complaint.note(message)) log(*text);
}

// The connection leaves the admission before the mutex is taken. If it was the last one and the
// listener closes in between, either this method sees listener_closed or close_listener() sees a
// size of 0, so the reactor's work guard is released in both orders.
void Server::State::forget(Occupant& connection) {
  const Admission::Left left = admission.leave(connection);
  if (left.given) reactor.seat(left.given);
  platform::LockGuard lock(mutex);
  changed.notify_all();
  if (listener_closed && left.places == 0) keep_running.reset();
}

// Runs on the reactor thread when stop() posts it. The guard goes now only if no connection is
// left; otherwise the last forget() drops it.
void Server::State::close_listener() {
  accepting.close();
  reactor.turn_away_all();
  platform::LockGuard lock(mutex);
  listener_closed = true;
  changed.notify_all();
  if (admission.size() == 0) keep_running.reset();
}

BodyRead Request::read_body(std::size_t limit) { return exchange_->read_body(limit); }

void Request::discard_body(std::size_t max_bytes, std::chrono::milliseconds wait) {
  exchange_->discard_body(max_bytes, wait);
}

bool Response::send(int status, const Headers& headers, std::string_view body,
                    std::string_view reason) {
  return exchange_->send(status, headers, body, reason);
}

bool Response::start(int status, const Headers& headers) {
  return exchange_->start(status, headers);
}

bool Response::write(std::string_view bytes) { return exchange_->write(bytes); }

std::optional<std::size_t> Response::write_some(std::string_view bytes) {
  return exchange_->write_some(bytes);
}
std::size_t Response::unsent() const { return exchange_->unsent(); }
bool Response::await_take() { return exchange_->await_take(); }
bool Response::write_from(platform::SocketRelay& relay) { return exchange_->write_from(relay); }

bool Response::stopping() const { return exchange_->stopping(); }
void Response::set_write_timeout(std::chrono::milliseconds timeout) {
  exchange_->set_write_timeout(timeout);
}

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(std::move(options), std::move(handler))) {
  platform::ignore_sigpipe();
  State& s = *state_;
  // Built before the socket is opened, so a bad identity throws without the port ever being bound.
  if (s.options.tls) s.ssl.emplace(tls_context(*s.options.tls));
  tcp::endpoint endpoint = listening_endpoint(s.reactor.io(), s.options.host, s.options.port);
  tcp::acceptor acceptor(s.reactor.io());
  try {
    acceptor.open(endpoint.protocol());
    keep_from_children(acceptor.native_handle());
    // Must precede bind(); it keeps an IPv6 listener from also taking IPv4 connections.
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
#ifndef _WIN32
    // Lets a restarted listener bind at once while old connections linger in
    // TIME_WAIT; on Linux it never lets two listeners share a port. (Windows
    // gives SO_REUSEADDR another meaning, so it stays off there.)
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen(s.options.backlog);
    // Read back from the socket because a configured port 0 is replaced by the system's choice.
    s.port = acceptor.local_endpoint().port();
    s.host = endpoint.address().to_string();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::address_in_use) throw PortInUse(s.options.port);
    throw std::system_error(
        e.code().value(), std::system_category(),
        "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
  }
  // The accepting threads wait on it themselves: the reactor would only
  // wake for every connection they take.
  s.accepting.listen_on(acceptor.release());
}

// A handler sees its owner's members, which may go right after the server:
// the server outlives every handler but one on the calling thread itself.
Server::~Server() {
  stop();
  State& s = *state_;
  // A handler that destroys its own server counts as one running handler, so waiting for zero
  // would last the full time limit.
  const int own = handling == &s ? 1 : 0;
  s.ending = true;
  platform::UniqueLock lock(s.mutex);
  if (!s.changed.wait_for(lock, kHandlerEndWait, [&] { return s.handlers_running <= own; }))
    s.log("a handler still runs as the server ends");
}

std::uint16_t Server::port() const { return state_->port; }

const std::string& Server::host() const { return state_->host; }

void Server::start() {
  State& s = *state_;
  platform::LockGuard lock(s.mutex);
  if (s.reactor_running) throw std::logic_error("server already serving");
  if (s.stop.raised || s.listener_closed) return;
  // Without this guard the reactor's run could return at once for lack of work.
  s.keep_running.emplace(s.reactor.io().get_executor());
  try {
    std::thread([state = state_] { state->reactor.run(); }).detach();
  } catch (...) {
    s.keep_running.reset();
    throw;
  }
  // Set before accepting starts, so that if that throws, stop() still closes through the reactor.
  s.reactor_running = true;
  s.accepting.start();  // a failure leaves the reactor running until stop(), as usual
}

void Server::serve_forever() {
  start();
  platform::UniqueLock lock(state_->mutex);
  state_->changed.wait(lock, [&]() REQUIRES(state_->mutex) { return state_->listener_closed; });
}

void Server::stop() {
  State& s = *state_;
  // Raised before the mutex is taken: a start() that locks later returns early, and one already
  // holding the lock is seen below as a running reactor.
  s.stop.raised = true;
  s.stop.interrupt.raise();
  platform::UniqueLock lock(s.mutex);
  // With no reactor thread nothing would run a posted close, so it happens here. Otherwise
  // close_posted lets repeated or concurrent calls post it just once, and all wait for the same
  // flag.
  if (!s.listener_closed && !s.reactor_running) {
    s.accepting.close_unserved();
    s.listener_closed = true;
    s.changed.notify_all();
  } else if (!s.listener_closed && !s.close_posted) {
    s.close_posted = true;
    asio::post(s.reactor.io(), [state = state_] { state->close_listener(); });
  }
  s.changed.wait(lock, [&]() REQUIRES(s.mutex) { return s.listener_closed; });
}

// While serving, an empty admission is enough; once the listener is closed, reactor_running must
// also have been cleared.
bool Server::wait_for_connections(std::chrono::milliseconds timeout) {
  State& s = *state_;
  platform::UniqueLock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&]() REQUIRES(s.mutex) {
    return s.admission.size() == 0 && !(s.listener_closed && s.reactor_running);
  });
}

std::size_t Server::active_connections() const { return state_->admission.size(); }

std::string http_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounding down rather than toward zero keeps times before 1970 on the right day. For 784111777
  // seconds the day is 9075 and 31777 seconds remain, giving Sun, 06 Nov 1994 08:49:37.
  auto seconds = floor<std::chrono::seconds>(time);
  auto day = floor<days>(seconds);
  year_month_day date{day};
  hh_mm_ss clock{seconds - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], unsigned(date.day()),
                kMonths[unsigned(date.month()) - 1], int(date.year()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text;
}

std::string_view reason_phrase(int status) {
  // Checked before the cast, which would turn a negative status into a huge unsigned value.
  if (status < 0 || status > 999) return {};
  auto code = bhttp::int_to_status(static_cast<unsigned>(status));
  if (code == bhttp::status::unknown) return {};
  auto phrase = bhttp::obsolete_reason(code);
  return {phrase.data(), phrase.size()};
}

}  // namespace zivora::http
