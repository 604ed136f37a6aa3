#pragma once
// The service "install-native": one installation job per process, chosen
// by its options; one JSON line on success, the Spanish message alone on
// standard error and status 1 on failure, status 2 for bad options.
#include <string>
#include <vector>

#include "common/json.h"
#include "install/replacement.h"

namespace zivora::install {

void main();

// The job that the options name, run; returns the record to print. Throws
// ExitRequest for bad options and help, InvalidValue for refusals. `watch`
// is passed to the replacement.
json::Value run_install_native(const std::vector<std::string>& arguments,
                               const JournalWatch& watch = {});

// The record as the command prints it: insertion order, ", " and ": ",
// ASCII only.
std::string output_line(const json::Value& record);

}  // namespace zivora::install
