#include "contract/field_owner/field_exchange.h"

#include <memory>
#include <regex>

#include "common/case_fold.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "contract/identity/verify.h"
#include "platform/ascii_text.h"

namespace zivora::field_owner {

namespace {

using json::Value;
using Kind = http::TransportError::Kind;

constexpr const char* kCertificate =
    "El sistema no pudo validar el certificado aprobado de Korvane. Comprueba fecha y hora; si son "
    "correctas, comparte este código con soporte. [ACCESS-CERTIFICATE]";
constexpr const char* kTls =
    "La conexión segura con Korvane no se pudo establecer. Comprueba la protección HTTPS del "
    "equipo y comparte este código con soporte. [ACCESS-TLS]";
constexpr const char* kDns =
    "Esta PC no pudo localizar el servidor de Korvane. Comprueba Internet y DNS, y vuelve a "
    "entrar. [ACCESS-DNS]";
constexpr const char* kTimeout =
    "El servidor de Korvane no respondió a tiempo. Comprueba Internet y vuelve a entrar. "
    "[ACCESS-TIMEOUT]";
constexpr const char* kConnection =
    "Zivora no pudo comunicarse con Korvane desde esta PC. Comprueba la conexión de red y "
    "comparte este código si continúa. [ACCESS-CONNECTION]";

const std::map<std::string, std::string>& refusal_messages() {
  static const std::map<std::string, std::string> messages = {
      {"LOGIN_FAILED",
       "El servidor rechazó el correo o la contraseña. Usa los mismos datos con los que entras al "
       "Panel y comprueba el teclado antes de repetir. [ACCESS-CREDENTIALS]"},
      {"RATE_LIMIT",
       "Hubo demasiados intentos de acceso. Espera un minuto y vuelve a entrar. [ACCESS-LIMIT]"},
      {"SESSION_EXPIRED",
       "La sesión de la cuenta Korvane venció. Cierra la sesión en el sistema y vuelve a entrar. "
       "[ACCESS-EXPIRED]"},
  };
  return messages;
}

std::string path_of(bool second_version, const std::string& service, const std::string& route) {
  if (!second_version) return "/api/field-review/" + route;
  if (service == "platform" && route == "login") return "/api/zivora-demo/v2/setup-login";
  return "/api/zivora-demo/v2/" + route;
}

// The error code of a refusal, read from at most kMaxRefusalRead bytes;
// empty when it cannot be read.
std::string refusal_code(http::Stream& stream) {
  std::string text;
  try {
    while (text.size() < kMaxRefusalRead) {
      const std::string piece = stream.read(kMaxRefusalRead - text.size());
      if (piece.empty()) break;
      text += piece;
    }
  } catch (const std::exception&) {
    return {};
  }
  const Value parsed = Value::parse(text, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return {};
  const auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return {};
  return code->get<std::string>();
}

std::string refusal_message(const std::string& code, const std::string& service,
                            const std::string& route, int status) {
  const auto known = refusal_messages().find(code);
  if (known != refusal_messages().end()) return known->second;
  if (service == "platform" && route == "login" && status == 403) {
    return "Esta cuenta no puede vincular este equipo; usa la cuenta propia del negocio. "
           "[ACCESS-ACCOUNT]";
  }
  return "El servicio rechazó la operación. Vuelve a iniciar sesión. [ACCESS-HTTP-" +
         std::to_string(status) + "]";
}

std::string media_type(const http::Headers& headers) {
  std::string type = headers.value("Content-Type");
  type = type.substr(0, type.find(';'));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
  return ascii_lower(type);
}

std::string read_body(http::Stream& stream, std::chrono::milliseconds deadline_after) {
  const double deadline = monotonic_now() + deadline_after.count() / 1000.0;
  std::string body;
  for (;;) {
    if (monotonic_now() > deadline) throw FieldSessionError("El servicio tardó demasiado");
    const std::string piece =
        stream.read(std::min<std::size_t>(8192, kMaxReplyBody + 1 - body.size()));
    if (piece.empty()) break;
    body += piece;
    if (body.size() > kMaxReplyBody) throw FieldSessionError("Respuesta demasiado grande");
  }
  return body;
}

std::string translate(const http::TransportError& error) {
  switch (error.kind()) {
    case Kind::kCertificate:
      return kCertificate;
    case Kind::kTls:
      return kTls;
    case Kind::kResolve:
      return kDns;
    case Kind::kTimeout:
      return kTimeout;
    default:
      return kConnection;
  }
}

}  // namespace

const std::map<std::string, std::set<std::string>>& ROUTES() {
  static const std::map<std::string, std::set<std::string>> routes = {
      {"platform", {"login", "owner-context", "identity"}},
      {"field", {"challenge", "exchange", "bootstrap"}},
  };
  return routes;
}

Value wire_version(const Value& profile) {
  return profile.is_object() ? profile.value("demoWireVersion", Value(1)) : Value(1);
}

bool second_wire_version(const Value& profile) { return wire_version(profile) == Value(2); }

bool _has_account_secret(const Value& value) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      const std::string folded = case_folded(name);
      if (folded == "password" || folded == "password_hash" || folded == "cookie" ||
          folded == "csrf" || _has_account_secret(member)) {
        return true;
      }
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (_has_account_secret(element)) return true;
    }
  }
  return false;
}

