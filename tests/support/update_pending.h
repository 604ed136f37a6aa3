#pragma once
// An update in progress as the table's update manager sees it: the flag
// and the fresh "installing.json" behind it, without which the manager's
// next tick clears the flag as a request nobody took.
#include <filesystem>
#include <fstream>

#include "assembly/sessions/store.h"
#include "common/clock.h"
#include "common/json.h"
#include "shared/updates/update_manager.h"

namespace zivora::testing {

inline void set_update_pending(sessions::Store& store, bool pending) {
  const std::filesystem::path marker = store.updates->directory() / "installing.json";
  if (pending) {
    std::filesystem::create_directories(marker.parent_path());
    std::ofstream(marker) << json::Value{{"requestedAt", unix_now()}, {"version", "99.0.0"}}.dump();
  } else {
    std::filesystem::remove(marker);
  }
  store.update_pending = pending;
}

}  // namespace zivora::testing
