#include "contract/identity/atomic_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/errors.h"
#include "platform/path_error.h"
#include "platform/temporary_files.h"

namespace zivora::identity {
namespace {

void write_durably(const std::filesystem::path& temporary, std::string_view text) {
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) platform::throw_path_error("cannot create", temporary, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t count = ::write(fd, text.data() + done, text.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      int error = count < 0 ? errno : EIO;
      ::close(fd);
      platform::throw_path_error("cannot write", temporary, error);
    }
    done += static_cast<std::size_t>(count);
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    platform::throw_path_error("cannot force to disk", temporary, error);
  }
  if (::close(fd) != 0) platform::throw_path_error("cannot close", temporary, errno);
}

// A rename reaches the disk only with its folder's entry.
void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) platform::throw_path_error("cannot open", folder, errno);
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  // Some file systems cannot sync a folder at all; that is no write failure.
  if (result != 0 && error != EINVAL && error != EROFS)
    platform::throw_path_error("cannot force to disk", folder, error);
}

std::filesystem::path created_folder_of(const std::filesystem::path& path) {
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::error_code folder_error;
  std::filesystem::create_directories(folder, folder_error);
  if (folder_error) platform::throw_path_error("cannot create", folder, folder_error.value());
  return folder;
}

void replace_durably(const std::filesystem::path& folder, const std::filesystem::path& path,
                     std::string_view text) {
  const std::filesystem::path temporary = folder / platform::temporary_beside(path).filename();
  try {
    write_durably(temporary, text);
    // renameat, the same step as rename: a tracer that cuts the write at
    // this instant (strace -P) knows the target by renameat's arguments.
    if (::renameat(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str()) != 0)
      platform::throw_path_error("cannot replace", path, errno);
  } catch (...) {
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
      platform::throw_path_error("cannot remove", temporary, errno);
    }
    throw;
  }
  // Not yet durable if this fails, so the caller hears of it even though
  // readers already see the new content.
  sync_folder(folder);
}

}  // namespace

void atomic_json(const std::filesystem::path& path, const json::Value& value) {
  const std::filesystem::path folder = created_folder_of(path);
  // Refused values (NaN, infinities, other types) fail before any file exists.
  replace_durably(folder, path, json::compact_canonical(value));
}

void atomic_text(const std::filesystem::path& path, std::string_view text) {
  replace_durably(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), path,
                  text);
}

}  // namespace zivora::identity
