// An IP camera chosen, tested and saved through the setup against the RTSP
// stand-in with the real ffmpeg, then recorded from.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "assembly/sessions/store.h"
#include "setup/setup_fixture.h"
#include "support/eventually.h"
#include "support/rtsp_camera.h"
#include "support/temp_dir.h"
#include "table/capture/capture.h"

namespace zivora::testing {
namespace {
using namespace std::chrono_literals;

TEST(RtspSetupTest, TestedCameraIsSavedAndRecorded) {
  RtspCamera camera("admin", "clave-buena");
  SetupTable setup;

  const RawAnswer wrong =
      setup.post("camera-test", {{"type", "ip"}, {"source", camera.url("admin", "clave-mala")}});
  EXPECT_EQ(wrong.status, 422);
  EXPECT_TRUE(error_of(wrong).ends_with("[RTSP-CREDENTIALS]")) << error_of(wrong);
  EXPECT_EQ(wrong.body.find("clave-mala"), std::string::npos);

  const std::string address = camera.url("admin", "clave-buena");
  const RawAnswer tested = setup.post("camera-test", {{"type", "ip"}, {"source", address}});
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(tested.json()["message"], "Se recibieron y codificaron cuadros de video.");
  const RawAnswer other_path =
      setup.post("camera-test", {{"type", "ip"},
                                 {"source", "rtsp://admin:clave-buena@127.0.0.1:" +
                                                std::to_string(camera.port()) + "/otra"}});
  EXPECT_EQ(other_path.status, 422);

  const RawAnswer saved = setup.post("setup", {{"type", "ip"},
                                               {"source", address},
                                               {"testId", tested.json()["testId"]},
                                               {"tableId", " mesa-07 "}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body,
            R"({"saved": true, "tableId": "mesa-07", "profile": null, "cameraVerified": true})");
  const json::Value file = setup.config_file();
  EXPECT_EQ(file["source"], address);
  EXPECT_EQ(file["controlMode"], "standalone");
  const RawAnswer status = setup.get("setup");
  EXPECT_EQ(status.json()["cameraDisplay"], "127.0.0.1");
  // The password stays in the file, never in an answer.
  EXPECT_EQ(status.body.find("clave-buena"), std::string::npos);

  // The saved camera is the one the table records from.
  sessions::Store& store = setup.store();
  store.capture->set_url("http://127.0.0.1:" + std::to_string(setup.table().port()) + "/capture/" +
                         store.capture->key + ".ts");
  const json::Value session = store.start("mesa-07",
                                          {{"externalInstallationId", "i"},
                                           {"branchId", "b"},
                                           {"pointId", "p"},
                                           {"accountId", "a"},
                                           {"occupancyId", "o-1"}},
                                          "clave-1");
  const std::string sid = session.at("id");
  EXPECT_TRUE(eventually([&] { return !store.segments(sid).empty(); }, 60s));
  EXPECT_EQ(setup.get("setup").json()["cameraChangeReason"],
            "Finaliza la grabación desde la mesa antes de cambiar la cámara.");
  const RawAnswer busy = setup.post("camera-test", {{"type", "demo"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(error_of(busy), "Finaliza o recupera la grabación antes de cambiar la cámara");
  store.close(sid, "prueba");

  const std::string before = read_file(setup.config_path());
  const RawAnswer renamed = setup.post("setup", {{"type", "demo"}, {"tableId", "mesa-08"}});
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(error_of(renamed),
            "La mesa ya tiene grabaciones; no se puede cambiar su identificador");
  EXPECT_EQ(read_file(setup.config_path()), before);
}

}  // namespace
}  // namespace zivora::testing
