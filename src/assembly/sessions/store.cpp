#include "assembly/sessions/store.h"

#include "base/center_profile/center_profile.h"
#include "contract/identity/installation_identity.h"
#include "platform/errors.h"
#include "shared/media/media_locations.h"
#include "table/capture/broadcast.h"
#include "table/center_bridge/table_center_link.h"
#include "table/clips/clip_service.h"
#include "table/discovery/desktop_access.h"
#include "table/discovery/devices.h"
#include "table/owner/local_owner.h"
#include "table/owner/privacy_controls.h"
#include "table/pos/korvane_bridge.h"
#include "table/pos/plov_integration.h"
#include "table/setup/appearance.h"
#include "table/setup/desktop_setup.h"
#include "table/storage/retention.h"
#include "table/storage/video_storage.h"

namespace zivora::sessions {
namespace fs = std::filesystem;

namespace {

// What the support outbox reads of the table server.
class StoreSupportOwner : public support::SupportOwner {
 public:
  explicit StoreSupportOwner(Store& store) : store_(store) {}
  json::Value config() const override { return *store_.config(); }
  fs::path data() const override { return store_.data; }
  std::optional<std::string> installation_id() const override {
    if (!store_.installation_identity || store_.installation_identity->installation_id().empty()) {
      return std::nullopt;
    }
    return store_.installation_identity->installation_id();
  }
  std::optional<support::CaptureState> capture() const override {
    if (!store_.capture) return std::nullopt;
    const capture::Capture::Figures figures = store_.capture->figures();
    return support::CaptureState{figures.holds_process, figures.failed, figures.readers};
  }
  bool has_performance() const override { return store_.performance != nullptr; }
  json::Value performance_snapshot() const override { return store_.performance->snapshot(); }
  std::vector<json::Value> held_tokens() const override {
    std::vector<json::Value> tokens = store_.db(
        [](sqlite::Connection& db) { return support::tokens_in_table_database(db, unix_now()); });
    // Owner sessions live only in this process's memory.
    if (store_.local_owner) {
      for (const std::string& digest : store_.local_owner->session_digests()) {
        tokens.push_back({{"sha256", digest}});
      }
    }
    return tokens;
  }

