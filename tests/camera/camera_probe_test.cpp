#include "shared/camera/camera_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "camera/error_message.h"
#include "support/temp_dir.h"

namespace zivora::camera {
namespace {

using testing::TempDir;

using testing::message_of;

// A TCP listener on 127.0.0.1 that answers every RTSP request with one
// status line, or (status 0) reads and never answers.
class RtspStandIn {
 public:
  explicit RtspStandIn(int status, std::string reason)
      : status_(status), reason_(std::move(reason)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RtspStandIn() {
    stopping_ = true;
    thread_.join();
    for (int client : clients_) ::close(client);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    std::string pending;
    while (!stopping_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int client : clients_) fds.push_back({client, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents) clients_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) continue;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
          const std::string request = pending.substr(0, end);
          pending.erase(0, end + 4);
          if (status_ == 0) continue;
          std::string cseq = "1";
          if (const auto at = request.find("CSeq: "); at != std::string::npos)
            cseq = request.substr(at + 6, request.find("\r\n", at) - at - 6);
          const std::string answer = "RTSP/1.0 " + std::to_string(status_) + " " + reason_ +
                                     "\r\nCSeq: " + cseq +
                                     "\r\nWWW-Authenticate: Basic realm=\"camara\"\r\n\r\n";
          [[maybe_unused]] auto sent = ::write(fds[i].fd, answer.data(), answer.size());
        }
      }
    }
  }

  int status_;
  std::string reason_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<int> clients_;
  std::thread thread_;
};

int closed_port() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  return ntohs(address.sin_port);
}

std::string rtsp_address(int port) {
  return "rtsp://admin:Cl4ve-Secreta@127.0.0.1:" + std::to_string(port) + "/stream1";
}

TEST(ProbeIpTest, LoopbackStandInsGiveTheirMessages) {
  RtspStandIn unauthorized(401, "Unauthorized");
  RtspStandIn not_found(404, "Not Found");
  RtspStandIn silent(0, "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {rtsp_address(closed_port()),
       "No se pudo conectar al puerto RTSP. Comprueba la IP, el puerto y la conexión Ethernet. "
       "[RTSP-CONNECTION]"},
      {rtsp_address(unauthorized.port()),
       "La cámara rechazó el acceso RTSP. Comprueba el usuario, la contraseña nueva y los permisos "
       "de video. [RTSP-CREDENTIALS]"},
      {rtsp_address(not_found.port()),
       "La cámara no encontró ese flujo RTSP. Comprueba el canal y la dirección del video. "
       "[RTSP-PATH]"},
      {rtsp_address(silent.port()),
       "La cámara no entregó cuadros a tiempo por RTSP. Comprueba el flujo de video y vuelve a "
       "probar. [RTSP-TIMEOUT]"},
  };
  for (const auto& [address, expected] : cases) {
    const std::string message = message_of<CameraError>([&] { probe_ip("ffmpeg", address); });
    EXPECT_EQ(message, expected);
    EXPECT_EQ(message.find("Cl4ve-Secreta"), std::string::npos);
  }
}

TEST(ProbeIpTest, OnlyRtspTransportsAreOpened) {
  TempDir dir;
  testing::write_file(dir / "local.ts", std::string(1000, '\x47'));
  // A file named as the source is refused by the protocol whitelist.
  const std::string message =
      message_of<CameraError>([&] { probe_ip("ffmpeg", (dir / "local.ts").string()); });
  EXPECT_TRUE(message.ends_with("[RTSP-VIDEO]")) << message;
  EXPECT_EQ(message_of<CameraError>([] { probe_ip("/nonexistent/ffmpeg", "rtsp://127.0.0.1/x"); }),
            "El motor de video no pudo ejecutar la prueba RTSP. Actualiza Zivora o contacta al "
            "soporte. [RTSP-ENGINE]");
}

