// The built-in profile and the system store of the field flavour,
// KorvaneZivoraZ9Q-field: the field-pilot deployment whose field service,
// authority and account platform are the central stand-in on its fixed
// ports, and whose only trusted authority is the stand-in's test CA. Its
// Center listens on the build tree's own port, so that two trees' tests can
// run at once.
// Linked into that test program only, in place of the delivered build's
// profile and of the system's store.
#include "base/center_profile/center_profile.h"
#include "base/center_profile/field_pilot_profile.h"
#include "field_flavour_anchors.h"
#include "platform/trust/system_trust.h"

namespace zivora {

namespace center_profile {

const json::Value& PROFILE() {
  static const json::Value profile = [] {
    json::Value anchors = json::Value::parse(kFieldAnchors);
    // The stand-in's field service shares the authority's origin and pin.
    anchors["commercialOrigin"] = anchors.at("authorityOrigin");
    json::Value record = field_pilot_profile("FIELD-PILOT-LOOPBACK-PRUEBA", anchors);
    record["loopbackOnly"] = true;
    record["port"] = ZIVORA_TEST_CENTER_PORT;
    return record;
  }();
  return profile;
}

bool has_profile() { return !PROFILE().empty(); }

}  // namespace center_profile

namespace platform {

const SystemTrust& system_trust() {
  static const SystemTrust trust{std::nullopt, std::string(kFieldTestCa)};
  return trust;
}

}  // namespace platform

}  // namespace zivora
