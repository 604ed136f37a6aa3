#pragma once
// The build's support profile: where reports are delivered and whom that
// endpoint's certificate must chain to. The delivered program has none, so
// no report or status query ever leaves the computer; a test flavour's
// entry installs one before any service starts.
#include <optional>
#include <string>

#include "common/json.h"

namespace zivora::support {

struct SupportProfile {
  // {"baseUrl", "allowedOrigins"}; anything else counts as no baseUrl.
  json::Value record;
  // PEM of the only trust anchor instead of the system's store; empty: the
  // system's store.
  std::string trust_pem;
};

// The installed profile, nullopt unless use_profile was called.
const std::optional<SupportProfile>& profile();
// For a test flavour's entry, before anything reads profile().
void use_profile(SupportProfile profile);

}  // namespace zivora::support
