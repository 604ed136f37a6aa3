// The forwarding step of the gateway's handler: one plain HTTP/1.1 exchange
// with the table server or the replay service on a connection of its own,
// the whole answer read before any of it goes back to the screen.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/panel_cookie.h"
#include "table_screens/gateway_handler.h"

namespace zivora::table_screens {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kBodyLimit = 65536;
// A support report prepared on the table's own computer.
constexpr std::size_t kSupportReportLimit = 3145728;
constexpr std::string_view kSupportReportPath = "/api/v1/device/desktop/support/prepare";

// Bounds on connecting and on each single wait on the target; a review
// window is cut from the recording while the screen waits.
constexpr std::chrono::seconds kTargetWait{20};
constexpr std::chrono::seconds kReviewWindowWait{40};
constexpr std::string_view kReviewWindowPath = "/api/table-review/window";

constexpr std::size_t kAnswerHeadLimit = 64 * 1024;
// Each read takes what the buffer has room for: a review window of
// megabytes must not come in crumbs.
constexpr std::size_t kReadRoom = 256 * 1024;

constexpr std::string_view kForwardedHeaders[] = {
    "host",         "origin",      "cookie",      "content-type",  "range",
    "x-rur-device", "x-rur-panel", "x-rur-score", "x-rur-install", "idempotency-key",
};
constexpr std::string_view kDroppedAnswerHeaders[] = {
    "connection", "transfer-encoding", "content-length", "server", "date",
};

template <std::size_t N>
bool named_in(std::string_view name, const std::string_view (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names),
                     [&](std::string_view listed) { return http::iequals(name, listed); });
}

// The client's allow-listed headers, names as written; a name written the
// same way twice keeps its last value.
std::vector<std::pair<std::string, std::string>> forwarded_headers(const http::Headers& client) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : client) {
    if (!named_in(name, kForwardedHeaders)) continue;
    auto same =
        std::find_if(kept.begin(), kept.end(), [&](const auto& f) { return f.first == name; });
    if (same != kept.end()) {
      same->second = value;
    } else {
      kept.emplace_back(name, value);
    }
  }
  return kept;
}

// Either side hung up: nobody is left to answer, or the target chose not to.
bool hung_up(const error_code& error) {
  return error == net::error::connection_reset || error == net::error::broken_pipe ||
         error == net::error::connection_aborted || error == bhttp::error::end_of_stream;
}

// Where a forwarded request goes.
struct Destination {
  std::string address;
  std::uint16_t port;
  bool replay;
};

Destination destination_of(const ServerAttributes& server, Target target) {
  const bool replay = target == Target::kReplay;
  return {replay ? server.aux_host : "127.0.0.1", replay ? server.replay_port : server.main_port,
          replay};
}

std::size_t body_limit(const std::string& path, bool local) {
  return local && path == kSupportReportPath ? kSupportReportLimit : kBodyLimit;
}

// A local configuration request reaches its target as the target's own
// computer, whatever Host and Origin the screen named.
void name_target_as_local(std::vector<std::pair<std::string, std::string>>& headers,
                          std::uint16_t port) {
  std::erase_if(headers, [](const auto& f) {
    return http::iequals(f.first, "host") || http::iequals(f.first, "origin");
  });
  headers.emplace_back("Host", "127.0.0.1:" + std::to_string(port));
  headers.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port));
}

// The target takes a loopback Host for its own computer, so a screen on the
// LAN may not name one (nor leave Host out).
bool names_loopback_from_lan(const http::Request& request) {
  if (request.peer_address() == "127.0.0.1") return false;
  const auto host = request.headers().get("Host");
  return !host || loopback_host(*host);
}

// The one HTTP/1.1 request sent to the target.
bhttp::request<bhttp::string_body> target_request(
    const http::Request& request, const std::vector<std::pair<std::string, std::string>>& headers,
    const Destination& destination, const std::string& gateway_key) {
  bhttp::request<bhttp::string_body> message;
  message.method_string(request.method());
  message.target(request.target());
  message.version(11);
  for (const auto& [name, value] : headers) message.insert(name, value);
  if (message.find(bhttp::field::host) == message.end()) {
    const std::string& address = destination.address;
    const bool v6 = address.find(':') != std::string::npos;
    message.insert(bhttp::field::host,
                   (v6 ? "[" + address + "]" : address) + ":" + std::to_string(destination.port));
  }
  // Whatever the screen claimed, the target learns the screen's own address;
  // the table server believes it on the gateway's key.
  message.insert("X-Rur-Gateway-Client", request.peer_address());
  if (!destination.replay && !gateway_key.empty()) message.insert(kGatewayKeyHeader, gateway_key);
  const std::string& body = request.body();
  if (!body.empty() || request.method() == "POST")
    message.insert(bhttp::field::content_length, std::to_string(body.size()));
  message.body() = body;
  return message;
}

