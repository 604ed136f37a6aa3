/*
 * Turns the platform's answer about a physical keyboard into JSON, with null for unknown.
 */
#include "table/setup/keyboard_status.h"

#include "platform/keyboards.h"

namespace zivora::setup {

json::Value keyboard_status() {
  const std::optional<bool> attached = platform::physical_keyboard();
  return {{"physicalKeyboard", attached ? json::Value(*attached) : json::Value()}};
}

}  // namespace zivora::setup
