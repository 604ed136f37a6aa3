#pragma once
// The hand-over of an authorised installation from the host to the update
// worker: the ticket and the installer checked once more, the installation
// proven to be this configuration's, the program folder copied into a new
// recovery folder with the job file, and that copy started as the "update"
// service, detached from the host that is about to end.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "common/json.h"
#include "shared/updates/manifest.h"

namespace zivora::update_launch {

// The ticket's signed manifest against the trusted floor, the running
// version and the downloaded installer: the installer's path and the
// payload. UpdateError for every refusal, a ticket that is no object with a
// `manifest` included.
std::pair<std::filesystem::path, json::Value> validate_ticket(const json::Value& config,
                                                              const json::Value& ticket);

// The program folder is an installation of this product set up with this
// configuration file. UpdateError otherwise.
void owned_installation(const std::filesystem::path& directory,
                        const std::filesystem::path& config_path);

// The installer's stamped version equals the payload's and the installer is
// a package this system can install. UpdateError otherwise.
void check_installer(const std::filesystem::path& installer, const json::Value& payload);

// Every entry below the folder, not descending into links; UpdateError
// "La instalación contiene enlaces no admitidos" for a symbolic link or a
// mount point below it. Returns the summed size of its regular files.
std::uintmax_t program_size(const std::filesystem::path& folder);

// Copies the program folder into `target` (which must not exist): every
// folder and regular file, files with their mode bits and times.
void copy_program(const std::filesystem::path& from, const std::filesystem::path& target);

// Removes the recovery copies of earlier jobs below the updates folder
// `directory`, each a whole program beside its package: those jobs ended,
// since a start takes up a job cut off before its table runs. The one
// status.json names stays, for the manual recovery its message may ask
// for.
void remove_earlier_recoveries(const std::filesystem::path& directory);

struct LaunchPlace {
  std::filesystem::path root;  // the program folder being updated
  bool compiled = true;
  // Free bytes of the volume of a folder; empty: the file system's.
  std::function<std::uintmax_t(const std::filesystem::path&)> free_bytes;
};

// Starts the worker for request.json of the configuration's updates folder
// and deletes the request; returns the recovery folder. UpdateError for the
// refusals; other failures pass unchanged.
std::filesystem::path launch_update(const std::filesystem::path& config_path,
                                    const LaunchPlace& place);
// The same for this running program.
void launch_update(const std::filesystem::path& config_path);

// The version that a worker's job record (the table's or the Center's)
// installs, from its manifest's payload; empty when the record names none.
std::string payload_version(const json::Value& job);

}  // namespace zivora::update_launch
