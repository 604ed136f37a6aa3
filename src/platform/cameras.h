#pragma once
// The video capture devices attached to this computer.
#include <filesystem>
#include <string>
#include <vector>

namespace zivora::platform {

struct VideoDevice {
  std::filesystem::path node;  // the device file, e.g. /dev/video0
  std::string name;            // the name the driver gives it
};

// Video capture devices in device-number order. A node that can be opened and
// says it cannot capture (the metadata node a USB camera adds beside its
// capture node) is left out; one that cannot be opened is listed, since its
// kind cannot be told. The folders are parameters for tests.
std::vector<VideoDevice> video_capture_devices(
    const std::filesystem::path& class_folder = "/sys/class/video4linux",
    const std::filesystem::path& device_folder = "/dev");

}  // namespace zivora::platform
