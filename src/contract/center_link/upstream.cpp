/*
 * Makes one request to a table and sorts what comes back. Headers, connection and body text are
 * prepared outside the try block, so an exception from either factory reaches the caller
 * unchanged. Network and JSON failures are translated only for the exchange and the parse. The
 * HTTP status is judged last, once the body has been parsed.
 */
#include "contract/center_link/upstream.h"

#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "contract/center_link/center_error.h"

namespace zivora::center_link {
namespace {

constexpr const char* kNoAnswer = "No responde la mesa. Revisa su red y la dirección IP.";

}  // namespace

json::Value upstream(const std::string& base, const std::string& path,
                     const std::optional<json::Value>& body, const std::string& token,
                     double timeout, const ConnectionFactory& connection_factory,
                     const HeadersFactory& headers_factory) {
  http::Headers headers{{"X-Zivora-Center", "1"}, {"Content-Type", "application/json"}};
  if (!token.empty()) headers.add("Authorization", "Bearer " + token);
  // The factory's result replaces the whole set, so it has to carry over whichever default headers
  // should still be sent.
  if (headers_factory) headers = headers_factory(path, body, headers);

  std::unique_ptr<TableConnection> connection;
  if (connection_factory) {
    connection = connection_factory(timeout);
  } else {
    connection = plain_connection(base, timeout);
  }
  std::optional<std::string> text;
  if (body) text = json::write(*body, json::kSpacedAscii);

  json::Value answer;
  int status = 0;
  try {
    const TableAnswer got = connection->exchange(body ? "POST" : "GET", "/api/v1/obs-local/" + path,
                                                 headers, text, kTableAnswerLimit);
    connection->close();
    // Tested before parsing, so an oversized answer gives 502 whether or not its text would parse.
    if (got.too_large) throw CenterError(502, "Respuesta de mesa demasiado grande");
    answer = json::parse_strict(got.body);
    status = got.status;
  } catch (const CenterError&) {
    throw;
  } catch (const boost::system::system_error&) {
    throw CenterError(503, kNoAnswer);
  } catch (const InvalidValue&) {
    throw CenterError(503, kNoAnswer);
  }
  // A 404 with {"error": "x"} becomes CenterError(404, "x"). A 404 with an HTML body never gets
  // this far, as the parse has already ended in 503.
  if (status >= 400) {
    if (!answer.is_object()) throw std::runtime_error("Respuesta de error de la mesa sin objeto");
    const auto error = answer.find("error");
    throw CenterError(status, error != answer.end() && error->is_string()
                                  ? error->get<std::string>()
                                  : std::string("Mesa no disponible"));
  }
  return answer;
}

}  // namespace zivora::center_link
