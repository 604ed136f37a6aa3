// The camera command line and the USB camera lookup.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/capture_fixture.h"
#include "capture/encoder_arguments.h"
#include "common/api_error.h"
#include "platform/usb_camera.h"
#include "shared/camera/camera_error.h"
#include "table/capture/capture.h"

namespace zivora::testing {
namespace {

class CaptureCommandTest : public ::testing::Test {
 protected:
  sessions::Store& store_with(const json::Value& source) {
    json::Value config = table_config(temp.path());
    config["ffmpeg"] = "/opt/ffmpeg/bin/ffmpeg";
    if (source.is_null()) {
      config.erase("source");
    } else {
      config["source"] = source;
    }
    store = std::make_unique<sessions::Store>(config);
    return *store;
  }

  TempDir temp;
  std::unique_ptr<sessions::Store> store;
};

TEST_F(CaptureCommandTest, BuildsHeadInputNoBannerMappingAndOutput) {
  // An IP camera's address, password and all, is in the private input
  // alone, with its transport and time-out.
  const Arguments private_input{
      "-f", "concat",         "-safe", "0", "-protocol_whitelist", "file,rtsp,rtsps,tcp,tls",
      "-i", "/proc/self/fd/3"};
  const std::string camera_options = "option rtsp_transport tcp\noption timeout 10000000\n";
  struct Case {
    json::Value source;
    Arguments input;
    std::string list;
  };
  const Arguments test_source{"-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"};
  const std::vector<Case> cases{
      {nullptr, test_source, ""},
      {"testsrc", test_source, ""},
      {"rtsp://admin:clave@10.0.0.5/live", private_input,
       "ffconcat version 1.0\nfile 'rtsp://admin:clave@10.0.0.5/live'\n" + camera_options},
      {"rtsps://cam.local/x", private_input,
       "ffconcat version 1.0\nfile 'rtsps://cam.local/x'\n" + camera_options},
      {"rtsp://u:it's@cam/x", private_input,
       "ffconcat version 1.0\nfile 'rtsp://u:it'\\''s@cam/x'\n" + camera_options},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.dump());
    Arguments expected{"/opt/ffmpeg/bin/ffmpeg", "-hide_banner", "-loglevel", "error"};
    expected.insert(expected.end(), c.input.begin(), c.input.end());
    expected.insert(expected.end(), {"-map", "0:v:0"});
    expected.insert(expected.end(), kEncoderOutput.begin(), kEncoderOutput.end());
    const capture::Capture::Command command = store_with(c.source).capture->command();
    EXPECT_EQ(command.argv, expected);
    EXPECT_EQ(command.private_input, c.list);
    store.reset();
  }
}

TEST_F(CaptureCommandTest, RefusesSourcesItCannotOpen) {
  for (const json::Value& source :
       {json::Value("usb:"), json::Value("http://10.0.0.5/video"), json::Value("RTSP://cam/x"),
        json::Value(""), json::Value(5), json::Value("rtsp://cam/x\nfile 'pipe:0'")}) {
    SCOPED_TRACE(source.dump());
    try {
      store_with(source).capture->command();
      ADD_FAILURE() << "accepted";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 422);
      EXPECT_EQ(error.message(), "Origen de cámara no compatible");
    }
    store.reset();
  }
}

TEST_F(CaptureCommandTest, UsbCameraThatIsNotAttachedIsReportedAndLogged) {
  sessions::Store& s = store_with("usb:Cámara de prueba que no existe");
  try {
    s.capture->subscribe();
    ADD_FAILURE() << "subscribed";
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.message(), "No se pudo abrir la cámara");
  }
  EXPECT_NE(read_file(s.data / "capture.log").find("Cámara de prueba que no existe"),
            std::string::npos);
  const capture::Capture::Figures figures = s.capture->figures();
  EXPECT_FALSE(figures.holds_process);
  EXPECT_EQ(figures.readers, 0u);
}

TEST_F(CaptureCommandTest, UsbModeThatCannotBeOpenedIsRefusedBeforeTheCameraIsSought) {
  json::Value config = table_config(temp.path());
  config["source"] = "usb:Cámara";
  config["usbInputCodec"] = "vp8";
  store = std::make_unique<sessions::Store>(config);
  try {
    store->capture->command();
    ADD_FAILURE() << "accepted";
  } catch (const camera::CameraError& error) {
    EXPECT_STREQ(error.what(), "Formato de cámara no compatible. Vuelve a detectar sus modos.");
  }
}

TEST_F(CaptureCommandTest, KeyIsAUrlSafeTokenThatOutlivesProcessStarts) {
  sessions::Store& s = store_with("testsrc");
  const std::string key = s.capture->key;
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(
      key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  TempDir other;
  sessions::Store second(table_config(other.path()));
  EXPECT_NE(second.capture->key, key);
}

TEST(UsbCameraTest, FindsTheCaptureNodeByItsDriverName) {
  TempDir temp;
  const auto classes = temp.path() / "class";
  const auto devices = temp.path() / "dev";
  std::filesystem::create_directories(devices);
  for (const auto& [node, name] : std::vector<std::pair<std::string, std::string>>{
           {"video2", "Otra cámara"}, {"video0", "HD Pro Webcam C920"}}) {
    std::filesystem::create_directories(classes / node);
    write_file(classes / node / "name", name + "\n");
  }
  const platform::UsbCameraMode mode{"1920x1080", "25"};
  const auto input = platform::usb_camera_input("HD Pro Webcam C920", mode, classes, devices);
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, (Arguments{"-f", "v4l2", "-video_size", "1920x1080", "-framerate", "25", "-i",
                               (devices / "video0").string()}));
  EXPECT_FALSE(platform::usb_camera_input("HD Pro Webcam", mode, classes, devices));
}

}  // namespace
}  // namespace zivora::testing