bool _uuid(const Value& value) {
  static const std::regex kCanonical(
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), kCanonical);
}

ExchangeReply exchange(const Value& profile, const std::string& service, const std::string& route,
                       const Value& body, const Credentials& credentials,
                       const ExchangeLimits& limits) {
  const auto routes = ROUTES().find(service);
  if (routes == ROUTES().end() || !routes->second.contains(route) || !body.is_object()) {
    throw FieldSessionError("La operación no está disponible");
  }
  const bool has_cookie = !credentials.cookie.empty();
  const bool has_csrf = !credentials.csrf.empty();
  const bool has_token = !credentials.token.empty();
  if (service == "field" &&
      (has_cookie || has_csrf || _has_account_secret(body) || body.contains("email"))) {
    throw FieldSessionError("No se pueden enviar credenciales de la cuenta al servicio de Zivora");
  }
  const bool second_version = second_wire_version(profile);
  if (service == "platform" && has_token && !second_version) {
    throw FieldSessionError("La sesión de Zivora no se envía al panel");
  }
  if (second_version && (has_cookie || has_csrf)) {
    throw FieldSessionError("La solicitud requiere la sesión nativa de la cuenta Korvane");
  }

  http::Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (service == "platform" && !second_version) {
    const auto origin = profile.is_object() ? profile.find("platformOrigin") : profile.end();
    if (!profile.is_object() || origin == profile.end() || !origin->is_string()) {
      throw InvalidValue("El perfil no nombra la plataforma de cuentas");
    }
    headers.add("Origin", origin->get<std::string>());
    if (has_cookie) headers.add("Cookie", credentials.cookie);
    if (has_csrf) headers.add("X-CSRF-Token", credentials.csrf);
  } else if (has_token) {
    headers.add("Authorization", "Bearer " + credentials.token);
  }
  std::string payload = identity::canonical(body);
  if (payload.size() > kMaxRequestBody) throw FieldSessionError("Solicitud demasiado grande");

  try {
    const PinnedConnection line = connection(profile, limits.timeout, service);
    // One deadline for the exchange: the connection's time for connecting
    // and the answer's head, then the time the body may take.
    http::ClientRequest request = line.request(path_of(second_version, service, route),
                                               limits.timeout + limits.body_deadline);
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    request.body = std::move(payload);
    const std::unique_ptr<http::Stream> stream = http::Stream::open(request);
    if (stream->status() != 200) {
      const std::string code = refusal_code(*stream);
      throw FieldSessionError(refusal_message(code, service, route, stream->status()));
    }
    if (media_type(stream->headers()) != "application/json") {
      throw FieldSessionError("El servicio no devolvió una respuesta válida");
    }
    const std::string text = read_body(*stream, limits.body_deadline);
    Value reply;
    try {
      reply = json::parse_strict(text);
    } catch (const std::exception&) {
      throw FieldSessionError(kConnection);
    }
    if (!reply.is_object()) throw FieldSessionError(kConnection);
    std::string set_cookie;
    if (service == "platform" && route == "login") {
      for (const std::string& value : stream->headers().get_all("Set-Cookie")) {
        set_cookie += (set_cookie.empty() ? "" : ", ") + value;
      }
    }
    return ExchangeReply{std::move(reply), std::move(set_cookie)};
  } catch (const FieldSessionError&) {
    throw;
  } catch (const http::TransportError& error) {
    throw FieldSessionError(translate(error));
  } catch (const std::exception&) {
    throw FieldSessionError(kConnection);
  }
}

}  // namespace zivora::field_owner
