#pragma once
// The table's one camera capture: a single ffmpeg process, started by its
// first reader, that encodes the camera into an MPEG-TS stream which is
// handed to at most eight readers (the segment recorder, viewers holding a
// grant, the table's other media stages), each from the latest keyframe on.
// A reader that falls behind is dropped, never waited on. The process ends
// when nobody has read it for a while, when the camera falls silent, or at
// shutdown.
//
// Threads: request threads subscribe and serve; one reader thread per camera
// process copies its output into the reader queues; the Store's monitor
// thread calls tick and, at shutdown, close.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http_headers.h"
#include "common/json.h"
#include "platform/mutex.h"
#include "table/capture/reader_queue.h"
#include "table/capture/stream_start.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::capture {

// The refusal (409) of a start, and of a second inspection, while the
// camera setup has the camera to itself.
inline constexpr const char* kCameraInUse =
    "La cámara se está revisando en la configuración; espera a que termine";

using Clock = std::chrono::steady_clock;

struct CaptureLimits {
  // The camera process ends once nobody has read it for longer than this...
  std::chrono::milliseconds idle{3000};
  // ...or once it has produced nothing for longer than this, readers or not.
  std::chrono::milliseconds silence{20000};
  // The longest wait of a reader for its first block, and the longest gap
  // between blocks inside a running answer.
  std::chrono::milliseconds no_video{12000};
  // The clock of the two stop rules (the idle and last-frame times, `tick`);
  // empty: Clock::now.
  std::function<Clock::time_point()> clock;
};

// The request that `serve` writes the live stream to.
class LiveResponder {
 public:
  virtual ~LiveResponder() = default;
  // A whole answer from bytes; no body for "HEAD".
  virtual void raw(int status, std::string_view body, std::string_view mime,
                   std::string_view method) = 0;
  // An answer without length whose body runs until the connection closes:
  // the head now, each later write bounded by `send_timeout`. Both are false
  // once the client has gone, stopped reading or the server stops.
  virtual bool start_stream(int status, const http::Headers& headers,
                            std::chrono::milliseconds send_timeout) = 0;
  virtual bool write_stream(std::string_view bytes) = 0;
};

// One camera process and what belongs to it alone (see capture_process.cpp).
class CameraProcess;

class Capture {
 public:
  static constexpr std::size_t kMaxReaders = 8;
  // Seven transport packets: the largest block handed to the readers.
  static constexpr std::size_t kPacketSize = 188;
  static constexpr std::size_t kBlockSize = 7 * kPacketSize;
  // The most one read of the camera pipe asks for, a pipe's whole buffer:
  // a frame is read at once and cut into blocks, rather than read a block
  // at a time.
  static constexpr std::size_t kReadSize = 64 * 1024;

  using Reader = std::shared_ptr<ReaderQueue>;
  // Whether the requester may still read; asked while a stream runs.
  using StillValid = std::function<bool()>;

  // The table's Center link profile, whose business the banner's record
  // must name; empty when the table has no Center link.
  using LinkProfile = std::function<json::Value()>;

  // Makes the capture key; starts no process and no thread.
  explicit Capture(store::StoreCore& store, CaptureLimits limits = {},
                   LinkProfile link_profile = {});
  // Kills a running process and waits for its reader thread.
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The camera's ffmpeg process: its command line, program first, and its
  // private input (platform::SpawnOptions), which holds an IP camera's
  // address, since that carries the camera's password.
  struct Command {
    std::vector<std::string> argv;
    std::string private_input{};
    std::string address{};  // the IP camera's, for what may echo it; else empty
  };

  // The ffmpeg command for the configured `source`. ApiError 422 "Origen de
  // cámara no compatible" for a source it cannot open, the 503 of the
  // Store's `binary` when there is no ffmpeg (checked first), 503 "No se
  // pudo abrir la cámara" when the named USB camera is not attached.
  Command command() const;

  // Registers a new reader, starting the camera process when none runs.
  // Its first entries are the stream from its latest random access point
  // (StreamStart), so that its first bytes decode; when there is none yet,
  // its entries begin at the next one.
  // ApiError 429 "Demasiadas conexiones de video", 503 while the server
  // stops, the camera is being inspected or an update is pending; a failed
  // start passes its error on. Nothing is registered after a failure.
  Reader subscribe() EXCLUDES(lock_);
  // Removes a reader; harmless for one no longer registered.
  void unsubscribe(const Reader& client) EXCLUDES(lock_);
  // Empties a reader's queue and leaves it the end marker. Callers hold
  // the capture's lock, so nothing can enter the queue in between.
  static void end(ReaderQueue& client);

