#pragma once
// The table's owner binding in the field-pilot profile lives in a library
// above the session store (it signs in at the owner's account and stores
// the business record the banner reads). The Store owns it through this
// face, which names what the table's routes call.
#include <optional>

#include "common/json.h"

namespace zivora::store {

class FieldOwner {
 public:
  virtual ~FieldOwner() = default;
  // The binding's state as the owner's page shows it.
  virtual json::Value state() = 0;
  // Signs the owner in and binds this table; the state. Refusals are
  // ApiError with the status and message the page shows.
  virtual json::Value login(const json::Value& body) = 0;
  // Ends the owner's account session; the state.
  virtual json::Value logout() = 0;
  // The built-in profile as bound to this installation's owner when the
  // table started, which the table's Center link keeps until the next start;
  // none when the stored binding did not load.
  virtual const std::optional<json::Value>& startup_profile() const = 0;
};

}  // namespace zivora::store
