#pragma once
// Whether a physical keyboard is attached to this computer. Only a yes or
// no leaves here: no device name, identifier or count.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace zivora::platform {

// The most input devices a list may hold to be read at all.
inline constexpr std::size_t kMostInputDevices = 4096;

// From the kernel's input device list: true when an entry is handled by the
// keyboard handler "kbd" and has every key from Esc to D (key codes 1 to
// 31), which is what udev takes for a full keyboard (a power button or a
// remote's few keys are not one); false when none is; nullopt when the list
// cannot be read or holds more than kMostInputDevices entries. The path is
// a parameter for tests.
std::optional<bool> physical_keyboard(
    const std::filesystem::path& list = "/proc/bus/input/devices");

// The same from the list's text.
std::optional<bool> keyboard_in_device_list(std::string_view text);

}  // namespace zivora::platform