 private:
  Store& store_;
};

// Long enough for any pass to end: every wait inside a pass is bounded.
constexpr std::chrono::seconds kShutdownJoin{120};

}  // namespace

Store::Store(json::Value config_in, StoreOptions options)
    : store::StoreCore(std::move(config_in), options),
      monitor_pause_(options.monitor_pause),
      stall_limit_(options.stall_limit),
      start_limit_(options.start_limit) {
  // Components are built in a fixed order: a later one may use an earlier
  // one, never the reverse.
  // The owner binding of the identity folder, read at start-up.
  if (options.field_owner) field_owner = options.field_owner(*this);
  // Its failure ends the start: a table must not run with keys it cannot
  // read back. A field table's link speaks for the owner it was bound to;
  // one whose binding did not load gets none and goes on recording.
  const json::Value& center_profile =
      options.center_profile ? *options.center_profile : center_profile::PROFILE();
  if (center_bridge::builds_link(center_profile))
    table_center_link = std::make_unique<center_bridge::TableCenterLink>(*this, center_profile);
  else if (field_owner && field_owner->startup_profile())
    table_center_link =
        std::make_unique<center_bridge::TableCenterLink>(*this, *field_owner->startup_profile());
  // The screens' tables, `rur_settings` among them, before the point-of-sale
  // link that keeps its identifier there.
  devices = std::make_unique<discovery::Devices>(*this);
  desktop = std::make_unique<discovery::DesktopAccess>(*this);
  plov = std::make_unique<pos::PlovIntegration>(*this, *devices);
  storage = std::make_unique<storage::VideoStorage>(*this);
  recording_recovery =
      std::make_unique<storage::RecordingRecovery>(*this, options.reconnection_clock);
  // Before the monitor, whose first pass then sees them.
  recording_recovery->take_up_volume_waits();
  local_owner = std::make_unique<owner::LocalOwner>(*this);
  clips = std::make_unique<zivora::clips::ClipService>(*this, options.lan_address);
  appearance = std::make_unique<setup::Appearance>(*this);
  retention = std::make_unique<storage::Retention>(*this);
  privacy = std::make_unique<owner::PrivacyControls>(*this);
  capture::Capture::LinkProfile link_profile;
  if (table_center_link)
    link_profile = [link = table_center_link.get()] { return link->profile(); };
  capture =
      std::make_unique<capture::Capture>(*this, options.capture_limits, std::move(link_profile));
  broadcast = std::make_unique<capture::Broadcast>(*this, options.lan_address);
  desktop_setup = std::make_unique<setup::DesktopSetup>(
      *this, *capture, *devices,
      options.setup_platform ? *options.setup_platform : setup::SetupPlatform{});
  if (options.center_components) options.center_components(*this);
  updates = std::make_unique<updates::UpdateManager>(*this, options.update_options);
  // Recorders read the camera capture's loopback address.
  set_capture_address([this] { return capture->url(); });
  // Once the capture and the installation identity it reads exist, and
  // running before the loop whose heartbeat it watches.
  performance =
      std::make_unique<perf::PerformanceMonitor>(*this, capture.get(), options.performance);
  // Components built before it report to it from now on.
  report_health_to([this](std::string_view code, std::string_view severity) {
    performance->event(code, severity);
  });
  performance->start();
  // Its thread reads the capture, the recorders and `stopping`.
  if (options.diagnostic_probe) diagnostic_probe = options.diagnostic_probe(*this);
  // Without its outbox the table records on; only the support API says so.
  support_owner = std::make_unique<StoreSupportOwner>(*this);
  try {
    support = std::make_unique<support::SupportDiagnostics>(*support_owner, options.support);
  } catch (const OsError&) {
    performance->event("support_initialization_failed", "warning");
  } catch (const InvalidValue&) {
    performance->event("support_initialization_failed", "warning");
  } catch (const sqlite::Error&) {
    performance->event("support_initialization_failed", "warning");
  } catch (const fs::filesystem_error&) {
    performance->event("support_initialization_failed", "warning");
  }
  // Last, so that the loop never sees a partly built Store.
  monitor_ = std::thread([this] { watch(); });
}

Store::~Store() {
  // The health recorder is destroyed before components whose threads (clip
  // exports, the capture) may still report: from here they report to none.
  report_health_to({});
  // stop() joins a monitor that ended in time; one still in its pass is
  // joined here, without the mutex that it needs to finish.
  stop(kShutdownJoin);
  if (monitor_.joinable()) monitor_.join();
  // Their ends tell the recovery and the events, which go below.
  join_retired_recorders();
  // Its operation thread reads the configuration, declared below it.
  if (updates) updates->shut_down();
}

std::optional<std::string> Store::start_refused() const {
  if (capture && capture->figures().reconfiguring) return std::string(capture::kCameraInUse);
  return std::nullopt;
}

bool Store::stop(std::chrono::milliseconds deadline) {
  {
    platform::LockGuard guard(monitor_mutex_);
    stopping = true;
    monitor_ends_ = true;
  }
  monitor_wake_.notify_all();
  if (diagnostic_probe) diagnostic_probe->stop_thread();
  platform::UniqueLock guard(monitor_mutex_);
  if (!monitor_wake_.wait_for(guard, deadline,
                              [this]() REQUIRES(monitor_mutex_) { return monitor_done_; }))
    return false;
  // The monitor takes this mutex no more once it is done, so joining under
  // it is safe and keeps two stoppers from joining at once.
  if (monitor_.joinable()) monitor_.join();
  return true;
}

}  // namespace zivora::sessions
