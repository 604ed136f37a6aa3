// The live stream and the viewer routes from outside, over loopback, with
// the table server's real listener and real ffmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "capture/capture_fixture.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/ts_source.h"
#include "table/capture/broadcast.h"
#include "table/capture/capture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::Clock;

constexpr const char* kApiToken = "token-de-prueba-0123456789";

class BroadcastRoutesTest : public TableServerTest {
 protected:
  void start(sessions::StoreOptions options = quick_capture(3000ms)) {
    start_server(table_config(temp.path()), std::move(options));
  }
  std::string live(const std::string& token) const {
    return "/broadcast-media/" + token + "/live.ts";
  }
  int camera_pid() { return store().capture->figures().pid; }
  std::size_t readers() { return store().capture->figures().readers; }
  http::Headers bearer() const { return {{"Authorization", std::string("Bearer ") + kApiToken}}; }
};

bool has_header(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST_F(BroadcastRoutesTest, GrantHolderWatchesTheLiveStreamUntilTheGrantIsRevoked) {
  start();
  const json::Value grant = store().broadcast->issue({{"name", "Laptop"}});
  const std::string token = grant.at("token");

  // HEAD answers without starting the camera.
  const Answer head = send(request("HEAD", live(token)));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(has_header(head.head, "Content-Type: video/mp2t")) << head.head;
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(camera_pid(), -1);

  StreamClient viewer(port(), request("GET", live(token)));
  const std::string answer_head = viewer.head(12s);
  ASSERT_TRUE(answer_head.starts_with("HTTP/1.0 200 ")) << answer_head;
  EXPECT_TRUE(has_header(answer_head, "Content-Type: video/mp2t"));
  EXPECT_TRUE(has_header(answer_head, "Cache-Control: no-store"));
  EXPECT_TRUE(has_header(answer_head, "Referrer-Policy: no-referrer"));
  EXPECT_EQ(answer_head.find("Content-Length"), std::string::npos);
  const std::string start = viewer.body(188 * 7);
  ASSERT_EQ(start.size(), 188u * 7);
  for (std::size_t packet = 0; packet < start.size(); packet += 188) {
    EXPECT_EQ(start[packet], 0x47) << packet;
  }

  store().broadcast->revoke(grant.at("id"));
  EXPECT_TRUE(viewer.until_closed(20s)) << "the stream went on after the revocation";
  const Answer refused = send(request("GET", live(token)));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json().at("error"), "Acceso vencido o revocado");
}

// The bytes up to the last video frame that they hold whole: a frame cut
// off where a saved stream stops would be the decoder's complaint, not the
// stream's. The muxer puts the video on PID 0x100.
std::string whole_frames(const std::string& bytes) {
  for (std::size_t at = bytes.size() / 188 * 188; at >= 188; at -= 188) {
    const auto byte = [&](std::size_t i) {
      return static_cast<unsigned char>(bytes[at - 188 + i]);
    };
    if ((byte(1) & 0x40) && (((byte(1) & 0x1f) << 8) | byte(2)) == 0x100) {
      return bytes.substr(0, at - 188);
    }
  }
  return {};
}

TEST_F(BroadcastRoutesTest, ReaderThatJoinsTheRunningCameraDecodesFromItsFirstByte) {
  start();
  const std::string token = grant_token();
  StreamClient keeper(port(), request("GET", live(token)));
  ASSERT_TRUE(keeper.head(12s).starts_with("HTTP/1.0 200 "));
  std::atomic<bool> done{false};
  std::thread draining([&] {
    while (!done) keeper.body(65536, 1s);
  });

  // One after the other, each a good part of a second into the stream
  // after the one before: somewhere between two keyframes.
  for (int join = 0; join < 3; ++join) {
    SCOPED_TRACE("join " + std::to_string(join));
    StreamClient viewer(port(), request("GET", live(token)));
    ASSERT_TRUE(viewer.head(12s).starts_with("HTTP/1.0 200 "));
    const std::string saved = whole_frames(viewer.body(700000));
    ASSERT_GT(saved.size(), 188u);
    // The stream's own tables come first: the PAT.
    EXPECT_EQ(((saved[1] & 0x1f) << 8) | static_cast<unsigned char>(saved[2]), 0);
    const fs::path file = temp.path() / ("join-" + std::to_string(join) + ".ts");
    write_file(file, saved);

    const platform::RunResult decoded =
        platform::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-i",
                       file.string(), "-f", "null", "-"},
                      60s);
    EXPECT_EQ(decoded.exit_code, 0);
    EXPECT_EQ(decoded.stderr_tail, "") << "the decoder's complaint";
    const platform::RunResult first = platform::run(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals", "%+#1",
         "-show_entries", "frame=pict_type", "-of", "default=nw=1:nk=1", file.string()},
        60s);
    EXPECT_EQ(first.stdout_text, "I\n") << first.stderr_tail;
  }
  done = true;
  draining.join();
}

