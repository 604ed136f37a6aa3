#pragma once
// A file that whole lines are appended to while another program may rotate
// it (move it away and let a new one take its name) or remove it. The file
// stays open between lines; before each line its name is looked up again,
// and when it no longer leads to the open file, or to nothing, the name is
// opened (and so created) anew. Each line leaves in one write of a file
// opened for appending, so lines of concurrent writers never mix.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::platform {

class AppendFile {
 public:
  // Opens nothing yet.
  explicit AppendFile(std::filesystem::path path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `text` whole; the system's error when the file could not be
  // opened or written (the next call tries again). Any thread; lines
  // appended at once do not wait for each other.
  std::error_code append(std::string_view text) EXCLUDES(lock_);

 private:
  struct Open;

  // The open file, opened again when its name leads elsewhere.
  std::error_code current(std::shared_ptr<const Open>& file) EXCLUDES(lock_);
  // A file that failed a write is opened again for the next line.
  void drop(const std::shared_ptr<const Open>& file) EXCLUDES(lock_);

  const std::filesystem::path path_;
  platform::Mutex lock_;
  // Closed once the last line being written to it is done.
  std::shared_ptr<const Open> open_ GUARDED_BY(lock_);
};

}  // namespace zivora::platform
