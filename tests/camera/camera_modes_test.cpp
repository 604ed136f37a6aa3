#include "shared/camera/camera_modes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/error_message.h"
#include "platform/usb_camera_modes.h"

namespace zivora::camera {
namespace {

using testing::message_of;

// "<resolution>@<fps>/<codec>/<pixelFormat>" for each profile, in order.
std::vector<std::string> summary(const std::vector<CameraProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles)
    out.push_back(p.resolution + "@" + p.to_json()["fps"].dump() + "/" + p.codec + "/" +
                  p.pixel_format);
  return out;
}

TEST(ProfileIdTest, HashesTheSortedFingerprintText) {
  const json::Value record = {
      {"resolution", "1280x720"}, {"fps", 30}, {"codec", "mjpeg"}, {"pixelFormat", ""}};
  // SHA-256 of {"codec": "mjpeg", "fps": 30, "pixelFormat": "", "resolution": "1280x720"}
  EXPECT_EQ(profile_id(record), "f3dc95df495f71e61ce67a55");
}

TEST(ParseProfilesTest, ListingLinesGiveTheirProfilesInOrder) {
  struct Case {
    std::string listing;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"  vcodec=mjpeg  min s=1280x720 fps=30 max s=1280x720 fps=30", {"1280x720@30/mjpeg/"}},
      {"  pixel_format=yuyv422  min s=640x480 fps=5 max s=640x480 fps=30",
       {"640x480@30/rawvideo/yuyv422", "640x480@25/rawvideo/yuyv422", "640x480@15/rawvideo/yuyv422",
        "640x480@24/rawvideo/yuyv422", "640x480@29.97/rawvideo/yuyv422"}},
      {"vcodec=h264 min s=640x480 fps=30 max s=1280x720 fps=30",
       {"640x480@30/h264/", "1280x720@30/h264/"}},
      {"vcodec=mjpeg min s=640x480 fps=7.5 max s=640x480 fps=7.5", {"640x480@7.5/mjpeg/"}},
      {"vcodec=mjpeg min s=640x480 fps=5 max s=640x480 fps=5", {"640x480@5/mjpeg/"}},
      {"vcodec=mjpeg min s=640x480 fps=5 max s=640x480 fps=59.94",
       {"640x480@30/mjpeg/", "640x480@25/mjpeg/", "640x480@15/mjpeg/", "640x480@24/mjpeg/",
        "640x480@50/mjpeg/", "640x480@29.97/mjpeg/", "640x480@59.94/mjpeg/"}},
      {"vcodec=mjpeg min s=640x480 fps=30.0 max s=640x480 fps=30.0", {"640x480@30/mjpeg/"}},
      // Unusable rates skip the line.
      {"vcodec=mjpeg min s=640x480 fps=0 max s=640x480 fps=30", {}},
      {"vcodec=mjpeg min s=640x480 fps=30 max s=640x480 fps=241", {}},
      {"vcodec=mjpeg min s=640x480 fps=60 max s=640x480 fps=30", {}},
      {"vcodec=mjpeg min s=640x480 fps=1.2.3 max s=640x480 fps=30", {}},
      // A size out of bounds is dropped, the other one stays.
      {"vcodec=mjpeg min s=32x24 max s=640x480 fps=30", {}},
      {"vcodec=mjpeg min s=32x24 fps=30 max s=640x480 fps=30", {"640x480@30/mjpeg/"}},
      {"vcodec=mjpeg min s=32x24 fps=30 max s=5000x3000 fps=30", {}},
      {"vcodec=mjpeg min s=99999999999999999999x480 fps=30 max s=640x480 fps=30",
       {"640x480@30/mjpeg/"}},
      // Codecs.
      {"vcodec=H264 min s=640x480 fps=30 max s=640x480 fps=30", {"640x480@30/h264/"}},
      {"vcodec=vp8 min s=640x480 fps=30 max s=640x480 fps=30", {}},
      {"vcodec=rawvideo min s=640x480 fps=30 max s=640x480 fps=30", {"640x480@30/rawvideo/"}},
      {"pixel_format=" + std::string(33, 'a') + " min s=640x480 fps=30 max s=640x480 fps=30", {}},
      {"pixel_format=" + std::string(32, 'a') + " min s=640x480 fps=30 max s=640x480 fps=30",
       {"640x480@30/rawvideo/" + std::string(32, 'a')}},
      // The last "max s=" of a line counts.
      {"vcodec=mjpeg min s=640x480 fps=30 max s=800x600 fps=30 max s=1280x720 fps=30",
       {"640x480@30/mjpeg/", "1280x720@30/mjpeg/"}},
      // The same mode twice is listed once, at its first place; every line break counts.
      {"vcodec=mjpeg min s=640x480 fps=30 max s=640x480 fps=30\r\n"
       "vcodec=h264 min s=640x480 fps=30 max s=640x480 fps=30\x0b"
       "vcodec=mjpeg min s=640x480 fps=30 max s=640x480 fps=30\xe2\x80\xa8"
       "vcodec=hevc min s=640x480 fps=30 max s=640x480 fps=30",
       {"640x480@30/mjpeg/", "640x480@30/h264/", "640x480@30/hevc/"}},
      {"", {}},
      {"[dshow @ 0x1] DirectShow video device options (from video devices)", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(summary(parse_profiles(c.listing)), c.expected) << c.listing;
}

TEST(ParseProfilesTest, ProfilesCarryTheirIdsAndTheListIsCutAt256) {
  const auto one = parse_profiles("vcodec=mjpeg min s=1280x720 fps=30 max s=1280x720 fps=30");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, profile_id(one[0].record()));
  EXPECT_EQ(one[0].to_json().dump(),
            R"({"resolution":"1280x720","fps":30,"codec":"mjpeg","pixelFormat":"","id":")" +
                one[0].id + "\"}");

