#include "common/http_server.h"

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace zivora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Drained after an answer before closing, at most this much for this long:
// closing with unread input resets the connection, which can destroy an
// answer still on its way to the client.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::chrono::milliseconds kTlsCloseTime{500};

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Splits a request target the way a URL splitter does: an optional scheme
// and authority, the path, then "?" query and "#" fragment.
void split_target(std::string_view target, std::string& path, std::string& query) {
  std::string_view rest = target;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find('#'));
  std::size_t question = rest.find('?');
  path = std::string(rest.substr(0, question));
  query =
      question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
}

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

void validate_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      throw std::invalid_argument("invalid response header: " + name);
    }
  }
}

void keep_from_children(int native_handle) {
#ifndef _WIN32
  // Listening and accepted sockets must not stay open in processes the
  // system starts (ffmpeg, other services).
  int flags = ::fcntl(native_handle, F_GETFD);
  if (flags >= 0) ::fcntl(native_handle, F_SETFD, flags | FD_CLOEXEC);
#else
  (void)native_handle;
#endif
}

}  // namespace

class Exchange;

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  void log(const std::string& message) const {
    if (options.log) {
      options.log(message);
    } else {
      std::cerr << "zivora::http: " + message + "\n";
    }
  }

  void serve();
  void accept_next();
  void launch(std::shared_ptr<asio::io_context> context, tcp::socket socket);

  const ServerOptions options;
  const Handler handler;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};  // used only by the thread in serve(), or under mutex when none is
  std::optional<asio::ssl::context> ssl;
  std::string host;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  std::condition_variable changed;  // signals a change of serving or connections
  bool serving = false;             // guarded by mutex
  std::set<Exchange*> connections;  // guarded by mutex
  std::thread accept_thread;        // guarded by mutex
};

// One accepted connection: reads its request, runs the handler and writes
// the answer, on its own thread and its own Asio context.
class Exchange {
 public:
  Exchange(std::shared_ptr<Server::State> state, std::shared_ptr<asio::io_context> context)
      : state_(std::move(state)), context_(std::move(context)), accepted_at_(Clock::now()) {
    request_.exchange_ = this;
    response_.exchange_ = this;
  }
  virtual ~Exchange() = default;

  void run() {
    try {
      serve();
    } catch (const std::exception& e) {
      // Nothing may escape a detached thread; the connection just ends.
      state_->log(std::string("connection failed: ") + e.what());
    }
    std::lock_guard lock(state_->mutex);
    state_->connections.erase(this);
    state_->changed.notify_all();
  }

  // Wakes the connection's thread so that it sees the server stopping.
  void interrupt() {
    asio::post(*context_, [] {});
  }

  bool stopping() const { return state_->stopping.load(); }
  void set_write_timeout(std::chrono::milliseconds timeout) { write_timeout_ = timeout; }

  virtual BodyRead read_body(std::size_t limit) = 0;
  virtual void discard_body(std::size_t max_bytes, std::chrono::milliseconds wait) = 0;

  bool send(int status, const Headers& headers, std::string_view body) {
    if (response_.started_) throw std::logic_error("answer already begun");
    validate_headers(headers);
    std::string head = serialize_head(
        status, headers,
        !headers.contains("Content-Length") ? std::optional(body.size()) : std::nullopt);
    response_.started_ = true;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    if (!write_buffers(buffers, false)) response_.failed_ = true;
    return !response_.failed_;
  }

  bool start(int status, const Headers& headers) {
    if (response_.started_) throw std::logic_error("answer already begun");
    validate_headers(headers);
    std::string head = serialize_head(status, headers, std::nullopt);
    response_.started_ = true;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
    if (!write_buffers(buffers, true)) response_.failed_ = true;
    return !response_.failed_;
  }

  bool write(std::string_view bytes) {
    if (!response_.started_) throw std::logic_error("write() before start()");
    if (response_.failed_ || stopping()) {
      response_.failed_ = true;
      return false;
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(bytes), asio::const_buffer()};
    if (!write_buffers(buffers, true)) response_.failed_ = true;
    return !response_.failed_;
  }

 protected:
  virtual void serve() = 0;
  // Writes both buffers within write_timeout; an interruptible write also
  // gives up when the server stops.
  virtual bool write_buffers(const std::array<asio::const_buffer, 2>& buffers,
                             bool interruptible) = 0;

