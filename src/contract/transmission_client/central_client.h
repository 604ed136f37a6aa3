#pragma once
// The HTTPS client through which a table or a Center speaks to the central
// authority: one pinned TLS connection per exchange, device-signed requests
// over a fresh challenge each, the boot checkpoint that anchors a trusted
// clock with the authority's signed security state, and the checks that
// decide whether a central access grant may be honoured now.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/http_headers.h"
#include "common/json.h"
#include "contract/transmission_contract/clock.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "platform/mutex.h"

namespace zivora::authority {

// The owner's web session with the account service.
struct OwnerSession {
  std::string token;
  std::string csrf;
};

class CentralClient {
 public:
  using Body = std::optional<json::Value>;

  // The clock of the last successful checkpoint and the snapshot accepted
  // with it, always read and replaced together. A snapshot never changes
  // once accepted, so readers share it instead of copying it at every check.
  struct Trust {
    std::shared_ptr<contract::Clock> clock;
    std::shared_ptr<const json::Value> security_snapshot;
  };

  // Whether `state` lies inside its time window on `clock`, waiting up to a
  // second for a snapshot issued just ahead.
  static bool snapshot_time_valid(const json::Value& state, contract::Clock& clock);

  // Checks its arguments and opens no connection. Fault 422 INVALID_ORIGIN,
  // INVALID_PIN or INVALID_TLS_MODE; a port that is no number throws
  // std::invalid_argument. The key must outlive the client.
  CentralClient(const std::string& origin, std::optional<std::filesystem::path> ca, std::string pin,
                json::Value central_public, std::string device_id,
                std::shared_ptr<const contract::Key> key,
                std::optional<std::string> audience = std::nullopt, bool system_tls = false);

  // One exchange at exactly `target`; the answer object or a Fault.
  json::Value request(const std::string& method, const std::string& target, const Body& body = {},
                      const http::Headers& headers = {}) const;
  // `request` under the contract prefix.
  json::Value raw(const std::string& method, const std::string& target, const Body& body = {},
                  const http::Headers& headers = {}) const;
  // The headers that prove `method` on `target` with `body`, over a fresh
  // challenge; `grant` is a central access grant envelope.
  http::Headers prepare(const std::string& method, const std::string& target, const Body& body = {},
                        const json::Value* grant = nullptr,
                        const http::Headers& extra_headers = {}) const;
  json::Value call(const std::string& method, const std::string& target, const Body& body = {},
                   const json::Value* grant = nullptr) const;
  http::Headers owner_headers(const OwnerSession& session) const;
  json::Value owner_call(const std::string& method, const std::string& target, const Body& body,
                         const OwnerSession& session) const;

  // Anchors `clock` to the authority and installs its snapshot; the clock is
  // left invalidated when anything fails.
  json::Value checkpoint(const json::Value& scope, std::shared_ptr<contract::Clock> clock,
                         std::int64_t previous_security_epoch = 0);
  static void assert_snapshot_progress(const json::Value* old, const json::Value& current);
  json::Value renew(const json::Value& grant);
  json::Value refresh_security(const json::Value& grant);
  json::Value assert_grant(const json::Value& document);
  // The same, for a caller that holds the digest of the document's
  // canonical form already (a delivery checks its grants at every block).
  json::Value assert_grant(const json::Value& document, const std::string& document_sha256);

  Trust trust() const;
  // Puts back a pair read earlier with trust().
  void restore(Trust trust);

  const std::string& origin() const { return origin_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& device_id() const { return device_id_; }
  const json::Value& central_public() const { return central_public_; }
  const std::optional<std::string>& audience() const { return audience_; }
  const contract::Key& key() const { return *key_; }
  // The trust of the TLS line, for a second client of the same authority.
  const std::optional<std::filesystem::path>& ca() const { return ca_; }
  bool system_tls() const { return system_tls_; }

 private:
  // The answer and the snapshot verified in it.
  std::pair<json::Value, std::shared_ptr<const json::Value>> checkpoint_exchange(
      const json::Value& scope, contract::Clock& clock, std::int64_t previous_security_epoch);
  // The trust pair when its clock is ready, else Fault 503 with `message`.
  Trust ready_trust(const char* message) const;

  std::string origin_;
  std::string host_;
  int port_ = 443;
  std::optional<std::filesystem::path> ca_;
  std::string pin_;
  json::Value central_public_;
  // The digest of its canonical form: part of the key of a verified grant.
  std::string central_public_sha256_;
  std::string device_id_;
  std::shared_ptr<const contract::Key> key_;
  bool system_tls_ = false;
  std::optional<std::string> audience_;
  std::string curl_pin_;  // the pin in libcurl's "sha256//" form

  mutable platform::Mutex trust_lock_;
  Trust trust_ GUARDED_BY(trust_lock_);

  platform::Mutex grants_lock_;
  std::map<std::pair<std::string, std::string>, json::Value> verified_grants_
      GUARDED_BY(grants_lock_);
};

}  // namespace zivora::authority
