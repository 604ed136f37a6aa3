#pragma once
// The choice of the folder where new recordings go. A folder is accepted
// only after a fixed order of checks (a local drive, no links on its path,
// not a drive root, empty or already marked as this installation's), a
// write probe and, for any folder but the data folder, the marker
// `.zivora-media.json`. The choice lives in the configuration key
// `mediaDirectory` and applies to sessions started afterwards; a recorded
// session stays in the root it was recorded under, so nothing is moved.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/volumes.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::storage {

// The Store's `storage` component. Keeps no state of its own; refusals are
// ApiError.
class VideoStorage {
 public:
  // Sweeps what a cut-off marker save left in the current media root.
  explicit VideoStorage(store::StoreCore& store);

  // The local drives on offer: [{"path", "totalBytes", "freeBytes"}]; a drive
  // whose figures cannot be read is left out.
  json::Value drives() const;
  // {"directory", "stateDirectory", "available", "canChange", "reason", "drives"}.
  json::Value status() const;
  // The desktop's folder dialog: {"directory", "cancelled"}. The folder is
  // not checked here. ApiError 503 when no dialog can be shown.
  json::Value folder() const;
  // The accepted media root, links resolved; creates it when missing and
  // marks it. ApiError 422 or 409.
  std::filesystem::path validate(const json::Value& value) const;
  // Validates body "directory" and stores it as `mediaDirectory`, in the
  // configuration file and in memory: {"saved": true, ...status}. ApiError
  // 409 with the status's reason while the table is busy, before and after
  // the folder is validated, which touches the chosen drive without the
  // Store's lock.
  json::Value save(const json::Value& body);

  store::StoreCore& store;

 private:
  // Why the media folder cannot change now (a live session, an export, an
  // update pending); empty when it can.
  std::string busy_reason() const;
  // The mount table the drives are read from.
  std::vector<platform::Mount> mounts() const;
  // This installation's identifier, empty when it is not established.
  std::string installation_id() const;
};

}  // namespace zivora::storage
