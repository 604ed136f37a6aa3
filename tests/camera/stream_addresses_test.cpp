#include <gtest/gtest.h>

#include "camera/error_message.h"
#include "platform/errors.h"
#include "shared/camera/ethernet_camera.h"

namespace zivora::camera {
namespace {

using testing::message_of;

TEST(StreamAddressTest, PresetsBuildTheirAddresses) {
  const std::string dahua = camera_source("192.168.1.108", "admin", "clave", "dahua");
  EXPECT_EQ(dahua, "rtsp://admin:clave@192.168.1.108:554/cam/realmonitor?channel=1&subtype=0");
  EXPECT_EQ(dahua_source("192.168.1.108", "admin", "clave"), dahua);
  EXPECT_EQ(camera_source("192.168.1.108", "admin", "clave", "hikvision"),
            "rtsp://admin:clave@192.168.1.108:554/Streaming/Channels/101");
  EXPECT_EQ(camera_source("10.0.0.5", "admin", "", "hikvision"),
            "rtsp://admin:@10.0.0.5:554/Streaming/Channels/101");
}

TEST(StreamAddressTest, CredentialsArePercentEncoded) {
  EXPECT_EQ(dahua_source("192.168.0.1", "us:er@x", "p/a ss?-._~ñ"),
            "rtsp://us%3Aer%40x:p%2Fa%20ss%3F-._~%C3%B1@192.168.0.1:554/cam/realmonitor?channel=1&"
            "subtype=0");
  // A "/cam/realmonitor?" inside a password cannot cut the hikvision address short.
  EXPECT_EQ(camera_source("192.168.0.1", "a", "/cam/realmonitor?", "hikvision"),
            "rtsp://a:%2Fcam%2Frealmonitor%3F@192.168.0.1:554/Streaming/Channels/101");
}

TEST(StreamAddressTest, CredentialLimitsCountCharacters) {
  EXPECT_NO_THROW(dahua_source("192.168.0.1", std::string(128, 'u'), std::string(256, 'p')));
  std::string accented;
  for (int i = 0; i < 128; ++i) accented += "é";
  EXPECT_NO_THROW(dahua_source("192.168.0.1", accented, ""));
  const std::string refused = "Introduce las credenciales de la cámara.";
  for (const auto& [user, password] :
       std::vector<std::pair<json::Value, json::Value>>{{"", "x"},
                                                        {std::string(129, 'u'), "x"},
                                                        {"u", std::string(257, 'p')},
                                                        {5, "x"},
                                                        {"u", nullptr}})
    EXPECT_EQ(message_of<InvalidValue>([&] { dahua_source("192.168.0.1", user, password); }),
              refused);
}

TEST(StreamAddressTest, OnlyLocalCameraAddressesAreAccepted) {
  for (const char* local : {"10.0.0.5", "172.31.255.254", "192.168.0.1", "0.1.2.3", "192.0.0.8",
                            "198.19.0.1", "203.0.113.7", "255.255.255.255"})
    EXPECT_NO_THROW(dahua_source(local, "u", "p")) << local;
  for (const char* outside : {"127.0.0.1", "169.254.1.1", "8.8.8.8", "100.64.0.1", "172.32.0.1",
                              "224.0.0.1", "192.0.0.9", "192.0.0.10"})
    EXPECT_EQ(message_of<InvalidValue>([&] { dahua_source(outside, "u", "p"); }),
              "Usa la dirección local de la cámara.")
        << outside;
  // Not an address at all: refused before anything else, without those messages.
  for (const json::Value& bad : {json::Value("192.168.001.010"), json::Value("192.168.1.64:554"),
                                 json::Value("camara.local"), json::Value("::1"), json::Value(""),
                                 json::Value(" 192.168.1.1"), json::Value(3232235777)}) {
    const std::string message = message_of<InvalidValue>([&] { dahua_source(bad, "", "x"); });
    EXPECT_NE(message, "(no error)") << bad.dump();
    EXPECT_NE(message, "Introduce las credenciales de la cámara.") << bad.dump();
  }
}

TEST(StreamAddressTest, UnknownPresetComesAfterTheAddressChecks) {
  EXPECT_EQ(message_of<InvalidValue>([] { camera_source("192.168.1.10", "u", "p", "axis"); }),
            "Selecciona el modelo de conexión de la cámara.");
  EXPECT_EQ(message_of<InvalidValue>([] { camera_source("8.8.8.8", "u", "p", "axis"); }),
            "Usa la dirección local de la cámara.");
  // The refusal never carries the credentials.
  const std::string message =
      message_of<InvalidValue>([] { camera_source("192.168.1.10", "admin", "s3cr3t", nullptr); });
  EXPECT_EQ(message.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace zivora::camera
