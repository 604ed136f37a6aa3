#pragma once
// The only road a support report takes off the computer: HTTPS POSTs to the
// support endpoint of a profile, each signed upload or status query preceded
// by a one-use challenge, proved by the installation's device identity. No
// credential, cookie or pin; the certificate is checked against the
// profile's anchor (or the system's store) and the host name.
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"
#include "shared/support/service_origins.h"
#include "shared/support/support_profile.h"

namespace zivora::identity {
class WindowsIdentity;
}

namespace zivora::support {

// A request the endpoint refused; the message is the support code.
class DiagnosticTransportError : public std::runtime_error {
 public:
  explicit DiagnosticTransportError(const std::string& code)
      : std::runtime_error(code), code_(code) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The support code of an HTTP status other than 200 and 201.
std::string refusal_code(int status);

// The support code a failed upload is recorded with: the code a
// DiagnosticTransportError carries when it is known, "SUPPORT-TLS" for a
// handshake or certificate failure, "SUPPORT-DNS" for a name that did not
// resolve, else "SUPPORT-CONNECTION".
std::string failure_code(const std::exception& error);

struct TransportTimeouts {
  // Connecting, and every step in which no byte moves.
  std::chrono::milliseconds step{20000};
  // Each whole exchange: `base` plus `per_16k` for every 16 KiB of body,
  // so that an answer fed a byte at a time cannot hold a pass forever.
  std::chrono::milliseconds base{60000};
  std::chrono::milliseconds per_16k{1000};
};

class DiagnosticTransport {
 public:
  // Checks the profile's origin: InvalidValue "El proveedor no configuró un
  // origen HTTPS de soporte válido." or "Origen de soporte no autorizado.".
  DiagnosticTransport(const SupportProfile& profile, std::string installation_id,
                      const identity::WindowsIdentity& identity, TransportTimeouts timeouts = {});

  // POSTs body to "/api/zivora-support/v1/" + path; the parsed answer.
  // DiagnosticTransportError for a status other than 200 and 201, OsError
  // "Respuesta de soporte demasiado grande." above 65536 bytes,
  // http::TransportError when the exchange fails, InvalidValue for a body
  // that is not JSON.
  json::Value exchange(std::string_view path, const json::Value& body) const;
  // The signed upload of one report archive; the "reports" answer.
  json::Value submit(const std::string& report_id, const std::string& raw) const;
  // The signed status query of a delivered report; the "status" answer.
  json::Value status(const std::string& report_id) const;

  const std::string host;
  const int port;
  const std::string installation;

 private:
  DiagnosticTransport(const UrlParts& origin, const SupportProfile& profile,
                      std::string installation_id, const identity::WindowsIdentity& identity,
                      TransportTimeouts timeouts);
  json::Value challenge() const;

  const identity::WindowsIdentity& identity_;
  const std::string trust_pem_;
  const TransportTimeouts timeouts_;
};

}  // namespace zivora::support
