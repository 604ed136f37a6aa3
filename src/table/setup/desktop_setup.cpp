// The setup's state and save, the recordings folder and the legal documents.
#include "table/setup/desktop_setup.h"

#include <algorithm>
#include <set>

#include "base/program/program_paths.h"
#include "common/api_error.h"
#include "contract/identity/atomic_json.h"
#include "platform/cameras.h"
#include "platform/errors.h"
#include "platform/folder_window.h"
#include "platform/temporary_files.h"
#include "shared/media/media_locations.h"
#include "table/capture/capture.h"
#include "table/discovery/devices.h"
#include "table/setup/camera_address.h"
#include "table/setup/installation_acceptance.h"
#include "table/setup/legal_bundle.h"
#include "table/store/store_core.h"

namespace zivora::setup {
namespace fs = std::filesystem;

namespace {

// An interrupted session counts as live too, so it also blocks a camera change. One row is enough
// to answer.
constexpr const char* kLiveSessions =
    "SELECT 1 FROM sessions WHERE status IN ('starting','recording','closing','interrupted') "
    "LIMIT 1";

// Keeps the order in which the system lists the devices and drops repeated names: two cameras both
// called "HD Webcam" give one entry, since a source of the form "usb:<name>" could not tell them
// apart.
std::vector<std::string> attached_usb_cameras() {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& device : platform::video_capture_devices()) {
    if (seen.insert(device.name).second) names.push_back(device.name);
  }
  return names;
}

// The fallback stands only for a missing member. One that is present but null is returned as null.
json::Value value_or(const json::Value& config, const char* key, json::Value fallback) {
  const auto found = config.find(key);
  return found == config.end() ? fallback : *found;
}

// Wall-clock time, because the value is saved in the configuration and must still mean something
// after a restart, which a steady clock reading would not.
double unix_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The modes that save may put back when it has to undo a change.
bool valid_mode(const std::string& mode) { return mode == "standalone" || mode == "korvane"; }

}  // namespace

DesktopSetup::DesktopSetup(store::StoreCore& store, capture::Capture& capture,
                           discovery::Devices& devices, SetupPlatform platform)
    : store(store), capture_(capture), devices_(devices), platform_(std::move(platform)) {
  // Only empty members are filled, so whatever the caller supplied stays in use.
  if (!platform_.adapters) platform_.adapters = platform::computer_network_adapters();
  if (!platform_.elevation) {
    platform_.elevation = std::make_shared<platform::PolkitElevation>(
        platform::PolkitElevation::of_program(program::program_executable()));
  }
  if (!platform_.usb_cameras) platform_.usb_cameras = attached_usb_cameras;
  // The wired camera change keeps the network as it was in its folder: a
  // record whose write a kill cut short goes.
  platform::sweep_temporaries(store.data / "camera-network");
  if (!platform_.open_folder) {
    platform_.open_folder = [](const fs::path& folder) { platform::open_folder(folder); };
  }
  if (!platform_.protector) platform_.protector = default_protector;
}

// The worker takes network_lock in set_job to publish its outcome. Joining while holding that lock
// would deadlock, so the thread is moved out under the lock and joined after its release.
DesktopSetup::~DesktopSetup() {
  std::thread finishing;
  {
    platform::LockGuard guard(network_lock);
    finishing = std::move(worker_);
  }
  if (finishing.joinable()) finishing.join();
}

json::Value DesktopSetup::startup() const { return {{"ready", true}, {"version", 1}}; }

// The live session is looked at first, so with a recording and an update both pending the page
// shows the recording's message. An empty string means the change is allowed. The answer holds
// only for this moment; camera_inspection makes its own check for work that needs the camera.
std::string DesktopSetup::camera_change_reason() {
  const bool live =
      store.db([](sqlite::Connection& db) { return bool(db.query_one(kLiveSessions)); });
  if (live) return "Finaliza la grabación desde la mesa antes de cambiar la cámara.";
  if (store.update_pending) return "Espera a que termine la actualización.";
  return "";
}

