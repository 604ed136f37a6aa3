/*
 * Finds a camera by name, runs ffmpeg's format listing on its node and rewrites the output as mode
 * lines. The text parser takes frame rates through a callback and so never opens a device itself;
 * list_usb_camera_modes supplies the callback that v4l2_frame_rates makes for the node. The two
 * sources meet in the format index, which is counted from ffmpeg's lines and handed to the driver
 * as its own format number.
 */
#include "platform/usb_camera_modes.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "platform/cameras.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace zivora::platform {
namespace {

// Text of blanks only gives an empty string, which the listing code takes as a missing name.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// The whole text must be the number: "640" gives 640, while "640 ", "+640", an empty text or a
// value too big for int gives nullopt.
std::optional<int> whole(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "640x480" or "{320-1280, 8}x{240-720, 8}": the smallest and largest size.
std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> size_range(
    std::string_view token) {
  if (token.starts_with("{")) {
    auto axis = [](std::string_view part) -> std::optional<std::pair<int, int>> {
      if (part.size() < 2 || part.front() != '{' || part.back() != '}') return std::nullopt;
      part = part.substr(1, part.size() - 2);
      // The step after the comma must be there but is not read: "320-1280, 8" gives 320 from
      // before the dash and 1280 from between dash and comma.
      const auto dash = part.find('-');
      const auto comma = part.find(',');
      if (dash == std::string_view::npos || comma == std::string_view::npos || comma < dash)
        return std::nullopt;
      const auto low = whole(part.substr(0, dash));
      const auto high = whole(part.substr(dash + 1, comma - dash - 1));
      if (!low || !high) return std::nullopt;
      return std::pair{*low, *high};
    };
    // The match starts at the closing brace of the widths, so cross + 1 keeps that brace and cross
    // + 2 starts at the opening brace of the heights, as `axis` expects.
    const auto cross = token.find("}x{");
    if (cross == std::string_view::npos) return std::nullopt;
    const auto widths = axis(token.substr(0, cross + 1));
    const auto heights = axis(token.substr(cross + 2));
    if (!widths || !heights) return std::nullopt;
    // Regroups axes into sizes: widths 320-1280 and heights 240-720 become 320x240 and 1280x720.
    return std::pair{std::pair{widths->first, heights->first},
                     std::pair{widths->second, heights->second}};
  }
  const auto cross = token.find('x');
  if (cross == std::string_view::npos) return std::nullopt;
  const auto width = whole(token.substr(0, cross));
  const auto height = whole(token.substr(cross + 1));
  if (!width || !height) return std::nullopt;
  // A single size is a range with equal ends, so the caller needs no second case.
  return std::pair{std::pair{*width, *height}, std::pair{*width, *height}};
}

std::string rate_text(double rate) {
  // The default number format keeps six significant digits and drops trailing zeros: 30.0 gives
  // "30" and 30000/1001 gives "29.97".
  std::ostringstream out;
  out.precision(6);
  out << rate;
  return out.str();
}

}  // namespace

std::string v4l2_listing_lines(std::string_view ffmpeg_output, const FrameRateRange& rates) {
  std::string listing;
  int format_index = -1;
  std::istringstream lines{std::string(ffmpeg_output)};
  std::string line;
  while (std::getline(lines, line)) {
    // "[video4linux2,v4l2 @ 0x...] Raw       :     yuyv422 : YUYV 4:2:2 : 640x480 ..."
    const auto context_end = line.find("] ");
    // `body` points into `line`, so it holds only until the next getline.
    std::string_view body(line);
    if (line.starts_with("[") && context_end != std::string::npos)
      body.remove_prefix(context_end + 2);
    const bool raw = body.starts_with("Raw ");
    const bool compressed = body.starts_with("Compressed:");
    if (!raw && !compressed) continue;
    // Counted before the checks below can skip the line: an unsupported format still uses up its
    // number, or every later format would get the rates of its neighbour.
    ++format_index;  // one line per format, in the driver's order
    // In the sample line above, `first` is the colon after "Raw", `second` the blank before the
    // colon after "yuyv422", and `last` the colon before the sizes. Searching from the end steps
    // past the colons in "4:2:2".
    const auto first = body.find(':');
    const auto second = body.find(" : ", first + 1);
    const auto last = body.rfind(':');
    if (second == std::string_view::npos || last <= second) continue;
    const std::string name = trim(body.substr(first + 1, second - first - 1));
    if (name.empty() || name == "Unsupported") continue;
    const std::string kind = raw ? "pixel_format" : "vcodec";

    std::istringstream tokens{std::string(body.substr(last + 1))};
    std::string token;
    std::vector<std::string> size_tokens;
    // A size range is written with blanks inside its braces.
    while (tokens >> token) {
      // A range is complete at its second closing brace, so "{320-1280,", "8}x{240-720," and "8}"
      // are joined into one token.
      if (!size_tokens.empty() && size_tokens.back().starts_with("{") &&
          std::count(size_tokens.back().begin(), size_tokens.back().end(), '}') < 2)
        size_tokens.back() += " " + token;
      else
        size_tokens.push_back(token);
    }
    for (const auto& size_token : size_tokens) {
      const auto range = size_range(size_token);
      if (!range) continue;
      const auto [smallest, largest] = *range;
      // Only the two ends of a range are asked for; a single size asks the same question twice.
      auto low = rates(format_index, smallest.first, smallest.second);
      auto high = rates(format_index, largest.first, largest.second);
      if (!low && !high) continue;
      // When only one end has rates, they stand for both.
      if (!low) low = high;
      if (!high) high = low;
      // The rates span both sizes: 15 to 60 at the smallest and 5 to 30 at the largest are written
      // as 5 and 60, so a rate need not belong to the size beside it.
      const double min_rate = std::min(low->first, high->first);
      const double max_rate = std::max(low->second, high->second);
      listing += "  " + kind + "=" + name + "  min s=" + std::to_string(smallest.first) + "x" +
                 std::to_string(smallest.second) + " fps=" + rate_text(min_rate) +
                 " max s=" + std::to_string(largest.first) + "x" + std::to_string(largest.second) +
                 " fps=" + rate_text(max_rate) + "\n";
    }
  }
  return listing;
}

FrameRateRange v4l2_frame_rates(const std::filesystem::path& node) {
  // The function keeps its own copy of `node`, and each call opens and closes the device, so no
  // descriptor is held between calls.
  return
      [node](int format_index, int width, int height) -> std::optional<std::pair<double, double>> {
        const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        v4l2_fmtdesc format{};
        format.index = static_cast<__u32>(format_index);
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        std::optional<std::pair<double, double>> range;
        auto widen = [&](const v4l2_fract& interval) {
          // A zero numerator would divide by zero, and a zero denominator would report a rate of
          // 0.
          if (interval.numerator == 0 || interval.denominator == 0) return;
          // The driver gives the time per frame, so the rate is its inverse: 1/30 s is 30 frames
          // per second.
          const double rate = static_cast<double>(interval.denominator) / interval.numerator;
          if (!range) range = std::pair{rate, rate};
          range->first = std::min(range->first, rate);
          range->second = std::max(range->second, rate);
        };
        // Turns the format's position into the pixel format code that the interval query needs;
        // when this fails, the result stays nullopt.
        if (::ioctl(fd, VIDIOC_ENUM_FMT, &format) == 0) {
          v4l2_frmivalenum interval{};
          interval.pixel_format = format.pixelformat;
          interval.width = static_cast<__u32>(width);
          interval.height = static_cast<__u32>(height);
          // The driver ends the list by failing the call; the bound of 64 ends the loop if it
          // never does.
          for (interval.index = 0;
               interval.index < 64 && ::ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0;
               ++interval.index) {
            if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
              widen(interval.discrete);
            } else {
              // A stepwise or continuous answer covers all intervals in one entry, so there is no
              // next index to ask for. The shortest interval is the highest rate, which `widen`
              // sorts out.
              widen(interval.stepwise.min);
              widen(interval.stepwise.max);
              break;
            }
          }
        }
        ::close(fd);
        return range;
      };
}

