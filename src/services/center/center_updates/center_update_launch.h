#pragma once
// The hand-over of a verified Center update at the exit: the installation
// proven to be this Center's, the program folder copied into a new recovery
// folder with its job file, and that copy started as the "center-update"
// worker; and the checks the worker repeats before it touches anything.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "common/json.h"
#include "shared/program_install/preconditions.h"
#include "shared/update_launch/interrupted_job.h"
#include "shared/updates/update_profile.h"

namespace zivora::center {

class CenterUpdates;

// The Center's executable in a program folder: a regular copy of the one
// program, beside web/ and the installation marker.
inline constexpr const char* kCenterExe = "KorvaneZivoraCenter";
inline constexpr const char* kCenterMarker = "install-owner-center.ini";
inline constexpr const char* kCenterJob = "center-update-job.json";

// Free bytes of the volume of a folder; empty: the file system's.
using FreeBytes = std::function<std::uintmax_t(const std::filesystem::path&)>;

// Copies the program into updates/recovery/<32 hex>, writes the job and
// installing.json, sets the phase "installing" and starts the worker
// detached, its output appended to worker.log, recording it in
// worker-active.json before the exiting Center lets go of center.lock.
// UpdateError for the refusals; other errors pass unchanged.
void launch(CenterUpdates& manager, int port, const FreeBytes& free_bytes = {});

// For a Center update of the data folder whose installing.json outlived its
// worker: the worker of the recovery copy that the worker's record names
// started again with --resume (update_launch::take_up). A request without
// a recorded worker never reached one and is withdrawn.
update_launch::TakeUp take_up_interrupted_update(const std::filesystem::path& data);

// The job's manifest verified again for the Center, the settings' channel
// and the stored floor; the downloaded installer checked against it and its
// stamped version: the installer's path and the payload. UpdateError.
std::pair<std::filesystem::path, json::Value> validate(
    const std::filesystem::path& data, const json::Value& job,
    const updates::UpdateProfile& profile = updates::build_profile());

// The installation marker of the program folder names this Center's
// product, data folder and port: the marker. UpdateError; an unreadable
// marker or a Port that is no integer is refused as an invalid marker.
program_install::Marker owned(const std::filesystem::path& directory,
                              const std::filesystem::path& data, int port,
                              const updates::UpdateProfile& profile = updates::build_profile());

}  // namespace zivora::center
