// The delivered program must never carry the stand-in authority's trust
// material, so that nothing can point it at the stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "contract/transmission_contract/encoding.h"
#include "support/central/standin_process.h"

namespace zivora::authority {
namespace {

using testing::CentralStandIn;

// Reads the whole program into memory and searches it for each piece of trust material as a plain
// run of bytes.
TEST(DeliveredProgram, CarriesNoStandInTrustMaterial) {
  std::ifstream in(ZIVORA_DELIVERED_PROGRAM, std::ios::binary);
  ASSERT_TRUE(in) << ZIVORA_DELIVERED_PROGRAM;
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string program = bytes.str();
  // In an empty or cut-off file nothing would be found and the test would pass without proving
  // anything.
  ASSERT_GT(program.size(), 1000u);

  const json::Value key_file = json::Value::parse([] {
    std::ifstream file(CentralStandIn::fixtures() / "authority-key.json");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }());
  const std::string pin = CentralStandIn::pin();
  // The pin could also be stored as raw bytes, so each pair of hex digits becomes one byte: "1f"
  // gives 31.
  std::string raw_pin;
  for (std::size_t i = 0; i < pin.size(); i += 2)
    raw_pin.push_back(char(std::stoi(pin.substr(i, 2), nullptr, 16)));
  for (const std::string& secret :
       {pin, raw_pin, key_file.at("private").get<std::string>(),
        contract::unb64(key_file.at("private").get<std::string>()),
        key_file.at("public").at("public_key").get<std::string>(),
        key_file.at("key_id").get<std::string>(), std::string("central-test-ca.pem")}) {
    // Some of the searched values are raw bytes, so the message prints them as base64.
    EXPECT_EQ(program.find(secret), std::string::npos) << "found " << contract::b64(secret);
  }
}

}  // namespace
}  // namespace zivora::authority