// A stand-in for ffmpeg: writes `bytes` bytes starting with `first` to
// standard output, `error_text` to standard error, and exits with `status`.
std::string fake_ffmpeg(const TempDir& dir, int bytes, char first, int status,
                        const std::string& error_text = "", bool hang = false) {
  static int counter = 0;
  const auto path = dir / ("ffmpeg-" + std::to_string(counter++));
  std::string script = "#!/bin/sh\n";
  if (hang) script += "sleep 30\n";
  script += "printf '" + std::string(1, first) + "'\n";
  script += "head -c " + std::to_string(bytes - 1) + " /dev/zero\n";
  script += "printf '%s' '" + error_text + "' >&2\n";
  script += "exit " + std::to_string(status) + "\n";
  testing::write_file(path, script);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST(ProbeInputTest, OutputSizeFirstByteAndStatusDecide) {
  TempDir dir;
  struct Case {
    int bytes;
    char first;
    int status;
    bool works;
  };
  for (const auto& c : std::vector<Case>{{563, 'G', 0, false},
                                         {564, 'G', 0, true},
                                         {564, 'H', 0, false},
                                         {564, 'G', 1, false},
                                         {16777216, 'G', 0, true},
                                         {16777217, 'G', 0, false}})
    EXPECT_EQ(probe_input(fake_ffmpeg(dir, c.bytes, c.first, c.status), {"-i", "x"}), c.works)
        << c.bytes << " " << c.first << " " << c.status;
}

TEST(ProbeInputTest, FailureCategoriesFollowThePhraseTable) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"401 Unauthorized and then Connection refused", "credentials"},
      {"method DESCRIBE failed: 403 Forbidden", "credentials"},
      {"Unrecognized option 'x'", "engine"},
      {"Connection refused", "connection"},
      {"No route to host", "connection"},
      {"Connection timed out", "timeout"},
      {"method DESCRIBE failed: 404 Not Found", "path"},
      {"461 Unsupported Transport", "transport"},
      {"Invalid data found when processing input", "video"},
  };
  for (const auto& [error_text, category] : cases) {
    ProbeDiagnostic diagnostic;
    EXPECT_FALSE(probe_input(fake_ffmpeg(dir, 10, 'G', 1, error_text), {"-i", "x"}, Seconds(7),
                             &diagnostic));
    EXPECT_EQ(diagnostic.reason, category) << error_text;
  }
  ProbeDiagnostic killed;
  EXPECT_FALSE(probe_input(fake_ffmpeg(dir, 10, 'G', 1, "404 Not Found", true), {"-i", "x"},
                           Seconds(0.5), &killed));
  EXPECT_EQ(killed.reason, "timeout");
  ProbeDiagnostic missing;
  EXPECT_FALSE(probe_input("/nonexistent/ffmpeg", {"-i", "x"}, Seconds(7), &missing));
  EXPECT_EQ(missing.reason, "engine");
}

