#pragma once
// The entry point: chooses this process's service, takes its own selector
// off the command line, runs the service and reports an abnormal end.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"

namespace zivora::app {

inline constexpr const char* kUnknownService = "Servicio Korvane Zivora Z9Q desconocido";
inline constexpr const char* kLaboratoryRefusal =
    "QA de mesa no abre el Centro ni instala actualizaciones automáticas";

// The service run when the command line does not name one.
std::string default_service(const std::string& program_path, bool compiled);

// The laboratory gate: whether a laboratory build runs `service`. The Center
// runs with a built-in Center profile, the update services with the pilot
// update profile switched on; each question is asked only of the services
// it decides, and every other service runs.
bool laboratory_allows(std::string_view service, const std::function<bool()>& center_profile,
                       const std::function<bool()>& pilot_enabled);

// Runs the process and returns its exit status.
int run_entry(std::vector<std::string> arguments, bool compiled, std::span<const ServiceRow> table);
int run_entry(int argc, char** argv, bool compiled);
// The same with the services of `table` (a test flavour's).
int run_entry(int argc, char** argv, bool compiled, std::span<const ServiceRow> table);

}  // namespace zivora::app
