#include "field/owner/field_test_build.h"

#include "base/center_profile/center_profile.h"
#include "common/file_bytes.h"
#include "platform/key_store.h"
#include "platform/sealer.h"
#include "platform/trust/system_trust.h"

namespace zivora {

namespace center_profile {

// Hands out the live value, not a snapshot, so a later write through build_profile() shows in
// references taken earlier.
const json::Value& PROFILE() { return testing::build_profile(); }
bool has_profile() { return !PROFILE().empty(); }

}  // namespace center_profile

namespace platform {

const SystemTrust& system_trust() {
  static const SystemTrust trust{
      std::nullopt, read_file_bytes(testing::CentralStandIn::fixtures() / "central-test-ca.pem")};
  return trust;
}

}  // namespace platform

namespace testing {

json::Value& build_profile() {
  static json::Value profile = json::Value::object();
  return profile;
}

json::Value field_profile(const CentralStandIn& stand_in) {
  const json::Value anchors = CentralStandIn::anchors();
  return json::Value{{"fieldPilot", true},
                     {"profileId", "FIELD-PILOT-LOOPBACK-PRUEBA"},
                     {"commercialOrigin", stand_in.origin()},
                     {"authorityOrigin", stand_in.origin()},
                     {"platformOrigin", stand_in.platform_origin()},
                     {"platformTlsSpkiSha256DER", anchors.at("platformTlsSpkiSha256DER")},
                     {"commercialPublicKeys", anchors.at("commercialPublicKeys")},
                     {"authorityPublicKey", anchors.at("authorityPublicKey")},
                     {"tlsMode", "system"},
                     {"tlsSpkiSha256DER", anchors.at("tlsSpkiSha256DER")},
                     {"nativeMediaBridge", true},
                     {"nativeOperators", true}};
}

const CentralStandIn& shared_stand_in() {
  // The initializer runs once, on the first call, and writes the profile only after construction
  // because the origins come from the constructed object.
  static const std::unique_ptr<CentralStandIn> stand_in = [] {
    auto started = std::make_unique<CentralStandIn>(0, CentralStandIn::Platform{});
    build_profile() = field_profile(*started);
    return started;
  }();
  return *stand_in;
}

FieldHome::FieldHome() { write_file(home_ / "machine-id", "00112233445566778899aabbccddeeff\n"); }

identity::WindowsIdentity::Binding FieldHome::key_store() const {
  const std::filesystem::path home = home_.path();
  // Captures a copy of the path, so the binding holds no pointer back to this FieldHome.
  return [home] {
    return std::make_unique<platform::DeviceKeyStore>(
        home / "keys", platform::Sealer(home / "seal", home / "machine-id"));
  };
}

identity::Protector FieldHome::protector() const {
  const platform::Sealer sealer(home_ / "seal", home_ / "machine-id");
  return [sealer](std::string_view value, bool decode) {
    return identity::protect(sealer, value, decode);
  };
}

}  // namespace testing

}  // namespace zivora
