#pragma once
// The desktop side of the host: find the table server answering, or start
// the host and wait until it does, never during an update.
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

// Puts back the program of an update whose worker ended before finishing,
// withdraws its request and records the outcome; throws when it cannot.
using UpdateRecovery = std::function<void(const std::filesystem::path& config_path)>;

// True while an update runs: its worker lives, or its request is less than a
// minute old. An update left behind by a worker that ended is recovered
// first (installing.json is gone after it); a failed recovery throws
// InvalidValue with kUpdateInterrupted.
bool update_running(const json::Value& config, const std::filesystem::path& config_path,
                    const UpdateRecovery& recover);

// The configuration, once GET "/api/v1/desktop/startup" answered; refused
// while an update runs.
json::Value ensure_host(const std::filesystem::path& config_path, const UpdateRecovery& recover);

}  // namespace zivora::desktop