TEST_F(BroadcastRoutesTest, MediaRoutesRefuseWritesAndUnknownNames) {
  start();
  const std::string token = grant_token();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"POST", live("no-existe"), 403, "El acceso de transmisión es de solo lectura"},
      {"POST", live(token), 403, "El acceso de transmisión es de solo lectura"},
      {"GET", live(std::string(30, 'x')), 401, "Acceso vencido o revocado"},
      {"GET", live("corto"), 401, "Acceso de transmisión requerido"},
      {"GET", "/broadcast-media/" + token + "/LIVE.TS", 404, "Medio no disponible"},
      {"GET", "/broadcast-media/" + token + "/x.txt", 404, "Medio no disponible"},
      {"GET", "/broadcast-media/" + token, 401, "Acceso de transmisión requerido"},
      {"GET", "/api/v1/broadcast/connect", 401, "Acceso de transmisión requerido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Answer answer = send(request(c.method, c.target, {}, c.method == "POST" ? "{}" : ""));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json().at("error"), c.message);
  }
  EXPECT_EQ(camera_pid(), -1);
}

TEST_F(BroadcastRoutesTest, InternalCaptureAddressNeedsLoopbackAndTheKey) {
  start();
  const std::string url = store().capture->url();
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port()) + "/capture/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  const std::string path = url.substr(url.find("/capture/"));

  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD", path},
           {"GET", "/capture/" + std::string(43, 'A') + ".ts"},
           {"GET", path + "/extra"},
           {"POST", path}}) {
    SCOPED_TRACE(method + " " + target);
    const Answer answer = send(request(method, target));
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json().at("error"), "Captura interna no autorizada");
  }

  StreamClient recorder(port(), request("GET", path + "/"));
  EXPECT_TRUE(recorder.head(12s).starts_with("HTTP/1.0 200 "));
  EXPECT_EQ(recorder.body(1)[0], 0x47);
}

TEST_F(BroadcastRoutesTest, EightReadersAreServedTheNinthIsRefusedAndTheCameraStopsAfterThem) {
  start();
  const std::string token = grant_token();
  std::vector<std::unique_ptr<StreamClient>> viewers;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<StreamClient>(port(), request("GET", live(token))));
    ASSERT_TRUE(viewers.back()->head(12s).starts_with("HTTP/1.0 200 ")) << i;
  }
  const int pid = camera_pid();
  EXPECT_EQ(children_running("testsrc2"), 1);

  const Answer ninth = send(request("GET", live(token)));
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.json().at("error"), "Demasiadas conexiones de video");

  for (auto& viewer : viewers) EXPECT_EQ(viewer->body(1)[0], 0x47);
  viewers.clear();
  // Each serve notices its gone viewer at its next write.
  ASSERT_TRUE(eventually([&] { return readers() == 0; }));
  // Measured from the server's own record of the last reader leaving: the
  // stop is seen no sooner than it happens, so an early stop fails this on
  // any machine and a loaded one only makes the stop later.
  const Clock::time_point left = store().capture->figures().idle_since;
  ASSERT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_GE(Clock::now() - left, 3s);
  EXPECT_TRUE(eventually([&] { return camera_pid() == -1; }));
}

TEST_F(BroadcastRoutesTest, ARecordingAndTwoViewersShareOneCameraProcess) {
  start();
  const std::string token = grant_token();
  const json::Value session = store().start("mesa-01",
                                            {{"externalInstallationId", "i"},
                                             {"branchId", "b"},
                                             {"pointId", "p"},
                                             {"accountId", "a"},
                                             {"occupancyId", "o-1"}},
                                            "clave-1");
  const std::string sid = session.at("id");
  StreamClient first(port(), request("GET", live(token)));
  StreamClient second(port(), request("GET", live(token)));
  for (StreamClient* viewer : {&first, &second}) {
    ASSERT_TRUE(viewer->head(12s).starts_with("HTTP/1.0 200 "));
    EXPECT_EQ(viewer->body(1)[0], 0x47);
  }
  ASSERT_TRUE(eventually([&] { return readers() == 3; }));
  EXPECT_EQ(children_running("testsrc2"), 1);
  EXPECT_TRUE(eventually([&] { return !store().segments(sid).empty(); }, 30s));
  store().close(sid, "prueba");
}

