#pragma once
// The member names of a JSON object in their order, for checks of key order.
#include <string>
#include <vector>

#include "common/json.h"

namespace zivora::testing {

inline std::vector<std::string> key_order(const json::Value& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

}  // namespace zivora::testing
