#pragma once
// Whether a media root is there to hold this installation's media: the
// marker that the folder choice writes is what tells a drive from the empty
// mount point it leaves behind, or from another disk mounted in its place.
// The table server and the replay service ask it alike, so both say a drive
// is missing at the same moment.
#include <filesystem>
#include <string_view>

#include "common/api_error.h"

namespace zivora::media {

// What a reader of a session's media answers, with HTTP status 503, while the
// session's media root is not present.
inline constexpr const char* kDriveMissing =
    "Unidad de videos no disponible; reconéctala para recuperar la grabación";
inline constexpr int kDriveMissingStatus = 503;
// That answer, as the table server's readers throw it, so that a list can
// name it in the session's entry where every other reader refuses with it.
class DriveMissing : public ApiError {
 public:
  DriveMissing() : ApiError(kDriveMissingStatus, kDriveMissing) {}
};

// Whether `root` holds the marker of the data folder `data` (its owner
// digest) and, when the marker names one, of the installation
// `installation_id`. Reads only the marker.
bool owns_media_root(const std::filesystem::path& root, const std::filesystem::path& data,
                     std::string_view installation_id);

// The data folder is always present; any other root only while it holds this
// installation's marker (owns_media_root). A folder that is gone counts as a
// missing drive too.
bool media_root_present(const std::filesystem::path& root, const std::filesystem::path& data,
                        std::string_view installation_id);

}  // namespace zivora::media
