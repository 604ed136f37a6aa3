// The Store's view of whether a media root is there, by the one check the
// replay service makes too, for this data folder and installation.
#include "shared/media/media_presence.h"

#include <string>

#include "common/api_error.h"
#include "contract/identity/installation_identity.h"
#include "table/store/store_core.h"

namespace zivora::store {
namespace fs = std::filesystem;

bool StoreCore::owns_media_root(const fs::path& root) const {
  return media::owns_media_root(root, data, installation_identity->installation_id());
}

bool StoreCore::media_root_present(const fs::path& root) const {
  return media::media_root_present(root, data, installation_identity->installation_id());
}

fs::path StoreCore::present_media(std::string_view sid) const {
  const fs::path root = media_root(sid);
  if (!media_root_present(root)) throw media::DriveMissing();
  return root / std::string(sid);
}

}  // namespace zivora::store
