#pragma once
// Reading members of JSON from outside (a terminal's body, a bridge file, a
// snapshot) where an absent member counts as null, as the point-of-sale
// rules say.
#include "common/json.h"

namespace zivora::pos {

// The member, or null when the value is no object or lacks it.
inline const json::Value& member_or_null(const json::Value& object, const char* name) {
  static const json::Value null;
  if (!object.is_object()) return null;
  const auto found = object.find(name);
  return found == object.end() ? null : *found;
}

}  // namespace zivora::pos
