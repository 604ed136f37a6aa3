#pragma once
// A mount table for the media folder tests. The temporary folder often lies
// on a RAM disk (tmpfs), which is no drive for recordings; the tests declare
// their own folder a local disk instead, so that they judge drives the same
// wherever the temporary folder lives.
#include <filesystem>
#include <vector>

#include "platform/volumes.h"

namespace zivora::testing {

// A disk at "/", the kernel's "/proc", and `folder` (absolute, links
// resolved) as a local disk of its own.
inline std::vector<platform::Mount> disk_mounts(const std::filesystem::path& folder) {
  return {{"/dev/zivora-system", "/", "ext4"},
          {"proc", "/proc", "proc"},
          {"/dev/zivora-test", folder, "ext4"}};
}

}  // namespace zivora::testing
