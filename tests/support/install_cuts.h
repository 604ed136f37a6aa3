#pragma once
// Power cuts inside install-native, for the tests only: the points are
// "preparing", "backed-up", "replacing:N" and "program-ready" (after that
// journal write; N the copies journaled so far), "copy:N" (half-way through
// the N-th copy, its partial file half written), "copied:N" (the N-th copy
// in place, before the next journal write) and "restoring:N" (after the
// restore's N-th file). `cut` is what happens there. "fill:N" is no
// cut: before the N-th copy another writer fills the volume of the file
// named by ZIVORA_FILL_FILE, so that the copy runs out of space.
#include <filesystem>
#include <functional>
#include <string>

#include "services/install/install_main.h"

namespace zivora::testing {

install::JobHooks cut_hooks(const std::string& point, std::function<void()> cut);

// Writes into `file` until its volume has no byte left, as another writer
// that fills it.
void fill_volume(const std::filesystem::path& file);

// Ends this process at once with SIGKILL, as a power cut would.
[[noreturn]] void power_cut();

}  // namespace zivora::testing
