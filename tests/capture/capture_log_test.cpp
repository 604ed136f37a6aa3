// capture.log: whole lines only, and never a camera's user or password,
// whatever characters they hold and however the camera program repeats the
// address.
#include "table/capture/capture_log.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "capture/capture_fixture.h"
#include "support/eventually.h"
#include "support/ts_source.h"
#include "table/capture/capture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CaptureLogTest, WritesWholeLinesAndTheUnfinishedRestAtTheEnd) {
  TempDir temp;
  write_file(temp / "capture.log", "earlier run\n");
  {
    capture::CaptureLog log(temp / "capture.log", CredentialRedactor({"rtsp://a:secret@cam/x"}));
    log.append("rtsp://a:sec");
    log.append("ret@cam/x failed\nsecond");
    log.append(" line\nlookup of a:secret@cam");
    log.finish();
  }
  EXPECT_EQ(read_file(temp / "capture.log"),
            "earlier run\nrtsp://***@cam/x failed\nsecond line\nlookup of a:***@cam");
}

TEST(CaptureLogTest, LeavesOutALineTooLongToWriteWhole) {
  TempDir temp;
  const std::string longest(16384, 'x');
  {
    capture::CaptureLog log(temp / "capture.log", CredentialRedactor());
    log.append(longest + "\n");
    // Cut into pieces, the address would be in none of them whole.
    log.append(std::string(16370, 'y') + "rtsp://admin:cla/ve#1@127.0.0.1/s");
    log.append("\nnext\n" + longest + "z");
    log.finish();
  }
  EXPECT_EQ(read_file(temp / "capture.log"),
            longest + "\n(línea de 16403 bytes omitida por su longitud)\nnext\n" +
                "(línea de 16385 bytes omitida por su longitud)");
}

// A loopback port nobody listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The text a person types for a part of the address: percent escapes
// decoded.
std::string decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(CameraPasswordTest, NeverReachesTheStateFolderOrTheErrorOutput) {
  struct Case {
    std::string user;      // as written in the address
    std::string password;  // as written in the address
    // Real ffmpeg only where it looks up no host name: a "/", "#" or "?"
    // in the user would make it resolve the user's first part.
    bool real_ffmpeg;
  };
  const std::vector<Case> cases{
      {"admin", "cla/ve#1", true},
      {"op@r%io", "se#cr/et?@x", true},
      {"op%2Fr%40", "cl%23a%2Fve%3F%40%25", true},
      {"ad/m#in?", "p@ss%w/rd", false},
      {"admin", "cla/ve#1", false},
  };
  for (const Case& c : cases) {
    TempDir temp;
    json::Value config = table_config(temp.path());
    const std::string host =
        c.user == "admin" ? "127.0.0.1:554" : "127.0.0.1:" + std::to_string(closed_port());
    config["source"] = "rtsp://" + c.user + ":" + c.password + "@" + host + "/stream";
    SCOPED_TRACE(config["source"].get<std::string>() + (c.real_ffmpeg ? "" : " (stand-in)"));
    if (!c.real_ffmpeg)
      config["ffmpeg"] = write_camera(temp.path(), Camera::EchoesItsInput).string();

    ::testing::internal::CaptureStderr();
    {
      sessions::Store store(config, quick_capture());
      capture::Capture& capture = *store.capture;
      const capture::Capture::Reader reader = capture.subscribe();
      const auto end = reader->take(60s);
      EXPECT_TRUE(end && *end == nullptr) << "the camera program did not fail";
      capture.unsubscribe(reader);
      // The log is complete once the process has been let go.
      EXPECT_TRUE(eventually([&] { return !capture.figures().holds_process; }, 30s));
      store.stop(20s);
    }
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();

    const std::string log = read_file(temp / "capture.log");
    EXPECT_NE(log.find("***@127.0.0.1:"), std::string::npos) << "no address was logged:\n" << log;
    std::vector<std::string> secrets{c.user, c.password, decoded(c.user), decoded(c.password)};
    for (const auto& entry : fs::recursive_directory_iterator(temp.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string content = read_file(entry.path());
      for (const std::string& secret : secrets) {
        EXPECT_EQ(content.find(secret), std::string::npos)
            << secret << " in " << entry.path() << ":\n"
            << content.substr(0, 4000);
      }
    }
    for (const std::string& secret : secrets) {
      EXPECT_EQ(stderr_text.find(secret), std::string::npos) << secret << " in:\n" << stderr_text;
    }
  }
}

}  // namespace
}  // namespace zivora::testing
