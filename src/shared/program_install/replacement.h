#pragma once
// The journaled replacement of one installation's program folder by a staged
// package: a sealed state snapshot and a verified copy of the old program go
// into a new recovery folder first, then the package is copied file by file,
// each step written to the journal "transaction.json" before it begins. A
// failure while copying puts the old program and state back at once; a run
// cut off is put back later from its journal.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "contract/snapshot/state_snapshot.h"

namespace zivora::program_install {

// Copies one file onto a target: by default through "<target>.native-partial",
// forced to disk and renamed over the target, keeping mode bits and times, so
// a target is always either the old file or the whole new one.
using CopyFile =
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
void durable_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Told after each journal write (the phase and the number of names in
// `written`); lets the crash test end the process at an exact point.
using JournalWatch = std::function<void(std::string_view phase, std::size_t written)>;

struct InstallOptions {
  identity::Protector protector = snapshot::default_protector();
  CopyFile copy_file = durable_copy;
  JournalWatch watch;
};

// Returns {"installed", "recoveryFolder", "stateDirectoryRetained",
// "identityChanged", "mediaTouched", "nativeLaunchAcceptancePending"}.
json::Value install(const std::filesystem::path& stage, const std::filesystem::path& destination,
                    const std::filesystem::path& config_path, const InstallOptions& options = {});

}  // namespace zivora::program_install
