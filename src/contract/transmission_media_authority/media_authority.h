#pragma once
// The table's gate for a Center's private video: a Center's media request
// is admitted only while the central authority vouches for this table (a
// current, signed table binding), for the Center (its central grants) and
// for the request itself (a micro grant and a possession proof over a
// one-time challenge). Each admitted request gets a guard that re-checks
// all of it before every block written, so a revocation, an expired
// document or a changed channel stops the delivery mid-way.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/http_headers.h"
#include "common/json.h"
#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/clock.h"
#include "platform/mutex.h"

namespace zivora::authority {

// A Center's two central grant documents as a channel keeps them, with the
// SHA-256 of each one's RFC 8785 form, taken once when they are received.
struct GrantDocuments {
  GrantDocuments(json::Value parent, json::Value access);
  json::Value parent;
  json::Value access;
  std::string parent_sha256;
  std::string access_sha256;
};

// What the table binding, the security snapshot and the trusted clock vouch
// for together: the binding reference and the verified payloads of both
// grants, as the central client's assert_grant returns them.
struct CheckedGrants {
  json::Value binding;
  json::Value parent;
  json::Value access;
};

class MediaAuthority {
 public:
  // Called before each bounded block with the caller's channel record of
  // the moment; throws the Fault that ends the delivery.
  using Guard = std::function<void(const json::Value& current_channel)>;

  // Open challenges: stored request (with its issued "nonce") and expiry.
  struct Challenge {
    json::Value request;
    double expiry = 0;
  };

  // `client` is the table's own, built for this installation's audience and
  // device key, and must outlive the authority. Fault 422 for a scope that
  // is no scope record, 403 "Wrong V audience or key" for a client of
  // another installation or key. No clock: one on the system's time.
  MediaAuthority(CentralClient& client, json::Value scope, std::string installation,
                 json::Value device_key, std::string tls_pin,
                 std::shared_ptr<contract::Clock> clock = nullptr);

  // Suspend and resume notices: the trusted time ends until a checkpoint.
  void invalidate() noexcept;
  // Obtains the table binding and a trusted clock from the authority. With
  // `preserve_on_unavailable`, an unreachable authority leaves the earlier
  // binding, clock and snapshot in force (unless power changed meanwhile).
  void checkpoint(bool preserve_on_unavailable = false) EXCLUDES(lock_);
  // The current binding reference {table_id, installation_id, device_id,
  // binding_revision}, or the Fault that says why there is none.
  json::Value binding_current() EXCLUDES(lock_);

  // The answer to a Center's challenge request.
  json::Value challenge(const json::Value& body) EXCLUDES(lock_);
  // Admits one media request; `headers` as received, each field line in
  // order. `private_resource` is "manifest", "init" or "segments/<name>".
  // The guard takes the lock itself.
  Guard authorize(const json::Value& parent, const json::Value& access, const json::Value& micro,
                  const json::Value& proof, const std::string& method, const std::string& target,
                  const std::optional<json::Value>& body, const http::Headers& headers,
                  const json::Value& channel,
                  const std::optional<std::string>& private_resource = std::nullopt)
      EXCLUDES(lock_);

  CentralClient& client() { return client_; }
  const json::Value& scope() const { return scope_; }
  const std::string& audience() const { return audience_; }
  std::shared_ptr<contract::Clock> clock() EXCLUDES(clock_lock_);

