// Whether a media root is there to record into: the marker that the folder
// choice writes is what tells a drive from the empty mount point it leaves
// behind, or from another disk mounted in its place.
#include <optional>
#include <string>
#include <system_error>

#include "common/api_error.h"
#include "common/file_bytes.h"
#include "contract/identity/installation_identity.h"
#include "shared/media/media_files.h"
#include "table/store/store_core.h"

namespace zivora::store {
namespace fs = std::filesystem;

bool StoreCore::owns_media_root(const fs::path& root) const {
  json::Value marker;
  try {
    const std::optional<std::string> text = read_file_if_present(root / media::kMediaMarker);
    if (!text) return false;
    marker = json::parse_strict(*text);
  } catch (const std::exception&) {
    // Unreadable, or no JSON: not this installation's.
    return false;
  }
  if (!marker.is_object()) return false;
  const auto owner = marker.find("owner");
  if (owner == marker.end() || *owner != media::owner_digest(data)) return false;
  // Two tables set up alike share the data folder's path, so the owner
  // digest alone cannot tell their drives apart; the identifier can.
  const auto installation = marker.find("installation");
  return installation == marker.end() || *installation == installation_identity->installation_id();
}

bool StoreCore::media_root_present(const fs::path& root) const {
  // The data folder by what it is, however its path was written.
  std::error_code error;
  return root == data || fs::equivalent(root, data, error) || owns_media_root(root);
}

fs::path StoreCore::present_media(std::string_view sid) const {
  const fs::path root = media_root(sid);
  if (!media_root_present(root)) throw ApiError(503, kDriveMissing);
  return root / std::string(sid);
}

}  // namespace zivora::store
