#pragma once
// The listing of the modes a USB camera announces.
//
// The camera functions read modes from one listing text, one mode range a
// line: "pixel_format=<name>" for an uncompressed format or "vcodec=<name>"
// for a compressed one, then "min s=<w>x<h> fps=<rate> max s=<w>x<h>
// fps=<rate>". Here the Video4Linux device's formats and sizes come from
// ffmpeg's format listing and its frame rates from the driver, and are
// written in that form.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zivora::platform {

struct UsbModeListing {
  bool timed_out = false;
  std::string text;  // the listing lines, at most max_bytes
};

// Runs ffmpeg's format listing of the named camera (stdin on /dev/null,
// killed at the time limit) and turns it into listing lines. Throws OsError
// when ffmpeg cannot be started or no capture device has that name.
UsbModeListing list_usb_camera_modes(const std::string& binary, const std::string& name,
                                     std::chrono::milliseconds timeout, std::size_t max_bytes);

// Lowest and highest frame rate the driver offers for the format at this
// position of its format list and this size; nullopt when it tells none.
using FrameRateRange = std::function<std::optional<std::pair<double, double>>(
    int format_index, int width, int height)>;

// The listing lines for ffmpeg's "-list_formats all" output of a
// Video4Linux device: one line per discrete size, one per size range.
// Formats ffmpeg cannot use and sizes without frame rates are left out.
std::string v4l2_listing_lines(std::string_view ffmpeg_output, const FrameRateRange& rates);

// The frame-rate ranges of an open Video4Linux device, read from the driver.
FrameRateRange v4l2_frame_rates(const std::filesystem::path& node);

}  // namespace zivora::platform
