#pragma once
// Closing the running processes of exactly one installation, with the
// consent of the person at the PC: first an orderly stop through the host's
// stop request, and only after a second consent the verified processes
// ended. Never touches another installation, never removes a lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/kiosk_windows.h"

namespace zivora::install {

inline constexpr const char* kCloseTitle = "Actualizar Zivora Z9Q";

// The question box: true only for yes.
bool confirm(const std::string& message);

struct CloseOptions {
  std::function<bool(const std::string&)> ask = confirm;
  std::function<std::vector<platform::ProcessIdentity>(const std::filesystem::path&,
                                                       const std::filesystem::path&)>
      snapshot;                                                     // process_snapshot when empty
  std::function<void(const platform::ProcessIdentity&)> terminate;  // terminate_verified
  // The time allowed for the orderly stop.
  std::chrono::milliseconds timeout = std::chrono::seconds(25);
};

// Returns once nothing of the installation runs (or nothing was installed
// in `destination`); throws InvalidValue with the Spanish message otherwise.
void external_close(const std::filesystem::path& destination,
                    const std::filesystem::path& config_path, const CloseOptions& options = {});

}  // namespace zivora::install