TEST_F(BroadcastRoutesTest, ConnectSetsTheGrantCookieForSameOriginRequests) {
  start();
  const std::string token = grant_token();
  const std::string body = json::Value({{"token", token}}).dump();
  const std::string host = "127.0.0.1:" + std::to_string(port());
  struct Case {
    http::Headers headers;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> refusals{
      {{}, body, 403, "Origen no autorizado"},
      {{{"X-Rur-Broadcast", "1"}, {"Origin", "http://127.0.0.1:1"}},
       body,
       403,
       "Origen no autorizado"},
      {{{"X-Rur-Broadcast", "1"}}, "{}", 401, "Acceso de transmisión requerido"},
      {{{"X-Rur-Broadcast", "1"}},
       R"({"token": "00000000000000000000000"})",
       401,
       "Acceso vencido o revocado"},
      // A number is no token, however many digits it has.
      {{{"X-Rur-Broadcast", "1"}},
       R"({"token": 12345678901234567890123})",
       401,
       "Acceso de transmisión requerido"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body);
    const Answer answer = send(request("POST", "/api/v1/broadcast/connect", c.headers, c.body));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.json().at("error"), c.message);
  }

  const Answer connected =
      send(request("POST", "/api/v1/broadcast/connect",
                   {{"X-Rur-Broadcast", "1"}, {"Origin", "http://" + host}}, body));
  EXPECT_EQ(connected.status, 200);
  EXPECT_EQ(connected.body, R"({"connected":true})");
  const auto cookie = connected.head.find("Set-Cookie: rur_broadcast=" + token +
                                          "; HttpOnly; SameSite=Strict; Path=/; Max-Age=");
  ASSERT_NE(cookie, std::string::npos) << connected.head;
  const int max_age = std::stoi(connected.head.substr(connected.head.find("Max-Age=", cookie) + 8));
  EXPECT_GT(max_age, 3500);
  EXPECT_LE(max_age, 3600);

  // With the cookie, the other viewer paths are refused as actions.
  const Answer action =
      send(request("GET", "/api/v1/broadcast/connect", {{"Cookie", "rur_broadcast=" + token}}));
  EXPECT_EQ(action.status, 403);
  EXPECT_EQ(action.json().at("error"), "Acción no permitida para transmisión");
}

TEST_F(BroadcastRoutesTest, AdministratorIssuesListsAndRevokesGrants) {
  start();
  const Answer issued = send(request("POST", "/api/v1/broadcast-grants", bearer(),
                                     R"({"name": "Laptop sala", "hours": 2})"));
  ASSERT_EQ(issued.status, 200) << issued.body;
  const json::Value grant = issued.json();
  EXPECT_TRUE(grant.at("url").get<std::string>().ends_with("/transmision#" +
                                                           grant.at("token").get<std::string>()));
  const Answer listed = send(request("GET", "/api/v1/broadcast-grants", bearer()));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json().at(0).at("name"), "Laptop sala");
  EXPECT_FALSE(listed.json().at(0).contains("token_hash"));

  const std::string revoke =
      "/api/v1/broadcast-grants/" + grant.at("id").get<std::string>() + "/revoke";
  EXPECT_EQ(send(request("POST", revoke, bearer(), "{}")).body, R"({"revoked": true})");
  const Answer unknown =
      send(request("POST", "/api/v1/broadcast-grants/nada/revoke", bearer(), "{}"));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json().at("error"), "Acceso no encontrado");
  EXPECT_EQ(send(request("GET", "/api/v1/broadcast-grants")).status, 401);
}

TEST_F(BroadcastRoutesTest, SilentCameraIsKilledAndItsViewerAnsweredNoVideo) {
  json::Value config = table_config(temp.path());
  config["ffmpeg"] = write_camera(temp.path(), Camera::Silent).string();
  sessions::StoreOptions options = quick_capture(300ms, 2s);
  options.capture_limits.no_video = 1s;
  start_server(config, std::move(options));
  const std::string token = grant_token();

  StreamClient viewer(port(), request("GET", live(token)));
  const std::string head = viewer.head(10s);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 503 ")) << head;
  EXPECT_NE(viewer.until_closed(20s).value_or("").find("La cámara no está enviando video"),
            std::string::npos);
  // The reader has left, so the idle stop ends the silent camera.
  EXPECT_TRUE(eventually([&] { return camera_pid() == -1; }));
}

}  // namespace
}  // namespace zivora::testing
