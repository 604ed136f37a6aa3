#pragma once
// The Store's state and its operations on recording sessions: the
// configuration, the data folder, the table database `zud.avorir`, the
// recording sessions with their segment recorders, and the installation
// identity. Every component of the table receives it and calls back into
// it; the Store above the components (store.h) is one, and builds them.
//
// Operations answer JSON-ready values and refuse with ApiError; malformed
// input fails with InvalidValue or TypeError, file and process failures with
// OsError or std::filesystem::filesystem_error, database failures with
// sqlite::Error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "platform/thread_annotations.h"
#include "platform/volumes.h"
#include "shared/media/media_presence.h"
#include "shared/media/recorded_parts.h"
#include "shared/updates/update_manager.h"
#include "table/store/center_faces.h"
#include "table/store/drive_watch.h"

namespace zivora::identity {
class InstallationIdentity;
}

namespace zivora::store {

// The time text of sessions, events and markers: ISO-8601 UTC with six
// digits of microseconds and "+00:00", the fraction left out when it is 0.
std::string now();
using zivora::time_text;
// Reads a time text back (the "Z" form too). Throws InvalidValue.
std::chrono::system_clock::time_point parse_time_text(std::string_view text);

// How an event kind reaches the performance monitor: "." becomes "_", and
// kinds that tell of an interruption or a failure are critical.
std::string event_code(std::string_view kind);
std::string event_severity(std::string_view kind);

using media::kFirstIndex;
inline constexpr const char* kFirstPrefix = "part";

// The `error` of a session whose close had to kill its recorder: the part
// it was writing may be cut.
inline constexpr const char* kForcedClose = "Cierre forzado: revisar último fragmento";

// The `error` of a session that the monitor interrupted: its drive is not
// there (media_root_present) or could not be asked for its free space, it
// had too little, or the recorder stopped, stalled or never got going.
using media::kDriveMissing;
inline constexpr const char* kDiskLow = "Disco insuficiente";
inline constexpr const char* kRecorderStopped = "Cámara o motor detenido; consulta registro local";
// The `error` of a session interrupted because its drive stopped answering:
// its writes make no progress (a hung controller, a frozen file system). It
// goes on by itself once the drive answers again.
inline constexpr const char* kDriveNotAnswering =
    "La unidad de videos no responde; la grabación seguirá sola cuando responda";
// The refusal (409) of a resume while the session's last recorder is still
// being ended.
inline constexpr const char* kRunStillEnding =
    "La grabación anterior todavía se está deteniendo; vuelve a intentar en unos segundos";
// The refusal (503) of a start or a resume whose drive does not answer.
inline constexpr const char* kDriveStuck =
    "La unidad de videos no responde; revisa su conexión y vuelve a intentar";
// The `error` of a session that a server which stopped without closing it
// left live, as the next start finds it.
inline constexpr const char* kRestartRepaired =
    "Servidor reiniciado: revisar cobertura antes de reanudar";

// One running segment recorder.
struct Recorder {
  platform::Process process;
  std::chrono::steady_clock::time_point started;
  // The session folder it writes, where its end sweeps what it tore.
  std::filesystem::path folder;
};

// Free bytes for the user on the volume that holds a folder.
using FreeSpace = std::function<std::uintmax_t(const std::filesystem::path&)>;

// What the Store's operations and the components read of the options.
struct RecordingOptions {
  // The program folder, where a bundled ffmpeg lies (ROOT of the entry point).
  std::filesystem::path program_folder;
  // How long a recorder has to finish after the stop command.
  std::chrono::milliseconds stop_grace{10'000};
  // Empty: the volume's own figure.
  FreeSpace free_space;
  // The mount table the media folder choice reads its drives from; empty:
  // the system's.
  platform::MountTable mounts;
  // How long a request or the monitor waits for one call into a video
  // drive before it takes the drive for one that does not answer.
  std::chrono::milliseconds drive_patience{5'000};
};

// What a start's caller runs inside the start's one step under the Store's
// lock: `check` first, whose refusal refuses the start, so that what it
// reads cannot change before the start has decided; `recorded` once the
// session's rows are in, before its recorder starts, with the session's id.
struct StartSteps {
  std::function<void()> check;
  std::function<void(const std::string&)> recorded;
};

// A check that a close or an occupancy event runs first, under the Store's
// lock, for the same reason.
using Precondition = std::function<void()>;

// The HTTPS origin of the table's secure listener, written by the listener
// that opens or closes and read by any request thread; "" while none runs.
class SharedAddress {
 public:
  std::string get() const EXCLUDES(mutex_) {
    platform::LockGuard lock(mutex_);
    return text_;
  }
  void set(std::string text) EXCLUDES(mutex_) {
    platform::LockGuard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable platform::Mutex mutex_;
  std::string text_ GUARDED_BY(mutex_);
};

class StoreCore : public updates::UpdateOwner {
 public:
  // Builds the state and prepares the database, repairing sessions a
  // stopped server left live.
  StoreCore(json::Value config, RecordingOptions options);
  // Recorders still running are ended with it, as closing the server's job
  // would.
  ~StoreCore() override;
  StoreCore(const StoreCore&) = delete;
  StoreCore& operator=(const StoreCore&) = delete;

  // --- attributes ---------------------------------------------------------
  // The data folder, absolute and resolved; set once.
  const std::filesystem::path data;
  // Set once at shutdown: the components wind down.
  std::atomic<bool> stopping{false};
  // True while an update installation is pending.
  std::atomic<bool> update_pending{false};
  // The identity folder `identity` of the data folder, the installation
  // identifier and the device identity; built first and read-only once built.
  std::unique_ptr<identity::InstallationIdentity> installation_identity;
  // Where the secure listener serves ("https://<address>:<port>").
  SharedAddress transmission_address;

  // --- operations ---------------------------------------------------------
  // Runs fn as one step among every change of recording state and of shared
  // settings (a session's start, close and recovery, a settings save, an
  // update's installation), so that a component's check and its write see
  // no such change in between. The lock it takes is re-entrant because fn
  // calls back into the Store's operations, which take it again. It comes
  // before any lock of a component: a component never calls this while it
  // holds its own. It covers memory and the table database only: nothing
  // under it calls into a video drive or waits for a process, and a start,
  // a resume or a close that would (their recorders, their folders) is
  // never called from fn: each takes the lock itself to decide, lets it go
  // to act, and takes it again to write the outcome; what its caller must
  // check in the same step goes in as its StartSteps or Precondition.
  template <typename Fn>
  decltype(auto) serialized(Fn&& fn) const {
    platform::LockGuard guard(lock_);
    return std::forward<Fn>(fn)();
  }
  // Whether a recorder runs for the session, and the sessions whose
  // recorders run, in id order.
  bool recording(std::string_view sid) const;
  std::vector<std::string> recording_sessions() const;
  // The index file of the session's latest recording run, while this
  // process has started one.
  std::optional<std::string> active_index(std::string_view sid) const;
  // The pid of the session's running recorder.
  std::optional<int> recorder_pid(std::string_view sid) const;
  // Whether a recording run of the session is alive in this process: its
  // recorder is being started, runs, or is being ended. The one answer that
  // a new run asks, so that a session never has two runs at once.
  bool has_live_run(std::string_view sid);
  // Starts a recording run of the session and registers its recorder.
  // Throws std::logic_error while the session has a live run, and the
  // refusals of a run that cannot start (start_recorder).
  void spawn(const std::string& sid, const std::string& index = kFirstIndex,
             const std::string& prefix = kFirstPrefix) EXCLUDES(lock_);

  // The loaded configuration as it stands now. The snapshot never changes:
  // a save installs a new one, and a reader keeps the one it took for as
  // long as it needs a consistent view. Takes no lock that anyone holds for
  // long, so requests never wait behind recording state.
  std::shared_ptr<const json::Value> config() const override { return config_.load(); }
  // Installs `change` applied to a copy of the current configuration.
  // Changes are serialized among themselves, so none is lost; readers are
  // never blocked.
  void update_config(const std::function<void(json::Value&)>& change);
  // The configuration file a settings save writes (`_configPath`): ApiError
  // 409 "Este servicio no tiene configuración editable" when the
  // configuration was not loaded from a file.
  std::filesystem::path config_file() const;
  // A settings save: writes the configuration file as the in-memory
  // configuration with `change` applied, leaving out the keys that begin
  // with "_", and only once that succeeded installs the change in memory.
  // Nothing is merged with the file on disk. Saves are serialized with
  // every change of recording state (serialized). Throws what config_file and the write
  // throw; a failed save changes nothing.
  void save_config(const std::function<void(json::Value&)>& change) override;

  std::filesystem::path database() const { return data / "zud.avorir"; }

  // One unit of work on `zud.avorir`: a new connection (busy timeout 15 s),
  // one transaction committed when fn returns and rolled back when it
  // throws, closed either way. A unit that checks and writes as one step
  // across processes asks for Mode::Immediate.
  template <typename Fn>
  auto db(Fn&& fn, sqlite::Mode mode = sqlite::Mode::Deferred) const {
    return sqlite::with_transaction(database(), {}, mode, std::forward<Fn>(fn));
  }
  // A connection like db's, for a caller that runs several units of work in
  // a row (a list of many sessions) and would otherwise pay an open for each.
  sqlite::Connection connect() const override { return sqlite::Connection::open(database()); }
  // One deferred unit of work on such a connection: its own transaction,
  // committed when fn returns and rolled back when it throws.
  template <typename Fn>
  auto db(sqlite::Connection& connection, Fn&& fn) const {
    sqlite::Transaction transaction(connection);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&, sqlite::Connection&>>) {
      fn(connection);
      transaction.commit();
    } else {
      auto result = fn(connection);
      transaction.commit();
      return result;
    }
  }

  // Appends an event (a null session when sid is absent).
  void event(const std::optional<std::string>& sid, std::string_view kind,
             std::string_view detail = {});
  // Records a health event with the health recorder, once there is one.
  void health_event(std::string_view code, std::string_view severity = "info");
  bool has_health_recorder() const;
  // The session view; ApiError 404 "Sesión no encontrada". The row and the
  // purge are read in two units of work, on `connection` when one is given.
  json::Value session(std::string_view sid) const;
  json::Value session(std::string_view sid, sqlite::Connection& connection) const;
  // The rows of the `limit` most recently created sessions, newest first,
  // read on `connection` within the caller's unit of work, so that a list of
  // many sessions pays for no unit of work per session: each row holds the
  // view's columns, id first, then the purge time (NULL while the media is
  // kept).
  std::vector<sqlite::Row> recent_session_rows(std::size_t limit,
                                               sqlite::Connection& connection) const;
  // The session view of such a row; throws as `session` does on a damaged row.
  static json::Value recent_session_view(const sqlite::Row& row);
  // The session's recording as its folder gives it now: the recorded parts
  // of every recording run, ordered by start on the session timeline, and
  // what the reading left out as damaged; nothing once retention has purged
  // the session's media. Every reader of a session's parts comes here, so
  // that all say alike that the drive is missing: media::DriveMissing while
  // it is (present_media), media::UnreadableRecording for a folder that
  // cannot be read.
  media::PartsReading recorded(std::string_view sid) const;
  // The parts of `recorded`: [{"file", "start", "end"}].
  json::Value segments(std::string_view sid) const;
  // The recorded part `name` of the session opened for an answer or for a
  // program the table starts: ApiError 404 "Fragmento no disponible" unless
  // `segments` lists it and it is still that regular file. Throws as
  // `segments` does.
  platform::RegularFile recorded_part(std::string_view sid, std::string_view name) const;
  // The ffmpeg program; ApiError 503 when there is none.
  std::string binary() const;
  // Ends a recorder so that it closes the part it writes: its stop command
  // and up to the stop grace to end, then the terminate signal (on which
  // ffmpeg closes its output too, even while its camera is silent and it
  // never reads the command), then a kill. Its standard input is closed
  // however it ends. True when it ended of its own accord; false when it
  // died of a signal, which may have cut its last part, or has not ended
  // yet (a process stuck in a drive that hangs dies once the drive
  // answers). Never under the Store's lock: std::logic_error there.
  bool end_recorder(platform::Process& recorder, std::string_view sid) const;
  // The media root the session was recorded under, as `media_roots` holds
  // it, and the session's folder there; creates nothing.
  std::filesystem::path media_root(std::string_view sid) const;
  std::filesystem::path media(std::string_view sid) const;
  // Whether `root` holds this installation's marker: its owner digest and,
  // when the marker names one, this installation's identifier.
  bool owns_media_root(const std::filesystem::path& root) const;
  // Whether a media root is there to record into: the data folder always,
  // any other only while it holds this installation's marker. The empty
  // mount point a drive leaves behind, another disk mounted in its place
  // and a folder that is gone are all a missing drive.
  bool media_root_present(const std::filesystem::path& root) const;
  // The session's folder, once its media root is present;
  // media::DriveMissing otherwise. Creates nothing.
  std::filesystem::path present_media(std::string_view sid) const;

  // Runs `call` into the video drive of the media root `root` within the
  // drive patience (DriveWatch): what it answers, or DriveNotAnswering.
  // Never under the Store's lock: std::logic_error there.
  template <typename Result>
  Result on_drive(const std::filesystem::path& root, std::function<Result()> call) const {
    forbid_under_lock("una llamada a la unidad de videos");
    return drives_.call<Result>(root, std::move(call));
  }
  // Since when a call into the drive of `root` has been hung; none while
  // it answers.
  std::optional<std::chrono::steady_clock::time_point> drive_hung_since(
      const std::filesystem::path& root) const {
    return drives_.hung_since(root);
  }
  // What a media root offers a recording as read now: whether it is
  // present (media_root_present) and its free bytes (none when they could
  // not be read, as of a drive that went). ApiError 503 kDriveStuck when
  // the drive does not answer.
  struct Volume {
    bool present = false;
    std::optional<std::uintmax_t> free;
  };
  Volume volume(const std::filesystem::path& root) const;
  // Refuses a run under `root` that could not record: ApiError 503
  // kDriveMissing, 503 kDriveStuck or 507 "Espacio libre insuficiente".
  void require_recordable(const std::filesystem::path& root) const;

  json::Value start(const std::optional<std::string>& table, const json::Value& body,
                    const std::optional<std::string>& key, const StartSteps& steps = {})
      EXCLUDES(lock_);
  // How a close ends the session's recorder: awaited, the close answering
  // once the last part is whole (or was cut, kForcedClose); or retired, the
  // session closed at once while its recorder ends on a thread of its own
  // and its last part is listed, or swept, a moment later, for a caller
  // that holds the Store's lock for somebody else's start. Either way the
  // recorder ends outside the lock; an awaited close made under it throws
  // std::logic_error.
  enum class RecorderEnd { awaited, retired };
  json::Value close(std::string_view sid, std::string_view reason,
                    RecorderEnd end = RecorderEnd::awaited, const Precondition& check = {});
  json::Value recover(std::string_view sid) EXCLUDES(lock_);
  // The shutdown's end of every recording: each recorder ended, its parts
  // closed, before the database is asked (one held by another program must
  // not cost a part), then each session closed with `reason`; a session
  // the database refuses stays for the next start's repair, one line in
  // the log. The sessions whose recorders had to be killed.
  std::vector<std::string> end_recordings(std::string_view reason) EXCLUDES(lock_);
  json::Value incoming(const json::Value& body, const Precondition& check = {}) EXCLUDES(lock_);

  // Where the recorder reads the live stream: the camera capture's loopback
  // address. Without a source, or with an empty answer, recorders cannot start.
  void set_capture_address(std::function<std::string()> source);

  const RecordingOptions& options() const { return options_; }

  // What the update manager reads of its owner.
  platform::RecursiveMutex& owner_lock() override RETURN_CAPABILITY(lock_) { return lock_; }
  bool owner_stopping() const override { return stopping; }
  std::atomic<bool>& installation_pending() override { return update_pending; }

  // What the performance monitor reads of the running recorders, which it
  // may not wait for the Store's lock to see: how many recorders run and the pids of the
  // first six, in the map's order.
  struct RecorderFigures {
    std::size_t count = 0;
    std::vector<int> pids;
  };
  RecorderFigures recorder_figures() const EXCLUDES(recorders_mutex_);

  // Free bytes of the volume that holds a folder, and the minimum that every
  // writer of media leaves free (`minimumFreeMB`).
  std::uintmax_t free_bytes(const std::filesystem::path& folder) const;
  std::uintmax_t minimum_free_bytes() const;

 protected:
  // The health recorder lies above the Store's operations: the Store that
  // builds it hands its events on, and takes them back (an empty function)
  // before it goes, while components' threads may still report.
  void report_health_to(std::function<void(std::string_view, std::string_view)> events);
  // The Center lease keeper, when the Store has one: a start that does not
  // come from a lease hands the table's Center-owned recording over.
  virtual LeaseKeeper* lease_keeper() const { return nullptr; }
  // Why no session may start now (the camera setup has the camera to
  // itself); asked in the start's step under the lock.
  virtual std::optional<std::string> start_refused() const { return std::nullopt; }

  // The lock of serialized.
  mutable platform::RecursiveMutex lock_;
  // Running recorders by session id.
  std::map<std::string, Recorder> processes_ GUARDED_BY(lock_);
  // The index file of each session's latest recording run.
  std::map<std::string, std::string> active_indexes_ GUARDED_BY(lock_);

  // Refreshes the copy behind recorder_figures after every change of
  // processes_.
  void note_recorders() REQUIRES(lock_) EXCLUDES(recorders_mutex_);

  // A run whose recorder is being started or ended outside the lock: the
  // session has a live run meanwhile.
  std::set<std::string, std::less<>> runs_in_hand_ GUARDED_BY(lock_);

  // The end of a retired recorder, which a close may wait for.
  class RecorderEnding {
   public:
    // Once `ended` has run, within `wait`: whether the recorder ended of
    // its own accord.
    std::optional<bool> wait(std::chrono::milliseconds wait) EXCLUDES(mutex_);
    void done(bool itself) EXCLUDES(mutex_);

   private:
    platform::Mutex mutex_;
    platform::ConditionVariable done_;
    std::optional<bool> itself_ GUARDED_BY(mutex_);
  };
  // Ends a recorder taken out of processes_ on a thread of its own, without
  // the Store's lock, so that nobody waits for another recorder's end: its
  // end (end_recorder), then its exit however long it takes, then the sweep
  // of the parts it left torn; then runs `ended` under the lock with what
  // end_recorder answered. Until then the session has a live run.
  std::shared_ptr<RecorderEnding> retire_recorder(const std::string& sid, Recorder recorder,
                                                  std::function<void(bool)> ended) REQUIRES(lock_)
      EXCLUDES(retiring_mutex_);
  // Waits for every retired recorder's end and its `ended`; the Store calls
  // it before its components go, which `ended` may use.
  void join_retired_recorders() EXCLUDES(retiring_mutex_);
  // Throws std::logic_error when the calling thread holds the Store's lock:
  // `what` would wait under it.
  void forbid_under_lock(std::string_view what) const;

 private:
  void prepare_database();
  // The end of every close: the row closed (cut when `forced`) and its event.
  json::Value finish_close(const std::string& sid, std::string_view reason, bool forced)
      REQUIRES(lock_);
  // What a run needs to start outside the lock, taken under it.
  struct RunPlan {
    std::string sid;
    std::filesystem::path folder;
    std::string index;
    std::string prefix;
    std::string capture_address;
  };
  // Plans a run of the session and takes it in hand; throws
  // std::logic_error while the session has a live run.
  RunPlan plan_run(const std::string& sid, const std::string& index, const std::string& prefix)
      REQUIRES(lock_);
  // Starts the planned run's recorder, outside the lock: the session's
  // folder and its log readied on the drive within the drive patience, then
  // the process. Throws ApiError (require_recordable, no capture address,
  // no ffmpeg) or an operating-system failure.
  Recorder start_recorder(const RunPlan& plan) const;
  std::string status_of(const std::string& sid) const;
  // The planned run's recorder registered; false (the recorder retired)
  // when the session no longer waits for it.
  bool register_run(const RunPlan& plan, Recorder recorder, bool wanted) REQUIRES(lock_);
  // Removes the recorder's parts in the session folder that no run index
  // lists: what a recorder cut off left half-written. Only where no run of
  // the session can be alive: at the start, before any recorder, and on the
  // thread that ended its run. A folder whose indexes cannot be read keeps
  // everything. Failures are logged.
  void sweep_torn_parts(std::string_view sid, const std::filesystem::path& folder) const;
  // Clears what a recovery killed at its rename left in the folders it
  // writes: those of the sessions still interrupted.
  void sweep_recovery_folders();

  std::atomic<std::shared_ptr<const json::Value>> config_;
  platform::Mutex config_writer_;  // serializes update_config
  const RecordingOptions options_;
  std::function<std::string()> capture_address_ GUARDED_BY(lock_);
  // A leaf: the recorder takes no lock of the Store.
  mutable platform::Mutex health_mutex_;
  std::function<void(std::string_view, std::string_view)> health_events_ GUARDED_BY(health_mutex_);

  mutable platform::Mutex recorders_mutex_;
  RecorderFigures recorders_ GUARDED_BY(recorders_mutex_);

  mutable DriveWatch drives_;

  struct Retiring {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  platform::Mutex retiring_mutex_;  // taken after lock_, never before it
  std::vector<Retiring> retiring_ GUARDED_BY(retiring_mutex_);
};

}  // namespace zivora::store
