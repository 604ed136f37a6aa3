#pragma once
// The desktop side of the host: find the table server answering, or start
// the host and wait until it does, after any update has ended.
#include <filesystem>
#include <functional>

#include "common/json.h"
#include "shared/updates/update_files.h"

namespace zivora::desktop {

inline constexpr const char* kUpdateRunning =
    "Se está aplicando una actualización. La pantalla se abrirá al terminar.";
using updates::kUpdateInterrupted;
inline constexpr const char* kPortTaken =
    "Otra instalación usa el puerto. No se modificó su configuración.";
inline constexpr const char* kHostUnreachable =
    "No se pudo iniciar Zivora Z9Q. Revisa los puertos y los registros en la carpeta de datos.";

// What a start does about an installation that was cut off; both take the
// configuration file's path.
struct InstallationRecovery {
  // Before anything else: settles a native installation of the program
  // folder that did not finish; throws when it cannot.
  std::function<void(const std::filesystem::path&)> settle;
  // For an update whose worker ended before it finished: true once a worker
  // has taken its job up again, false once the request was withdrawn.
  std::function<bool(const std::filesystem::path&)> take_up;
};

enum class UpdateState {
  kNone,         // no installation requested
  kRunning,      // its recorded worker runs
  kHandingOver,  // requested less than a minute ago, no worker recorded yet
  kInterrupted,  // its worker ended, or none came within the minute
};
UpdateState update_state(const json::Value& config);

// Returns once no update keeps the table from starting: waits while one
// runs (telling so, in a window when `window`), has an interrupted one
// taken up once, and refuses with kUpdateInterrupted when that left it
// unfinished, with kUpdateRunning when the wait outlasts any worker.
void wait_for_update(const json::Value& config, const std::filesystem::path& config_path,
                     const InstallationRecovery& recovery, bool window);

// The configuration, once GET "/api/v1/desktop/startup" answered; an
// installation cut off is settled first and a running update waited for.
json::Value ensure_host(const std::filesystem::path& config_path,
                        const InstallationRecovery& recovery, bool window);

}  // namespace zivora::desktop
