#include "platform/keyboards.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel_text.h"

namespace zivora::platform {
namespace {

// Far beyond what kMostInputDevices entries take; a longer list is refused
// unread rather than held in memory.
constexpr std::size_t kMostListBytes = 16 * 1024 * 1024;
// Key codes 1 (Esc) to 31 (D): the low word of the KEY bitmap but bit 0.
constexpr std::uint32_t kFullKeyboardKeys = 0xFFFFFFFEu;

// The low 32 bits of the bitmap's last word (the kernel writes the words
// most significant first, in hexadecimal), nullopt when it is not one.
std::optional<std::uint32_t> lowest_keys(std::string_view bitmap) {
  const std::vector<std::string_view> parts = blank_fields(bitmap);
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  std::uint32_t value = 0;
  for (char c : last) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Digits beyond the last eight shift out of the low word.
    value = value << 4 | std::uint32_t(digit);
  }
  return value;
}

struct Entry {
  bool keyboard_handler = false;
  bool full_keys = false;
};

}  // namespace

std::optional<bool> keyboard_in_device_list(std::string_view text) {
  std::size_t entries = 0;
  bool in_entry = false;
  bool keyboard = false;
  Entry entry;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (blank_fields(line).empty()) {
      in_entry = false;
      continue;
    }
    if (!in_entry) {
      in_entry = true;
      if (++entries > kMostInputDevices) return std::nullopt;
      entry = {};
    }
    constexpr std::string_view kHandlers = "H: Handlers=";
    constexpr std::string_view kKeys = "B: KEY=";
    if (line.starts_with(kHandlers)) {
      for (std::string_view handler : blank_fields(line.substr(kHandlers.size()))) {
        entry.keyboard_handler |= handler == "kbd";
      }
    } else if (line.starts_with(kKeys)) {
      const auto keys = lowest_keys(line.substr(kKeys.size()));
      entry.full_keys = keys && (*keys & kFullKeyboardKeys) == kFullKeyboardKeys;
    }
    keyboard |= entry.keyboard_handler && entry.full_keys;
  }
  return keyboard;
}

std::optional<bool> physical_keyboard(const std::filesystem::path& list) {
  const int fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Files of /proc tell no size: read until the end, within the cap.
  std::string text;
  char buffer[65536];
  bool complete = false;
  while (text.size() <= kMostListBytes) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      complete = count == 0;
      break;
    }
    text.append(buffer, std::size_t(count));
  }
  ::close(fd);
  if (!complete) return std::nullopt;
  return keyboard_in_device_list(text);
}

}  // namespace zivora::platform