  // Answers one request for the live stream ("GET" or "HEAD") on the
  // request's connection, for as long as blocks flow, `valid` holds and the
  // server runs. Refusals are raised only before anything is written.
  void serve(LiveResponder& responder, std::string_view method, const StillValid& valid = {});

  // One pass of the stop rules: the idle stop and the silence stop.
  void tick() EXCLUDES(lock_);
  // Kills the camera process and waits a bounded time for its reader thread.
  void close() EXCLUDES(lock_);

  // What the table's monitors read of the capture at one moment.
  struct Figures {
    std::size_t readers = 0;
    // A camera process is in hand; it may have ended while its thread has
    // not finished yet.
    bool holds_process = false;
    int pid = -1;
    bool running = false;
    // Whether the output of the latest process has ended.
    bool failed = false;
    Clock::time_point last_frame{};
    // When the last reader left, or the capture was made.
    Clock::time_point idle_since{};
    // The reader thread of the latest process has not finished yet.
    bool reading = false;
    // New readers are held off while the camera setup inspects the camera.
    bool reconfiguring = false;
  };
  Figures figures() const EXCLUDES(lock_);
  // Whether `reader` is still registered: it has neither left nor been
  // dropped, and its process has not ended.
  bool registered(const Reader& reader) const EXCLUDES(lock_);
  // Set by the camera setup while it inspects the camera: no reader is
  // taken in meanwhile.
  void set_reconfiguring(bool on) EXCLUDES(lock_);

  // The loopback address of the live stream, "" until the table server's
  // main listener has been bound and has written it.
  std::string url() const EXCLUDES(url_mutex_);
  void set_url(std::string url) EXCLUDES(url_mutex_);

  store::StoreCore& store;
  // 32 random bytes in URL-safe base64: the credential of the internal
  // capture address, the same for every process of this server run.
  const std::string key;

 private:
  // The lock of the state below and of the reader queues' registration;
  // never held while waiting on the pipe, a process or a reader. Taken after the
  // Store's lock, never before: nothing done under it takes the Store's
  // lock (a process start reads the configuration's current snapshot), so
  // the camera setup can pause the capture while it holds the Store's.
  mutable platform::Mutex lock_;
  std::set<Reader> clients_ GUARDED_BY(lock_);
  // The current camera process; cleared only by its own reader thread.
  std::shared_ptr<CameraProcess> proc_ GUARDED_BY(lock_);
  // Where a reader that joins the current process's stream begins; fed by
  // its reader thread, the only one handing out, and begun anew with each
  // process.
  StreamStart start_ GUARDED_BY(lock_);
  // Ready once the reader thread of the latest process has finished.
  std::shared_future<void> worker_ GUARDED_BY(lock_);
  // When `clients_` last became empty.
  Clock::time_point idle_since_ GUARDED_BY(lock_);
  // The last block read from the process, or the process start.
  Clock::time_point last_frame_ GUARDED_BY(lock_){};
  // Whether the output of the latest process has ended.
  bool failed_ GUARDED_BY(lock_) = false;
  bool reconfiguring_ GUARDED_BY(lock_) = false;

  // Only while no process is in `proc_`.
  void start_process() REQUIRES(lock_);
  void read(const std::shared_ptr<CameraProcess>& camera) EXCLUDES(lock_);
  // Puts the blocks of one read of the current process into every
  // reader's queue, at once.
  void hand_out(const std::vector<Block>& blocks) REQUIRES(lock_);
  Clock::time_point now() const;

  const CaptureLimits limits_;
  const LinkProfile link_profile_;
  std::thread worker_thread_ GUARDED_BY(lock_);
  // Registered readers that wait for a random access point to begin at.
  std::set<Reader> joining_ GUARDED_BY(lock_);
  // Its own lock: recorders ask for the address while they hold the Store's.
  mutable platform::Mutex url_mutex_;
  std::string url_ GUARDED_BY(url_mutex_);
};

}  // namespace zivora::capture
