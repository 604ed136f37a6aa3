#pragma once
// The Center's account session once the owner has bound the Center to a
// business: built from the bound profile by the field Center's first login
// (or at start from a stored binding), sharing the field session's lock.
#include <mutex>
#include <set>

#include "center/service/center_session.h"
#include "common/json.h"

namespace zivora::field {

class FieldBoundSession : public center::CenterSession {
 public:
  FieldBoundSession(center::Center& center, const json::Value& bound_profile,
                    std::recursive_mutex& lock);

  // The owner's login reaches the bound session through these.
  using CenterSession::drop_login;
  using CenterSession::open_login;

  // The Center's tables; with the second wire version only those the
  // binding lists.
  std::set<json::Value> configured_tables() override;

  // The field login records why the grants did not come back.
  using CenterSession::set_last_error;
};

}  // namespace zivora::field