  // Serializes checkpoints, challenges, authorizations and guards. The
  // media bridge holds it across a whole channel check, its own use of the
  // open challenges included, and calls the steps below with it held.
  platform::Mutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }
  json::Value binding_current_locked() REQUIRES(lock_);
  // The payload of the held table binding, null before a checkpoint held
  // one.
  json::Value binding() const REQUIRES(lock_) { return binding_.value_or(json::Value()); }
  // binding_current_locked(), then assert_grant() of the parent and of the
  // access document, with their faults in that order. A passed check is
  // kept, by the two digests, for as long as everything it read still holds
  // (the same binding, snapshot and clock, and the trusted time inside every
  // window it tested), so that each request and each block of a channel
  // does not repeat it.
  std::shared_ptr<const CheckedGrants> check_grants(const GrantDocuments& grants) REQUIRES(lock_);
  // authorize(), whose guard is called with the lock held; `grants` are
  // the channel's own.
  Guard authorize_locked(std::shared_ptr<const GrantDocuments> grants, const json::Value& micro,
                         const json::Value& proof, const std::string& method,
                         const std::string& target, const std::optional<json::Value>& body,
                         const http::Headers& headers, const json::Value& channel,
                         const std::optional<std::string>& private_resource) REQUIRES(lock_);
  // Open challenges.
  std::map<std::string, Challenge>& nonces() REQUIRES(lock_) { return nonces_; }

 private:
  // What a passed check read that can change: the security snapshot and
  // the clock it was made with, the binding it held (by generation), and
  // the span of trusted time [from, until) inside every window it tested.
  struct Standing {
    std::shared_ptr<const json::Value> snapshot;
    std::shared_ptr<contract::Clock> clock;
    std::uint64_t binding_generation = 0;
    double from = 0;
    double until = 0;
  };
  struct Checked {
    std::shared_ptr<const CheckedGrants> grants;
    std::optional<Standing> standing;  // none when the trust changed during the check
  };
  // The request's three documents with the SHA-256 of their RFC 8785
  // forms, taken once so that a guard per block does not redo them.
  struct Documents {
    Documents(std::shared_ptr<const GrantDocuments> grants, json::Value micro);
    std::shared_ptr<const GrantDocuments> grants;
    json::Value micro;
    std::string micro_sha256;
  };
  // What the documents admit: the checked grants and the micro grant's
  // payload, and what that stands on.
  struct Admitted {
    std::shared_ptr<const CheckedGrants> grants;
    json::Value micro;
    std::optional<Standing> standing;
  };
  // One admitted request, for its guard; `standing` (under lock_) is that
  // of the last full check of its documents.
  struct Delivery {
    Documents documents;
    json::Value context;
    std::optional<Standing> standing;
  };

  Checked checked_grants(const GrantDocuments& grants) REQUIRES(lock_);
  // The whole chain of the three documents for `channel`.
  Admitted documents(const Documents& documents, const json::Value& channel) REQUIRES(lock_);
  void guard(Delivery& delivery, const json::Value& current_channel) REQUIRES(lock_);
  // Whether a check that stood on `standing` would pass again now. Reads
  // the trusted clock as the check itself first would, so its faults are
  // the check's own.
  bool stands(const Standing& standing) REQUIRES(lock_);
  void set_binding(std::optional<json::Value> binding) REQUIRES(lock_);

  CentralClient& client_;
  const json::Value scope_;
  const std::string installation_;
  const json::Value device_key_;
  const std::string tls_pin_;
  const std::string audience_;

  platform::Mutex lock_;
  std::optional<json::Value> binding_ GUARDED_BY(lock_);
  // Changes with every change of binding_, so that a kept check can tell.
  std::uint64_t binding_generation_ GUARDED_BY(lock_) = 0;
  std::map<std::string, Challenge> nonces_ GUARDED_BY(lock_);
  std::map<std::pair<std::string, std::string>, json::Value> verified_micros_ GUARDED_BY(lock_);
  // Keyed by the digests of the parent and the access document.
  std::map<std::pair<std::string, std::string>,
           std::pair<std::shared_ptr<const CheckedGrants>, Standing>>
      checked_grants_ GUARDED_BY(lock_);
  // Written by invalidate() on the power watch's thread, without lock_.
  std::atomic<std::int64_t> power_generation_{0};
  // invalidate() reads the clock without lock_, so the pointer has a lock
  // of its own; it is replaced only under lock_ too.
  platform::Mutex clock_lock_;
  std::shared_ptr<contract::Clock> clock_ GUARDED_BY(clock_lock_);
  void set_clock(std::shared_ptr<contract::Clock> clock) EXCLUDES(clock_lock_);
};

}  // namespace zivora::authority
