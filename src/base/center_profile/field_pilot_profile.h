#pragma once
// The field-pilot deployment's built-in profile, shared by the delivered
// field-pilot build (its values from the deployment file) and the tests'
// field flavour (the central stand-in's values): the record's fixed members
// live here once, the deployment's origins, pins and keys come in.
#include <string_view>

#include "common/json.h"

namespace zivora::center_profile {

inline constexpr std::string_view kFieldPilotProfileId = "FIELD-PILOT-MARZOLETA-ORIVENTO-20261104";

// The record in its stored order. `deployment` holds `commercialOrigin`,
// `authorityOrigin`, `platformOrigin`, `platformTlsSpkiSha256DER`,
// `commercialPublicKeys`, `authorityPublicKey` and `tlsSpkiSha256DER`, already
// checked when the build was configured; a missing one throws.
json::Value field_pilot_profile(std::string_view profile_id, const json::Value& deployment);

}  // namespace zivora::center_profile
