// The first-run setup over loopback: its state, the camera choice and its
// remembered tests, the save into config.json, the recordings folder and the
// wired camera network, against stand-in adapters and folder windows.
#include <gtest/gtest.h>

#include <chrono>

#include "assembly/sessions/store.h"
#include "common/sha256.h"
#include "setup/setup_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/update_pending.h"
#include "table/capture/capture.h"
#include "table/discovery/devices.h"
#include "table/setup/desktop_setup.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kEthernetId = "6b29fc40-ca47-1067-b31d-00dd010662da";
const std::string kSid = "0123456789abcdef0123456789abcdef";

json::Value keys_of(const json::Value& object) {
  json::Value keys = json::Value::array();
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(DesktopSetupRoutesTest, StartupAnswersOnlyThisComputer) {
  SetupTable setup;
  const RawAnswer startup = setup.get("startup");
  EXPECT_EQ(startup.status, 200);
  EXPECT_EQ(startup.body, R"({"ready": true, "version": 1})");
  const RawAnswer other = setup.get("startup", "192.0.2.1:" + std::to_string(setup.table().port()));
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_of(other), "Solo disponible en la mini PC local");
}

TEST(DesktopSetupRoutesTest, FreshStatusListsEverythingInOrder) {
  SetupTable setup;
  write_legal(setup.legal(), {{"terms", "installation-terms", "Condiciones.\n"}});
  const RawAnswer answer = setup.get("setup");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value status = answer.json();
  EXPECT_EQ(
      keys_of(status),
      json::Value({"configured", "tableId", "sourceType", "camera", "cameraDisplay",
                   "usbResolution", "usbFrameRate", "usbInputCodec", "usbPixelFormat",
                   "cameraTestSupported", "lastCameraTest", "keepCurrentIpSupported",
                   "canChangeCamera", "cameraChangeReason", "dataDir", "mediaDirectory", "legal"}));
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["sourceType"], "demo");
  EXPECT_EQ(status["cameraDisplay"], "Video de prueba");
  EXPECT_EQ(status["usbResolution"], "1920x1080");
  EXPECT_TRUE(status["lastCameraTest"].is_null());
  EXPECT_EQ(status["canChangeCamera"], true);
  const json::Value& legal = status["legal"];
  EXPECT_EQ(keys_of(legal), json::Value({"documents", "installation", "issue",
                                         "clientAcceptanceMethod", "provisionalDocuments"}));
  ASSERT_EQ(legal["documents"].size(), 1u);
  EXPECT_FALSE(legal["documents"][0].contains("content"));
  EXPECT_TRUE(legal["installation"].is_null());
  EXPECT_TRUE(legal["issue"].is_null());
  EXPECT_EQ(legal["clientAcceptanceMethod"], "Panel Korvane o enlace seguro con cuenta autorizada");
  EXPECT_EQ(legal["provisionalDocuments"], false);
}

TEST(DesktopSetupRoutesTest, CameraKindsAreShownFromTheSource) {
  const struct {
    json::Value extra;
    std::string kind, camera;
    json::Value display;
    std::string resolution;
  } cases[] = {
      {{{"source", "usb:Cámara HD"}}, "usb", "Cámara HD", "Cámara HD", "1280x720"},
      {{{"source", "rtsp://admin:secreto@CAM.Local:554/stream"}},
       "ip",
       "",
       "cam.local",
       "1920x1080"},
      {{{"source", "rtsp://admin:secreto@192.168.1.64/x"}, {"usbResolution", "640x480"}},
       "ip",
       "",
       "192.168.1.64",
       "640x480"},
  };
  for (const auto& c : cases) {
    SetupTable setup(c.extra);
    const RawAnswer answer = setup.get("setup");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json::Value status = answer.json();
    EXPECT_EQ(status["sourceType"], c.kind);
    EXPECT_EQ(status["camera"], c.camera);
    EXPECT_EQ(status["cameraDisplay"], c.display);
    EXPECT_EQ(status["usbResolution"], c.resolution);
    EXPECT_EQ(answer.body.find("secreto"), std::string::npos);
  }
}

