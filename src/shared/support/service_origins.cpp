/*
 * Decides whether a registry of service origins is acceptable, and holds the URL splitter that the
 * decision rests on. validate_registry works from the outside in: schema, service names, then each
 * service's origins and its base URL. Each origin goes through approved_origin, which has
 * split_url take it apart and then tests the parts. Nothing is kept between calls, and the first
 * broken rule ends the check with an exception.
 */
#include "shared/support/service_origins.h"

#include <algorithm>

#include "platform/errors.h"

namespace zivora::support {

namespace {

const std::vector<std::string> SERVICES = {"accounts", "updates", "support", "legal", "website"};

bool approved_origin(const json::Value& origin) {
  if (!origin.is_string()) throw TypeError("Origen HTTPS inválido");
  const UrlParts parts = split_url(origin.get_ref<const std::string&>());
  return parts.scheme == "https" && !parts.host.empty() && (!parts.user || parts.user->empty()) &&
         (!parts.password || parts.password->empty()) && parts.query.empty() &&
         parts.fragment.empty() && (parts.path.empty() || parts.path == "/") &&
         (!parts.port || *parts.port == 443);
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  const auto colon = url.find(':');
  // Text before the first colon is a scheme only if it starts with a letter and holds scheme
  // characters throughout. "localhost:8080" thus yields scheme "localhost", path "8080" and no
  // host.
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + colon, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    parts.scheme = std::string(url.substr(0, colon));
    for (char& c : parts.scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    rest = url.substr(colon + 1);
  }
  // The fragment is cut before the query, so a "?" behind the "#" stays in it: "/p?a#b?c" gives
  // query "a" and fragment "b?c".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.rfind("//", 0) == 0) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" ends the user information, so "a@b@host" has user "a@b" and host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      const auto split = info.find(':');
      parts.user = std::string(info.substr(0, split));
      if (split != std::string_view::npos) parts.password = std::string(info.substr(split + 1));
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) throw InvalidValue("Invalid IPv6 URL");
      parts.host = std::string(authority.substr(1, close - 1));
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after.front() == ':') port = after.substr(1);
    } else {
      if (authority.find(']') != std::string_view::npos) throw InvalidValue("Invalid IPv6 URL");
      const auto last = authority.rfind(':');
      parts.host = std::string(authority.substr(0, last));
      if (last != std::string_view::npos) port = authority.substr(last + 1);
    }
    for (char& c : parts.host) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (!port.empty()) {
      // The length test keeps std::stoi within int; "99999" passes it and fails the range test
      // below. An empty port, as in "host:", skips this block and stays absent.
      if (port.size() > 5 ||
          !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw InvalidValue("Port could not be cast to integer value");
      }
      const int number = std::stoi(std::string(port));
      if (number > 65535) throw InvalidValue("Port out of range 0-65535");
      parts.port = number;
    }
  }
  parts.path = std::string(rest);
  return parts;
}

const json::Value& validate_registry(const json::Value& registry) {
  if (!registry.is_object() ||
      registry.value("schema", json::Value(nullptr)) != "korvane.service-origins.v1") {
    throw InvalidValue("Registro de servicios inválido");
  }
  const json::Value services = registry.value("services", json::Value::object());
  if (!services.is_object()) throw InvalidValue("Servicio desconocido");
  // All names are checked before any entry, so an unknown service is reported ahead of a malformed
  // list.
  for (const auto& [name, entry] : services.items()) {
    if (std::find(SERVICES.begin(), SERVICES.end(), name) == SERVICES.end()) {
      throw InvalidValue("Servicio desconocido");
    }
  }
  for (const auto& [name, entry] : services.items()) {
    if (!entry.is_object() || !entry.contains("allowedOrigins") ||
        !entry["allowedOrigins"].is_array()) {
      throw InvalidValue("Lista de orígenes requerida");
    }
    const json::Value& origins = entry["allowedOrigins"];
    for (const json::Value& origin : origins) {
      if (!approved_origin(origin)) throw InvalidValue("Origen HTTPS inválido");
    }
    const json::Value base = entry.value("baseUrl", json::Value(nullptr));
    if (std::find(origins.begin(), origins.end(), base) == origins.end()) {
      throw InvalidValue("Origen fuera del registro aprobado");
    }
  }
  return registry;
}

}  // namespace zivora::support
