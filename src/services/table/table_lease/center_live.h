#pragma once
// The live HLS copy that a venue Center plays: one ffmpeg re-muxes the
// camera capture's loopback MPEG-TS stream, without decoding, into one-second
// segments and an 8-entry playlist in a folder of "center-live-cache". The
// first request starts it, every request prolongs it, and a watcher stops it
// once no request came for `idle` (15 s).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_thread.h"
#include "common/ffmpeg_concat.h"
#include "platform/mutex.h"
#include "platform/process.h"

namespace zivora::sessions {
class Store;
}

namespace zivora::table_lease {

class CenterLive {
 public:
  // Answers the named file: path, content type, and the check to consult
  // while it is copied (the request handler's ranged file answer).
  using FileAnswer = std::function<void(const std::filesystem::path& path, std::string_view mime,
                                        const std::function<bool()>& valid)>;

  // Starts nothing and creates no folder; removes what earlier runs of the
  // table server left in the cache. `idle` is how long the copy runs after
  // the last request; tests shorten it.
  explicit CenterLive(sessions::Store& store,
                      std::chrono::milliseconds idle = std::chrono::seconds(15));
  ~CenterLive();
  CenterLive(const CenterLive&) = delete;
  CenterLive& operator=(const CenterLive&) = delete;

  // The ffmpeg command; the 503 of the Store's `binary` when there is none.
  FfmpegCommand command() const;
  // Makes sure the copy runs and the watcher exists. ApiError 503 once
  // closed, and while a copy is being ended; 403 for a folder that is a
  // link or lies outside the data folder.
  void ensure() EXCLUDES(lock_);
  // One request for "live.m3u8" or "part-<10 to 14 digits>.ts": ApiError 404
  // "Fragmento no disponible." for another name, 403 while `valid` is false,
  // 409 until ffmpeg has written the file.
  void serve(std::string_view name, const std::function<bool()>& valid, const FileAnswer& answer);
  // Stops the copy, without the lock, and deletes the stream files of the
  // folder; false when ffmpeg outlived its kill (the folder is then left as
  // it is).
  bool stop_process() EXCLUDES(lock_);
  // Stops everything for good, waiting at most 3 s for the watcher.
  void close() EXCLUDES(lock_);

  const std::filesystem::path& directory() const { return directory_; }

 private:
  void watch() EXCLUDES(lock_);
  bool folder_safe() const;
  void sweep(const std::filesystem::path& folder) const;
  void sweep_earlier_runs();

  sessions::Store& store_;
  const std::chrono::milliseconds idle_;
  const std::filesystem::path directory_;
  platform::Mutex lock_;
  std::optional<platform::Process> proc_ GUARDED_BY(lock_);
  // A copy taken out of proc_ is being ended: no other starts meanwhile.
  bool ending_ GUARDED_BY(lock_) = false;
  std::atomic<double> used_{0};  // monotonic seconds of the last ensure
  std::atomic<bool> stopping_{false};
  platform::Mutex stop_mutex_;  // pairs with stop_wake_, which wakes the watcher
  platform::ConditionVariable stop_wake_;
  // Made once, under lock_, and never after `stopping_` is set; so `close`,
  // past its own stop_process, reads it without the lock. Last: its end
  // waits for a watcher still stopping ffmpeg, which uses every member
  // above.
  BoundedThread watcher_;
};

}  // namespace zivora::table_lease
