#pragma once
// The real presentation time of every decoded frame of a served clip file,
// read from ffmpeg's showinfo lines. One build at a time for the whole
// service; at most 50 indexes kept in memory, keyed by the file's path,
// size and modification time.
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_thread.h"
#include "common/json.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::replay {

inline constexpr std::size_t kMaxIndexes = 50;
inline constexpr std::size_t kMaxShowinfoBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxFrameTimes = 10000;

// The frame times in showinfo's output as seconds from the first frame,
// rounded to 9 decimals and strictly increasing; nothing when the output
// holds none, 10000 or more, a time that is no number, or times that do not
// increase.
std::optional<std::vector<double>> frame_times(std::string_view showinfo);

class FrameIndex {
 public:
  explicit FrameIndex(std::string binary);

  // The stored record of the file, the pending record of a build it starts,
  // or the busy record while another file is being indexed. InvalidValue
  // "Clip no disponible" for a link or anything but an existing regular file.
  json::Value request(const std::filesystem::path& path) EXCLUDES(lock_);

 private:
  void build(const std::filesystem::path& path, const std::string& key) EXCLUDES(lock_);
  void store(const std::string& key, json::Value record) REQUIRES(lock_);

  const std::string binary_;
  platform::Mutex lock_;
  std::map<std::string, json::Value> entries_ GUARDED_BY(lock_);
  std::list<std::string> order_ GUARDED_BY(lock_);  // keys by first insertion
  std::counting_semaphore<1> slots_{1};             // the one build running
  // Last: its end waits for a build, which uses every member above and
  // ends within its ffmpeg's time limit.
  BoundedThreads builds_;
};

}  // namespace zivora::replay
