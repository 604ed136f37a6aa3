#pragma once
// The deployment profile compiled into this build of the venue Center. An
// empty record means a build without a built-in profile: the Center runs
// locally ("local-pilot"), with no central session and no HTTPS listener.
#include "common/json.h"

namespace zivora::center_profile {

// Read-only after start; readers take the fields they need by name.
const json::Value& PROFILE();

// Whether the build has a built-in Center profile (a non-empty record).
bool has_profile();

}  // namespace zivora::center_profile
