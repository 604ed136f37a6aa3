#pragma once
// The owner's account session of the second wire version: a bearer token of
// the account platform (the panel token) in place of the first version's
// cookie and CSRF value, a platform session whose end must fit this PC's
// clock, pilot records that confirm the second version and list the owner's
// tables, and a device request that states whether this computer serves as
// a Center or as one chosen table. Never falls back to the first version.
#include <optional>
#include <string>

#include "contract/field_owner/field_owner_session.h"

namespace zivora::field_owner {

class DemoOwnerSession : public FieldOwnerSession {
 public:
  // Keeps a copy of `profile` with "demoWireVersion" 2.
  explicit DemoOwnerSession(const json::Value& profile);

  void logout() override;
  ExchangeReply _post(const std::string& service, const std::string& route, const json::Value& body,
                      const Credentials& auth = {}) override;
  json::Value login(const std::string& email, const std::string& password) override;
  json::Value owner_context() override;
  // A "table" request without a chosen table is refused.
  json::Value device_request(const std::string& pilot_id, const std::string& installation_id,
                             const identity::WindowsIdentity& identity) override;
  // `purpose` "table" with one of the pilot's tables, or "center" without.
  json::Value device_request(const std::string& pilot_id, const std::string& installation_id,
                             const identity::WindowsIdentity& identity,
                             const std::optional<std::string>& selected_table_id,
                             const std::string& purpose);

  const std::optional<std::string>& panel_token() const { return panel_token_; }

 private:
  std::optional<std::string> panel_token_;
};

}  // namespace zivora::field_owner
