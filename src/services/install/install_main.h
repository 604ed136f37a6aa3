#pragma once
// The service "install-native": one installation job per process, chosen
// by its options; one JSON line on success, the Spanish message alone on
// standard error and status 1 on failure, status 2 for bad options.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "shared/program_install/replacement.h"

namespace zivora::install {

// Points inside a job where a test may step in: the replacement's journal
// writes and file copies, the restore's files put back.
struct JobHooks {
  program_install::JournalWatch watch;
  program_install::CopyFile copy_file = program_install::durable_copy;
  std::function<void(std::size_t)> restored_file;
};

void main();
// The same with a test's hooks.
void main(const JobHooks& hooks);

// The job that the options name, run; returns the record to print. Throws
// ExitRequest for bad options and help, InvalidValue for refusals.
json::Value run_install_native(const std::vector<std::string>& arguments,
                               const JobHooks& hooks = {});

// The record as the command prints it: insertion order, ", " and ": ",
// ASCII only.
std::string output_line(const json::Value& record);

}  // namespace zivora::install