  std::string serialize_head(int status, const Headers& headers,
                             std::optional<std::size_t> content_length) {
    if (status < 100 || status > 999) throw std::invalid_argument("invalid status code");
    bhttp::response<bhttp::empty_body> head;
    head.version(10);
    head.result(static_cast<unsigned>(status));
    std::string_view reason = reason_phrase(status);
    if (reason.empty()) reason = "Unknown";
    head.reason(beast::string_view(reason.data(), reason.size()));
    if (!state_->options.server_header.empty()) {
      head.insert("Server", state_->options.server_header);
      head.insert("Date", http_date(std::chrono::system_clock::now()));
    }
    for (const auto& [name, value] : headers) head.insert(name, value);
    if (content_length) head.insert("Content-Length", std::to_string(*content_length));

    bhttp::response_serializer<bhttp::empty_body> serializer{head};
    serializer.split(true);
    std::string out;
    beast::error_code ec;
    while (!serializer.is_header_done()) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        out += beast::buffers_to_string(buffers);
        serializer.consume(beast::buffer_bytes(buffers));
      });
      if (ec) throw std::runtime_error("cannot serialize answer: " + ec.message());
    }
    return out;
  }

  // The server's own answers (refusals and the 500 after a failed handler).
  void refuse(int status) {
    std::string body(reason_phrase(status));
    body += "\n";
    send(status, Headers{{"Content-Type", "text/plain; charset=utf-8"}}, body);
  }

  void run_handler() {
    try {
      state_->handler(request_, response_);
    } catch (const std::exception& e) {
      state_->log("handler failed on " + request_.method_ + " " + request_.target_ + ": " +
                  e.what());
      if (!response_.started_) refuse(500);
    } catch (...) {
      state_->log("handler failed on " + request_.method_ + " " + request_.target_ +
                  ": unknown exception");
      if (!response_.started_) refuse(500);
    }
  }

  std::shared_ptr<Server::State> state_;
  std::shared_ptr<asio::io_context> context_;
  Clock::time_point accepted_at_;
  // Bound of each write; the server's write_timeout unless the answer sets its own.
  std::chrono::milliseconds write_timeout_{state_->options.write_timeout};
  Request request_;
  Response response_;
};

template <class Stream>
class Connection final : public Exchange {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  Connection(std::shared_ptr<Server::State> state, std::shared_ptr<asio::io_context> context,
             Stream stream)
      : Exchange(std::move(state), std::move(context)), stream_(std::move(stream)) {}

  BodyRead read_body(std::size_t limit) override {
    if (request_.body_done_ || parser_->is_done()) {
      request_.body_done_ = true;
      return request_.body_.size() > limit ? BodyRead::kTooLarge : BodyRead::kComplete;
    }
    if (auto length = parser_->content_length(); length && *length > limit) {
      return BodyRead::kTooLarge;
    }
    parser_->body_limit(limit);  // bounds a chunked body as it arrives
    beast::error_code ec = run(Clock::now() + state_->options.request_timeout, true, [&](auto h) {
      bhttp::async_read(stream_, buffer_, *parser_, std::move(h));
    });
    request_.body_done_ = true;
    request_.body_ = parser_->get().body();
    if (!ec) return BodyRead::kComplete;
    if (ec == bhttp::error::body_limit) return BodyRead::kTooLarge;
    if (is_http_error(ec) && ec != bhttp::error::partial_message) return BodyRead::kMalformed;
    return BodyRead::kTruncated;
  }

  void discard_body(std::size_t max_bytes, std::chrono::milliseconds wait) override {
    if (request_.body_done_ || parser_->is_done()) return;
    auto length = parser_->content_length();
    if (!length || *length > max_bytes) return;
    request_.body_done_ = true;
    while (!parser_->is_done()) {
      beast::error_code ec = run(Clock::now() + wait, true, [&](auto h) {
        bhttp::async_read_some(stream_, buffer_, *parser_, std::move(h));
      });
      if (ec) break;
    }
    parser_->get().body().clear();
  }

 protected:
  void serve() override {
    Clock::time_point deadline = accepted_at_ + state_->options.request_timeout;
    if constexpr (kTls) {
      beast::error_code ec = run(deadline, true, [&](auto h) {
        stream_.async_handshake(asio::ssl::stream_base::server, std::move(h));
      });
      if (ec) return close(false);
    }
    if (read_request(deadline)) run_handler();
    close(true);
  }

  bool write_buffers(const std::array<asio::const_buffer, 2>& buffers,
                     bool interruptible) override {
    beast::error_code ec = run(Clock::now() + write_timeout_, interruptible,
                               [&](auto h) { asio::async_write(stream_, buffers, std::move(h)); });
    return !ec;
  }

