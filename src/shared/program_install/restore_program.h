#pragma once
// Puts the program that a journaled replacement replaced back into its
// program folder, from the copy and the digests of its recovery folder.
// Touches program files and the journal only; an interrupted restore is
// finished by running it again.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/json.h"

namespace zivora::program_install {

// The recovery folder of the newest journal of the program folder that a
// restore can use; none when no run left one.
std::optional<std::filesystem::path> latest_recovery(const std::filesystem::path& destination,
                                                     const std::filesystem::path& config_path);

// Returns {"restored": true, "identityChanged": false,
// "liveStateRewound": false, "mediaTouched": false}.
// `after_file` is told the count of old files put back so far, after each.
json::Value restore_program(const std::filesystem::path& recovery,
                            const std::filesystem::path& config_path,
                            const std::function<void(std::size_t)>& after_file = {});

}  // namespace zivora::program_install
