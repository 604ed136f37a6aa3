#pragma once
// The browser of the table's own screen and its kiosk window: the command
// lines that start it, and the record of which browser process is this
// installation's kiosk, by which it alone is closed.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/kiosk_windows.h"
#include "platform/process.h"

namespace zivora::host_control {

inline constexpr const char* kBrowserPath = "/usr/bin/chromium";
inline constexpr const char* kBrowserName = "chromium";
inline constexpr const char* kBrowserMissing =
    "Instala Microsoft Edge para abrir el monitor en pantalla completa";

// The full-screen kiosk (8 elements) and the maximized application window
// (5 elements). Without `browser` the installed one is looked up, failing
// with the invalid value kBrowserMissing.
std::vector<std::string> edge_command(const std::string& url, const std::filesystem::path& profile,
                                      const std::optional<std::string>& browser = std::nullopt);
std::vector<std::string> application_command(
    const std::string& url, const std::filesystem::path& profile,
    const std::optional<std::string>& browser = std::nullopt);

// desktop-window.json beside the data folder.
std::filesystem::path registration_path(const json::Value& config);

// The identity of the kiosk browser found by its profile folder among this
// account's processes, when it shows a window.
std::optional<platform::ProcessIdentity> find_profile_window(const json::Value& config);

// Records the kiosk browser just started (or, failing that, the one found
// by its profile folder); false when none showed a window in time.
bool register_window(const json::Value& config, platform::Process& browser);

// Asks the registered kiosk's windows to close; false when no kiosk of
// this installation could be identified or none was asked.
bool close_window(const json::Value& config);
// Kills the registered kiosk, never one found another way.
bool force_close_window(const json::Value& config);

}  // namespace zivora::host_control
