#pragma once
// The Center's half of the native media bridge. Every Center request to a
// bridged table's obs-local routes leaves with the headers made here: the
// channel of the table and action (opened on the table and its signed
// acknowledgment checked when there is none with at least 5 s left), a
// possession proof over a fresh challenge of the table for that exact
// request and, for reads, a micro grant of at most 25 s signed by the
// Center's control key.
//
// One lock spans each whole call, table exchanges included, so bridged
// calls to all tables pass one at a time and a challenge answer is never
// shared between requests.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/http_headers.h"
#include "common/json.h"
#include "contract/center_link/table_connection.h"
#include "contract/transmission_contract/clock.h"
#include "contract/transmission_contract/envelope.h"
#include "platform/mutex.h"

namespace zivora::center {

// A failure of the bridge that carries no status of its own: the table
// unreachable, an answer or acknowledgment lacking a member, a signature
// that does not verify, no binding of the table in the Center's grant.
// The Center's table calls report it as their generic refusal.
class BridgeFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CenterBridge {
 public:
  // What the bridge reads of the Center's central account session.
  struct Native {
    // The control grant and the output grant (signed envelopes), null
    // while the session holds none.
    std::function<json::Value()> parent;
    std::function<json::Value()> access;
    // The control grant's trusted clock.
    std::shared_ptr<contract::Clock> clock;
    // The Center's contract device id and control device key.
    std::string device_id;
    std::shared_ptr<const contract::Key> key;
    // The account's contract scope.
    json::Value scope;
  };
  // A connection to the table of a source record, with a time-out in
  // seconds.
  using Connect = std::function<std::unique_ptr<center_link::TableConnection>(
      const json::Value& row, double timeout)>;

  // Contacts nobody.
  CenterBridge(Native native, Connect connect);
  CenterBridge(const CenterBridge&) = delete;
  CenterBridge& operator=(const CenterBridge&) = delete;

  // The caller's headers (with the Center's "Authorization" at the table)
  // plus X-Zivora-Channel, X-Zivora-Proof and, without a body,
  // X-Zivora-Micro, for one request of `relative` below the obs-local
  // routes: GET without a body, POST with it. Throws the contract's Fault,
  // the connection's CenterError, or BridgeFailure.
  http::Headers headers(const json::Value& row, const std::string& relative,
                        const std::optional<json::Value>& body, const http::Headers& headers)
      EXCLUDES(lock_);
  // Whether the channel of the table and action is cached and unexpired;
  // opens or renews nothing.
  bool lease_valid(const json::Value& row, const std::string& action = "media.live")
      EXCLUDES(lock_);
  // One POST of `body` to the table's `relative` route; the JSON answer of
  // status 200.
  json::Value raw(const json::Value& row, const std::string& relative, const json::Value& body,
                  const http::Headers& headers);
  // X-Zivora-Proof for one request not sent yet, over a challenge taken now.
  std::string proof(const json::Value& row, const std::string& relative, const std::string& method,
                    const std::optional<json::Value>& body, const http::Headers& headers,
                    const json::Value& context, const json::Value& parent);

  // Sent as instance_id and session_id; fixed for the bridge's life.
  const std::string& instance() const { return instance_; }
  const std::string& session() const { return session_; }

 private:
  using CacheKey = std::pair<std::string, std::string>;  // (table row id, action)

  http::Headers produce(const json::Value& row, const std::string& relative,
                        const std::optional<json::Value>& body, const http::Headers& headers)
      EXCLUDES(lock_);
  // Opens a channel and returns the accepted acknowledgment's payload with
  // "expires" added.
  json::Value open(const json::Value& row, const CacheKey& key, const json::Value& parent,
                   const json::Value& access, const http::Headers& caller, double now)
      REQUIRES(lock_);
  json::Value accept(const json::Value& row, const json::Value& envelope,
                     const json::Value& request, const std::string& proof,
                     const json::Value& parent, const json::Value& access,
                     const std::string& action, double now);
  json::Value micro(const json::Value& row, const json::Value& ack, const json::Value& parent,
                    const json::Value& access, const std::string& action);
  // The grant fingerprint of the two grants; worked out again only when
  // they differ from the last ones, which a session keeps for hours.
  std::string fingerprint(const json::Value& parent, const json::Value& access) REQUIRES(lock_);

  const Native native_;
  const Connect connect_;
  const std::string instance_;
  const std::string session_;

  platform::Mutex lock_;
  // Cached channels {"ack", "fingerprint"}, replaced, never removed.
  std::map<CacheKey, json::Value> channels_ GUARDED_BY(lock_);
  // Open requests not acknowledged yet, resent with their operation_id.
  std::map<CacheKey, json::Value> pending_ GUARDED_BY(lock_);
  // The last grants fingerprinted, and their fingerprint.
  json::Value fingerprinted_ GUARDED_BY(lock_) = json::Value::array();
  std::string fingerprint_ GUARDED_BY(lock_);
};

}  // namespace zivora::center
