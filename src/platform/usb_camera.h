#pragma once
// How ffmpeg opens a USB camera that the configuration names by the name its
// driver gives it ("usb:" followed by that name). On Linux the camera is a
// V4L2 device node whose sysfs name matches; on Windows it is the DirectShow
// device of that name.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zivora::platform {

struct UsbCameraMode {
  std::string video_size;  // "1280x720"
  std::string frame_rate;  // "30"
};

// The ffmpeg input arguments, "-f" first and "-i" with the device last, for
// the attached camera called `name` (compared exactly) in `mode`; nullopt
// when no attached capture device has that name. The folders are parameters
// for tests.
std::optional<std::vector<std::string>> usb_camera_input(
    const std::string& name, const UsbCameraMode& mode,
    const std::filesystem::path& class_folder = "/sys/class/video4linux",
    const std::filesystem::path& device_folder = "/dev");

}  // namespace zivora::platform
