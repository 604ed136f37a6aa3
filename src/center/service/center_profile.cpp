#include "center/service/center_profile.h"

namespace zivora::center {

const json::Value& PROFILE() {
  // The local-pilot build: no deployment values until the field deployment
  // brings the readers of every field.
  static const json::Value profile = json::Value::object();
  return profile;
}

bool has_profile() { return !PROFILE().empty(); }

}  // namespace zivora::center
