#pragma once
// Optional members of an object that outside input wrote: a member that is
// missing or of another type reads as nothing instead of throwing.
#include <string>
#include <utility>

#include "common/json.h"

namespace zivora::json {

// The member `key` when it is text; empty otherwise.
inline std::string text_member(const Value& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The member `key` itself; nullptr when `object` is no object or lacks it.
inline const Value* find_member(const Value& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A copy of the member `key`; `fallback` when absent.
inline Value member_or(const Value& object, const char* key, Value fallback) {
  const auto found = object.find(key);
  return found == object.end() ? std::move(fallback) : *found;
}

// A copy of the member `key`; null when absent.
inline Value member_or_null(const Value& object, const char* key) {
  return member_or(object, key, Value());
}

}  // namespace zivora::json