json::Value DesktopSetup::status() {
  // One configuration is held for the camera fields and folders below, so they agree with each
  // other even if a save comes in between.
  const auto config = store.config();
  const std::string source = config->at("source").get<std::string>();
  // Anything that is neither "testsrc" nor prefixed with "usb:" counts as an IP camera.
  const std::string kind = source == "testsrc" ? "demo" : source.starts_with("usb:") ? "usb" : "ip";
  // Drops the four characters of "usb:", so "usb:HD Webcam" gives "HD Webcam".
  const std::string camera = kind == "usb" ? source.substr(4) : "";
  json::Value display;
  if (kind == "usb") {
    display = camera;
  } else if (kind == "ip") {
    // An RTSP address can carry a user name and password, so only the host is shown. Without a
    // host the display stays null.
    if (auto host = rtsp_host(source)) display = *host;
  } else {
    display = "Video de prueba";
  }
  const std::string reason = camera_change_reason();
  const auto configured = config->find("desktopConfigured");
  // "configured" needs a real boolean true: a missing member or the string "true" reads as false.
  // The fallback resolution depends on the kind, 1280x720 for a USB camera and 1920x1080
  // otherwise.
  return {
      {"configured",
       configured != config->end() && configured->is_boolean() && configured->get<bool>()},
      {"tableId", config->at("tableId")},
      {"sourceType", kind},
      {"camera", camera},
      {"cameraDisplay", display},
      {"usbResolution",
       value_or(*config, "usbResolution", kind == "usb" ? "1280x720" : "1920x1080")},
      {"usbFrameRate", value_or(*config, "usbFrameRate", 30)},
      {"usbInputCodec", value_or(*config, "usbInputCodec", "mjpeg")},
      {"usbPixelFormat", value_or(*config, "usbPixelFormat", "")},
      {"cameraTestSupported", true},
      {"lastCameraTest", value_or(*config, "cameraVerifiedAt", nullptr)},
      {"keepCurrentIpSupported", true},
      {"canChangeCamera", reason.empty()},
      {"cameraChangeReason", reason},
      {"dataDir", config->at("dataDir")},
      {"mediaDirectory", media::current_root(*config).string()},
      {"legal", legal_status()},
  };
}

// Parses the choice and requires a configuration path before the camera is disturbed. Inside the
// inspection the order is camera check, control mode, file, configuration in memory, remembered
// tests. A failure up to the file write leaves the configuration in memory as it was.
json::Value DesktopSetup::save(const json::Value& body) {
  const CameraSelection chosen = selection(body);
  const auto loaded = store.config();
  const auto path_member = loaded->find("_configPath");
  if (path_member == loaded->end() || !path_member->is_string() ||
      path_member->get_ref<const std::string&>().empty()) {
    throw ApiError(409, "Este servicio no tiene un archivo de configuración editable");
  }
  const fs::path config_path = path_member->get<std::string>();

  // Checked in the inspection's own step, under the Store's lock: no start
  // comes while the inspection lasts.
  const auto same_table_or_none_recorded = [&] {
    const json::Value configured_table = value_or(*store.config(), "tableId", nullptr);
    // Sessions are filed under their table's identifier. Going from "mesa-1" to "mesa-2" passes
    // with no sessions and gives 409 with a single one, whatever its status. Keeping the same
    // identifier skips the query.
    if (configured_table != chosen.table) {
      const bool recorded = store.db([](sqlite::Connection& db) {
        return bool(db.query_one("SELECT 1 FROM sessions LIMIT 1"));
      });
      if (recorded) {
        throw ApiError(409, "La mesa ya tiene grabaciones; no se puede cambiar su identificador");
      }
    }
  };
  return camera_inspection(
      [&] {
        // Comes before any change, so a camera that fails its check leaves mode, file and memory
        // alone.
        const json::Value tested = check_camera(body, chosen);
        json::Value copy = json::Value::object();
        for (const auto& [key, value] : store.config()->items()) {
          // Members starting with "_", such as "_configPath", belong to the running program and
          // are kept out of the saved file.
          if (!key.starts_with("_")) copy[key] = value;
        }
        discovery::Devices& devices = devices_;
        // Read before the change, as it is needed to undo it if the write fails.
        const std::string previous_mode = devices.control_mode();
        // A first save always starts the table on its own.
        const std::string mode =
            value_or(copy, "desktopConfigured", false) == true ? previous_mode : "standalone";
        copy["source"] = chosen.source;
        copy["tableId"] = chosen.table;
        copy["desktopConfigured"] = true;
        copy["controlMode"] = mode;
        // The USB settings come from the profile the check returned, not from the request. For
        // other kinds the earlier USB values stay in the copy unchanged.
        if (chosen.mode == "usb") {
          const json::Value& profile = tested.at("profile");
          copy["usbResolution"] = profile.at("resolution");
          copy["usbFrameRate"] = profile.at("fps");
          copy["usbInputCodec"] = profile.at("codec");
          copy["usbPixelFormat"] = profile.at("pixelFormat");
        }
        copy["cameraVerifiedAt"] = unix_seconds();

        // The mode first: it is the step that can still be refused, and it is
        // put back when the file cannot be written, so a refusal changes nothing.
        devices.set_control_mode(mode);
        try {
          // The file goes before the memory: if this throws, the running table still works with
          // the configuration that is on disk.
          identity::atomic_json(config_path, copy);
        } catch (...) {
          // No call is made when the mode did not change, or when the earlier value is not one of
          // the two known modes.
          if (valid_mode(previous_mode) && previous_mode != mode)
            devices.set_control_mode(previous_mode);
          throw;
        }
        // Merged member by member instead of replacing the whole, because the copy lacks the "_"
        // members and the running program still needs them.
        store.update_config([&](json::Value& config) {
          for (const auto& [key, value] : copy.items()) config[key] = value;
        });
        {
          const platform::LockGuard guard(camera_tests_lock);
          // Tests remembered before the save end with it, so a later save cannot lean on them.
          camera_tests.clear();
        }
        return json::Value{{"saved", true},
                           {"tableId", chosen.table},
                           {"profile", tested.at("profile")},
                           {"cameraVerified", true}};
      },
      same_table_or_none_recorded);
}

