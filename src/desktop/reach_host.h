#pragma once
// The desktop side of the host: find the table server answering, or start
// the host and wait until it does, never during an update.
#include <filesystem>

#include "common/json.h"
#include "updates/update_files.h"

namespace zivora::desktop {

inline constexpr const char* kUpdateRunning =
    "Se está aplicando una actualización. La pantalla se abrirá al terminar.";
using updates::kUpdateInterrupted;
inline constexpr const char* kPortTaken =
    "Otra instalación usa el puerto. No se modificó su configuración.";
inline constexpr const char* kHostUnreachable =
    "No se pudo iniciar Zivora Z9Q. Revisa los puertos y los registros en la carpeta de datos.";

// The configuration, once GET "/api/v1/desktop/startup" answered.
json::Value ensure_host(const std::filesystem::path& config_path);

}  // namespace zivora::desktop
