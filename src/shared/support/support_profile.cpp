/*
 * Keeps one optional profile per process in a function-local static that both functions reach, so
 * readers see nullopt until use_profile runs.
 */
#include "shared/support/support_profile.h"

namespace zivora::support {

namespace {

std::optional<SupportProfile>& installed() {
  static std::optional<SupportProfile> value;
  return value;
}

}  // namespace

const std::optional<SupportProfile>& profile() { return installed(); }

void use_profile(SupportProfile profile) { installed() = std::move(profile); }

}  // namespace zivora::support
