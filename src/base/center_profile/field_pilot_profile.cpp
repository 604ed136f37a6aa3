#include "base/center_profile/field_pilot_profile.h"

#include <string>

namespace zivora::center_profile {

json::Value field_pilot_profile(std::string_view profile_id, const json::Value& deployment) {
  return json::Value{
      {"fieldPilot", true},
      {"profileId", std::string(profile_id)},
      {"commercialOrigin", deployment.at("commercialOrigin")},
      {"authorityOrigin", deployment.at("authorityOrigin")},
      {"platformOrigin", deployment.at("platformOrigin")},
      {"platformTlsSpkiSha256DER", deployment.at("platformTlsSpkiSha256DER")},
      {"commercialPublicKeys", deployment.at("commercialPublicKeys")},
      {"authorityPublicKey", deployment.at("authorityPublicKey")},
      {"tlsMode", "system"},
      {"tlsSpkiSha256DER", deployment.at("tlsSpkiSha256DER")},
      {"localNetworks", json::Value::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"})},
      {"stateDirectory", "KorvaneZivoraCenterFieldPilot"},
      {"port", 18964},
      {"nativeMediaBridge", true},
      {"nativeOperators", true}};
}

}  // namespace zivora::center_profile
