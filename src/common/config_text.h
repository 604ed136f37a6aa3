#pragma once
// A configuration value shown as text: a string as it is, another value as
// its JSON, `fallback` when absent or null.
#include <string>

#include "common/json.h"

namespace zivora {

inline std::string config_text(const json::Value& config, const char* key,
                               const std::string& fallback) {
  const auto found = config.find(key);
  if (found == config.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

}  // namespace zivora
