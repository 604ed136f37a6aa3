// The window-control endpoint as the kiosk page and strangers reach it.
#include "services/desktop/window_control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::desktop::WindowControl;
using zivora::json::Value;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::write_file;

// The raw answer to raw request bytes.
std::string exchange(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // Callers take characters 9 to 11 of the answer, and substr throws on an empty string, so a
    // failed connection can't pass as a result.
    return {};
  }
  [[maybe_unused]] auto sent = ::write(fd, bytes.data(), bytes.size());
  std::string answer;
  // The loop ends when read returns zero or an error, so the server has to close the connection
  // after its answer; one held open would block the test here.
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, std::size_t(got));
  ::close(fd);
  return answer;
}

// Each test starts its own endpoint on a fresh state folder, reads the port and key that it
// published, and talks to it over a real loopback socket.
class WindowControlTest : public ::testing::Test {
 protected:
  WindowControlTest() {
    // The control file appears beside the data folder, not in it: published() reads it from the
    // parent of dataDir.
    fs::create_directories(state_ / "data");
    // These two ports decide which page origins are accepted; the tests use 8765 and 8775 as
    // allowed ones and 9999 as a stranger.
    config_ = {{"dataDir", (state_ / "data").string()}, {"port", 8765}, {"gatewayPort", 8775}};
  }

  // The callback takes the place of the real close action: it counts the call and gives a fixed
  // result. It holds this, so the endpoint must be gone before the fixture is.
  std::unique_ptr<WindowControl> start(bool result) {
    return std::make_unique<WindowControl>(config_, [this, result](const Value&) {
      ++calls_;
      return result;
    });
  }

  // The file is read afresh on each call, so the key is that of the endpoint which wrote it last.
  Value published() { return Value::parse(read_file(state_ / "window-control.json")); }

  // An empty origin or key leaves its header out altogether. The extra text must hold whole header
  // lines, each with its own line ending, because the final "\r\n" closes the header block.
  std::string post(const WindowControl& control, const std::string& path, const std::string& origin,
                   const std::string& key, const std::string& extra = "") {
    const std::string port = std::to_string(control.port());
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
    return exchange(control.port(), request + extra + "\r\n");
  }

  TempDir state_;
  Value config_;
  // Atomic because the callback runs while the test thread is blocked reading the answer.
  std::atomic<int> calls_{0};
};

TEST_F(WindowControlTest, PublishesItsPortAndKeyAndRemovesOnlyItsOwnFile) {
  auto control = start(true);
  const Value file = published();
  EXPECT_EQ(file["port"], control->port());
  EXPECT_EQ(file["pid"], ::getpid());
  EXPECT_EQ(file["key"].get<std::string>().size(), 43u);
  EXPECT_EQ(read_file(state_ / "window-control.json"), zivora::json::compact_canonical(file));
  control->close();
  EXPECT_FALSE(fs::exists(state_ / "window-control.json"));

  // Both endpoints use the same path, so the newer one has replaced the file by the time the older
  // closes. Closing must then leave it in place, or the page would lose the live port and key.
  auto older = start(true);
  auto newer = start(true);
  older->close();
  EXPECT_EQ(published()["port"], newer->port());
}

