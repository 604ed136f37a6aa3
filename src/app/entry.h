#pragma once
// The entry point: chooses this process's service, takes its own selector
// off the command line, runs the service and reports an abnormal end.
#include <span>
#include <string>
#include <vector>

#include "app/services.h"

namespace zivora::app {

inline constexpr const char* kUnknownService = "Servicio Korvane Zivora Z9Q desconocido";
inline constexpr const char* kLaboratoryRefusal =
    "QA de mesa no abre el Centro ni instala actualizaciones automáticas";

// The service run when the command line does not name one.
std::string default_service(const std::string& program_path, bool compiled);

// Runs the process and returns its exit status.
int run_entry(std::vector<std::string> arguments, bool compiled,
              std::span<const ServiceRow> table);
int run_entry(int argc, char** argv, bool compiled);

}  // namespace zivora::app
