#pragma once
// The table server's shared state: the configuration, the data folder, the
// table database `zud.avorir`, the recording sessions with their segment
// recorders, the monitor thread that supervises them, and every table
// component, each of which receives the Store and calls back into it.
// What the components call lies in the library below them (zivora_store);
// the construction that builds them and the monitor loop that ticks them
// lie above them (zivora_sessions, store.cpp and recorder_supervision.cpp).
//
// Operations answer JSON-ready values and refuse with ApiError; malformed
// input fails with InvalidValue or TypeError, file and process failures with
// OsError or std::filesystem::filesystem_error, database failures with
// sqlite::Error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "capture/capture.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "perf/performance_monitor.h"
#include "platform/process.h"
#include "platform/volumes.h"
#include "sessions/center_faces.h"
#include "sessions/diagnostic_face.h"
#include "sessions/field_owner_face.h"
#include "storage/recording_recovery.h"
#include "support/support_diagnostics.h"
#include "updates/update_manager.h"

namespace zivora::storage {
class VideoStorage;
class Retention;
}  // namespace zivora::storage
namespace zivora::capture {
class Broadcast;
}
namespace zivora::identity {
class InstallationIdentity;
}
namespace zivora::owner {
class LocalOwner;
class PrivacyControls;
}  // namespace zivora::owner
namespace zivora::clips {
class ClipService;
}
namespace zivora::discovery {
class Devices;
class DesktopAccess;
}  // namespace zivora::discovery
namespace zivora::pos {
class Bridge;
class PlovIntegration;
}  // namespace zivora::pos
namespace zivora::setup {
class Appearance;
}
namespace zivora::center {
class TableCenterLink;
}
namespace zivora::setup {
class DesktopSetup;
struct SetupPlatform;
}  // namespace zivora::setup

