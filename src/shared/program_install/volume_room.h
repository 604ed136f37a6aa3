#pragma once
// A volume without room for what an installation, a restore or an update
// writes there, said so that a person can act on it: one Spanish line that
// names the volume (the folder it is mounted on) and the room to free. A
// run that counted its room before it began says a volume filled under it
// (by another writer) the same way, through on_volumes, and a failing disk
// in Spanish too.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace zivora::program_install {

class VolumeFull : public OsError {
 public:
  // "Falta espacio en el disco <mount point> para <purpose>: libera <N> MB
  // en ese disco y vuelve a intentar.", then `outcome`.
  VolumeFull(const std::filesystem::path& place, std::string_view purpose, std::uintmax_t missing,
             std::string_view outcome = "");
};

// The folder that the volume holding `path` (its nearest folder that
// exists) is mounted on.
std::filesystem::path mount_point(const std::filesystem::path& path);

// The volume holding `path` (its nearest folder that exists), to tell
// volumes apart. Throws OsError when it cannot be read.
std::uintmax_t volume_id(const std::filesystem::path& path);

// The bytes free for this account on the volume holding `path`.
std::uintmax_t free_room(const std::filesystem::path& path);

// What a journal or a state file written whole may take of its volume:
// the file and its temporary beside it.
inline constexpr std::uintmax_t kJournalRoom = 1 << 20;

// What a run takes of the volumes it writes to: a place on each and the
// most bytes it takes there at once.
using RoomNeeds = std::vector<std::pair<std::filesystem::path, std::uintmax_t>>;

// Runs `work`. A file operation in it that finds its volume full (ENOSPC,
// EDQUOT) ends it in VolumeFull for that volume, lacking what `needs` gives
// that volume beyond its free room now, 1 MiB at least; one that its disk
// fails (EIO) or refuses as read-only (EROFS) in a Spanish OsError naming
// the file. Every other failure, a VolumeFull among them, passes through.
void on_volumes(const RoomNeeds& needs, std::string_view purpose,
                const std::function<void()>& work);

}  // namespace zivora::program_install
