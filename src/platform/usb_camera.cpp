/*
 * Finds an attached camera by its exact name among the video capture devices and builds the ffmpeg
 * arguments that open its node through v4l2.
 */
#include "platform/usb_camera.h"

#include "platform/cameras.h"

namespace zivora::platform {

std::optional<std::vector<std::string>> usb_camera_input(
    const std::string& name, const UsbCameraMode& mode, const std::filesystem::path& class_folder,
    const std::filesystem::path& device_folder) {
  // A camera with several capture nodes lists its main one first.
  for (const VideoDevice& device : video_capture_devices(class_folder, device_folder)) {
    if (device.name != name) continue;
    // Each argument is its own string, so a value needs no shell quoting.
    return std::vector<std::string>{
        "-f",         "v4l2",          "-video_size", mode.video_size,
        "-framerate", mode.frame_rate, "-i",          device.node.string()};
  }
  return std::nullopt;
}

}  // namespace zivora::platform
