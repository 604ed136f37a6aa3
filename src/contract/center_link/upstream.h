#pragma once
// One JSON call from the Center to a table's routes under
// "/api/v1/obs-local/": the Center's marker, the table token, a bounded
// answer, and every failure turned into a CenterError with a Spanish message
// for the operator.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http_headers.h"
#include "common/json.h"
#include "contract/center_link/table_connection.h"

namespace zivora::center_link {

inline constexpr std::size_t kTableAnswerLimit = 65536;

using ConnectionFactory = std::function<std::unique_ptr<TableConnection>(double timeout)>;
using HeadersFactory = std::function<http::Headers(
    const std::string& path, const std::optional<json::Value>& body, const http::Headers& headers)>;

// GET without a body, POST of the body's JSON text (", " and ": ", every
// non-ASCII character escaped) with one. Headers: X-Zivora-Center "1",
// Content-Type "application/json" and, for a non-empty token,
// Authorization "Bearer <token>"; a headers factory returns the headers
// sent instead. Without a connection factory the connection is plain, to
// safe_base of `base`.
// Returns the parsed answer of a status below 400. Throws CenterError 502
// "Respuesta de mesa demasiado grande" past kTableAnswerLimit bytes, the
// table's status and "error" ("Mesa no disponible" without one) for 400 or
// more, and 503 "No responde la mesa. Revisa su red y la dirección IP." for
// a network failure or an answer that is not JSON. An error answer whose
// JSON is not an object passes as an unexpected failure.
json::Value upstream(const std::string& base, const std::string& path,
                     const std::optional<json::Value>& body = std::nullopt,
                     const std::string& token = {}, double timeout = kTableTimeout,
                     const ConnectionFactory& connection_factory = {},
                     const HeadersFactory& headers_factory = {});

}  // namespace zivora::center_link
