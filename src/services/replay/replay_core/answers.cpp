// The replay service's answers: whole ones, streamed ones and the
// cross-origin headers of the table-screen paths. Below the components that
// answer through the Responder; the routing lies above them, in handler.cpp.
#include <charconv>
#include <optional>

#include "common/config_text.h"
#include "common/http_responses.h"
#include "platform/ascii_text.h"
#include "services/replay/replay_core/responder.h"

namespace zivora::replay {
namespace {

// The SHA-256 of the one inline style of web/replay.html, in CSP form; a
// test compares it with the page file.
constexpr const char* kInlineStyleHash = "'sha256-V8QQ0bM8vK+sYGxIPWsoI2Yh4qMjP/+s12MYfNsLYGE='";
constexpr const char* kTableScreenPaths[] = {"/api/table-review/", "/table-review-media/",
                                             "/device-live/"};

// scheme, host (lower case, IPv6 without brackets) and explicit port of an
// Origin; nothing when it does not read as one.
struct Origin {
  std::string scheme;
  std::string host;
  std::optional<int> port;
};
std::optional<Origin> parse_origin(const std::string& text) {
  const auto colon = text.find("://");
  if (colon == std::string::npos) return std::nullopt;
  Origin origin{ascii_lower(text.substr(0, colon)), {}, {}};
  std::string rest = text.substr(colon + 3);
  // Without a path, query or fragment the search returns npos, and substr then keeps the whole
  // text.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string port_text;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    origin.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port_text = rest.substr(close + 2);
    }
  } else {
    // With no colon, `at` is npos and the whole rest becomes the host. "localhost:" leaves the
    // port text empty, which counts as no port.
    const auto at = rest.rfind(':');
    origin.host = rest.substr(0, at);
    if (at != std::string::npos) port_text = rest.substr(at + 1);
  }
  origin.host = ascii_lower(origin.host);
  // The number must use up the whole text: "80x" stops early and "70000" exceeds the range, and
  // either one rejects the entire Origin, not just its port.
  if (!port_text.empty()) {
    int port = -1;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
        port > 65535)
      return std::nullopt;
    origin.port = port;
  }
  return origin;
}

}  // namespace

const std::string& content_security_policy() {
  static const std::string policy =
      std::string("default-src 'self'; script-src 'self'; style-src 'self' ") + kInlineStyleHash +
      "; media-src http: https:; img-src 'self'; connect-src 'self'; object-src 'none'; "
      "base-uri 'none'";
  return policy;
}

void Responder::send(int status, const json::Value& value, const http::Headers& headers) {
  send(status, json::answer_text(value), "application/json", headers);
}

// `size` must be the exact byte count of the body that follows, since it becomes the
// Content-Length.
http::Headers whole_answer_headers(const std::string& mime, std::size_t size) {
  return {{"Content-Type", mime},
          {"Content-Length", std::to_string(size)},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"},
          {"X-Content-Type-Options", "nosniff"},
          {"Content-Security-Policy", content_security_policy()}};
}

// The cross-origin headers go in last, after the caller's extras. A write that fails surfaces as
// ClientGone, so code after a send runs only when the answer went out.
void Responder::send(int status, std::string_view body, const std::string& mime,
                   const http::Headers& extra) {
  http::Headers headers = whole_answer_headers(mime, body.size());
  for (const auto& [name, value] : extra) headers.add(name, value);
  end_headers(headers);
  if (!response.send(status, headers, body)) throw ClientGone();
}

void Responder::end_headers(http::Headers& headers) const {
  const std::string origin_text = request.header("Origin");
  const std::string& path = request.path();
  bool table_screen = false;
  for (const char* prefix : kTableScreenPaths) table_screen |= path.starts_with(prefix);
  if (!table_screen) return;
  const auto origin = parse_origin(origin_text);
  if (!origin || origin->scheme != "http" || !origin->port) return;
  const json::Value& config = replay.config;
  const std::string host = config_text(config, "host", "");
  const std::string lan = config_text(config, "lanHost", "");
  const bool known_host = origin->host == "localhost" || (!host.empty() && origin->host == host) ||
                          (!lan.empty() && origin->host == lan);
  const int table_port = std::stoi(config_text(config, "port", "8765"));
  if (!known_host || (*origin->port != table_port && *origin->port != 8775)) return;
  // The Origin is echoed exactly as received because browsers refuse the "*" wildcard for requests
  // with credentials. As the answer then depends on the caller, Vary keeps a cache from handing it
  // to another origin.
  headers.add("Access-Control-Allow-Origin", origin_text);
  headers.add("Access-Control-Allow-Credentials", "true");
  headers.add("Vary", "Origin");
}

// Begins a streamed answer. Unlike send(), it adds none of the whole-answer headers, so the caller
// passes its own content type and cache rules.
void Responder::start(int status, http::Headers headers) {
  end_headers(headers);
  if (!response.start(status, headers)) throw ClientGone();
}

}  // namespace zivora::replay