TEST(DesktopSetupRoutesTest, DemoTestIsRememberedForItsChoiceOnly) {
  SetupTable setup;
  const RawAnswer first = setup.post("camera-test", {{"type", "demo"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value tested = first.json();
  EXPECT_EQ(keys_of(tested),
            json::Value({"profile", "fallbackUsed", "testId", "verified", "message"}));
  EXPECT_TRUE(tested["profile"].is_null());
  EXPECT_EQ(tested["fallbackUsed"], false);
  EXPECT_EQ(tested["testId"].get<std::string>().size(), 32u);
  EXPECT_EQ(tested["message"], "Video de prueba seleccionado; no requiere cámara.");

  // The same choice reuses it, also for another table name.
  const json::Value again =
      setup.post("camera-test", {{"type", "demo"}, {"testId", tested["testId"]}, {"tableId", "x"}})
          .json();
  EXPECT_EQ(again, tested);
  // A change of the configured camera makes it another test.
  setup.store().update_config([](json::Value& config) { config["usbFrameRate"] = 15; });
  const json::Value changed =
      setup.post("camera-test", {{"type", "demo"}, {"testId", tested["testId"]}}).json();
  EXPECT_NE(changed["testId"], tested["testId"]);
}

TEST(DesktopSetupRoutesTest, BadChoicesAreRefusedBeforeAnyCamera) {
  SetupTable setup(json::Value{{"source", "usb:Cámara HD"}});
  const std::string long_address = "rtsp://h/" + std::string(2040, 'a');
  const struct {
    json::Value body;
    std::string error;
  } cases[] = {
      {json::Value::object(), "Elige cámara IP, USB o video de prueba"},
      {{{"type", "IP"}}, "Elige cámara IP, USB o video de prueba"},
      {{{"type", "ip"}}, "Escribe la dirección RTSP de la cámara IP"},
      {{{"type", "ip"}, {"source", "http://cam/x"}}, "Escribe la dirección RTSP de la cámara IP"},
      {{{"type", "ip"}, {"source", "rtsp:///x"}}, "Escribe la dirección RTSP de la cámara IP"},
      {{{"type", "ip"}, {"source", long_address + "b"}},
       "Escribe la dirección RTSP de la cámara IP"},
      {{{"type", "ip"}, {"source", "rtsp://cam/a\tb"}},
       "Escribe la dirección RTSP de la cámara IP"},
      {{{"type", "ip"}, {"source", 7}}, "Dirección de cámara inválida"},
      // The configured camera is no RTSP address to keep.
      {{{"type", "ip"}, {"keepCurrentIp", true}}, "Escribe la dirección RTSP de la cámara IP"},
      {{{"type", "ip"},
        {"ethernetPreset", "dahua"},
        {"ethernetAddress", "8.8.8.8"},
        {"ethernetUsername", "admin"},
        {"ethernetPassword", "x"}},
       "Revisa la IP y las credenciales de la cámara Ethernet"},
      {{{"type", "ip"},
        {"ethernetPreset", "hikvision"},
        {"ethernetAddress", "192.168.1.64"},
        {"ethernetUsername", ""},
        {"ethernetPassword", "x"}},
       "Revisa la IP y las credenciales de la cámara Ethernet"},
      {{{"type", "usb"}, {"camera", 3}}, "Nombre de cámara inválido"},
      {{{"type", "usb"}, {"camera", "  "}}, "Selecciona una cámara USB"},
      {{{"type", "usb"}, {"camera", std::string(201, 'c')}}, "Selecciona una cámara USB"},
      {{{"type", "usb"}, {"camera", "C"}, {"resolution", "big"}}, "Resolución de cámara inválida"},
      {{{"type", "demo"}, {"tableId", 5}}, "Identificador de mesa inválido"},
      {{{"type", "demo"}, {"tableId", "mesa 7"}},
       "Usa un identificador de mesa de hasta 50 letras, números o guiones"},
      {{{"type", "demo"}, {"tableId", std::string(51, 'm')}},
       "Usa un identificador de mesa de hasta 50 letras, números o guiones"},
  };
  for (const auto& c : cases) {
    const RawAnswer answer = setup.post("camera-test", c.body);
    EXPECT_EQ(answer.status, 422) << c.body.dump();
    EXPECT_EQ(error_of(answer), c.error) << c.body.dump();
  }
}

TEST(DesktopSetupRoutesTest, SaveWritesTheFileAndKeepsTheTableOnceRecorded) {
  SetupTable setup(json::Value{{"usbResolution", "1280x720"}});
  setup.store().devices->set_control_mode("korvane");
  const json::Value tested = setup.post("camera-test", {{"type", "demo"}}).json();
  const RawAnswer saved = setup.post(
      "setup", {{"type", "demo"}, {"testId", tested["testId"]}, {"tableId", " mesa-07 "}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body,
            R"({"saved": true, "tableId": "mesa-07", "profile": null, "cameraVerified": true})");

  const json::Value file = setup.config_file();
  EXPECT_EQ(file["source"], "testsrc");
  EXPECT_EQ(file["tableId"], "mesa-07");
  EXPECT_EQ(file["desktopConfigured"], true);
  // A first save starts the table on its own, in the file and in the settings.
  EXPECT_EQ(file["controlMode"], "standalone");
  EXPECT_EQ(setup.store().devices->control_mode(), "standalone");
  EXPECT_EQ(file["usbResolution"], "1280x720");
  EXPECT_TRUE(file["cameraVerifiedAt"].is_number());
  for (const auto& [key, value] : file.items()) EXPECT_FALSE(key.starts_with("_")) << key;
  EXPECT_EQ(setup.store().config()->at("_configPath"), setup.config_path().string());

  // Later saves follow the table's mode; a used test is gone.
  setup.store().devices->set_control_mode("korvane");
  const json::Value again = setup.post("camera-test", {{"type", "demo"}}).json();
  ASSERT_EQ(setup.post("setup", {{"type", "demo"}, {"testId", again["testId"]}}).status, 200);
  EXPECT_EQ(setup.config_file()["controlMode"], "korvane");
  EXPECT_EQ(setup.get("setup").json()["lastCameraTest"], setup.config_file()["cameraVerifiedAt"]);

  // Once anything was recorded the identifier stays.
  setup.add_session(kSid, "closed", "otra-mesa");
  const std::string before = read_file(setup.config_path());
  const RawAnswer renamed = setup.post("setup", {{"type", "demo"}, {"tableId", "mesa-08"}});
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(error_of(renamed),
            "La mesa ya tiene grabaciones; no se puede cambiar su identificador");
  EXPECT_EQ(read_file(setup.config_path()), before);
  EXPECT_EQ(setup.post("setup", {{"type", "demo"}, {"tableId", "mesa-07"}}).status, 200);
}

TEST(DesktopSetupRoutesTest, NothingChangesWhileRecordingOrUpdating) {
  SetupTable setup;
  setup.add_session(kSid, "recording");
  const json::Value status = setup.get("setup").json();
  EXPECT_EQ(status["canChangeCamera"], false);
  EXPECT_EQ(status["cameraChangeReason"],
            "Finaliza la grabación desde la mesa antes de cambiar la cámara.");
  for (const char* route : {"camera-test", "setup"}) {
    const RawAnswer answer = setup.post(route, {{"type", "demo"}});
    EXPECT_EQ(answer.status, 409) << route;
    EXPECT_EQ(error_of(answer), "Finaliza o recupera la grabación antes de cambiar la cámara");
  }
  EXPECT_FALSE(setup.config_file().contains("desktopConfigured") &&
               setup.config_file()["desktopConfigured"] == true);
  EXPECT_FALSE(setup.store().capture->figures().reconfiguring);

  SetupTable updating;
  set_update_pending(updating.store(), true);
  EXPECT_EQ(updating.get("setup").json()["cameraChangeReason"],
            "Espera a que termine la actualización.");
  EXPECT_EQ(error_of(updating.post("camera-test", {{"type", "demo"}})),
            "Actualización en curso; espera a que termine");
}

TEST(DesktopSetupRoutesTest, SaveWithoutAConfigurationFileIsRefused) {
  SetupTable setup;
  setup.store().update_config([](json::Value& config) { config.erase("_configPath"); });
  const RawAnswer answer = setup.post("setup", {{"type", "demo"}});
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(error_of(answer), "Este servicio no tiene un archivo de configuración editable");
}

TEST(DesktopSetupRoutesTest, RecordingsFolderOpensOnlyForThisTable) {
  SetupTable setup;
  ASSERT_EQ(setup.post("open-recordings", json::Value::object()).body, R"({"opened": true})");
  {
    std::lock_guard guard(setup.windows->lock);
    ASSERT_EQ(setup.windows->opened.size(), 1u);
    EXPECT_EQ(setup.windows->opened[0], fs::canonical(setup.store().data));
  }
  const struct {
    json::Value body;
    int status;
    std::string error;
  } cases[] = {
      {{{"sessionId", 5}}, 404, "Partida no disponible"},
      {{{"sessionId", "ffffffffffffffffffffffffffffffff"}}, 404, "Sesión no encontrada"},
      {{{"sessionId", "00000000000000000000000000000001"}}, 404, "Partida no disponible"},
      {{{"sessionId", kSid}},
       422,
       "La carpeta de grabaciones no está disponible. Comprueba que el disco esté conectado."},
  };
  setup.add_session("00000000000000000000000000000001", "closed", "otra-mesa");
  setup.add_session(kSid, "closed");
  for (const auto& c : cases) {
    const RawAnswer answer = setup.post("open-recordings", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(answer), c.error) << c.body.dump();
  }
  setup.windows->fail = true;
  const RawAnswer refused = setup.post("open-recordings", json::Value::object());
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(error_of(refused),
            "El sistema no pudo abrir la carpeta. Comprueba el disco y vuelve a intentarlo.");
}

TEST(DesktopSetupRoutesTest, ListingsComeFromThePlatform) {
  SetupTable setup;
  EXPECT_EQ(setup.get("cameras").body, R"({"cameras": ["Cámara HD", "Cámara trasera"]})");
  // No wired adapter: nothing to search.
  const json::Value found = setup.post("ethernet-cameras", json::Value::object()).json();
  EXPECT_EQ(found["cameras"], json::Value::array());
  setup.adapters->fail_inventory = true;
  EXPECT_EQ(error_of(setup.post("ethernet-cameras", json::Value::object())),
            "No se pudo buscar por Ethernet. Comprueba el cable y la alimentación.");
  EXPECT_EQ(error_of(setup.post("camera-capabilities", {{"camera", " "}})),
            "Selecciona una cámara válida");
}

// --- wired camera network ---------------------------------------------------

json::Value wait_for_job(SetupTable& setup) {
  json::Value job;
  const bool ended = eventually([&] {
    job = setup.get("camera-network").json()["job"];
    return job.is_object() && job["phase"] != "preparing";
  });
  return ended ? job : json::Value();
}

TEST(DesktopSetupRoutesTest, WiredNetworkNeedsAConfirmedFreshToken) {
  SetupTable setup;
  setup.adapters->rows = {ethernet(kEthernetId, "eth0", {{"169.254.10.10", 16}})};
  const json::Value status = setup.get("camera-network").json();
  EXPECT_TRUE(status["job"].is_null());
  EXPECT_EQ(status["wifiPreserved"], true);

  const struct {
    json::Value body;
    int status;
    std::string error;
  } refusals[] = {
      {{{"confirmed", "true"}, {"planToken", "x"}},
       422,
       "Confirma la propuesta de Ethernet antes de aplicarla."},
      {{{"confirmed", 1}, {"planToken", "x"}},
       422,
       "Confirma la propuesta de Ethernet antes de aplicarla."},
      {{{"confirmed", true}, {"planToken", 123}}, 422, "Propuesta de red inválida."},
      {{{"confirmed", true}}, 422, "Propuesta de red inválida."},
      {{{"confirmed", true}, {"planToken", ""}},
       409,
       "La propuesta venció o ya se utilizó. Comprueba la red otra vez."},
  };
  for (const auto& c : refusals) {
    const RawAnswer answer = setup.post("camera-network/apply", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(error_of(answer), c.error) << c.body.dump();
  }

  const RawAnswer planned = setup.post(
      "camera-network/plan", {{"interfaceId", kEthernetId}, {"cameraIp", "192.168.50.64"}});
  ASSERT_EQ(planned.status, 200) << planned.body;
  const json::Value plan = planned.json();
  EXPECT_EQ(plan["ready"], false);
  EXPECT_EQ(plan["planToken"].get<std::string>().size(), 43u);
  EXPECT_EQ(plan["address"], "192.168.50.100");
  EXPECT_EQ(plan["message"],
            "Solo se ajustará eth0 a 192.168.50.100/24, sin puerta de enlace ni cambios de DNS o "
            "Wi-Fi. El sistema pedirá autorización.");

  const RawAnswer started =
      setup.post("camera-network/apply", {{"confirmed", true}, {"planToken", plan["planToken"]}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, R"({"started": true})");
  const json::Value job = wait_for_job(setup);
  EXPECT_EQ(job["phase"], "ready") << job.dump();
  EXPECT_EQ(job["prepared"], true);
  EXPECT_EQ(job["address"], "192.168.50.100");

  int records = 0;
  for (const auto& entry : fs::directory_iterator(setup.store().data / "camera-network")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.size(), std::string("before-").size() + 24 + 5) << name;
    EXPECT_EQ(json::Value::parse(read_file(entry.path()))["plan"]["interfaceName"], "eth0");
    ++records;
  }
  EXPECT_EQ(records, 1);
  // A token is used once.
  EXPECT_EQ(
      setup.post("camera-network/apply", {{"confirmed", true}, {"planToken", plan["planToken"]}})
          .status,
      409);
  // Now on the camera's network: nothing to change, no token.
  const json::Value ready = setup
                                .post("camera-network/plan",
                                      {{"interfaceId", kEthernetId}, {"cameraIp", "192.168.50.64"}})
                                .json();
  EXPECT_EQ(ready["ready"], true);
  EXPECT_FALSE(ready.contains("planToken"));
}

TEST(DesktopSetupRoutesTest, WiredChangeStopsWhenTheNetworkChangedOrARecordingStarted) {
  SetupTable setup;
  setup.adapters->rows = {ethernet(kEthernetId, "eth0")};
  const auto propose = [&] {
    return setup
        .post("camera-network/plan", {{"interfaceId", kEthernetId}, {"cameraIp", "192.168.50.64"}})
        .json()["planToken"];
  };
  const json::Value changed = propose();
  setup.adapters->rows[0].addresses.push_back({"169.254.3.3", 16});
  ASSERT_EQ(
      setup.post("camera-network/apply", {{"confirmed", true}, {"planToken", changed}}).status,
      200);
  EXPECT_EQ(wait_for_job(setup)["message"],
            "La red cambió. Compruébala otra vez antes de aplicar el ajuste.");
  EXPECT_FALSE(fs::exists(setup.store().data / "camera-network"));

  const json::Value recording = propose();
  setup.add_session(kSid, "recording");
  ASSERT_EQ(
      setup.post("camera-network/apply", {{"confirmed", true}, {"planToken", recording}}).status,
      200);
  EXPECT_EQ(wait_for_job(setup)["message"],
            "No se pudo completar el ajuste. Comprueba la red antes de reintentarlo.");
  EXPECT_EQ(error_of(setup.post("camera-network/plan",
                                {{"interfaceId", kEthernetId}, {"cameraIp", "192.168.50.64"}})),
            "Finaliza la grabación antes de preparar Ethernet.");
}

}  // namespace
}  // namespace zivora::testing
