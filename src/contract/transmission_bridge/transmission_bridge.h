#pragma once
// The table's half of the native media bridge. A Center reads the table's
// media only over channels the table opens for it: the Center shows its two
// central grants and a possession proof over a one-use challenge, the table
// keeps the channel's context itself (30 s at most, never extended, at most
// 64 at once, one per viewer grant and action) and answers with an
// acknowledgment signed by its device key. Every request on a channel is
// then authorized against the channel, the grants and a fresh proof, and
// the guard handed back re-checks all of it before each block delivered.
//
// Locks: the bridge's lock first, then the media authority's, everywhere;
// ready() runs before both. Neither is held while an answer is written.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

#include "common/http_headers.h"
#include "common/json.h"
#include "contract/transmission_media_authority/media_authority.h"
#include "platform/mutex.h"

namespace zivora::transmission_bridge {

// Prefix of the table's obs-local routes.
inline constexpr std::string_view BASE = "/api/v1/obs-local/";
// The paths below BASE that a channel may read with GET, matched whole.
extern const std::regex READ;

// Checks a possession proof bound to one received request and retires its
// challenge. `proof` is the envelope decoded from X-Zivora-Proof, `root` the
// verified parent grant, `body` the received JSON body (none for no body),
// `headers` every received field line, `context` the request context
// ({instance_id, session_id}). Any mismatch is a Fault and leaves the
// challenge open.
void consume(authority::MediaAuthority& authority, const json::Value& root,
             const json::Value& proof, const std::string& method, const std::string& target,
             const std::optional<json::Value>& body, const http::Headers& headers,
             const json::Value& context) REQUIRES(authority.lock());

class TableBridge {
 public:
  // One open channel. Records are shared, never copied: a delivery guard
  // tells a replaced channel by the record's identity.
  struct Channel {
    json::Value context;  // never changed after the channel is made
    json::Value grant;    // id of the viewer grant that opened it
    double expires = 0;   // trusted Unix seconds
    // The central grant documents as received, with their digests.
    std::shared_ptr<const authority::GrantDocuments> grants;
  };
  using Record = std::shared_ptr<const Channel>;

  // What parents() vouches for: the table's binding reference and the
  // verified parent (root) and access (leaf) grant payloads.
  struct Parents {
    std::shared_ptr<const authority::CheckedGrants> checked;
    const json::Value& root() const { return checked->parent; }
    const json::Value& leaf() const { return checked->access; }
    const json::Value& binding() const { return checked->binding; }
  };

  // True while the delivery may go on; throws the Fault that ends it.
  using Guard = std::function<bool()>;

  // The authority (with its central client and trusted clock) must outlive
  // the bridge.
  explicit TableBridge(authority::MediaAuthority& authority);
  TableBridge(const TableBridge&) = delete;
  TableBridge& operator=(const TableBridge&) = delete;

  // A trusted clock and a central checkpoint at most 30 s old, or the
  // checkpoint's Fault. Takes neither lock itself.
  void ready();
  // The two grant documents checked against each other, the held binding
  // and this table.
  Parents parents(const json::Value& parent, const json::Value& access) REQUIRES(authority_.lock());
  // The same for a channel's documents, whose check the media authority
  // keeps while it holds.
  Parents parents(const authority::GrantDocuments& grants) REQUIRES(authority_.lock());
  // Opens (or answers again) a channel for the viewer grant row `grant`;
  // {"ack": envelope}.
  json::Value open(const json::Value& grant, const json::Value& body, const http::Headers& headers)
      EXCLUDES(lock_, authority_.lock());
  // The live record of channel `cid` for the viewer grant, or 403 "Bridge
  // channel retired".
  Record current(const std::string& cid, const json::Value& grant)
      EXCLUDES(lock_, authority_.lock());
  // Admits one media read or recording control on the channel named by
  // X-Zivora-Channel; the guard is called once before it is handed out.
  Guard authorize(const json::Value& grant, const std::string& method, const std::string& path,
                  const std::optional<json::Value>& body, const http::Headers& headers)
      EXCLUDES(lock_, authority_.lock());

  authority::MediaAuthority& authority() { return authority_; }

 private:
  struct Operation {
    std::string fingerprint;
    json::Value grant;
    json::Value result;  // {context, expires, binding, parent, access}
  };

  Record current_locked(const std::string& cid, const json::Value& grant)
      REQUIRES(lock_, authority_.lock());
  json::Value acknowledgment(const json::Value& result, const json::Value& body,
                             const std::string& fingerprint, const json::Value& proof,
                             const json::Value& root) REQUIRES(authority_.lock());
  // The purposes and the scope of both grants, for this table.
  Parents vouched(std::shared_ptr<const authority::CheckedGrants> checked)
      REQUIRES(authority_.lock());

  authority::MediaAuthority& authority_;
  platform::Mutex lock_;
  std::map<std::string, Record> channels_ GUARDED_BY(lock_);
  // Keyed by (the parent grant's subject key id, operation_id).
  std::map<std::pair<std::string, std::string>, Operation> operations_ GUARDED_BY(lock_);
  // Monotonic seconds of the last completed checkpoint; ready() runs
  // without a lock on every request thread.
  std::atomic<double> last_checkpoint_{0};
};

}  // namespace zivora::transmission_bridge
