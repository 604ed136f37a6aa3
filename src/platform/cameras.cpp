#include "platform/cameras.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "platform/kernel_text.h"

namespace zivora::platform {
namespace fs = std::filesystem;
namespace {

// The number after "video", or nullopt for other names.
std::optional<unsigned long> video_number(const std::string& name) {
  constexpr std::string_view kPrefix = "video";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size() || name.size() > 12) return {};
  for (char c : name.substr(kPrefix.size()))
    if (c < '0' || c > '9') return {};
  return std::stoul(name.substr(kPrefix.size()));
}

// False only when the node answers and lacks the capture capability.
bool may_capture(const fs::path& node) {
  const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  v4l2_capability capability{};
  const int result = ioctl(fd, VIDIOC_QUERYCAP, &capability);
  close(fd);
  if (result != 0) return true;
  const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS)
                                 ? capability.device_caps
                                 : capability.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

}  // namespace

std::vector<VideoDevice> video_capture_devices(const fs::path& class_folder,
                                               const fs::path& device_folder) {
  std::vector<std::pair<unsigned long, VideoDevice>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(class_folder, error)) {
    const std::string name = entry.path().filename().string();
    const auto number = video_number(name);
    if (!number) continue;
    const fs::path node = device_folder / name;
    if (!may_capture(node)) continue;
    std::string label = first_line(entry.path() / "name");
    if (label.empty()) continue;
    found.push_back({*number, {node, std::move(label)}});
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<VideoDevice> devices;
  for (auto& [number, device] : found) devices.push_back(std::move(device));
  return devices;
}

}  // namespace zivora::platform
