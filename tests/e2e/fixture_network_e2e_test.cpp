// The test build whose network adapters are a JSON fixture: its elevated
// wired change edits the fixture as `ip` edits an adapter, and the
// delivered program carries nothing of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "common/json.h"
#include "platform/network_adapters.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

// Split so that this test's own binary is no witness for the search.
const std::string kFixtureVariable = std::string("ZIVORA_TEST_") + "ADAPTERS";

TEST(DeliveredProgramTest, CarriesNoAdapterFixture) {
  EXPECT_EQ(read_file(ZIVORA_INSTALLED_PROGRAM).find(kFixtureVariable), std::string::npos);
  EXPECT_EQ(read_file(ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q").find(kFixtureVariable),
            std::string::npos);
  // The search does find it where it is.
  EXPECT_NE(read_file(ZIVORA_FIXTURE_NETWORK_PROGRAM).find(kFixtureVariable), std::string::npos);
}

// The hidden service of the fixture build, as the table server starts it
// once the user has consented.
platform::RunResult wired_change(const fs::path& fixture, const std::string& address) {
  const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()) +
                        std::chrono::seconds(60);
  platform::RunOptions options;
  options.env_overrides = {{kFixtureVariable, fixture.string()}};
  return platform::run(
      {ZIVORA_FIXTURE_NETWORK_PROGRAM, "--service", "wired-camera-network", "--interface",
       platform::adapter_id("Ethernet"), "--address", address + "/24", "--camera", "192.168.60.64",
       "--dhcp", "off", "--deadline", std::to_string(deadline.count())},
      std::chrono::seconds(60), options);
}

TEST(FixtureNetworkProgramTest, WiredChangeAddsTheAddressToTheFixture) {
  TempDir dir;
  const fs::path fixture = dir / "adapters.json";
  const json::Value link_local = {{"ip", "169.254.20.30"}, {"prefix", 16}};
  write_file(fixture, json::Value{{"adapters",
                                   {{{"name", "Ethernet"},
                                     {"wired", true},
                                     {"addresses", {link_local}},
                                     {"gateways", json::Value::array()}}}},
                                  {"otherAddresses", {"127.0.0.1"}}}
                          .dump());

  const platform::RunResult first = wired_change(fixture, "192.168.60.10");
  EXPECT_EQ(first.stdout_text, "{\"outcome\":\"ready\"}\n") << first.stderr_tail;
  const json::Value after = json::Value::parse(read_file(fixture));
  EXPECT_EQ(after["adapters"][0]["addresses"],
            json::Value({link_local, {{"ip", "192.168.60.10"}, {"prefix", 24}}}));

  // The adapter now holds an address of its own: left alone.
  const platform::RunResult second = wired_change(fixture, "192.168.60.11");
  EXPECT_EQ(second.stdout_text, "{\"outcome\":\"moved\"}\n") << second.stderr_tail;
  EXPECT_EQ(json::Value::parse(read_file(fixture)), after);

  // Without a fixture the test build refuses to start at all.
  const platform::RunResult bare =
      platform::run({ZIVORA_FIXTURE_NETWORK_PROGRAM, "--service", "wired-camera-network"},
                    std::chrono::seconds(30));
  EXPECT_EQ(bare.exit_code, 2);
}

}  // namespace
}  // namespace zivora::testing