// One connection to a target, each step bounded on its own.
class TargetConnection {
 public:
  explicit TargetConnection(std::chrono::seconds wait) : wait_(wait) {}

  error_code connect(const Destination& destination) {
    error_code error;
    // An address literal (the usual case) needs no look-up.
    const auto literal = net::ip::make_address(destination.address, error);
    const std::string service = std::to_string(destination.port);
    tcp::resolver::results_type endpoints;
    if (error) {
      tcp::resolver resolver(io_);
      endpoints = resolver.resolve(destination.address, service, error);
    } else {
      endpoints = tcp::resolver::results_type::create(
          tcp::endpoint(literal, destination.port), destination.address, service);
    }
    if (error) return error;
    return step([&](auto handler) { stream_.async_connect(endpoints, handler); });
  }

  error_code send(const bhttp::request<bhttp::string_body>& message) {
    bhttp::request_serializer<bhttp::string_body> serializer(message);
    return step([&](auto handler) { bhttp::async_write(stream_, serializer, handler); });
  }

  // The whole answer, a chunked body decoded into one piece.
  error_code read_answer(bhttp::response_parser<bhttp::string_body>& parser) {
    beast::flat_buffer buffer;
    buffer.reserve(kReadRoom);
    parser.header_limit(kAnswerHeadLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code error;
    while (!error && !parser.is_done()) {
      error = step([&](auto handler) { bhttp::async_read_some(stream_, buffer, parser, handler); });
    }
    return error;
  }

 private:
  template <class Start>
  error_code step(Start start) {
    error_code result;
    stream_.expires_after(wait_);
    start([&](const error_code& error, auto&&...) { result = error; });
    io_.restart();
    io_.run();
    return result;
  }

  std::chrono::seconds wait_;
  net::io_context io_;
  // Closed when the exchange ends, whichever way.
  beast::tcp_stream stream_{io_};
};

// The target's headers that go back to the screen, in the target's order.
http::Headers copied_headers(const bhttp::response<bhttp::string_body>& answer) {
  http::Headers copied;
  for (const auto& field : answer) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    if (!named_in(name, kDroppedAnswerHeaders))
      copied.add(std::string(name), std::string(field.value()));
  }
  return copied;
}

}  // namespace

void Handler::forward(Target target, bool local) {
  const std::size_t limit = body_limit(request_.path(), local);
  if (request_.content_length().value_or(0) > limit) return send_error(413);

  const Destination destination = destination_of(server_, target);
  auto headers = forwarded_headers(request_.headers());
  if (local) {
    name_target_as_local(headers, destination.port);
  } else if (names_loopback_from_lan(request_)) {
    return send_error(403);
  }
  if (!read_forwarded_body(limit)) return;

  TargetConnection connection(request_.path() == kReviewWindowPath ? kReviewWindowWait
                                                                   : kTargetWait);
  bhttp::response_parser<bhttp::string_body> parser;
  error_code error = connection.connect(destination);
  if (!error)
    error = connection.send(target_request(request_, headers, destination, server_.gateway_key));
  if (!error) error = connection.read_answer(parser);
  if (hung_up(error)) return;
  if (error) return send_error(503, kUnavailable);

  const auto& answer = parser.get();
  http::Headers copied = copied_headers(answer);
  copied.add("Content-Length", std::to_string(answer.body().size()));
  send(static_cast<int>(answer.result_int()), copied, answer.body());
}

bool Handler::read_forwarded_body(std::size_t limit) {
  if (request_.content_length().value_or(0) == 0 &&
      !request_.headers().contains("Transfer-Encoding"))
    return true;
  switch (request_.read_body(limit)) {
    case http::BodyRead::kComplete:
      return true;
    case http::BodyRead::kTooLarge:
      send_error(413);
      return false;
    case http::BodyRead::kMalformed:
      send_error(400);
      return false;
    // A body cut short is never passed on as if it were whole.
    case http::BodyRead::kTruncated:
      return false;
  }
  return false;
}

}  // namespace zivora::table_screens
