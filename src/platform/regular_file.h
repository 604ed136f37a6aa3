#pragma once
// Reading a file that another program writes and anyone may replace: only a
// regular file is read, the opening never waits, so that a FIFO or a device
// left in its place cannot hold the reading thread, and no read takes more
// than its caller's bound, so that a damaged or sparse file of any size
// costs no more memory than a whole one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zivora::platform {

// Whether a link in the last name is followed to its file, or refused as no
// regular file (a folder that a removable drive or a support visit filled).
enum class Links { follow, refuse };

// A regular file opened for reading. What is read is the file that was
// checked: a name swapped for a link or for another file after the opening
// cannot be read in its place. Move-only.
class RegularFile {
 public:
  // None when nothing has that name (with Links::follow, also a link to
  // nothing). Throws OsError, naming the file by its last name only, when the
  // entry is not a regular file (a folder, a FIFO, a link refused) or cannot
  // be opened.
  static std::optional<RegularFile> open(const std::filesystem::path& path, Links links);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int descriptor() const { return fd_; }
  // The size when it was opened.
  std::uint64_t size() const { return size_; }
  // The whole content from the start. Throws OsError "<name> supera los N
  // bytes" when it holds more than `limit` bytes (when opened, or by the
  // time it is read: a file that grows), or when it cannot be read.
  std::string read_all(std::uint64_t limit) const;
  // A path by which a program that this process starts opens this very
  // file, for as long as it stays open here.
  std::string path_for_children() const;

 private:
  RegularFile(int fd, std::string name, std::uint64_t size)
      : fd_(fd), name_(std::move(name)), size_(size) {}

  int fd_ = -1;
  std::string name_;  // the last name, for messages
  std::uint64_t size_ = 0;
};

// The whole content of the regular file at `path`, at most `limit` bytes;
// none when nothing has that name. Throws OsError as RegularFile does.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                             Links links);

}  // namespace zivora::platform
