// The built-in profile and the system store of the field flavour,
// KorvaneZivoraZ9Q-field: the field-pilot deployment whose field service,
// authority and account platform are the central stand-in on its fixed
// ports, and whose only trusted authority is the stand-in's test CA.
// Linked into that test program only, in place of the delivered build's
// profile and of the system's store.
#include "center/service/center_profile.h"
#include "field_flavour_anchors.h"
#include "platform/system_trust.h"

namespace zivora {

namespace center {

const json::Value& PROFILE() {
  static const json::Value profile = [] {
    const json::Value anchors = json::Value::parse(kFieldAnchors);
    return json::Value{
        {"fieldPilot", true},
        {"profileId", "FIELD-PILOT-LOOPBACK-PRUEBA"},
        {"commercialOrigin", anchors.at("authorityOrigin")},
        {"authorityOrigin", anchors.at("authorityOrigin")},
        {"platformOrigin", anchors.at("platformOrigin")},
        {"platformTlsSpkiSha256DER", anchors.at("platformTlsSpkiSha256DER")},
        {"commercialPublicKeys", anchors.at("commercialPublicKeys")},
        {"authorityPublicKey", anchors.at("authorityPublicKey")},
        {"tlsMode", "system"},
        {"tlsSpkiSha256DER", anchors.at("tlsSpkiSha256DER")},
        {"localNetworks", json::Value::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"})},
        {"stateDirectory", "KorvaneZivoraCenterFieldPilot"},
        {"port", 18964},
        {"nativeMediaBridge", true},
        {"nativeOperators", true},
        {"loopbackOnly", true}};
  }();
  return profile;
}

bool has_profile() { return !PROFILE().empty(); }

}  // namespace center

namespace platform {

const SystemTrust& system_trust() {
  static const SystemTrust trust{std::nullopt, std::string(kFieldTestCa)};
  return trust;
}

}  // namespace platform

}  // namespace zivora
