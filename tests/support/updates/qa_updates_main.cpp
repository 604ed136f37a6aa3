// The installed program whose update client trusts the update source
// stand-in: its update profile is the one the build's fixtures anchor (the
// test publisher's key, the approved host on 127.0.0.1, the test CA as the
// only certificate authority). Built for the tests only; the delivered
// program holds none of it.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/entry.h"
#include "common/file_bytes.h"
#include "common/json.h"
#include "shared/updates/update_profile.h"

int main(int argc, char** argv) {
  try {
    const std::filesystem::path fixtures = ZIVORA_UPDATE_FIXTURES_DIR;
    const zivora::json::Value anchors =
        zivora::json::parse_strict(zivora::read_file_bytes(fixtures / "test-update-anchors.json"));
    zivora::updates::UpdateProfile profile =
        zivora::updates::pilot_profile("127.0.0.1:" + std::to_string(anchors.at("port").get<int>()),
                                       anchors.at("publicKey").get<std::string>());
    profile.trust_pem = zivora::read_file_bytes(fixtures / anchors.at("caFile").get<std::string>());
#ifdef ZIVORA_PROGRAM_VERSION
    // The "next" flavour: the release that an update installs.
    profile.version = ZIVORA_PROGRAM_VERSION;
#endif
    zivora::updates::use_update_profile(std::move(profile));
  } catch (const std::exception& error) {
    std::cerr << "update anchors: " << error.what() << "\n";
    return 2;
  }
  return zivora::app::run_entry(argc, argv, ZIVORA_COMPILED);
}
