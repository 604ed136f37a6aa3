// The field-pilot build's record made from the sample deployment file, as
// its readers see it: this program links the generated profile in place of
// the build's own, as a field-pilot build does.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/center_profile/center_profile.h"
#include "base/venue_network/venue_network.h"
#include "common/sha256.h"
#include "contract/field_owner/field_connection.h"
#include "contract/identity/base64.h"
#include "services/center/center_entry/center_main.h"
#include "services/center/center_updates/center_update_launch.h"
#include "shared/updates/update_profile.h"
#include "support/temp_dir.h"

namespace {

using zivora::json::Value;
namespace center = zivora::center;

// The path is built on the source directory macro, so the test finds the sample file whatever
// directory it is started from.
Value sample_deployment() {
  std::ifstream in(ZIVORA_TEST_SOURCE_DIR
                   "/tests/center/service/deployment/sample-deployment.json");
  // The empty braces stand for the end-of-stream iterator, so the whole file goes to the parser as
  // one string.
  return Value::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Values that belong to the deployment are taken from the sample file with at(), so they may
// change there without an edit here. The others, such as profileId, tlsMode, port and
// stateDirectory, are written out and must be edited here when the generated record changes.
TEST(DeploymentProfile, IsTheFieldPilotRecordWithTheDeploymentsValuesInItsOrder) {
  const Value deployment = sample_deployment();
  const Value expected = {{"fieldPilot", true},
                          {"profileId", "FIELD-PILOT-MARZOLETA-ORIVENTO-20261104"},
                          {"commercialOrigin", deployment.at("commercialOrigin")},
                          {"authorityOrigin", deployment.at("authorityOrigin")},
                          {"platformOrigin", deployment.at("platformOrigin")},
                          {"platformTlsSpkiSha256DER", deployment.at("platformTlsSpkiSha256DER")},
                          {"commercialPublicKeys", deployment.at("commercialPublicKeys")},
                          {"authorityPublicKey", deployment.at("authorityPublicKey")},
                          {"tlsMode", "system"},
                          {"tlsSpkiSha256DER", deployment.at("tlsSpkiSha256DER")},
                          {"localNetworks", {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}},
                          {"stateDirectory", "KorvaneZivoraCenterFieldPilot"},
                          {"port", 18964},
                          {"nativeMediaBridge", true},
                          {"nativeOperators", true}};
  // dump() compares the order too; absent are loopbackOnly, commercialAccount
  // and scope.
  EXPECT_EQ(zivora::center_profile::PROFILE().dump(), expected.dump());
  EXPECT_TRUE(zivora::center_profile::has_profile());
}

// The Center's own port is 18964 and the page is shown on 18964 + 2 = 18966. The token follows the
// #, and a browser keeps that part of an address out of the request it sends.
TEST(DeploymentProfile, CenterEntryShowsItsPageOverHttpsOnThePortPlusTwo) {
  EXPECT_EQ(center::display_url(18964, "t"), "https://127.0.0.1:18966/#t");
}

// One profile yields two connections: by default the one pinned with tlsSpkiSha256DER, and with
// "platform" the one pinned with platformTlsSpkiSha256DER. The host names are literals, so
// renaming a host in the sample file means changing it here too, while the pins follow the
// profile.
TEST(DeploymentProfile, FieldLinesReachTheDeploymentsHostsWithTheirPins) {
  const Value& profile = zivora::center_profile::PROFILE();
  const auto field = zivora::field_owner::connection(profile);
  EXPECT_EQ(field.host(), "central.ejemplo.test");
  EXPECT_EQ(field.port(), 443);
  EXPECT_EQ(field.approved_pin(), profile.at("tlsSpkiSha256DER"));
  const auto platform =
      zivora::field_owner::connection(profile, zivora::field_owner::kConnectionTimeout, "platform");
  EXPECT_EQ(platform.host(), "cuentas.ejemplo.test");
  EXPECT_EQ(platform.approved_pin(), profile.at("platformTlsSpkiSha256DER"));
}

TEST(DeploymentProfile, LanAddressesAreLimitedToThePrivateNetworks) {
  const auto rule = zivora::venue::lan_address_rule();
  // The rule can be absent, so the test stops here rather than call an empty one below.
  ASSERT_TRUE(rule);
  for (const char* address : {"192.168.1.20", "10.4.0.7", "172.20.0.3"})
    EXPECT_TRUE(rule(address)) << address;
  for (const char* address : {"100.64.0.1", "8.8.8.8", "172.32.0.1", "169.254.3.4"})
    EXPECT_FALSE(rule(address)) << address;
  // A machine may have no address to offer, and then there is nothing to check; when it has one,
  // it must pass the same rule.
  if (const auto address = zivora::venue::local_ip()) {
    EXPECT_TRUE(rule(*address)) << *address;
  }
}

// With the pilot update profile, the Center's installer must have marked its
// program folder with the profile's data folder name.
TEST(DeploymentProfile, CenterUpdatesNeedTheFieldPilotInstallersMarker) {
  namespace fs = std::filesystem;
  zivora::updates::UpdateProfile pilot;
  // Any 32 bytes will do, since nothing is signed here. The profile carries the key as base64, but
  // its hash is taken over the raw bytes.
  const std::string key(32, '\x5a');
  pilot.public_keys[zivora::updates::kPilotKeyId] = zivora::identity::base64_encode(key);
  pilot.public_key_sha256 = zivora::sha256_hex(key);
  pilot.manifest_urls = {
      {zivora::updates::kTableProduct, "https://actualizaciones.ejemplo.test/mesa"},
      {zivora::updates::kCenterProduct, "https://actualizaciones.ejemplo.test/centro"}};
  // The marker cases below are about a pilot profile, so they mean nothing unless this one counts
  // as enabled.
  ASSERT_TRUE(zivora::updates::pilot_enabled(pilot));

  zivora::testing::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data);
  // An empty refusal means that owned() must return without throwing. The second product differs
  // from the first just by its missing FieldPilot ending, while DataDir and Port are right in
  // both, so the product name alone decides.
  for (const auto& [product, refusal] :
       {std::pair<std::string, std::string>{"KorvaneZivoraCenterFieldPilot", ""},
        {"KorvaneZivoraCenter", "No es una instalación del Centro"}}) {
    // The stream is a temporary, closed at the end of this statement, so the marker is complete on
    // disk before owned() looks at it. Opening it again in the second round replaces the first
    // marker.
    std::ofstream(dir / center::kCenterMarker)
        << "[Owner]\nProduct=" << product << "\nDataDir=" << data.string() << "\nPort=18964\n";
    std::string message;
    try {
      center::owned(dir.path(), data, 18964, pilot);
    } catch (const std::exception& error) {
      message = error.what();
    }
    EXPECT_EQ(message, refusal) << product;
  }
}

}  // namespace