TEST_F(WindowControlTest, AnswersEachRequestFromTheRequestAlone) {
  auto control = start(true);
  const std::string key = published()["key"];
  const std::string good = "http://localhost:8775";
  struct Case {
    std::string path, origin, key, extra;
    std::string status;
  };
  // The expected codes also fix the order of the checks: /unknown without a key is 403, not 404. A
  // query string is part of the path, so "/close?x=1" is unknown.
  const std::vector<Case> cases = {
      {"/close", good, key, "", "200"},
      {"/force", "http://127.0.0.1:8765", key, "Content-Length: 0\r\n", "200"},
      {"/unknown", good, "", "", "403"},  // the key before the path
      {"/close", "", key, "", "403"},
      {"/close", "http://127.0.0.1:9999", key, "", "403"},
      {"/close", good, key + "x", "", "403"},
      {"/close?x=1", good, key, "", "404"},
      // Only the text "0" itself, whatever number another text reads as.
      {"/close", good, key, "Content-Length: 00\r\n", "413"},
      {"/close", good, key, "Content-Length: +0\r\n", "413"},
      {"/close", good, key, "Content-Length: -0\r\n", "413"},
      {"/close", good, key, "Content-Length: -1\r\n", "413"},
      {"/close", good, key, "Content-Length: abc\r\n", "413"},
      {"/close", good, key, "Content-Length: 1\r\n", "413"},
  };
  for (const Case& c : cases) {
    const std::string answer = post(*control, c.path, c.origin, c.key, c.extra);
    // "HTTP/1.1 " is nine characters long, so the status code stands at positions 9 to 11.
    EXPECT_EQ(answer.substr(9, 3), c.status) << c.path << " " << c.origin << "\n" << answer;
    const bool cors = answer.find("Access-Control-Allow-Origin: ") != std::string::npos;
    // Only an allowed origin may read the answer, refusals included.
    EXPECT_EQ(cors, c.origin == good || c.origin == "http://127.0.0.1:8765") << answer;
  }
  // Only the two requests answered with 200 reached the callback; a refusal must never run it.
  EXPECT_EQ(calls_, 2);
  const std::string missing = post(*control, "/nada", good, key);
  // The raw string holds the six characters of the escape itself, so the body has to be plain
  // ASCII.
  EXPECT_NE(missing.find(R"({"error": "Acci\u00f3n no disponible"})"), std::string::npos)
      << missing;
}

TEST_F(WindowControlTest, ATrueCloseIs200AndAFalseOne409) {
  for (bool result : {true, false}) {
    // The endpoint must start before published() is called below, because each pass has a new key.
    auto control = start(result);
    const std::string answer =
        post(*control, "/close", "http://127.0.0.1:8765", published()["key"].get<std::string>());
    // The body begins after the blank line, four characters past the start of its "\r\n\r\n".
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (result) {
      EXPECT_EQ(answer.substr(9, 3), "200");
      EXPECT_EQ(body, R"({"closed": true, "recordingContinues": true, "error": ""})");
    } else {
      // A close that fails still reports that recording continues, so the page can tell the two
      // apart.
      EXPECT_EQ(answer.substr(9, 3), "409");
      EXPECT_EQ(body,
                R"({"closed": false, "recordingContinues": true, "error": "No se pudo cerrar )"
                R"(la pantalla. Intenta el cierre forzoso."})");
    }
  }
}

TEST_F(WindowControlTest, PreflightNeedsAnAllowedOrigin) {
  auto control = start(true);
  // The port is not fixed, and the Host header has to name the real one for the request to pass.
  const std::string port = std::to_string(control->port());
  const std::string allowed =
      exchange(control->port(), "OPTIONS /close HTTP/1.1\r\nHost: localhost:" + port +
                                    "\r\nOrigin: http://127.0.0.1:8775\r\n\r\n");
  EXPECT_EQ(allowed.substr(9, 3), "204");
  EXPECT_NE(allowed.find("Access-Control-Allow-Headers: Authorization, Content-Type"),
            std::string::npos);
  // The origin is the allowed one from above; the Host header, with a port that is not the
  // endpoint's, is what gets this refused.
  const std::string refused = exchange(control->port(),
                                       "OPTIONS /close HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n"
                                       "Origin: http://127.0.0.1:8775\r\n\r\n");
  EXPECT_EQ(refused.substr(9, 3), "403");
  // An unsupported method gets 501 even with a foreign Host and no key.
  EXPECT_EQ(exchange(control->port(), "GET /close HTTP/1.1\r\nHost: x\r\n\r\n").substr(9, 3),
            "501");
}

}  // namespace
