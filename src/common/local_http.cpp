/*
 * Performs one blocking JSON exchange with a service over plain HTTP and sorts its failures into a
 * few exception types. json_request checks and builds the whole request as text before it opens a
 * connection, then drives connect, send and read one at a time through run_step on an io_context
 * of its own. A failed step ends in fail, which picks the exception. rethrow_unanswered relies on
 * those types later, in a caller's catch block, to tell silence from an answer.
 */
#include "common/local_http.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/api_error.h"
#include "common/http_client.h"
#include "common/problem_log.h"
#include "platform/errors.h"

namespace zivora::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// The status is itself the error value, so 503 reads "El servicio local respondió HTTP 503".
class LocalHttpCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "local_http"; }
  std::string message(int status) const override {
    return "El servicio local respondió HTTP " + std::to_string(status);
  }
};

// The body's JSON form: ", " and ": " with everything outside ASCII escaped,
// so that the bytes on the wire are pure ASCII.
constexpr json::WriteForm kRequestBody{false, true, ", ", ": "};

// Turns a Boost error into the exception types callers tell apart; `step` goes into the message.
[[noreturn]] void fail(const boost::system::error_code& error, std::string_view step) {
  const std::string context = "Servicio local (" + std::string(step) + ")";
  if (error == beast::error::timeout)
    throw std::system_error(std::make_error_code(std::errc::timed_out), context);
  // Must come before the category test below: end_of_stream belongs to the same Beast HTTP
  // category and would otherwise be reported as a protocol error.
  if (error == beast::http::error::end_of_stream || error == net::error::eof)
    throw std::system_error(std::make_error_code(std::errc::connection_reset), context);
  // bad_version merely supplies the category; any other HTTP parsing error matches too, such as a
  // body cut short.
  if (error.category() == beast::http::make_error_code(beast::http::error::bad_version).category())
    throw LocalProtocolError(context + ": " + error.message());
  // The number is kept, so a refused connection still compares equal to
  // std::errc::connection_refused.
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category())
    throw std::system_error(std::error_code(error.value(), std::system_category()), context);
  // Name resolution and the like: still a service that cannot be reached.
  throw std::system_error(std::make_error_code(std::errc::host_unreachable),
                          context + ": " + error.message());
}

