#pragma once
// The table server's Store: the state and operations of the recording
// sessions (StoreCore, below the components), every table component, and
// the monitor thread that supervises the recorders and gives the components
// their tick. It builds the components, each of which receives the
// StoreCore it is and calls back into it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/venue_network/public_base.h"
#include "platform/mutex.h"
#include "shared/support/support_diagnostics.h"
#include "shared/updates/update_manager.h"
#include "table/capture/capture.h"
#include "table/perf/performance_monitor.h"
#include "table/storage/recording_recovery.h"
#include "table/store/center_faces.h"
#include "table/store/diagnostic_face.h"
#include "table/store/field_owner_face.h"
#include "table/store/store_core.h"

namespace zivora::storage {
class VideoStorage;
class Retention;
}  // namespace zivora::storage
namespace zivora::capture {
class Broadcast;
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
namespace zivora::center_bridge {
class TableCenterLink;
}
namespace zivora::setup {
class DesktopSetup;
struct SetupPlatform;
}  // namespace zivora::setup

namespace zivora::sessions {

class Store;

// The Store's options: the operations' own, and what builds and
// supervises the components.
struct StoreOptions : store::RecordingOptions {
  // Supervision: pause after each monitor pass; how long a recording index
  // may stay unchanged and how long a new run may go without a first part.
  std::chrono::milliseconds monitor_pause{500};
  std::chrono::milliseconds stall_limit{30'000};
  std::chrono::milliseconds start_limit{30'000};
  // The clock of automatic reconnection; empty: the monotonic clock.
  storage::RecordingRecovery::Clock reconnection_clock;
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
  std::function<std::unique_ptr<store::FieldOwner>(Store&)> field_owner;
  // What the first-run setup reaches of the computer; empty: its own.
  std::shared_ptr<setup::SetupPlatform> setup_platform;
  // The update manager's timings, free space and version; empty: its own.
  updates::UpdateOptions update_options;
  // Builds the in-process diagnostic observer, or gives null when it cannot
  // be set up; the table server gives it. Without it the Store has none.
  std::function<std::unique_ptr<store::DiagnosticObserver>(Store&)> diagnostic_probe;
  // The support outbox's sealing, clock and free-space figure.
  support::SupportOptions support;
  // The Center profile the table's Center link is built from; absent: the
  // one built into the program. An empty record builds no link.
  std::optional<json::Value> center_profile;
  // The LAN address that share links and viewer addresses carry on a
  // managed network; empty: the computer's own detection.
  venue::LanAddress lan_address;
};

class Store : public store::StoreCore {
 public:
  // Builds the state, prepares the database (repairing sessions a stopped
  // server left live), builds the components and starts the monitor thread.
  explicit Store(json::Value config, StoreOptions options = {});
  // Stops the monitor (see stop) and joins it. Recorders still running are
  // ended with the Store, as closing the server's job would.
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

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
  std::unique_ptr<center_bridge::TableCenterLink> table_center_link;
  // The Center lease keeper and the OBS-local adapter, built by
  // StoreOptions::center_components after the capture and the grants they
  // use; null without it.
  std::unique_ptr<store::LeaseKeeper> center_capture;
  std::unique_ptr<store::CenterMedia> obs_local;
  // The owner's business account and this table's owner binding, in a
  // field-pilot build only; null otherwise.
  std::unique_ptr<store::FieldOwner> field_owner;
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
  std::unique_ptr<store::DiagnosticObserver> diagnostic_probe;
  // The health recorder. Declared after everything it reads, so that its
  // thread has ended before any of that goes.
  std::unique_ptr<perf::PerformanceMonitor> performance;
  // The support outbox, after the health recorder whose snapshot it reads;
  // null when it could not be built (the support API then answers 503).
  std::unique_ptr<support::SupportOwner> support_owner;
  std::unique_ptr<support::SupportDiagnostics> support;

  // Sets `stopping` and waits up to `deadline` for the monitor to finish its
  // pass and close the camera capture; true once it has ended. A stop that
  // ends the recordings first sets `stopping` alone before it does, so that
  // they end while the capture still feeds them.
  bool stop(std::chrono::milliseconds deadline) EXCLUDES(monitor_mutex_);

  // What the update manager reads of its owner.
  double broadcast_until() const override { return obs_local ? obs_local->delivery_until() : 0; }

 protected:
  store::LeaseKeeper* lease_keeper() const override { return center_capture.get(); }
  std::optional<std::string> start_refused() const override;

 private:
  void watch() EXCLUDES(monitor_mutex_);
  // One pass over the running recorders: each one's drive and index read
  // without the lock, then judged under it.
  void supervise() EXCLUDES(lock_);
  struct RecorderReading;
  RecorderReading read_recorder(const std::string& sid,
                                std::chrono::steady_clock::time_point started,
                                const std::string& index_name) EXCLUDES(lock_);
  // Confirms the recording, or interrupts it and ends its recorder; under
  // the lock, which the pass holds over every judgment.
  void judge_recorder(const RecorderReading& reading);
  // A recorder of the session has ended or is being ended while its session
  // was live: the session is interrupted with `text`; false when a close
  // came first.
  bool mark_interrupted(const std::string& sid, const char* text) REQUIRES(lock_);
  // Tells of the interruption and lets the recording go on by itself.
  void announce_interruption(const std::string& sid, bool volume) REQUIRES(lock_);
  void tick_components();
  template <typename Fn>
  void guarded(std::string_view context, Fn&& fn) noexcept;

  // What the monitor loop reads of the options.
  const std::chrono::milliseconds monitor_pause_;
  const std::chrono::milliseconds stall_limit_;
  const std::chrono::milliseconds start_limit_;

  platform::Mutex monitor_mutex_;  // also wakes the pause
  platform::ConditionVariable monitor_wake_;
  bool monitor_ends_ GUARDED_BY(monitor_mutex_) = false;
  bool monitor_done_ GUARDED_BY(monitor_mutex_) = false;
  std::thread monitor_;
};

}  // namespace zivora::sessions