// A null id opens the current recordings root, and a string opens that session's own folder. Only
// ids are accepted, never a path from the request.
json::Value DesktopSetup::open_recordings(const json::Value& sid) {
  const auto config = store.config();
  fs::path folder;
  if (sid.is_null()) {
    folder = media::current_root(*config);
  } else {
    if (!sid.is_string()) throw ApiError(404, "Partida no disponible");
    const json::Value session = store.session(sid.get<std::string>());
    // A session of another table gets the same 404 as an id that is not a string, so the answer
    // does not reveal that it exists.
    if (session.at("table_id") != value_or(*config, "tableId", nullptr)) {
      throw ApiError(404, "Partida no disponible");
    }
    folder = store.media(sid.get<std::string>());
  }
  // The empty mount point a drive leaves behind is no recordings folder.
  const fs::path root = sid.is_null() ? folder : folder.parent_path();
  // With an error code is_directory returns false instead of throwing, so an unreadable disk ends
  // in the 422 below.
  std::error_code error;
  // For a session the root is its folder's parent: with /disk/videos/a1 the check is on
  // /disk/videos. Both tests are needed, since a root can be present while the session's folder is
  // gone.
  if (!store.media_root_present(root) || !fs::is_directory(folder, error)) {
    throw ApiError(422,
                   "La carpeta de grabaciones no está disponible. Comprueba que el disco esté "
                   "conectado.");
  }
  try {
    platform_.open_folder(folder);
  } catch (const OsError&) {
    throw ApiError(422,
                   "El sistema no pudo abrir la carpeta. Comprueba el disco y vuelve a "
                   "intentarlo.");
  }
  return {{"opened", true}};
}

json::Value DesktopSetup::legal_status() {
  const LegalBundle bundle(store.options().program_folder / "legal");
  const auto config = store.config();
  const auto path = config->find("_configPath");
  const fs::path folder =
      path != config->end() && path->is_string() && !path->get_ref<const std::string&>().empty()
          ? fs::path(path->get<std::string>()).parent_path()
          : store.options().program_folder;
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return setup::legal_status(bundle, folder / kReceiptName, store.data, platform_.protector);
}

// The id goes to the bundle as it came, and the bundle's refusal becomes a 422 with its own text.
json::Value DesktopSetup::legal_document(const json::Value& document_id) {
  try {
    return LegalBundle(store.options().program_folder / "legal").document(document_id);
  } catch (const InvalidValue& refused) {
    throw ApiError(422, refused.what());
  }
}

}  // namespace zivora::setup