 private:
  // Runs one asynchronous operation on this connection's context until it
  // completes, the deadline passes, or (when interruptible) the server stops.
  template <class Initiate>
  beast::error_code run(Clock::time_point deadline, bool interruptible, Initiate&& initiate) {
    beast::error_code result;
    bool done = false;
    context_->restart();
    initiate([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    while (!done) {
      bool interrupted = interruptible && stopping();
      if (interrupted || Clock::now() >= deadline) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).cancel(ignored);
        context_->restart();
        while (!done && context_->run_one() > 0) {
        }
        return interrupted ? asio::error::operation_aborted : asio::error::timed_out;
      }
      context_->run_one_until(deadline);
    }
    return result;
  }

  // Reads the request line, headers and (when the server reads bodies
  // first) the body; answers refusals itself. True when the handler runs.
  bool read_request(Clock::time_point deadline) {
    const ServerOptions& options = state_->options;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(options.read_body_first ? options.body_limit
                                                : std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec = run(deadline, true, [&](auto h) {
      bhttp::async_read_header(stream_, buffer_, *parser_, std::move(h));
    });
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        refuse(431);
      } else if (ec == bhttp::error::body_limit) {
        refuse(413);
      } else if (is_http_error(ec) && ec != bhttp::error::end_of_stream) {
        refuse(400);
      }
      // Silence, a timeout or a vanished client get no answer.
      return false;
    }

    const auto& message = parser_->get();
    request_.method_ = std::string(message.method_string());
    request_.target_ = std::string(message.target());
    split_target(request_.target_, request_.path_, request_.query_);
    request_.version_ = static_cast<int>(message.version());
    for (const auto& field : message) {
      request_.headers_.add(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto length = parser_->content_length()) request_.content_length_ = *length;
    request_.tls_ = kTls;
    request_.local_port_ = state_->port;
    beast::error_code endpoint_error;
    tcp::endpoint peer = beast::get_lowest_layer(stream_).remote_endpoint(endpoint_error);
    if (!endpoint_error) {
      request_.peer_address_ = address_text(peer.address());
      request_.peer_port_ = peer.port();
    }

    const auto& methods = options.methods;
    if (std::find(methods.begin(), methods.end(), request_.method_) == methods.end()) {
      refuse(501);
      return false;
    }
    if (!options.read_body_first) return true;
    if (!parser_->is_done()) {
      ec = run(Clock::now() + options.request_timeout, true,
               [&](auto h) { bhttp::async_read(stream_, buffer_, *parser_, std::move(h)); });
      if (ec == bhttp::error::body_limit) {
        refuse(413);
        return false;
      }
      if (is_http_error(ec) && ec != bhttp::error::partial_message) {
        refuse(400);
        return false;
      }
      if (ec) return false;  // the body was cut short: nobody to answer
    }
    request_.body_ = std::move(parser_->get().body());
    request_.body_done_ = true;
    return true;
  }

