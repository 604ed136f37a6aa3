#pragma once
// A folder shown to the person at the computer, in the desktop's file
// manager.
#include <chrono>
#include <filesystem>
#include <string>

namespace zivora::platform {

// Starts `opener` (xdg-open) directly on the folder and waits up to `wait`
// for it to hand the folder over. Throws OsError when it cannot be started
// or ends with a failure; one still running at the end of the wait is left
// to finish on its own.
void open_folder(const std::filesystem::path& folder, const std::string& opener = "xdg-open",
                 std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace zivora::platform
