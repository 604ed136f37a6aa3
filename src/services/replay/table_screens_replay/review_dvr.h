#pragma once
// DVR review of the table screens: each recorded 2-second MP4 part of a
// session, also one still recording, converted on demand into a review part
// (MPEG-TS, H.264 baseline, 30 fps, at most 1280 wide, timestamps from
// zero) that an HLS VOD playlist lists. Parts are named by a content key,
// converted one at a time for the whole service, entered in the media ledger
// before they are written, and handed out only to the session that prepared
// them. A worker per session converts first the parts a window plays next,
// in playing order, then the last 90 s ahead, newest first, and then
// prunes the shared folder.
//
// It belongs to the table review, which builds it with itself and whose
// folders, configuration and purge check it uses.
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bounded_thread.h"
#include "common/json.h"
#include "platform/mutex.h"
#include "services/replay/table_screens_replay/table_review.h"

namespace zivora::table_screens_replay {

class ReviewDVR {
 public:
  // Its parts lie in "dvr" of the review's cache folder; the configuration
  // (`ffmpeg`, `minimumFreeMB`) is the replay service's. Nothing is created
  // or started here.
  explicit ReviewDVR(TableReview& review);
  // Stops the workers, and waits for each to end its conversion.
  ~ReviewDVR();

  // The DVR key of a recorded part: 24 hexadecimal digits.
  static std::string key(const std::string& sid, const RecordedPart& part);
  std::filesystem::path path(const std::string& sid, const RecordedPart& part) const;
  // The ready review part, converting it first when missing; a request
  // waiting here goes before the workers' next conversion. ReplayError
  // 410, 503 (stopping), 409 (no space) or 404 (part missing); a failed
  // conversion passes its own failure on.
  std::filesystem::path prepare(const std::string& sid, const RecordedPart& part);
  // A ready review part this session prepared; ReplayError 410 or 404.
  std::filesystem::path resolve(const std::string& sid, const std::string& dvr_key) EXCLUDES(lock_);
  // Asks the session's worker to have the parts of the last 90 s ready.
  void warm(const std::string& sid, const std::vector<RecordedPart>& parts) EXCLUDES(lock_);
  // Asks the session's worker to convert `parts` before anything else, in
  // their order: the rest of a window that plays while they convert.
  void ahead(const std::string& sid, const std::vector<RecordedPart>& parts) EXCLUDES(lock_);
  // The HLS VOD playlist of an HLS review window.
  std::string playlist(const ReviewWindow& window) const;
  // Stops the workers: each gets up to 2 s to end; one still converting
  // goes on until its conversion ends.
  void close() EXCLUDES(lock_);

  const std::filesystem::path root;

 private:
  // `for_worker`: a worker's conversion, which waits while requests wait.
  std::filesystem::path prepare(const std::string& sid, const RecordedPart& part, bool for_worker);
  void start_worker(const std::string& sid) REQUIRES(lock_);
  void run(const std::string& sid);
  void prune();

  TableReview& review_;
  platform::Mutex lock_;
  platform::Mutex encoding_;  // held through each preparation: one conversion at a time
  std::map<std::string, std::vector<RecordedPart>> desired_ GUARDED_BY(lock_);
  std::map<std::string, std::vector<RecordedPart>> next_ GUARDED_BY(lock_);
  std::set<std::string> workers_ GUARDED_BY(lock_);  // sessions whose worker runs
  std::map<std::string, std::pair<std::string, std::filesystem::path>> prepared_ GUARDED_BY(lock_);
  std::atomic<bool> stopping_{false};
  // Requests waiting for a conversion: the workers let them go first.
  std::atomic<int> asked_{0};
  // Last: its end waits for the workers, which use every member above.
  BoundedThreads threads_;
};

}  // namespace zivora::table_screens_replay