// A space or line break would end the target early within the request line. Taking unsigned char
// keeps bytes from 0x80 up from turning negative and being refused as control characters.
bool framing_safe_target(std::string_view path) {
  return !path.empty() && std::none_of(path.begin(), path.end(),
                                       [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// Five digits at most keep std::stoi from overflowing, and the digit test refuses the signs and
// leading spaces it would accept. 99999 passes here and is refused by the range check in
// json_request.
int port_number(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw InvalidValue("Puerto no numérico: " + std::string(text));
  return std::stoi(std::string(text));
}

std::string request_text(int port, std::string_view path, bool post, const http::Headers& headers,
                         const std::string& host, const std::string& body) {
  if (!framing_safe_target(path)) throw std::invalid_argument("Ruta de solicitud no válida");
  // Names and values are joined into the text unescaped below, so each is checked before anything
  // is written.
  for (const auto& [name, value] : headers) {
    if (!http::valid_header_name(name) || !http::valid_header_value(value))
      throw std::invalid_argument("Cabecera de solicitud no válida: " + name);
  }
  std::string text = std::string(post ? "POST " : "GET ") + std::string(path) + " HTTP/1.1\r\n";
  if (!headers.contains("Host")) {
    // An IPv6 host needs brackets to keep its colons apart from the port's: "::1" with port 8765
    // gives "Host: [::1]:8765".
    const bool v6 = host.find(':') != std::string::npos;
    text += "Host: " + (v6 ? "[" + host + "]" : host);
    if (port != 80) text += ":" + std::to_string(port);
    text += "\r\n";
  }
  if (!headers.contains("Accept-Encoding")) text += "Accept-Encoding: identity\r\n";
  if (post && !headers.contains("Content-Length"))
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// Runs one asynchronous step to its end under the stream's one deadline,
// set when the call began.
template <typename Start>
void run_step(net::io_context& context, std::string_view step, Start start) {
  // The handler writes here by reference, which holds because run() returns after the handler has
  // finished. Its variadic tail lets one lambda serve connect, write and read, whose second
  // arguments differ.
  boost::system::error_code result;
  start([&](const boost::system::error_code& error, auto&&...) { result = error; });
  // run() leaves the context stopped once it has no work; without restart() the next step's run()
  // would return at once, with its handler never called.
  context.restart();
  context.run();
  if (result) fail(result, step);
}

}  // namespace

// Error categories compare by address, so every caller must get this one instance.
const std::error_category& local_http_category() {
  static const LocalHttpCategory category;
  return category;
}

json::Value json_request(int port, std::string_view path, const std::optional<json::Value>& body,
                         const http::Headers& headers, std::chrono::milliseconds timeout,
                         const std::string& host) {
  if (port < 0 || port > 65535)
    throw InvalidValue("Puerto fuera de rango: " + std::to_string(port));
  // Presence of `body` decides between POST and GET, so a JSON null that is present is still
  // posted, as "null".
  const std::string content = body ? json::write(*body, kRequestBody) : std::string();
  const std::string wire = request_text(port, path, body.has_value(), headers, host, content);

  net::io_context context;
  tcp::resolver resolver(context);
  boost::system::error_code error;
  const auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (error) fail(error, "resolver");

  // The stream's socket closes when it goes out of scope, on every path.
  beast::tcp_stream stream(context);
  // One deadline for the whole call: a service that sends a byte now and
  // then cannot stretch it, however many reads that takes.
  stream.expires_after(timeout);
  run_step(context, "conectar", [&](auto handler) { stream.async_connect(endpoints, handler); });
  run_step(context, "enviar",
           [&](auto handler) { net::async_write(stream, net::buffer(wire), handler); });

  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // Reads until the parser has the full message. An answer without a length is complete when the
  // service closes the connection.
  while (!parser.is_done()) {
    run_step(context, "leer",
             [&](auto handler) { beast::http::async_read_some(stream, buffer, parser, handler); });
  }
  // The answer is already complete, so an error from closing is ignored.
  stream.socket().close(error);

  const int status = static_cast<int>(parser.get().result_int());
  if (status >= 400) throw LocalHttpError(status);
  return json::parse_strict(parser.get().body());
}

// Must be called while an exception is being handled, since a bare throw with none ends the
// program. The rethrow inside the try lets the catch clauses sort the failure by type; a type none
// of them names passes through unchanged.
void rethrow_unanswered(const std::string& unavailable, std::string_view call) {
  using Kind = TransportError::Kind;
  // Runs inside a catch clause, while the original failure is still the current exception, so its
  // message can be logged before ApiError takes its place.
  const auto refusal = [&] {
    log_problem(std::string(call) + " sin respuesta", without_tokens(current_exception_message()));
    return ApiError(503, unavailable);
  };
  try {
    throw;
  } catch (const TransportError& failure) {
    const Kind kind = failure.kind();
    if (kind == Kind::kConnect || kind == Kind::kResolve || kind == Kind::kTimeout ||
        kind == Kind::kReset || kind == Kind::kProtocol)
      throw refusal();
    throw;
  } catch (const LocalHttpError&) {
    // LocalHttpError derives from std::system_error, so this clause has to stand before that one;
    // otherwise an answered 404 would become a 503.
    throw;
  } catch (const LocalProtocolError&) {
    throw refusal();
  } catch (const std::system_error&) {
    // json_request's family of a service that did not answer.
    throw refusal();
  }
}

json::Value json_request(std::string_view port, std::string_view path,
                         const std::optional<json::Value>& body, const http::Headers& headers,
                         std::chrono::milliseconds timeout, const std::string& host) {
  return json_request(port_number(port), path, body, headers, timeout, host);
}

}  // namespace zivora::http
