/*
 * Finds a game mode's row by its key, giving nullptr when no row matches.
 */
#include "contract/score_modes/score_modes.h"

namespace zivora::score_modes {

const GameMode* find_mode(const json::Value& key) {
  if (!key.is_string()) return nullptr;
  for (const GameMode& mode : kModes) {
    if (key == mode.key) return &mode;
  }
  return nullptr;
}

}  // namespace zivora::score_modes
