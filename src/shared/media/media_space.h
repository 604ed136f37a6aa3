#pragma once
// The room on the volume of a media folder and the room that every writer
// of media leaves free there, read one way by every caller of the table
// server and the replay service: the recorder's start and supervision, the
// clip export, the Center's chunks, the folder choice, the retention
// estimate, health and the screens' review.
#include <cstdint>
#include <filesystem>

#include "common/json.h"
#include "platform/volumes.h"

namespace zivora::media {

// The size of the volume that holds `folder` and its free bytes for this
// program's account, which is what a writer may fill. Throws OsError when
// the volume cannot be asked (its drive gone, the folder unreachable).
platform::VolumeSpace volume_room(const std::filesystem::path& folder);

// What every writer of media leaves free on its volume: `minimumFreeMB`
// of the configuration in bytes (1 MB is 1048576 bytes), 512 MB when
// absent. Throws TypeError for a value that is no number of 0 or more,
// which a loaded configuration never holds.
std::uintmax_t minimum_free_bytes(const json::Value& config);

}  // namespace zivora::media