  // Ends the connection, first letting the client read everything sent.
  void close(bool graceful) {
    auto& socket = beast::get_lowest_layer(stream_);
    beast::error_code ignored;
    if (graceful) {
      if constexpr (kTls) {
        run(Clock::now() + kTlsCloseTime, true,
            [&](auto h) { stream_.async_shutdown(std::move(h)); });
      }
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      Clock::time_point deadline = Clock::now() + kDrainTime;
      std::array<char, 4096> scratch;
      std::size_t drained = 0;
      while (drained < kDrainLimit) {
        std::size_t got = 0;
        beast::error_code ec = run(deadline, true, [&](auto h) {
          socket.async_read_some(asio::buffer(scratch),
                                 [&got, h = std::move(h)](beast::error_code e, std::size_t n) {
                                   got = n;
                                   h(e);
                                 });
        });
        if (ec) break;
        drained += got;
      }
    }
    socket.close(ignored);
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

void Server::State::serve() {
  {
    std::lock_guard lock(mutex);
    if (stopping || serving) return;
    serving = true;
  }
  accept_next();
  io.run();
  std::lock_guard lock(mutex);
  serving = false;
  changed.notify_all();
}

void Server::State::accept_next() {
  auto context = std::make_shared<asio::io_context>(1);
  // The handler holds the raw pointer: it runs only inside serve(), while the
  // Server (and so this State) is alive, and a shared pointer would keep the
  // State alive through its own io_context.
  acceptor.async_accept(
      context->get_executor(), [this, context](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping) return;
        if (ec) {
          log("accept failed: " + ec.message());
          auto pause = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
          pause->async_wait([this, pause](beast::error_code e) {
            if (!e) accept_next();
          });
          return;
        }
        try {
          launch(context, std::move(socket));
        } catch (const std::exception& e) {
          log(std::string("cannot serve a connection: ") + e.what());
        }
        accept_next();
      });
}

void Server::State::launch(std::shared_ptr<asio::io_context> context, tcp::socket socket) {
  keep_from_children(socket.native_handle());
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::shared_ptr<Exchange> exchange;
  if (ssl) {
    exchange = std::make_shared<Connection<asio::ssl::stream<tcp::socket>>>(
        shared_from_this(), context, asio::ssl::stream<tcp::socket>(std::move(socket), *ssl));
  } else {
    exchange =
        std::make_shared<Connection<tcp::socket>>(shared_from_this(), context, std::move(socket));
  }
  std::lock_guard lock(mutex);
  connections.insert(exchange.get());
  try {
    std::thread([exchange] { exchange->run(); }).detach();
  } catch (const std::system_error& e) {
    connections.erase(exchange.get());
    log(std::string("cannot start a connection thread: ") + e.what());
  }
}

BodyRead Request::read_body(std::size_t limit) { return exchange_->read_body(limit); }

void Request::discard_body(std::size_t max_bytes, std::chrono::milliseconds wait) {
  exchange_->discard_body(max_bytes, wait);
}

bool Response::send(int status, const Headers& headers, std::string_view body) {
  return exchange_->send(status, headers, body);
}

bool Response::start(int status, const Headers& headers) {
  return exchange_->start(status, headers);
}

bool Response::write(std::string_view bytes) { return exchange_->write(bytes); }

bool Response::stopping() const { return exchange_->stopping(); }
void Response::set_write_timeout(std::chrono::milliseconds timeout) {
  exchange_->set_write_timeout(timeout);
}

namespace {

tcp::endpoint listening_endpoint(asio::io_context& io, std::string host, std::uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code ec;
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

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(std::move(options), std::move(handler))) {
  ignore_sigpipe();
  State& s = *state_;
  if (s.options.tls) {
    try {
      s.ssl.emplace(asio::ssl::context::tls_server);
      s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
      s.ssl->use_certificate_chain(asio::buffer(s.options.tls->certificate_chain_pem));
      s.ssl->use_private_key(asio::buffer(s.options.tls->private_key_pem), asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      throw std::invalid_argument(std::string("TLS identity refused: ") + e.what());
    }
  }
  tcp::endpoint endpoint = listening_endpoint(s.io, s.options.host, s.options.port);
  try {
    s.acceptor.open(endpoint.protocol());
    keep_from_children(s.acceptor.native_handle());
    if (endpoint.address().is_v6()) s.acceptor.set_option(asio::ip::v6_only(true));
#ifndef _WIN32
    // Lets a restarted listener bind at once while old connections linger in
    // TIME_WAIT; on Linux it never lets two listeners share a port. (Windows
    // gives SO_REUSEADDR another meaning, so it stays off there.)
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    s.acceptor.bind(endpoint);
    s.acceptor.listen(s.options.backlog);
  } catch (const boost::system::system_error& e) {
    throw std::system_error(
        e.code().value(), std::system_category(),
        "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
  }
  s.host = endpoint.address().to_string();
  s.port = s.acceptor.local_endpoint().port();
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return state_->port; }

const std::string& Server::host() const { return state_->host; }

void Server::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->accept_thread.joinable() || state_->serving) {
    throw std::logic_error("server already serving");
  }
  state_->accept_thread = std::thread([state = state_] { state->serve(); });
}

void Server::serve_forever() { state_->serve(); }

void Server::stop() {
  State& s = *state_;
  s.stopping = true;
  s.io.stop();
  std::thread accept_thread;
  {
    std::unique_lock lock(s.mutex);
    for (Exchange* exchange : s.connections) exchange->interrupt();
    s.changed.wait(lock, [&] { return !s.serving; });
    beast::error_code ignored;
    s.acceptor.close(ignored);
    accept_thread = std::move(s.accept_thread);
  }
  if (accept_thread.joinable()) accept_thread.join();
}

bool Server::wait_for_connections(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->connections.empty(); });
}

std::size_t Server::active_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

void ignore_sigpipe() {
#ifndef _WIN32
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
#endif
}

std::string http_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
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
  if (status < 0 || status > 999) return {};
  auto code = bhttp::int_to_status(static_cast<unsigned>(status));
  if (code == bhttp::status::unknown) return {};
  auto phrase = bhttp::obsolete_reason(code);
  return {phrase.data(), phrase.size()};
}

}  // namespace zivora::http
