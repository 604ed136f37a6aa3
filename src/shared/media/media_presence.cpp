#include "shared/media/media_presence.h"

#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "common/file_bytes.h"
#include "common/json.h"
#include "shared/media/media_files.h"

namespace zivora::media {
namespace fs = std::filesystem;

bool owns_media_root(const fs::path& root, const fs::path& data, std::string_view installation_id) {
  json::Value marker;
  try {
    const std::optional<std::string> text = read_file_if_present(root / kMediaMarker);
    if (!text) return false;
    marker = json::parse_strict(*text);
  } catch (const std::exception&) {
    // Unreadable, or no JSON: not this installation's.
    return false;
  }
  if (!marker.is_object()) return false;
  const auto owner = marker.find("owner");
  if (owner == marker.end() || *owner != owner_digest(data)) return false;
  // Two tables set up alike share the data folder's path, so the owner
  // digest alone cannot tell their drives apart; the identifier can.
  const auto installation = marker.find("installation");
  return installation == marker.end() || *installation == std::string(installation_id);
}

bool media_root_present(const fs::path& root, const fs::path& data,
                        std::string_view installation_id) {
  // The data folder by what it is, however its path was written.
  std::error_code error;
  return root == data || fs::equivalent(root, data, error) ||
         owns_media_root(root, data, installation_id);
}

}  // namespace zivora::media