namespace zivora::sessions {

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

inline constexpr const char* kFirstIndex = "segments.csv";
inline constexpr const char* kFirstPrefix = "part";

// The recorded parts that a session folder's run indexes list, as `segments`
// answers them once it knows the session's media is there. For a caller
// that lists many sessions and has their views and folders already.
json::Value recorded_parts(const std::filesystem::path& folder);

// One part that a run index lists, its times on the session timeline.
struct IndexedPart {
  std::string file;
  double start;
  double end;
};

// The parts that the text of one run index lists, `offset` added to their
// times: lines of exactly three fields whose first field's final name
// component is a file of the session folder (`present`). Throws
// InvalidValue for a kept line whose times are not numbers or, with the
// offset, not finite.
std::vector<IndexedPart> index_parts(std::string_view text, double offset,
                                     const std::function<bool(std::string_view)>& present);

// One running segment recorder.
struct Recorder {
  platform::Process process;
  std::chrono::steady_clock::time_point started;
};

// Free bytes for the user on the volume that holds a folder.
using FreeSpace = std::function<std::uintmax_t(const std::filesystem::path&)>;

struct StoreOptions {
  // The program folder, where a bundled ffmpeg lies (ROOT of the entry point).
  std::filesystem::path program_folder;
  // Supervision: pause after each monitor pass; how long a recording index
  // may stay unchanged and how long a new run may go without a first part.
  std::chrono::milliseconds monitor_pause{500};
  std::chrono::milliseconds stall_limit{30'000};
  std::chrono::milliseconds start_limit{30'000};
  // How long a recorder has to finish after the stop command.
  std::chrono::milliseconds stop_grace{10'000};
  // The clock of automatic reconnection; empty: the monotonic clock.
  storage::RecordingRecovery::Clock reconnection_clock;
  // Empty: the volume's own figure.
  FreeSpace free_space;
  // The mount table the media folder choice reads its drives from; empty:
  // the system's.
  platform::MountTable mounts;
  // When the camera capture stops a camera process nobody reads or that
  // fell silent.
  capture::CaptureLimits capture_limits;
  // The health recorder's interval, clock, samplers and sealing.
  perf::MonitorOptions performance;
  // Builds the table-side Center components into `center_capture` and
  // `obs_local` (see center_faces.h); the table server gives it. Without it
  // the Store has neither, and starts hand nothing over.
  std::function<void(Store&)> center_components;
  // Builds the owner binding of a field-pilot build after the installation
  // identity; the table server gives it. Without it the Store has none.
  std::function<std::unique_ptr<FieldOwner>(Store&)> field_owner;
  // What the first-run setup reaches of the computer; empty: its own.
  std::shared_ptr<setup::SetupPlatform> setup_platform;
  // The update manager's timings, free space and version; empty: its own.
  updates::UpdateOptions update_options;
  // Builds the in-process diagnostic observer, or gives null when it cannot
  // be set up; the table server gives it. Without it the Store has none.
  std::function<std::unique_ptr<DiagnosticObserver>(Store&)> diagnostic_probe;
  // The support outbox's sealing, clock and free-space figure.
  support::SupportOptions support;
  // The Center profile the table's Center link is built from; absent: the
  // one built into the program. An empty record builds no link.
  std::optional<json::Value> center_profile;
};

// The HTTPS origin of the table's secure listener, written by the listener
// that opens or closes and read by any request thread; "" while none runs.
class SharedAddress {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;  // guarded by mutex_
};

class Store : public updates::UpdateOwner {
 public:
  // Builds the state, prepares the database (repairing sessions a stopped
  // server left live), builds the components and starts the monitor thread.
  explicit Store(json::Value config, StoreOptions options = {});
  // Stops the monitor (see stop) and joins it. Recorders still running are
  // ended with the Store, as closing the server's job would.
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- attributes ---------------------------------------------------------
  // Serializes every change of recording state and of shared settings. It
  // is taken before any lock of a component. Reading the configuration
  // never needs it: a close holds it while it waits for a recorder.
  mutable std::recursive_mutex lock;
  // The data folder, absolute and resolved; set once.
  const std::filesystem::path data;
  // Running recorders by session id. Guarded by `lock`.
  std::map<std::string, Recorder> processes;
  // The index file of each session's latest recording run. Guarded by `lock`.
  std::map<std::string, std::string> active_indexes;
  // Set once at shutdown; ends the monitor loop.
  std::atomic<bool> stopping{false};
  // True while an update installation is pending.
  std::atomic<bool> update_pending{false};

  // Components, built once in the constructor and never replaced.
  // The table screens: pairing, display credentials, what a screen may see
  // and the control mode.
  std::unique_ptr<discovery::Devices> devices;
  // The table's own touch monitor: launch tokens and its registration.
  std::unique_ptr<discovery::DesktopAccess> desktop;
  // The link with a Plov point-of-sale terminal.
  std::unique_ptr<pos::PlovIntegration> plov;
  std::unique_ptr<storage::VideoStorage> storage;
  std::unique_ptr<storage::RecordingRecovery> recording_recovery;
  // The identity folder `identity` of the data folder, the installation
  // identifier and the device identity; read-only once built.
  std::unique_ptr<identity::InstallationIdentity> installation_identity;
  std::unique_ptr<capture::Capture> capture;
  std::unique_ptr<capture::Broadcast> broadcast;
  // The local administrator "ADM": its account, PIN, sessions and consent.
  std::unique_ptr<owner::LocalOwner> local_owner;
  // Clip exports, share links and the public pages under "/s/".
  std::unique_ptr<clips::ClipService> clips;
  // The standby theme and the default scoreboard layout.
  std::unique_ptr<setup::Appearance> appearance;
  // The point-of-sale occupancy observer: absent until the table server's
  // start-up builds it from an enabled bridge file, before serving, and
  // never replaced after.
  std::unique_ptr<pos::Bridge> bridge;
  // The table's link with a venue Center (keys, mapping permissions,
  // binding proofs): only with a Center profile, else null. Before the
  // components that read it, so that it outlives them.
  std::unique_ptr<center::TableCenterLink> table_center_link;
  // Where the secure listener serves ("https://<address>:<port>").
  SharedAddress transmission_address;
  // The Center lease keeper and the OBS-local adapter, built by
  // StoreOptions::center_components after the capture and the grants they
  // use; null without it.
  std::unique_ptr<LeaseKeeper> center_capture;
  std::unique_ptr<CenterMedia> obs_local;
  // The owner's business account and this table's owner binding, in a
  // field-pilot build only; null otherwise.
  std::unique_ptr<FieldOwner> field_owner;
  // Program updates: settings, status, checks, downloads and the hand-over
  // of an installation once the table is idle.
  std::unique_ptr<updates::UpdateManager> updates;
  // The first-run setup of a desktop table. After the capture: a wired
  // network change still running uses it until it is joined.
  std::unique_ptr<setup::DesktopSetup> desktop_setup;
  // The retention policy, its previews and the expiry sweep. Declared last:
  // its destructor waits for a running sweep, which uses the members above.
  std::unique_ptr<storage::Retention> retention;
  // The privacy register: preferences, requests, legal holds, the notice.
  std::unique_ptr<owner::PrivacyControls> privacy;
  // What the diagnostic sidecar learns from inside the table server; null
  // when it could not be set up. After the capture it reads, so that its
  // thread has ended before the capture goes.
  std::unique_ptr<DiagnosticObserver> diagnostic_probe;
  // The health recorder. Declared after everything it reads, so that its
  // thread has ended before any of that goes.
  std::unique_ptr<perf::PerformanceMonitor> performance;
  // The support outbox, after the health recorder whose snapshot it reads;
  // null when it could not be built (the support API then answers 503).
  std::unique_ptr<support::SupportOwner> support_owner;
  std::unique_ptr<support::SupportDiagnostics> support;

  // --- operations ---------------------------------------------------------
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
  // Nothing is merged with the file on disk. The caller holds `lock`, which
  // serializes every settings save. Throws what config_file and the write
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
  // The session view; ApiError 404 "Sesión no encontrada". The row and the
  // purge are read in two units of work, on `connection` when one is given.
  json::Value session(std::string_view sid) const;
  json::Value session(std::string_view sid, sqlite::Connection& connection) const;
  // The views of the `limit` most recently created sessions, newest first,
  // read in one unit of work on `connection`: a list of many sessions pays
  // for no unit of work per session.
  std::vector<json::Value> recent_sessions(std::size_t limit, sqlite::Connection& connection) const;
  // The recorded parts of every recording run, ordered by start on the
  // session timeline: [{"file", "start", "end"}]; none once retention has
  // purged the session's media.
  json::Value segments(std::string_view sid) const;
  // The ffmpeg program; ApiError 503 when there is none.
  std::string binary() const;
  // The session's folder; creates nothing.
  std::filesystem::path media(std::string_view sid) const;
  // Starts a recording run of the session. The caller holds `lock`.
  void spawn(const std::string& sid, const std::string& index = kFirstIndex,
             const std::string& prefix = kFirstPrefix);

  json::Value start(const std::optional<std::string>& table, const json::Value& body,
                    const std::optional<std::string>& key);
  json::Value close(std::string_view sid, std::string_view reason);
  json::Value recover(std::string_view sid);
  json::Value incoming(const json::Value& body);

  // Where the recorder reads the live stream: the camera capture's loopback
  // address. Without a source, or with an empty answer, recorders cannot start.
  void set_capture_address(std::function<std::string()> source);

  // Sets `stopping` and waits up to `deadline` for the monitor to finish its
  // pass; true once it has ended.
  bool stop(std::chrono::milliseconds deadline);

  const StoreOptions& options() const { return options_; }

  // What the update manager reads of its owner.
  std::recursive_mutex& owner_lock() override { return lock; }
  bool owner_stopping() const override { return stopping; }
  std::atomic<bool>& installation_pending() override { return update_pending; }
  double broadcast_until() const override { return obs_local ? obs_local->delivery_until() : 0; }

  // What the performance monitor reads of `processes`, which it may not
  // wait for `lock` to see: how many recorders run and the pids of the
  // first six, in the map's order.
  struct RecorderFigures {
    std::size_t count = 0;
    std::vector<int> pids;
  };
  RecorderFigures recorder_figures() const;

  // Free bytes of the volume that holds a folder, and the minimum that every
  // writer of media leaves free (`minimumFreeMB`).
  std::uintmax_t free_bytes(const std::filesystem::path& folder) const;
  std::uintmax_t minimum_free_bytes() const;

 private:
  void prepare_database();

  void watch();
  void supervise();
  void supervise_recorder(const std::string& sid);
  void tick_components();
  template <typename Fn>
  void guarded(std::string_view context, Fn&& fn) noexcept;
  // Refreshes the copy behind recorder_figures; called under `lock` after
  // every change of `processes`.
  void note_recorders();

  std::atomic<std::shared_ptr<const json::Value>> config_;
  std::mutex config_writer_;  // serializes update_config
  StoreOptions options_;
  std::function<std::string()> capture_address_;  // guarded by `lock`
  // Reaches the health recorder, which lies above the Store's operations;
  // set once, before any component is built.
  std::function<void(std::string_view, std::string_view)> health_events_;

  mutable std::mutex recorders_mutex_;  // guards recorders_
  RecorderFigures recorders_;

  std::mutex monitor_mutex_;  // guards monitor_done_; wakes the pause
  std::condition_variable monitor_wake_;
  bool monitor_done_ = false;
  std::thread monitor_;
};

}  // namespace zivora::sessions
