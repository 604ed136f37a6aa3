#include "base/center_profile/center_profile.h"

namespace zivora::center_profile {

const json::Value& PROFILE() {
  // The build without a deployment file ("local-pilot"). A field-pilot
  // build compiles the record made from its deployment file in place of this
  // unit (deployment_profile.cmake).
  static const json::Value profile = json::Value::object();
  return profile;
}

bool has_profile() { return !PROFILE().empty(); }

}  // namespace zivora::center_profile
