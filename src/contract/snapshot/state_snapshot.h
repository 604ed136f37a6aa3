#pragma once
// Sealed snapshots of one installation's state folder: the configuration
// file, the databases and the JSON and sealed files, packed into one ZIP in
// memory, sealed for the current account and written as one file. Taken
// before an update or an installation replaces the program, and brought back
// when that replacement is undone. Media and private keys never enter.
//
// Every refusal is a zivora::InvalidValue carrying the Spanish message shown
// to the user; other failures (unreadable files, SQLite, the sealing) pass
// through as they are. Nothing here locks: the caller keeps the
// installation's other processes away and says so through `idle`.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "contract/identity/protect.h"

namespace zivora::snapshot {

// Bound of the summed file contents and of the compressed archive.
inline constexpr std::uint64_t LIMIT = 67108864;

// The current user's protect().
identity::Protector default_protector();

struct Selection {
  std::filesystem::path root;                // the state folder
  std::vector<std::filesystem::path> files;  // absolute, sorted, each once
};

// The files a snapshot of this configuration holds. Only reads.
Selection selected(const std::filesystem::path& config_path);

// Writes the sealed snapshot at destination (which must not exist) and
// returns its manifest. Writes nothing unless everything succeeded.
json::Value capture(const std::filesystem::path& config_path,
                    const std::filesystem::path& destination, bool idle,
                    const identity::Protector& protector = default_protector());

struct Contents {
  json::Value manifest;
  // Each listed path with its bytes, in manifest order.
  std::vector<std::pair<std::string, std::string>> files;
};

// Opens and checks a sealed snapshot. Writes nothing.
Contents inspect(const std::filesystem::path& snapshot,
                 const identity::Protector& protector = default_protector());

// Brings the snapshot back into the state folder of config_path, never
// writing the identity folder, journaling each written file in
// "state-restore-journal.json". Every check runs before the first write.
json::Value restore(const std::filesystem::path& snapshot, const std::filesystem::path& config_path,
                    bool idle, const identity::Protector& protector = default_protector());

}  // namespace zivora::snapshot
