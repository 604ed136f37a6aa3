// The desktop's own pieces: the first-run file, the network refresh of a
// managed installation and the page address's window-control part.
#include "services/desktop/first_run.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/program/config.h"
#include "services/desktop/desktop_main.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::write_file;
namespace desktop = zivora::desktop;

// The port comes before the key whatever their order in the file, and pid is dropped. Each %20 is
// the space that follows a colon or comma in the encoded JSON.
TEST(WindowControlFragmentTest, PercentEncodesPortAndKeyOnly) {
  EXPECT_EQ(desktop::window_control_fragment(R"({"key":"k-1_x","pid":9,"port":50123})"),
            "&windowControl=%7B%22port%22%3A%2050123%2C%20%22key%22%3A%20%22k-1_x%22%7D");
  // Text that isn't JSON, isn't an object or lacks the port or the key gives an empty fragment,
  // not an exception.
  for (const char* broken : {"", "not json", "[1]", R"({"port":1})", R"({"key":"k"})"})
    EXPECT_EQ(desktop::window_control_fragment(broken), "") << broken;
}

TEST(FirstRunTest, WritesTheFirstRunFileOnceAndNeverChangesIt) {
  TempDir state;
  const fs::path path = state / "config.json";
  const Value config = desktop::initialize(path);
  const std::string text = read_file(path);
  const Value written = Value::parse(text);
  // Writing the parsed value again must give the same bytes, so the file itself is in canonical
  // form.
  EXPECT_EQ(text, zivora::json::compact_canonical(written));
  for (const char* key :
       {"host", "port", "replayHost", "replayPort", "gatewayHost", "gatewayPort", "tableId",
        "source", "apiToken", "dataDir", "minimumFreeMB", "shareHours", "controlMode",
        "desktopMode", "desktopManagedNetwork", "desktopConfigured", "replayEnabled"}) {
    EXPECT_TRUE(written.contains(key)) << key;
  }
  // The 17 keys above plus the two LAN ones make 19. It is an upper bound because the machine
  // running the test may have no LAN.
  EXPECT_LE(written.size(), 19u);  // plus lanHost and publicBaseUrl on a LAN
  EXPECT_EQ(written["apiToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(written["dataDir"], (state.path() / "data").string());
  EXPECT_TRUE(fs::is_directory(state / "data"));
  EXPECT_EQ(config["_configPath"], path.string());

  // Comparing the bytes also covers the token: a second run that made a new one would change the
  // text.
  desktop::initialize(path);
  EXPECT_EQ(read_file(path), text);

  // An existing empty file is an error and stays empty; it is not treated as a first run.
  write_file(state / "empty.json", "");
  EXPECT_THROW(desktop::initialize(state / "empty.json"), std::exception);
  EXPECT_EQ(read_file(state / "empty.json"), "");
}

TEST(FirstRunTest, TwoFirstRunsAtOnceShareOneToken) {
  TempDir state;
  Value first, second;
  // Each thread writes its own variable, and the join comes before both are read, so the
  // comparison needs no lock.
  std::thread other([&] { second = desktop::initialize(state / "config.json"); });
  first = desktop::initialize(state / "config.json");
  other.join();
  EXPECT_EQ(first["apiToken"], second["apiToken"]);
}

TEST(NetworkRefreshTest, RewritesOnlyAManagedInstallation) {
  TempDir state;
  const fs::path path = state / "config.json";
  write_file(path, R"({"port":8765,"desktopMode":true,"desktopManagedNetwork":false})");
  const Value kept = zivora::program::load_config(path);
  EXPECT_EQ(desktop::refresh_network(path, kept), kept);
  EXPECT_EQ(read_file(path), R"({"port":8765,"desktopMode":true,"desktopManagedNetwork":false})");

  // With desktopManagedNetwork absent the installation counts as managed, so publicBaseUrl, which
  // this file lacks, has to be written.
  write_file(path, R"({"port":8765,"desktopMode":true,"lanHost":"10.9.9.9"})");
  const Value refreshed = desktop::refresh_network(path, zivora::program::load_config(path));
  const Value written = Value::parse(read_file(path));
  // Keys that start with an underscore, such as _configPath, belong to the loaded value and must
  // not reach the file.
  for (const auto& [key, value] : written.items()) EXPECT_FALSE(key.starts_with("_")) << key;
  EXPECT_TRUE(refreshed.contains("_configPath"));
  const std::string base = written["publicBaseUrl"];
  // The result depends on the network of the machine running the test, so either branch may apply;
  // what must hold is that the base address agrees with lanHost and keeps port 8765.
  if (written.contains("lanHost")) {
    EXPECT_EQ(base, "http://" + written["lanHost"].get<std::string>() + ":8765");
  } else {
    EXPECT_EQ(base, "http://127.0.0.1:8765");
  }
}

}  // namespace
