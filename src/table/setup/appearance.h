#pragma once
// The installation's appearance choices, apart from scoring and recording
// settings: the theme of the table's standby screen and the default layout
// of the scoreboard. They live in the `appearance` object of the table's
// configuration file, which only `save` writes.
#include <array>
#include <string_view>

#include "common/json.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::setup {

// The standby themes and the default scoreboard layouts; the first of each
// stands in for a stored value outside its list.
inline constexpr std::array<std::string_view, 4> THEMES = {"technology", "club", "modern",
                                                           "purple"};
inline constexpr std::array<std::string_view, 3> LAYOUTS = {"video", "featured", "board"};

class Appearance {
 public:
  explicit Appearance(store::StoreCore& store);

  // {"configured", "standbyTheme", "defaultScoreLayout", "revision"} from the
  // in-memory configuration; takes no lock. An `appearance` that is no
  // object counts as empty, and a stored revision that is no whole number
  // between 0 and 2^53 - 1 reads 0, so that a damaged file never locks the
  // administrator out of saving.
  json::Value status() const;

  // Saves a theme and a layout from the request body when its `revision` is
  // the one stored (an optimistic guard: a client sends back what it read).
  // Answers `status` after the change. ApiError 422 "Elige un diseño de
  // inicio y uno de marcador" (checked first, without the lock), 409 "Espera
  // a que termine la actualización", 409 "El diseño cambió. Recarga la
  // configuración e inténtalo de nuevo.", 409 "Este servicio no tiene
  // configuración editable"; a failed write reaches the caller unchanged and
  // changes nothing.
  json::Value save(const json::Value& body);

 private:
  store::StoreCore& store_;
};

}  // namespace zivora::setup
