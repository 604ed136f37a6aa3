/*
 * Builds a center session on the caller's lock and, for a bound profile on wire version 2, narrows
 * its tables to the profile's list.
 */
#include "field/center/field_bound_session.h"

#include <algorithm>

namespace zivora::field {

using json::Value;

FieldBoundSession::FieldBoundSession(center::Center& center, const Value& bound_profile,
                                     std::recursive_mutex& lock)
    : CenterSession(center, bound_profile, nullptr, &lock) {}

std::set<Value> FieldBoundSession::configured_tables() {
  std::set<Value> tables = CenterSession::configured_tables();
  const Value bound = profile();
  if (bound.value("demoWireVersion", Value()) != Value(2)) return tables;
  const Value listed = bound.value("tableIds", Value::array());
  std::erase_if(tables, [&](const Value& id) {
    // A missing tableIds, or one that is not an array, matches nothing and so leaves no tables.
    return !listed.is_array() || std::find(listed.begin(), listed.end(), id) == listed.end();
  });
  return tables;
}

}  // namespace zivora::field
