#pragma once
// The owner's business account on a table of the field-pilot profile: the
// owner signs in at the table's panel, chooses the business and, in the
// second wire version, the table this computer serves; the table obtains
// the signed owner binding for its own device identity, keeps it sealed in
// its identity folder and stores the business display record that its
// camera banner shows. The table's Center link reads the binding at the
// next start, so a new binding asks for a restart.
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "contract/field_owner/field_binding.h"
#include "contract/field_owner/field_owner_session.h"
#include "platform/mutex.h"
#include "table/store/field_owner_face.h"

namespace zivora::sessions {
class Store;
}

namespace zivora::field_table {

class TableOwnerBinding : public store::FieldOwner {
 public:
  // Reads the stored binding; one that does not load is kept as the
  // state's "bindingError" and logged, never thrown: the table records on.
  // Uses the device identity and the sealing of the Store's installation
  // identity (this machine's, for the current account).
  TableOwnerBinding(sessions::Store& store, const json::Value& profile);

  // Answers at once, also while a login waits on the services.
  json::Value state() override EXCLUDES(view_lock_);
  json::Value login(const json::Value& body) override EXCLUDES(lock_);
  json::Value logout() override EXCLUDES(lock_);

  const std::optional<json::Value>& startup_profile() const override { return startup_profile_; }

 private:
  void bind(const json::Value& body) REQUIRES(lock_);
  // Copies what state() shows of the owner session and the binding into
  // `view_`.
  void publish() REQUIRES(lock_) EXCLUDES(view_lock_);
  std::optional<std::string> business_name();

  sessions::Store& store_;
  const json::Value profile_;
  field_owner::FieldBinding binding_;
  std::optional<json::Value> startup_profile_;  // set once in the constructor
  std::optional<std::string> startup_error_;    // set once in the constructor

  // Held by login and logout across their calls to the services, for
  // seconds; its own, not the Store's.
  platform::Mutex lock_;
  std::unique_ptr<field_owner::FieldOwnerSession> owner_ GUARDED_BY(lock_);
  // Awaiting a table.
  std::optional<json::Value> chosen_pilot_ GUARDED_BY(lock_);
  // The binding held now.
  std::optional<json::Value> bound_ GUARDED_BY(lock_);
  bool restart_required_ GUARDED_BY(lock_) = false;

  // Never held across a call to a service.
  platform::Mutex view_lock_;
  // The state but its business name.
  json::Value view_ GUARDED_BY(view_lock_);
};

}  // namespace zivora::field_table
