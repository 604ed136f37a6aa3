// The camera choice of the setup: the listings, the parsing of a choice, the
// guard that gives the setup the camera to itself, and the tests that a save
// may reuse for a minute.
#include <algorithm>
#include <regex>

#include "common/api_error.h"
#include "common/json_members.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/utf8.h"
#include "platform/errors.h"
#include "shared/camera/camera_error.h"
#include "shared/camera/camera_modes.h"
#include "shared/camera/camera_probe.h"
#include "table/capture/capture.h"
#include "table/setup/camera_address.h"
#include "table/setup/desktop_setup.h"
#include "table/store/store_core.h"

namespace zivora::setup {
namespace {

constexpr std::size_t kRememberedTests = 8;
constexpr std::chrono::seconds kTestLife{60};
constexpr std::size_t kMaxAddress = 2048;
constexpr std::size_t kMaxCameraName = 200;

constexpr const char* kTypedAddress = "Escribe la dirección RTSP de la cámara IP";

std::string strip(const std::string& text) {
  const auto points = code_points(text);
  if (!points) throw InvalidValue("texto no UTF-8");
  return to_utf8(trim_unicode_space(*points));
}

bool has_control(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string ip_source(const json::Value& body, const json::Value& config) {
  json::Value source = json::member_or(body, "source", "");
  const json::Value preset = json::member_or(body, "ethernetPreset", nullptr);
  if (preset == "dahua" || preset == "hikvision") {
    try {
      source = camera::camera_source(json::member_or(body, "ethernetAddress", ""),
                                     json::member_or(body, "ethernetUsername", ""),
                                     json::member_or(body, "ethernetPassword", ""), preset);
    } catch (const InvalidValue&) {
      throw ApiError(422, "Revisa la IP y las credenciales de la cámara Ethernet");
    } catch (const TypeError&) {
      throw ApiError(422, "Revisa la IP y las credenciales de la cámara Ethernet");
    } catch (const json::Value::type_error&) {
      throw ApiError(422, "Revisa la IP y las credenciales de la cámara Ethernet");
    }
  }
  if (!source.is_string()) throw ApiError(422, "Dirección de cámara inválida");
  std::string text = strip(source.get<std::string>());
  if (text.empty() && json::member_or(body, "keepCurrentIp", nullptr) == true) {
    // The page keeps the stored address, credentials included, without ever
    // being sent it.
    const json::Value configured = json::member_or(config, "source", "");
    if (configured.is_string()) {
      const std::string& current = configured.get_ref<const std::string&>();
      if (current.starts_with("rtsp://") || current.starts_with("rtsps://")) text = current;
    }
  }
  const auto split = split_address(text);
  if (!split || (split->scheme != "rtsp" && split->scheme != "rtsps") || split->host.empty() ||
      character_count(text) > kMaxAddress || has_control(text)) {
    throw ApiError(422, kTypedAddress);
  }
  return text;
}

}  // namespace

json::Value DesktopSetup::cameras() { return {{"cameras", platform_.usb_cameras()}}; }

json::Value DesktopSetup::ethernet_cameras() {
  try {
    return camera::discover(*platform_.adapters, platform_.discovery);
  } catch (const InvalidValue&) {
  } catch (const OsError&) {
  }
  throw ApiError(422, "No se pudo buscar por Ethernet. Comprueba el cable y la alimentación.");
}

json::Value DesktopSetup::capabilities(const json::Value& body) {
  try {
    const std::string name = camera::camera_name(json::member_or(body, "camera", nullptr));
    return camera_inspection([&] {
      json::Value profiles = json::Value::array();
      for (const auto& profile : camera::enumerate_profiles(store.binary(), name))
        profiles.push_back(profile.to_json());
      return json::Value{
          {"camera", name},
          {"profiles", std::move(profiles)},
          {"message",
           "Estos modos los anuncia la cámara. La prueba comprobará que entreguen video."}};
    });
  } catch (const camera::CameraError& refused) {
    throw ApiError(422, refused.what());
  }
}

CameraSelection DesktopSetup::selection(const json::Value& body) const {
  const auto config = store.config();
  const json::Value type = json::member_or(body, "type", nullptr);
  CameraSelection chosen;
  if (type == "demo") {
    chosen.source = "testsrc";
  } else if (type == "ip") {
    chosen.source = ip_source(body, *config);
  } else if (type == "usb") {
    const json::Value camera = json::member_or(body, "camera", "");
    if (!camera.is_string()) throw ApiError(422, "Nombre de cámara inválido");
    const std::string name = strip(camera.get<std::string>());
    if (name.empty() || character_count(name) > kMaxCameraName || has_control(name)) {
      throw ApiError(422, "Selecciona una cámara USB");
    }
    chosen.source = "usb:" + name;
    try {
      camera::preferences(body);
    } catch (const camera::CameraError& refused) {
      throw ApiError(422, refused.what());
    }
  } else {
    throw ApiError(422, "Elige cámara IP, USB o video de prueba");
  }
  chosen.mode = type.get<std::string>();

  const json::Value table =
      json::member_or(body, "tableId", json::member_or(*config, "tableId", nullptr));
  if (!table.is_string()) throw ApiError(422, "Identificador de mesa inválido");
  chosen.table = strip(table.get<std::string>());
  static const std::regex kTableId("[a-zA-Z0-9_-]{1,50}");
  if (!std::regex_match(chosen.table, kTableId)) {
    throw ApiError(422, "Usa un identificador de mesa de hasta 50 letras, números o guiones");
  }
  return chosen;
}

json::Value DesktopSetup::camera_inspection(const std::function<json::Value()>& work,
                                            const std::function<void()>& check) {
  capture::Capture& capture = capture_;
  // Decided under the Store's lock, then the capture's (the capture never
  // takes the Store's while it holds its own): the camera to itself, one
  // inspection at a time, and no start while it lasts, which a start finds
  // refused. The camera's process ends and the work runs without the lock:
  // both wait for processes.
  store.serialized([&] {
    if (store.update_pending) throw ApiError(409, "Actualización en curso; espera a que termine");
    if (check) check();
    const bool live = store.db([](sqlite::Connection& db) {
      return bool(
          db.query_one("SELECT 1 FROM sessions WHERE status IN "
                       "('starting','recording','closing','interrupted') LIMIT 1"));
    });
    if (live) throw ApiError(409, "Finaliza o recupera la grabación antes de cambiar la cámara");
    if (capture.figures().reconfiguring) throw ApiError(409, capture::kCameraInUse);
    capture.set_reconfiguring(true);
  });
  struct Release {
    capture::Capture& capture;
    ~Release() { capture.set_reconfiguring(false); }
  } release{capture};

  if (capture.figures().holds_process) {
    capture.close();
    if (capture.figures().holds_process) {
      throw ApiError(409, "La vista previa se está cerrando; espera un momento e intenta de nuevo");
    }
  }
  return work();
}

std::string DesktopSetup::test_fingerprint(const json::Value& body,
                                           const CameraSelection& chosen) const {
  const auto config = store.config();
  json::Value current = json::Value::object();
  for (const char* key :
       {"source", "usbResolution", "usbFrameRate", "usbInputCodec", "usbPixelFormat"}) {
    current[key] = json::member_or(*config, key, nullptr);
  }
  const json::Value record = {{"type", chosen.mode},
                              {"source", chosen.source},
                              {"profileId", json::member_or(body, "profileId", "auto")},
                              {"resolution", json::member_or(body, "resolution", "1920x1080")},
                              {"fps", json::member_or(body, "fps", 30)},
                              {"current", std::move(current)}};
  return sha256_hex(json::write(record, json::kFingerprint));
}

json::Value DesktopSetup::check_camera(const json::Value& body, const CameraSelection& chosen) {
  const std::string fingerprint = test_fingerprint(body, chosen);
  const json::Value test_id = json::member_or(body, "testId", nullptr);
  {
    const platform::LockGuard guard(camera_tests_lock);
    const auto now = Clock::now();
    std::erase_if(camera_tests, [now](const auto& entry) { return entry.second.expires <= now; });
    if (test_id.is_string()) {
      for (const auto& [id, entry] : camera_tests) {
        if (id == test_id.get_ref<const std::string&>() && entry.fingerprint == fingerprint) {
          return entry.result;
        }
      }
    }
  }

  json::Value result = {{"profile", nullptr}, {"fallbackUsed", false}};
  try {
    if (chosen.mode == "usb") {
      result = camera::choose_profile(store.binary(), chosen.source.substr(4), body).to_json();
    } else if (chosen.mode == "ip") {
      camera::probe_ip(store.binary(), chosen.source);
    }
  } catch (const camera::CameraError& refused) {
    throw ApiError(422, refused.what());
  }
  result["testId"] = random_token(24);
  result["verified"] = true;
  result["message"] = chosen.mode == "demo" ? "Video de prueba seleccionado; no requiere cámara."
                                            : "Se recibieron y codificaron cuadros de video.";
  const platform::LockGuard guard(camera_tests_lock);
  if (camera_tests.size() >= kRememberedTests) camera_tests.erase(camera_tests.begin());
  camera_tests.emplace_back(result.at("testId").get<std::string>(),
                            CameraTest{Clock::now() + kTestLife, fingerprint, result});
  return result;
}

json::Value DesktopSetup::test(const json::Value& body) {
  const CameraSelection chosen = selection(body);
  return camera_inspection([&] { return check_camera(body, chosen); });
}

}  // namespace zivora::setup
