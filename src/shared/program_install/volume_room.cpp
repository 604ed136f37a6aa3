/*
 * Turns a file operation that fails because of its disk into one Spanish line a person can act on,
 * and measures volumes for callers that check room beforehand. on_volumes runs the work, picks the
 * disk failures out of what it throws and hands them to say_disk_failure, which names the mount
 * point and, for a full disk, the shortfall from missing_on. Paths are first taken up to an
 * ancestor that exists, so places not yet created can be measured too.
 */
#include "shared/program_install/volume_room.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "platform/path_error.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

namespace {

// Less than this is no room worth asking a person to free.
constexpr std::uintmax_t kLeastMissing = 1 << 20;

// Climbs until something exists; the root is its own parent, which ends the loop even when nothing
// can be examined. A path that exists as a file comes back as that file.
fs::path existing_folder(const fs::path& path) {
  std::error_code error;
  fs::path folder = fs::absolute(path, error).lexically_normal();
  while (!fs::exists(folder, error) && folder != folder.parent_path())
    folder = folder.parent_path();
  return folder;
}

std::optional<dev_t> device_of(const fs::path& path) {
  // stat follows links, so a linked path counts for the volume its target lies on.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

std::string megabytes(std::uintmax_t bytes) {
  // Rounds up so the figure is not below the shortfall: 1,572,864 bytes read as 2 MB, and 0 bytes
  // as 1 MB.
  return std::to_string((std::max(bytes, std::uintmax_t{1}) + (1 << 20) - 1) >> 20) + " MB";
}

// What the volume of `place` lacks for the run, as `needs` counted it.
std::uintmax_t missing_on(const RoomNeeds& needs, const fs::path& place) {
  const std::optional<dev_t> volume = device_of(existing_folder(place));
  // The largest shortfall counts, not the sum: with 20 MiB free, needs of 30 and 50 MiB on this
  // volume give 30 MiB.
  std::uintmax_t missing = kLeastMissing;
  std::error_code error;
  for (const auto& [planned, bytes] : needs) {
    if (!volume || device_of(existing_folder(planned)) != volume) continue;
    const std::uintmax_t free = fs::space(existing_folder(planned), error).available;
    if (!error && bytes > free) missing = std::max(missing, bytes - free);
  }
  return missing;
}

// A disk's failure of a file operation on `place` in words.
[[noreturn]] void say_disk_failure(const RoomNeeds& needs, std::string_view purpose,
                                   const fs::path& place, const std::error_code& code) {
  // std::errc has no name for a used-up quota, so EDQUOT is compared by number.
  if (code == std::errc::no_space_on_device || code.value() == EDQUOT)
    throw VolumeFull(place, purpose, missing_on(needs, place));
  const std::string disk = mount_point(place).string();
  if (code == std::errc::read_only_file_system)
    throw OsError("El disco " + disk + " es de solo lectura; no se pudo escribir " +
                  place.string() + " para " + std::string(purpose) + ".");
  throw OsError("El disco " + disk + " falló al leer o escribir " + place.string() + " para " +
                std::string(purpose) + "; revisa el disco antes de volver a intentar.");
}

bool disk_failure(const std::error_code& code) {
  return code == std::errc::no_space_on_device || code.value() == EDQUOT ||
         code == std::errc::read_only_file_system || code == std::errc::io_error;
}

}  // namespace

VolumeFull::VolumeFull(const fs::path& place, std::string_view purpose, std::uintmax_t missing,
                       std::string_view outcome)
    : OsError("Falta espacio en el disco " + mount_point(place).string() + " para " +
              std::string(purpose) + ": libera " + megabytes(missing) +
              " en ese disco y vuelve a intentar." +
              (outcome.empty() ? std::string() : " " + std::string(outcome))) {}

fs::path mount_point(const fs::path& path) {
  fs::path folder = existing_folder(path);
  const std::optional<dev_t> volume = device_of(folder);
  // Stops below the first parent on another device: with a volume mounted on /data, /data/app/x
  // gives /data.
  while (folder != folder.parent_path() && device_of(folder.parent_path()) == volume)
    folder = folder.parent_path();
  return folder;
}

std::uintmax_t volume_id(const fs::path& path) {
  const fs::path folder = existing_folder(path);
  const std::optional<dev_t> volume = device_of(folder);
  if (!volume) throw OsError("No se pudo leer el volumen de " + path.string());
  return *volume;
}

std::uintmax_t free_room(const fs::path& path) {
  return fs::space(existing_folder(path)).available;
}

void on_volumes(const RoomNeeds& needs, std::string_view purpose,
                const std::function<void()>& work) {
  try {
    work();
  } catch (const fs::filesystem_error& error) {
    if (!disk_failure(error.code())) throw;
    // Of two paths (a copy, a rename), the second is the one written.
    say_disk_failure(needs, purpose, error.path2().empty() ? error.path1() : error.path2(),
                     error.code());
  } catch (const platform::PathError& error) {
    // PathError carries a plain errno number; the generic category makes it comparable with
    // std::errc.
    const std::error_code code(error.code(), std::generic_category());
    if (!disk_failure(code)) throw;
    say_disk_failure(needs, purpose, error.path(), code);
  }
}

}  // namespace zivora::program_install
