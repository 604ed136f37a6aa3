#pragma once
// The first-run setup of a desktop table: the camera (chosen, tested and
// remembered for a short time), the wired network of a camera plugged
// straight into the computer, the table identifier, the legal documents
// with the installer's acceptance, and the recordings folder. A component of
// the Store (`desktop_setup`), answering the "/api/v1/desktop/" routes of the
// setup page; refusals are ApiError with the Spanish text the page shows.
//
// Locks: the Store's `lock` first, then the capture's (the camera inspection
// guard); `network_lock` is never held while either is taken.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "platform/mutex.h"
#include "platform/network_adapters.h"
#include "shared/camera/ethernet_camera.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::capture {
class Capture;
}
namespace zivora::discovery {
class Devices;
}

namespace zivora::setup {

// What the setup reaches of the computer. Every member left empty takes the
// computer's own; tests put stand-ins here.
struct SetupPlatform {
  std::shared_ptr<platform::NetworkAdapters> adapters;
  std::shared_ptr<platform::Elevation> elevation;
  camera::DiscoveryTarget discovery{};
  // The names of the attached USB cameras.
  std::function<std::vector<std::string>()> usb_cameras;
  // Shows a folder on the table's screen; throws OsError when that fails.
  std::function<void(const std::filesystem::path&)> open_folder;
  identity::Protector protector;
};

// A camera choice parsed by `selection`.
struct CameraSelection {
  std::string mode;    // "demo", "usb" or "ip"
  std::string source;  // "testsrc", "usb:<name>" or an RTSP address
  std::string table;
};

class DesktopSetup {
 public:
  using Clock = std::chrono::steady_clock;

  // Touches no file, database or device.
  DesktopSetup(store::StoreCore& store, capture::Capture& capture, discovery::Devices& devices,
               SetupPlatform platform = {});
  // Waits for a wired-network change still running (bounded by its own
  // time limits).
  ~DesktopSetup();
  DesktopSetup(const DesktopSetup&) = delete;
  DesktopSetup& operator=(const DesktopSetup&) = delete;

  // --- startup state, status and save -------------------------------------
  json::Value startup() const;
  json::Value status();
  json::Value save(const json::Value& body);
  json::Value open_recordings(const json::Value& sid);

  // --- legal documents -----------------------------------------------------
  json::Value legal_status();
  json::Value legal_document(const json::Value& document_id);

  // --- camera choice and tests --------------------------------------------
  json::Value cameras();
  json::Value ethernet_cameras();
  json::Value capabilities(const json::Value& body);
  CameraSelection selection(const json::Value& body) const;
  // Runs `work` with the camera to itself: no live session or pending
  // update, and `check` passed, in one step under the Store's lock (409
  // otherwise, and while another inspection runs); then, without the lock,
  // the capture refusing viewers, and starts refused, with its camera
  // process stopped.
  json::Value camera_inspection(const std::function<json::Value()>& work,
                                const std::function<void()>& check = {});
  std::string test_fingerprint(const json::Value& body, const CameraSelection& chosen) const;
  // Only inside camera_inspection.
  json::Value check_camera(const json::Value& body, const CameraSelection& chosen);
  json::Value test(const json::Value& body);

  // --- wired camera network -------------------------------------------------
  json::Value network_status();
  json::Value network_plan(const json::Value& body) EXCLUDES(network_lock);
  json::Value network_apply(const json::Value& body) EXCLUDES(network_lock);

 private:
  // Why the camera cannot change now, else "".
  std::string camera_change_reason();
  void apply_worker(json::Value plan);
  json::Value current_job() EXCLUDES(network_lock);
  void set_job(json::Value job) EXCLUDES(network_lock);

  store::StoreCore& store;
  capture::Capture& capture_;
  discovery::Devices& devices_;

  struct CameraTest {
    Clock::time_point expires;
    std::string fingerprint;
    json::Value result;
  };
  // Passed tests by testId, oldest first, at most 8. Never holds a camera
  // address: only its fingerprint. check_camera and save already run one at
  // a time, inside camera_inspection, which the analysis cannot follow;
  // this leaf lock, never held across a camera probe, lets it check every
  // use.
  platform::Mutex camera_tests_lock;
  std::vector<std::pair<std::string, CameraTest>> camera_tests GUARDED_BY(camera_tests_lock);

  struct PlanReceipt {
    json::Value plan;
    Clock::time_point expires;
  };
  // Not re-entrant.
  platform::Mutex network_lock;
  std::map<std::string, PlanReceipt> network_plans GUARDED_BY(network_lock);
  json::Value network_job GUARDED_BY(network_lock);

  SetupPlatform platform_;
  std::thread worker_ GUARDED_BY(network_lock);
};

}  // namespace zivora::setup
