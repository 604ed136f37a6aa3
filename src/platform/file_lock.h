#pragma once
// An open lock file and an exclusive lock on its first byte.
//
// The lock belongs to this open file description (not to the process), so
// two FileLock objects on one path exclude each other even inside one thread,
// closing some other descriptor of the same file never drops it, and the
// operating system releases it when the description is closed or the holding
// process ends in any way.
#include <filesystem>

namespace zivora::platform {

class FileLock {
 public:
  // Creates the missing parent folders, opens the file for reading and
  // appending (created when missing, never truncated) and appends the byte
  // "0" when the file is empty. Throws zivora::OsError.
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // One non-blocking attempt at the exclusive lock of byte 0. Any error of the
  // attempt counts as a lock held elsewhere.
  bool try_lock();
  // Releases the lock and keeps the file open; close() (or destruction) also
  // ends it.
  void unlock();
  void close();

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace zivora::platform
