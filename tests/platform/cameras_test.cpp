// The video capture devices listed for "--list-cameras" and the "usb:" source.
#include "platform/cameras.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::testing::TempDir;
using zivora::testing::write_file;

TEST(VideoCaptureDevices, ListsNamedVideoNodesInDeviceNumberOrder) {
  TempDir dir;
  const fs::path classes = dir / "video4linux";
  const std::pair<std::string, std::string> entries[] = {
      {"video10", "Cámara del techo\n"}, {"video2", "HD Webcam C615 \r\n"},
      {"video0", "Integrated Camera\n"}, {"video1", ""},  // no name: not offered
      {"vbi0", "Teletexto\n"},                            // not a video node
      {"videoX", "Extraño\n"},                            // not a device number
  };
  for (const auto& [node, name] : entries) {
    fs::create_directories(classes / node);
    if (!name.empty()) write_file(classes / node / "name", name);
  }
  // The device nodes do not exist here, so their kind cannot be asked and
  // every named one is offered.
  const auto devices = zivora::platform::video_capture_devices(classes, dir / "dev");
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& device : devices) listed.emplace_back(device.node.string(), device.name);
  const std::string dev = (dir / "dev").string();
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {dev + "/video0", "Integrated Camera"},
                        {dev + "/video2", "HD Webcam C615"},
                        {dev + "/video10", "Cámara del techo"}}));
}

TEST(VideoCaptureDevices, AComputerWithoutVideoDevicesListsNone) {
  TempDir dir;
  EXPECT_TRUE(zivora::platform::video_capture_devices(dir / "missing", dir / "dev").empty());
}

}  // namespace
