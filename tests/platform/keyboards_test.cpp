// The kernel's input device list reduced to whether a full keyboard is
// attached.
#include "platform/keyboards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using platform::keyboard_in_device_list;

// As a laptop's kernel writes them.
const std::string kPowerButton = R"(I: Bus=0019 Vendor=0000 Product=0001 Version=0000
N: Name="Power Button"
P: Phys=PNP0C0C/button/input0
S: Sysfs=/devices/LNXSYSTM:00/LNXPWRBN:00/input/input0
U: Uniq=
H: Handlers=kbd event0 
B: PROP=0
B: EV=3
B: KEY=10000000000000 0
)";
const std::string kMouse = R"(I: Bus=0003 Vendor=046d Product=c077 Version=0111
N: Name="Logitech USB Optical Mouse"
H: Handlers=mouse0 event5 
B: PROP=0
B: EV=17
B: KEY=ff0000 0 0 0 0
B: REL=903
)";
const std::string kKeyboard = R"(I: Bus=0011 Vendor=0001 Product=0001 Version=ab41
N: Name="AT Translated Set 2 keyboard"
P: Phys=isa0060/serio0/input0
H: Handlers=sysrq kbd leds event3 
B: PROP=0
B: EV=120013
B: KEY=402000000 3803078f800d001 feffffdfffefffff fffffffffffffffe
B: MSC=10
B: LED=7
)";

std::string entries(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& entry : list) text += entry + "\n";
  return text;
}

TEST(KeyboardsTest, OnlyAFullKeyboardOnTheKeyboardHandlerCounts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<bool> expected;
  };
  std::string keys_without_handler = kKeyboard;
  keys_without_handler.replace(keys_without_handler.find("sysrq kbd"), 9, "sysrq");
  std::string missing_d = kKeyboard;
  missing_d.replace(missing_d.find("fffffffffffffffe"), 16, "fffffffffffffffe7ffffffe");
  const std::vector<Case> cases = {
      {"no devices", "", false},
      {"a power button and a mouse", entries({kPowerButton, kMouse}), false},
      {"a keyboard among them", entries({kPowerButton, kKeyboard, kMouse}), true},
      {"a keyboard last, without a final line break",
       kMouse + "\n" + kKeyboard.substr(0, kKeyboard.size() - 1), true},
      {"full keys on another handler", entries({keys_without_handler}), false},
      {"a key from Esc to D missing", entries({missing_d}), false},
      // A 32-bit kernel writes words of eight digits.
      {"32-bit words", "H: Handlers=kbd event1\nB: KEY=1 0 fffffffe\n", true},
      {"a bitmap that is no number", "H: Handlers=kbd\nB: KEY=zzfffffffe\n", false},
      {"an empty bitmap", "H: Handlers=kbd\nB: KEY=\n", false},
      // Each entry is judged on its own lines.
      {"the handler and the keys of two entries",
       "H: Handlers=kbd\nB: KEY=3\n\nH: Handlers=mouse0\nB: KEY=fffffffffffffffe\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(keyboard_in_device_list(c.text), c.expected) << c.name;
}

TEST(KeyboardsTest, AListTooLongOrUnreadableTellsNothing) {
  std::string at_limit;
  for (std::size_t i = 0; i < platform::kMostInputDevices; ++i) at_limit += kMouse + "\n";
  EXPECT_EQ(keyboard_in_device_list(at_limit), false);
  EXPECT_EQ(keyboard_in_device_list(at_limit + kKeyboard), std::nullopt);
  // Blank lines between entries do not make entries.
  EXPECT_EQ(keyboard_in_device_list(std::string(10000, '\n') + kKeyboard), true);

  TempDir dir;
  write_file(dir.path() / "devices", entries({kPowerButton, kKeyboard}));
  EXPECT_EQ(platform::physical_keyboard(dir.path() / "devices"), true);
  EXPECT_EQ(platform::physical_keyboard(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(platform::physical_keyboard(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace zivora::testing