TEST(ProbeInputTest, RealTestSourceProves) {
  EXPECT_TRUE(probe_input("ffmpeg", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10"}));
}

TEST(InputOptionsTest, CodecsAndPixelFormats) {
  using Options = std::vector<std::string>;
  EXPECT_EQ(input_options(json::Value::object()), (Options{"-vcodec", "mjpeg"}));
  EXPECT_EQ(input_options({{"codec", "h264"}, {"pixelFormat", ""}}), (Options{"-vcodec", "h264"}));
  EXPECT_EQ(input_options({{"codec", "rawvideo"}, {"pixelFormat", "yuyv422"}}),
            (Options{"-pixel_format", "yuyv422"}));
  const std::string invalid =
      "El formato de imagen de la cámara no es válido. Vuelve a detectar sus modos.";
  for (const char* pixel_format : {"", "yuyv-422", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
    EXPECT_EQ(message_of<CameraError>([&] {
                input_options({{"codec", "rawvideo"}, {"pixelFormat", pixel_format}});
              }),
              invalid);
  EXPECT_EQ(message_of<CameraError>([] {
              input_options({{"codec", "MJPEG"}});
            }),
            "Formato de cámara no compatible. Vuelve a detectar sus modos.");
}

CameraProfile mode(const std::string& resolution, double fps, const std::string& codec) {
  CameraProfile profile{resolution, fps, codec, codec == "rawvideo" ? "yuyv422" : "", ""};
  profile.id = profile_id(profile.record());
  return profile;
}

std::vector<std::string> labels(const std::vector<CameraProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles)
    out.push_back(p.resolution + " " + p.codec + " " + json::format_float(p.fps));
  return out;
}

TEST(RankedCandidatesTest, RanksBySizeThenRateThenCodec) {
  const std::vector<CameraProfile> four = {
      mode("1920x1080", 30, "mjpeg"), mode("1280x720", 30, "rawvideo"),
      mode("1280x720", 60, "mjpeg"), mode("640x480", 30, "mjpeg")};
  EXPECT_EQ(labels(ranked_candidates(four, preferences({{"resolution", "1280x720"}}))),
            (std::vector<std::string>{"1280x720 rawvideo 30.0", "1280x720 mjpeg 60.0",
                                      "640x480 mjpeg 30.0", "1920x1080 mjpeg 30.0"}));

  const std::vector<CameraProfile> many = {
      mode("1920x1080", 30, "mjpeg"),   mode("1920x1080", 30, "h264"),
      mode("1920x1080", 5, "rawvideo"), mode("1280x720", 30, "mjpeg"),
      mode("1280x720", 30, "h264"),     mode("1280x720", 10, "rawvideo"),
      mode("640x480", 30, "mjpeg"),     mode("640x480", 30, "rawvideo"),
      mode("3840x2160", 30, "mjpeg")};
  EXPECT_EQ(labels(ranked_candidates(many, preferences(json::Value::object()))),
            (std::vector<std::string>{"1920x1080 mjpeg 30.0", "1920x1080 rawvideo 5.0",
                                      "1280x720 mjpeg 30.0", "1280x720 rawvideo 10.0",
                                      "640x480 mjpeg 30.0", "640x480 rawvideo 30.0"}));

  // A group led by an uncompressed mode adds its second mode.
  const std::vector<CameraProfile> raw_first = {mode("640x480", 30, "rawvideo"),
                                                mode("640x480", 15, "mjpeg")};
  EXPECT_EQ(labels(ranked_candidates(raw_first, preferences({{"resolution", "640x480"}}))),
            (std::vector<std::string>{"640x480 rawvideo 30.0", "640x480 mjpeg 15.0"}));
}

TEST(ChooseAmongTest, ExplicitAndAutomaticChoices) {
  const std::vector<CameraProfile> modes = {mode("1280x720", 30, "mjpeg"),
                                            mode("640x480", 30, "mjpeg")};
  std::vector<std::string> probed;
  auto works_for = [&](std::string working) {
    return [&probed, working](const CameraProfile& p, Seconds timeout) {
      probed.push_back(p.resolution);
      EXPECT_LE(timeout.count(), 7.0);
      return p.resolution == working;
    };
  };
  const json::Value wanted = {{"resolution", "1280x720"}, {"fps", 30}};

  auto first = choose_among(modes, wanted, works_for("1280x720"));
  EXPECT_EQ(first.profile.resolution, "1280x720");
  EXPECT_FALSE(first.fallback_used);
  auto later = choose_among(modes, wanted, works_for("640x480"));
  EXPECT_TRUE(later.fallback_used);
  EXPECT_EQ(later.to_json()["profile"]["resolution"], "640x480");

  json::Value explicit_choice = wanted;
  explicit_choice["profileId"] = modes[1].id;
  probed.clear();
  auto chosen = choose_among(modes, explicit_choice, works_for("640x480"));
  EXPECT_TRUE(chosen.fallback_used);
  EXPECT_EQ(probed, std::vector<std::string>{"640x480"});

  const std::string unavailable =
      "Ese modo ya no está disponible. Vuelve a detectar los formatos de la cámara.";
  for (const json::Value& id : {json::Value(""), json::Value("0123456789abcdef01234567")}) {
    explicit_choice["profileId"] = id;
    EXPECT_EQ(
        message_of<CameraError>([&] { choose_among(modes, explicit_choice, works_for("x")); }),
        unavailable);
  }
  for (const json::Value& id : {json::Value(5), json::Value(nullptr)}) {
    explicit_choice["profileId"] = id;
    EXPECT_EQ(
        message_of<CameraError>([&] { choose_among(modes, explicit_choice, works_for("x")); }),
        "Selecciona un modo de cámara válido");
  }
  EXPECT_TRUE(message_of<CameraError>([&] {
                choose_among(modes, wanted, works_for("none"));
              }).starts_with("No se recibió video con los modos probados."));
  EXPECT_EQ(message_of<CameraError>([&] {
              choose_among(modes, {{"fps", 0}}, works_for("x"));
            }),
            "Resolución o frecuencia de cámara inválida");
}

TEST(ProbeProfileTest, ModeAndNameAreCheckedBeforeFfmpegStarts) {
  const CameraProfile raw{"640x480", 30, "rawvideo", "bad-format", ""};
  EXPECT_EQ(message_of<CameraError>([&] { probe_profile("/nonexistent/ffmpeg", "", raw); }),
            "El formato de imagen de la cámara no es válido. Vuelve a detectar sus modos.");
  EXPECT_EQ(message_of<CameraError>(
                [&] { probe_profile("/nonexistent/ffmpeg", "", mode("640x480", 30, "mjpeg")); }),
            "Selecciona una cámara válida");
  EXPECT_FALSE(
      probe_profile("ffmpeg", "Cámara que no está conectada", mode("640x480", 30, "mjpeg")));
}

}  // namespace
}  // namespace zivora::camera