UsbModeListing list_usb_camera_modes(const std::string& binary, const std::string& name,
                                     std::chrono::milliseconds timeout, std::size_t max_bytes) {
  std::optional<std::filesystem::path> node;
  // Of several devices with the same name, the first one listed is taken.
  for (const auto& device : video_capture_devices())
    if (device.name == name) {
      node = device.node;
      break;
    }
  if (!node) throw OsError("no video capture device is named " + name);
  const std::vector<std::string> argv{binary, "-hide_banner", "-list_formats", "all", "-f",
                                      "v4l2", "-i",           node->string()};
  RunOptions options;
  // ffmpeg prints the format listing to stderr, so the byte limit goes to that stream.
  options.max_stdout_bytes = 0;
  options.stderr_tail_bytes = max_bytes;
  const RunResult result = run(argv, timeout, options);
  UsbModeListing listing;
  listing.timed_out = result.timed_out;
  // After a timeout the text stays empty, even if ffmpeg had already printed some formats. The
  // exit code is not looked at, because ffmpeg ends a -list_formats run with an error even when it
  // has listed everything.
  if (!result.timed_out)
    listing.text = v4l2_listing_lines(result.stderr_tail, v4l2_frame_rates(*node));
  // The limit is applied again because the lines built here differ in length from the ffmpeg text
  // they come from.
  if (listing.text.size() > max_bytes) listing.text.resize(max_bytes);
  return listing;
}

}  // namespace zivora::platform
