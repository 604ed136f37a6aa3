#pragma once
// The pinned HTTPS line to the field service and the account platform.
//
// A profile opens a line only when it names exactly the deployment compiled
// into this build (center_profile::PROFILE): its origins, the system trust mode and
// well-formed pins. The line then trusts the system's authorities with the
// host name checked, and on top requires the server's key to match the
// approved pin; libcurl compares the pin right after the handshake, so a
// server that fails it never receives a byte of the request.
#include <chrono>
#include <memory>
#include <string>

#include "common/http_client.h"
#include "common/json.h"

namespace zivora::field_owner {

inline constexpr std::chrono::seconds kConnectionTimeout{12};

// What one exchange needs to reach one service. Connects nothing by itself.
class PinnedConnection {
 public:
  PinnedConnection(std::string host, int port, std::string pin, std::chrono::milliseconds timeout);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The approved pin: 64 lower-case hexadecimal digits.
  const std::string& approved_pin() const { return approved_pin_; }

  // A POST to `path` on this line: system trust, host check, the pin,
  // `deadline` for the whole exchange and the time-out on connecting and on
  // every stalled read or write within it; no redirection, proxy, cookie jar
  // or retry (the client keeps none). Opened with http::Stream::open, whose
  // connect step fails with TransportError kCertificate when the server's
  // key is not the pin.
  http::ClientRequest request(const std::string& path, std::chrono::milliseconds deadline) const;

 private:
  std::string host_;
  int port_;
  std::string approved_pin_;
  std::chrono::milliseconds timeout_;
};

// The line to `service` ("field" or "platform") for `profile`. Throws
// zivora::InvalidValue "Falta la conexión HTTPS de campo aprobada" or "Falta
// la conexión HTTPS de cuentas aprobada" for a profile or service it refuses.
PinnedConnection connection(const json::Value& profile,
                            std::chrono::milliseconds timeout = kConnectionTimeout,
                            const std::string& service = "field");

}  // namespace zivora::field_owner
