#pragma once
// Optional members of an object that outside input wrote: a member that is
// missing or of another type reads as nothing instead of throwing.
#include <string>

#include "common/json.h"

namespace zivora::json {

// The member `key` when it is text; empty otherwise.
inline std::string text_member(const Value& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A copy of the member `key`; null when absent.
inline Value member_or_null(const Value& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? Value() : *found;
}

}  // namespace zivora::json
