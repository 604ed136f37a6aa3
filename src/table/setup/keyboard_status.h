#pragma once
// Whether the pages of the table's computer should offer their on-screen
// keyboard.
#include "common/json.h"

namespace zivora::setup {

// {"physicalKeyboard": true, false, or null when the system's input devices
// cannot be read}; exactly that one key. Stateless: every call asks afresh.
json::Value keyboard_status();

}  // namespace zivora::setup
