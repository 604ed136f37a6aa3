// The built-in Center profile of the QA flavours: a Center of the loopback
// QA account whose central authority is the stand-in on its fixed port,
// trusted through the test certificate authority made at build time; run as
// a table, it keeps its Center link's HTTPS on 127.0.0.1. Linked into the QA
// programs only, in place of the delivered build's empty profile; the bridge
// flavour (ZIVORA_QA_NATIVE_MEDIA_BRIDGE 1) carries its media over the
// native media bridge.
#include "base/center_profile/center_profile.h"
#include "qa_center_anchors.h"

namespace zivora::center_profile {

const json::Value& PROFILE() {
  static const json::Value profile = [] {
    const json::Value anchors = json::Value::parse(kCentralAnchors);
    return json::Value{
        {"profileId", "QA-LOOPBACK-CENTER"},
        {"fieldPilot", false},
        {"stateDirectory", "KorvaneZivoraCenterQA"},
        {"port", 18964},
        {"tlsCaFile", anchors.at("tlsCaFile")},
        {"tlsCaSha256DER", anchors.at("tlsCaSha256DER")},
        {"authorityOrigin", anchors.at("authorityOrigin")},
        {"tlsSpkiSha256DER", anchors.at("tlsSpkiSha256DER")},
        {"authorityPublicKey", anchors.at("authorityPublicKey")},
        {"scope",
         {{"business_id", "qa-negocio"}, {"branch_id", "qa-sucursal"}, {"center_id", "qa-centro"}}},
        {"tableIds", json::Value::array({"qa-mesa-1", "qa-mesa-2"})},
        {"accountEmail", "dueno@qa.korvane.test"},
        {"nativeOperators", true},
        {"nativeMediaBridge", ZIVORA_QA_NATIVE_MEDIA_BRIDGE == 1},
        // Its tables serve their HTTPS to a Center on the same computer.
        {"loopbackOnly", true}};
  }();
  return profile;
}

bool has_profile() { return !PROFILE().empty(); }

}  // namespace zivora::center_profile
