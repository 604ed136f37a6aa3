#pragma once
// The table server's clip component: export requests of an interval of a
// recorded session, the export jobs that render it with ffmpeg (an MP4 clip,
// or a WebM replay copy for the broadcast output), the session's clip list,
// expiring share links and the public pages under "/s/" that phones open.
//
// Its state lives in three tables of `zud.avorir` (`clips`, `shares`,
// `broadcast_exports`); the service itself holds only the running export
// jobs and their two slots. Refusals are ApiError with the Spanish message
// the client shows; malformed configuration fails with InvalidValue or
// TypeError.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/venue_network/public_base.h"
#include "common/json.h"
#include "platform/mutex.h"
#include "shared/media/recorded_parts.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::clips {

using media::RecordedPart;

// The HTTP request that `public_answer` writes its one answer to.
class ShareResponder {
 public:
  virtual ~ShareResponder() = default;
  // The request target as received: path and query.
  virtual const std::string& target() const = 0;
  // Whether a person opened the address (a browser's navigation asks for an
  // HTML page), who reads a refusal as a page rather than as JSON.
  virtual bool asks_for_page() const = 0;
  // A whole answer from bytes; no body for "HEAD".
  virtual void raw(int status, std::string_view body, std::string_view mime,
                   std::string_view method) = 0;
  // A file from disk with byte ranges; an attachment when `download` is not
  // empty. Fails with std::filesystem::filesystem_error when it cannot be
  // opened.
  virtual void file(const std::filesystem::path& path, std::string_view mime,
                    std::string_view method, std::string_view download) = 0;
};

using venue::LanAddress;

// How many exports may run at once. Taking a slot never waits.
class ExportSlots {
 public:
  // A taken slot, given back when the last holder lets it go, whatever way
  // the request or the job ends: a failed commit, a thread that never
  // starts, any exception in the job.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class ExportSlots;
    explicit Slot(ExportSlots& slots) : slots_(&slots) {}
    ExportSlots* slots_;
  };

  explicit ExportSlots(int slots) : free_(slots) {}
  // Nothing when every slot is taken.
  std::optional<Slot> try_take() EXCLUDES(mutex_);

 private:
  void give_back() EXCLUDES(mutex_);

  platform::Mutex mutex_;
  int free_ GUARDED_BY(mutex_);
};

// A share link as `resolve` finds it: its `shares` row and the ready clips
// it opens, each a `clips` row, keyed by column name.
struct ResolvedLink {
  json::Value link;
  json::Value clips;
};

class ClipService {
 public:
  // Creates the clip tables and fails the exports that a stopped server left
  // running, removing their concat lists and partial outputs. `lan_address` defaults to the
  // computer's own detection.
  explicit ClipService(store::StoreCore& store, LanAddress lan_address = {});
  // Waits for the running export jobs, each bounded by the ffmpeg limit.
  ~ClipService();
  ClipService(const ClipService&) = delete;
  ClipService& operator=(const ClipService&) = delete;

  // Accepts an export of [start, end] of a recorded session under an
  // idempotency key and starts its job; the clip record (a `clips` row).
  // A repeated request answers the earlier export's record.
  json::Value create(const std::string& sid, const json::Value& body,
                     const std::optional<std::string>& key, int maximum_seconds = 15,
                     bool broadcast = false);

  // The session's clips, newest first, without broadcast exports and
  // expired clips.
  json::Value list(std::string_view sid);

  // The origin at which phones on the LAN reach this table server.
  std::string base();
  // A valid link to a session's ready clips ("session") or to one ready clip
  // (any other kind): the one already issued, or a new one.
  json::Value share(std::string_view kind, std::string_view target);
  // Throws ApiError 404 "Enlace vencido o no disponible" unless the token is
  // a valid link.
  ResolvedLink resolve(std::string_view token);
  // Answers a GET or HEAD below "/s/": the page, its QR image or a clip
  // file. `parts` is the path without its query and outer "/", cut at "/".
  // Its refusals are ApiError, or, for a person who opened the address, a
  // page in the table's look that says how to get a new code.
  void public_answer(ShareResponder& responder, std::string_view method,
                     const std::vector<std::string>& parts);

  // Waits up to `each` for every export job in turn, oldest first; true when
  // none is left running.
  bool wait_for_exports(std::chrono::milliseconds each);

  store::StoreCore& store;

 private:
  struct Job {
    std::thread thread;
    std::shared_future<void> ended;
  };

  void render(const std::string& cid, const std::string& sid, const json::Value& start,
              const json::Value& end, const std::vector<RecordedPart>& parts, bool broadcast);
  void start_job(ExportSlots::Slot slot, const std::string& cid, const std::string& sid,
                 const json::Value& start, const json::Value& end, std::vector<RecordedPart> parts,
                 bool broadcast);
  void mark_failed(const std::string& cid);
  // public_answer's answer for a valid request; ApiError otherwise.
  void share_answer(ShareResponder& responder, std::string_view method,
                    const std::vector<std::string>& parts);

  LanAddress lan_address_;
  ExportSlots limit_{2};
  platform::Mutex jobs_mutex_;
  // Only appended to while serving.
  std::list<Job> jobs_ GUARDED_BY(jobs_mutex_);
};

// True for a clip id in the text form of a version-4 UUID (lowercase hexadecimal digits in groups
// of 8, 4, 4, 4 and 12 joined by "-"): the only names clip files ever get.
bool is_clip_id(std::string_view cid);
// The file of a clip, in the clips folder of its session's media root.
// Throws media::DriveMissing while that root's drive is missing, as every
// reader of a session's media says it, and ApiError 404 "Clip no
// disponible" when the file is not on disk, so that a link or grant holder
// cannot turn a removed clip into a server failure.
std::filesystem::path available_clip_file(store::StoreCore& store, std::string_view cid);

}  // namespace zivora::clips
