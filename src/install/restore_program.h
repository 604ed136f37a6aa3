#pragma once
// Puts the program that a journaled replacement replaced back into its
// program folder, from the copy and the digests of its recovery folder.
// Touches program files and the journal only; an interrupted restore is
// finished by running it again.
#include <filesystem>

#include "common/json.h"

namespace zivora::install {

// Returns {"restored": true, "identityChanged": false,
// "liveStateRewound": false, "mediaTouched": false}.
json::Value restore_program(const std::filesystem::path& recovery,
                            const std::filesystem::path& config_path);

}  // namespace zivora::install
