#include "app/entry.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <iostream>

#include "base/center_profile/center_profile.h"
#include "base/program/build_constants.h"
#include "base/program/command_line.h"
#include "base/program/error_report.h"
#include "base/program/program_paths.h"
#include "common/exit_request.h"
#include "platform/allocator.h"
#include "platform/open_file_limit.h"
#include "platform/process.h"
#include "shared/updates/update_profile.h"

namespace zivora::app {
namespace {

void dispatch(const std::string& service, std::span<const ServiceRow> table) {
  if (program::LABORATORY_BUILD && !laboratory_allows(
                                       service, [] { return center_profile::has_profile(); },
                                       [] { return updates::pilot_enabled(); })) {
    throw ExitRequest::refusal(kLaboratoryRefusal);
  }
  const auto row = std::find_if(table.begin(), table.end(), [&](const ServiceRow& candidate) {
    return candidate.name == service;
  });
  // A name the person typed wrong: theirs to mend, no report.
  if (row == table.end()) throw ExitRequest::refusal(kUnknownService);
  row->entry();
}

}  // namespace

bool laboratory_allows(std::string_view service, const std::function<bool()>& center_profile,
                       const std::function<bool()>& pilot_enabled) {
  static constexpr std::array<std::string_view, 3> kUpdateServices = {"update", "check-update",
                                                                      "center-update"};
  if (service == "center") return center_profile();
  if (std::find(kUpdateServices.begin(), kUpdateServices.end(), service) != kUpdateServices.end()) {
    return pilot_enabled();
  }
  return true;
}

std::string default_service(const std::string& program_path, bool compiled) {
  if (!compiled) return "recorder";
  std::string name = std::filesystem::path(program_path).stem().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "korvanezivoracenter" ? "center" : "desktop";
}

int run_entry(std::vector<std::string> arguments, bool compiled,
              std::span<const ServiceRow> table) {
  if (arguments.empty()) arguments.push_back("KorvaneZivoraZ9Q");
  try {
    program::settle_program(arguments.front(), compiled);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }

  std::string service = default_service(arguments.front(), compiled);
  if (arguments.size() > 2 && arguments[1] == "--service") {
    service = arguments[2];
    arguments.erase(arguments.begin() + 1, arguments.begin() + 3);
  }
  program::set_command_line(arguments);
  program::report_in_service_folder(service == "center" || service == "center-update");
  program::report_terminate(arguments);

  try {
    dispatch(service, table);
    return 0;
  } catch (...) {
    return program::end_with_current_exception(arguments);
  }
}

int run_entry(int argc, char** argv, bool compiled) {
  return run_entry(argc, argv, compiled, service_table());
}

int run_entry(int argc, char** argv, bool compiled, std::span<const ServiceRow> table) {
  // Everything the state folder holds is private to the account.
  umask(077);
  platform::ignore_sigpipe();
  platform::raise_open_file_limit();
  platform::keep_freed_memory();
  return run_entry(std::vector<std::string>(argv, argv + argc), compiled, table);
}

}  // namespace zivora::app
