#include "shared/support/diagnostic_transport.h"

#include <curl/curl.h>

#include <algorithm>

#include "common/http_client.h"
#include "common/sha256.h"
#include "common/zip_archive.h"
#include "contract/identity/base64.h"
#include "contract/identity/verify.h"
#include "contract/identity/windows_identity.h"
#include "platform/errors.h"
#include "shared/support/service_origins.h"
#include "shared/support/support_diagnostics.h"

namespace zivora::support {

namespace {

constexpr std::size_t kMaxAnswer = 65536;
constexpr std::string_view kRoute = "/api/zivora-support/v1/";
constexpr const char* kProduct = "korvane.rur";
constexpr const char* kAudience = "korvane.support.v1";

// The endpoint's origin: https, a host, perhaps a port, nothing else.
UrlParts checked_origin(const SupportProfile& profile) {
  const json::Value& record = profile.record;
  const json::Value base =
      record.is_object() ? record.value("baseUrl", json::Value("")) : json::Value("");
  const std::string text = base.is_string() ? base.get<std::string>() : std::string();
  const char* invalid = "El proveedor no configuró un origen HTTPS de soporte válido.";
  UrlParts parts;
  try {
    parts = split_url(text);
  } catch (const InvalidValue&) {
    throw InvalidValue(invalid);
  }
  if (parts.scheme != "https" || parts.host.empty() || (parts.user && !parts.user->empty()) ||
      (parts.password && !parts.password->empty()) || !parts.query.empty() ||
      !parts.fragment.empty() || !(parts.path.empty() || parts.path == "/")) {
    throw InvalidValue(invalid);
  }
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const json::Value allowed =
      record.is_object() ? record.value("allowedOrigins", json::Value::array()) : json::Value();
  const bool listed = allowed.is_array() &&
                      std::any_of(allowed.begin(), allowed.end(),
                                  [&](const json::Value& origin) { return origin == trimmed; });
  if (!listed) throw InvalidValue("Origen de soporte no autorizado.");
  return parts;
}

json::Value member(const json::Value& answer, const char* name) {
  if (!answer.is_object() || !answer.contains(name)) {
    throw InvalidValue(std::string("Respuesta de soporte sin ") + name);
  }
  return answer[name];
}

}  // namespace

std::string refusal_code(int status) {
  switch (status) {
    case 401:
    case 403:
      return "SUPPORT-AUTH";
    case 413:
      return "SUPPORT-SIZE";
    case 429:
      return "SUPPORT-RATE";
    case 507:
      return "SUPPORT-SPACE";
    default:
      return "SUPPORT-SERVER";
  }
}

std::string failure_code(const std::exception& error) {
  if (const auto* refused = dynamic_cast<const DiagnosticTransportError*>(&error)) {
    if (error_message(refused->code())) return refused->code();
  }
  if (const auto* transport = dynamic_cast<const http::TransportError*>(&error)) {
    if (transport->tls()) return "SUPPORT-TLS";
    if (transport->kind() == http::TransportError::Kind::kResolve) return "SUPPORT-DNS";
  }
  return "SUPPORT-CONNECTION";
}

DiagnosticTransport::DiagnosticTransport(const SupportProfile& profile, std::string installation_id,
                                         const identity::WindowsIdentity& identity,
                                         TransportTimeouts timeouts)
    : DiagnosticTransport(checked_origin(profile), profile, std::move(installation_id), identity,
                          timeouts) {}

DiagnosticTransport::DiagnosticTransport(const UrlParts& origin, const SupportProfile& profile,
                                         std::string installation_id,
                                         const identity::WindowsIdentity& identity,
                                         TransportTimeouts timeouts)
    : host(origin.host),
      port(origin.port.value_or(0) == 0 ? 443 : *origin.port),
      installation(std::move(installation_id)),
      identity_(identity),
      trust_pem_(profile.trust_pem),
      timeouts_(timeouts) {}

json::Value DiagnosticTransport::exchange(std::string_view path, const json::Value& body) const {
  http::ClientRequest request;
  request.method = "POST";
  const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  request.url =
      "https://" + authority + ":" + std::to_string(port) + std::string(kRoute) + std::string(path);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Accept-Encoding", "identity");
  request.body = json::write(body, json::kSpacedAscii);
  request.stall_timeout = timeouts_.step;
  request.timeout = timeouts_.base + timeouts_.per_16k * (request.body.size() / 16384);
  if (!trust_pem_.empty()) request.ca_pem = trust_pem_;
  request.max_response_bytes = kMaxAnswer;
  http::ClientResponse answer;
  try {
    answer = http::fetch(request);
  } catch (const http::TransportError& error) {
    if (error.kind() == http::TransportError::Kind::kTooLarge) {
      throw OsError("Respuesta de soporte demasiado grande.");
    }
    throw;
  }
  if (answer.status != 200 && answer.status != 201) {
    throw DiagnosticTransportError(refusal_code(answer.status));
  }
  try {
    return json::Value::parse(answer.body);
  } catch (const json::Value::parse_error&) {
    throw InvalidValue("Respuesta de soporte no es JSON.");
  }
}

json::Value DiagnosticTransport::challenge() const {
  return exchange("challenge", {{"installationId", installation}, {"product", kProduct}});
}

json::Value DiagnosticTransport::submit(const std::string& report_id,
                                        const std::string& raw) const {
  const json::Value opened = challenge();
  json::Value payload = {{"kind", "korvane.support.upload.v1"},
                         {"product", kProduct},
                         {"audience", kAudience},
                         {"requestId", report_id},
                         {"installationId", installation},
                         {"challengeId", member(opened, "challengeId")},
                         {"nonce", member(opened, "nonce")},
                         {"zipSha256", sha256_hex(raw)},
                         {"severity", "warning"},
                         {"screenshotAuthorized", false}};
  {
    const zip::ArchiveReader reader(raw);
    const auto names = reader.names();
    payload["screenshotAuthorized"] =
        std::find(names.begin(), names.end(), "screenshot.jpg") != names.end();
    const json::Value summary = json::Value::parse(reader.read("summary.json"));
    if (!summary.is_object()) throw InvalidValue("summary.json no es un objeto");
    if (summary.value("critical", json::Value(nullptr)) == json::Value(true)) {
      payload["severity"] = "critical";
    }
  }
  const std::string proof = identity_.sign(identity::canonical(payload));
  return exchange("reports",
                  {{"payload", payload}, {"proof", proof}, {"zip", identity::base64_encode(raw)}});
}

json::Value DiagnosticTransport::status(const std::string& report_id) const {
  const json::Value opened = challenge();
  const json::Value payload = {{"kind", "korvane.support.status.v1"},
                               {"product", kProduct},
                               {"audience", kAudience},
                               {"installationId", installation},
                               {"challengeId", member(opened, "challengeId")},
                               {"nonce", member(opened, "nonce")},
                               {"reportId", report_id}};
  const std::string proof = identity_.sign(identity::canonical(payload));
  return exchange("status", {{"payload", payload}, {"proof", proof}});
}

}  // namespace zivora::support