  std::string listing;
  for (int width = 100; width < 100 + 300; ++width)
    listing += "vcodec=mjpeg min s=" + std::to_string(width) +
               "x480 fps=30 max s=" + std::to_string(width) + "x480 fps=30\n";
  const auto many = parse_profiles(listing);
  ASSERT_EQ(many.size(), 256u);
  EXPECT_EQ(many.back().resolution, "355x480");
}

TEST(CameraNameTest, TrimsAndRefusesBadNames) {
  EXPECT_EQ(camera_name("  HD Webcam \u3000"), "HD Webcam");
  EXPECT_EQ(camera_name(std::string(200, 'c')), std::string(200, 'c'));
  for (const json::Value& bad :
       {json::Value(""), json::Value("   "), json::Value(5), json::Value(nullptr),
        json::Value(std::string(201, 'c')), json::Value("Cam\tara"), json::Value("Camara\n")})
    EXPECT_EQ(message_of<CameraError>([&] { camera_name(bad); }), "Selecciona una cámara válida")
        << bad.dump();
}

TEST(PreferencesTest, DefaultsBoundsAndKinds) {
  const auto defaults = preferences(json::Value::object());
  EXPECT_EQ(defaults.resolution, "1920x1080");
  EXPECT_EQ(defaults.fps, json::Value(30));
  const auto kept = preferences({{"resolution", "0640x0480"}, {"fps", 30.0}});
  EXPECT_EQ(kept.resolution, "0640x0480");
  EXPECT_TRUE(kept.fps.is_number_float());

  for (const char* ok : {"4096x2160", "64x32"})
    EXPECT_NO_THROW(preferences({{"resolution", ok}})) << ok;
  EXPECT_NO_THROW(preferences({{"fps", 240}}));
  EXPECT_NO_THROW(preferences({{"fps", 240.0}}));

  const std::string format = "Resolución de cámara inválida";
  const std::string bounds = "Resolución o frecuencia de cámara inválida";
  const std::vector<std::pair<json::Value, std::string>> refused = {
      {{{"resolution", "10000x1080"}}, format},
      {{{"resolution", "1920X1080"}}, format},
      {{{"resolution", nullptr}}, format},
      {{{"resolution", "4097x2160"}}, bounds},
      {{{"resolution", "63x32"}}, bounds},
      {{{"resolution", "64x31"}}, bounds},
      {{{"fps", 240.5}}, bounds},
      {{{"fps", 0.5}}, bounds},
      {{{"fps", true}}, bounds},
      {{{"fps", "30"}}, bounds},
      {{{"fps", nullptr}}, bounds},
  };
  for (const auto& [body, message] : refused)
    EXPECT_EQ(message_of<CameraError>([&] { preferences(body); }), message) << body.dump();
}

TEST(EnumerateProfilesTest, MissingProgramOrCameraIsReported) {
  EXPECT_EQ(message_of<CameraError>(
                [] { enumerate_profiles("/nonexistent/ffmpeg", "Cámara que no existe"); }),
            "No se pudo consultar la cámara. Revisa el controlador y la conexión.");
  EXPECT_EQ(message_of<CameraError>([] { enumerate_profiles("ffmpeg", ""); }),
            "Selecciona una cámara válida");
}

// ffmpeg's "-list_formats all" output of a Video4Linux camera.
constexpr const char* kV4l2Listing =
    "[video4linux2,v4l2 @ 0x55d0c8] Compressed:       mjpeg :          Motion-JPEG : 1280x720 "
    "640x480\n"
    "[video4linux2,v4l2 @ 0x55d0c8] Raw       :     yuyv422 :           YUYV 4:2:2 : 640x480\n"
    "[video4linux2,v4l2 @ 0x55d0c8] Raw       : Unsupported :          Odd format : 640x480\n"
    "[video4linux2,v4l2 @ 0x55d0c8] Raw       :        gray :  8-bit Greyscale : {64-1280, "
    "8}x{32-720, 8}\n"
    "/dev/video0: Immediate exit requested\n";

TEST(V4l2ListingTest, FormatsSizesAndDriverRatesBecomeListingLines) {
  std::vector<std::tuple<int, int, int>> asked;
  const auto rates = [&](int format, int width,
                         int height) -> std::optional<std::pair<double, double>> {
    asked.emplace_back(format, width, height);
    if (format == 0) return std::pair{15.0, 30.0};
    if (format == 1) return std::pair{5.0, 7.5};
    if (format == 3) return width == 64 ? std::pair{10.0, 60.0} : std::pair{5.0, 10.0};
    return std::nullopt;
  };
  const std::string lines = platform::v4l2_listing_lines(kV4l2Listing, rates);
  EXPECT_EQ(lines,
            "  vcodec=mjpeg  min s=1280x720 fps=15 max s=1280x720 fps=30\n"
            "  vcodec=mjpeg  min s=640x480 fps=15 max s=640x480 fps=30\n"
            "  pixel_format=yuyv422  min s=640x480 fps=5 max s=640x480 fps=7.5\n"
            "  pixel_format=gray  min s=64x32 fps=5 max s=1280x720 fps=60\n");
  EXPECT_EQ(parse_profiles(lines).size(), 5u + 5u + 1u + 16u);
}

}  // namespace
}  // namespace zivora::camera
