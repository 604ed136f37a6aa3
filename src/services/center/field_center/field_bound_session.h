#pragma once
// The Center's account session once the owner has bound the Center to a
// business: built from the bound profile by the field Center's first login
// (or at start from a stored binding), sharing the field session's lock.
//
// With a second-version binding it renews the central binding of a table it
// enrols again, and brings its access grants into line with the binding's
// tables before the base completion. Every change asked of the authority is
// saved as pending in the account state before it is sent, and sent again
// unchanged (same operation id) until an answer passes every check.
#include <optional>
#include <set>
#include <string>

#include "common/json.h"
#include "platform/mutex.h"
#include "services/center/center_service/center_session.h"

namespace zivora::accounts {
class AuthorityAccess;
}
namespace zivora::authority {
class CentralClient;
}

namespace zivora::field_center {

class FieldBoundSession : public center::CenterSession {
 public:
  FieldBoundSession(center::Center& center, const json::Value& bound_profile,
                    platform::Mutex& lock);

  // The owner's login reaches the bound session through these.
  using CenterSession::drop_login;
  using CenterSession::open_login;

  // The Center's tables; with the second wire version only those the
  // binding lists.
  std::set<json::Value> configured_tables() override;

  // With the second wire version: pairs again with a table the Center
  // lists, checks it against the table's signed binding, has the mapping
  // approved and the binding renewed, and stores the renewal in the row.
  // A renewal left pending by an earlier call is sent again first, without
  // reading `body` or calling the table.
  json::Value refresh_local(const json::Value& body, const json::Value& existing) override;

  // With the second wire version: checks the owner's account context and
  // the bound tables, and updates (or replaces, once revoked) every held
  // grant whose tables differ from the binding's or that the access no
  // longer admits; then the base completion.
  json::Value complete() override;

  // The field login records why the grants did not come back.
  using CenterSession::set_last_error;

 private:
  struct GrantEntry {
    std::string key;  // its name in the account state
    authority::CentralClient& client;
    accounts::AuthorityAccess& access;
  };

  // Checks the table and pairs with it; the pending renewal, saved.
  json::Value prepare_renewal(const json::Value& body, const json::Value& existing,
                              const json::Value& profile, const std::string& request_key);
  // Sends the pending renewal and stores its binding in the row.
  json::Value renew(const json::Value& pending, const json::Value& existing,
                    const json::Value& profile, const std::string& request_key);
  // At most two passes of update (or replacement) of one held grant.
  void update_grant(const GrantEntry& entry, const json::Value& profile);

  // The steps of one pass of `update_grant`.
  struct SentUpdate {
    json::Value answer;  // the authority's answer, holding the new "grant"
    bool replaced;       // sent as the replacement of a revoked grant
  };
  // The update saved as pending, or a new one saved now; nothing when the
  // held grant names the binding's tables and its access still admits it.
  std::optional<json::Value> pending_update(const GrantEntry& entry, const json::Value& profile,
                                            const json::Value& saved,
                                            const std::string& request_key);
  // Sends `request` on its saved route; a refused update of a grant the
  // authority revoked is sent again, under a new operation id, as its
  // replacement.
  SentUpdate send_update(const GrantEntry& entry, const json::Value& profile,
                         const std::string& request_key, json::Value& request,
                         const json::Value& old);
  // Whether the authority's security snapshot lists `old` as revoked.
  static bool revoked_by_authority(const GrantEntry& entry, const json::Value& profile,
                                   const json::Value& old);
  // The signed grant of the answer, when it succeeds `old` with the same
  // scope, subject, purpose, output and permissions and the asked tables;
  // 403 "GRANT_MISMATCH" otherwise.
  static json::Value checked_grant(const SentUpdate& sent, const json::Value& profile,
                                   const json::Value& old, const json::Value& request);
  // Points the operator's row at the grant that replaced `old`.
  void move_operator_grant(const json::Value& granted, const json::Value& old);
};

}  // namespace zivora::field_center
