#include "contract/field_owner/field_connection.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <regex>

#include "base/center_profile/center_profile.h"
#include "contract/identity/base64.h"
#include "platform/errors.h"

namespace zivora::field_owner {

namespace {

using json::Value;

constexpr const char* kFieldRefused = "Falta la conexión HTTPS de campo aprobada";
constexpr const char* kPlatformRefused = "Falta la conexión HTTPS de cuentas aprobada";

struct Origin {
  std::string host;
  int port = 443;
};

// Host and port of one of the build's own origins; 443 when none is named.
std::optional<Origin> parse_origin(const Value& origin) {
  if (!origin.is_string()) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, origin.get<std::string>().c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (!scheme || *scheme != "https" || !host || host->empty()) return std::nullopt;
  Origin parsed{*host, 443};
  if (const auto port = part(CURLUPART_PORT)) parsed.port = std::stoi(*port);
  return parsed;
}

// The member as text when it is one; absent members and other kinds fail
// every comparison.
std::optional<std::string> text(const Value& profile, const char* name) {
  const auto found = profile.find(name);
  if (found == profile.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

bool is_pin(const std::optional<std::string>& pin) {
  static const std::regex kPin("[0-9a-f]{64}");
  return pin && std::regex_match(*pin, kPin);
}

// Equal to the build's own member of that name, which must itself be text.
bool build_value(const Value& profile, const char* name) {
  const auto built = text(center_profile::PROFILE(), name);
  const auto given = text(profile, name);
  return built && given && *built == *given;
}

std::string curl_pin(const std::string& hex_pin) {
  std::string raw;
  for (std::size_t i = 0; i < hex_pin.size(); i += 2) {
    raw.push_back(char(std::stoi(hex_pin.substr(i, 2), nullptr, 16)));
  }
  return "sha256//" + identity::base64_encode(raw);
}

}  // namespace

PinnedConnection::PinnedConnection(std::string host, int port, std::string pin,
                                   std::chrono::milliseconds timeout)
    : host_(std::move(host)), port_(port), approved_pin_(std::move(pin)), timeout_(timeout) {}

http::ClientRequest PinnedConnection::request(const std::string& path,
                                              std::chrono::milliseconds deadline) const {
  http::ClientRequest request;
  request.method = "POST";
  const bool literal_v6 = host_.find(':') != std::string::npos && host_.front() != '[';
  request.url =
      "https://" + (literal_v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_) + path;
  http::trust_system(request);
  request.verify_host = true;
  request.pinned_public_key = curl_pin(approved_pin_);
  request.follow_redirects = false;
  request.timeout = deadline;
  request.stall_timeout = timeout_;
  return request;
}

PinnedConnection connection(const Value& profile, std::chrono::milliseconds timeout,
                            const std::string& service) {
  const bool field_approved =
      profile.is_object() && profile.value("fieldPilot", Value()) == Value(true) &&
      profile.at("fieldPilot").is_boolean() && build_value(profile, "commercialOrigin") &&
      text(profile, "authorityOrigin") == text(profile, "commercialOrigin") &&
      text(profile, "tlsMode") == std::optional<std::string>("system") &&
      is_pin(text(profile, "tlsSpkiSha256DER"));
  if (!field_approved) throw InvalidValue(kFieldRefused);

  if (service == "field") {
    const auto origin = parse_origin(center_profile::PROFILE().value("commercialOrigin", Value()));
    if (!origin) throw InvalidValue(kFieldRefused);
    return PinnedConnection(origin->host, origin->port, *text(profile, "tlsSpkiSha256DER"),
                            timeout);
  }
  if (service == "platform" && build_value(profile, "platformOrigin") &&
      is_pin(text(profile, "platformTlsSpkiSha256DER"))) {
    const auto origin = parse_origin(center_profile::PROFILE().value("platformOrigin", Value()));
    if (!origin) throw InvalidValue(kPlatformRefused);
    return PinnedConnection(origin->host, origin->port, *text(profile, "platformTlsSpkiSha256DER"),
                            timeout);
  }
  throw InvalidValue(kPlatformRefused);
}

}  // namespace zivora::field_owner
