// Long forwarded answers: they reach the screen byte for byte as the target
// sends them, and an answer that one side cuts short leaves a log line that
// says who cut it while the gateway goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/lan_relay.h"
#include "support/paced_reader.h"
#include "support/slow_answer.h"
#include "table_screens/gateway_fixture.h"

namespace zivora::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Every byte value, in an order that shows a piece lost, doubled or moved.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A screen on the LAN holding its connection to the gateway open, reading
// at its own pace.
class Screen {
 public:
  Screen(std::uint16_t port, const std::string& request) : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind({net::ip::make_address_v4(kLanClientAddress), 0});
    socket_.connect({net::ip::make_address_v4("127.0.0.1"), port});
    timeval wait{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    net::write(socket_, net::buffer(request));
  }

  // Reads until the head and at least `body_bytes` of the body have come,
  // or the gateway closes; false when that did not happen.
  bool read_until_body(std::size_t body_bytes) {
    for (;;) {
      const std::size_t head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos && received_.size() - head_end - 4 >= body_bytes)
        return true;
      if (!read_some()) return false;
    }
  }
  // Reads until the gateway closes.
  const std::string& read_to_end() {
    while (read_some()) {
    }
    return received_;
  }
  void close() { socket_.close(); }

 private:
  bool read_some() {
    std::array<char, 65536> block;
    boost::system::error_code error;
    const std::size_t got = socket_.read_some(net::buffer(block), error);
    received_.append(block.data(), got);
    return !error;
  }

  net::io_context io_;
  tcp::socket socket_;
  std::string received_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++found;
  return found;
}

// Waits for `times` lines holding `text` in the access log; the line of a
// forwarded answer comes once the answer has ended.
bool logged_within(const std::function<std::string()>& log, const std::string& text,
                   std::size_t times = 1) {
  return eventually([&] { return occurrences(log(), text) >= times; });
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string framed;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    framed += size + part + "\r\n";
  }
  return framed + "0\r\n\r\n";
}

TEST_F(GatewayTest, LongAnswersArriveWholeAndUnchanged) {
  const auto body = std::make_shared<const std::string>(pattern(6 * 1024 * 1024 + 7));
  const struct {
    const char* framing;
    StandIn::Answer answer;
  } cases[] = {
      {"announced length",
       [body](http::Request&, http::Response& r) {
         r.send(200, {{"Content-Type", "video/mp4"}, {"X-Part", "uno"}}, *body);
       }},
      // Without a length the answer is read whole and gets one.
      {"chunked",
       [body](http::Request&, http::Response& r) {
         if (!r.start(200, {{"Content-Type", "video/mp4"},
                            {"Transfer-Encoding", "chunked"},
                            {"X-Part", "uno"}}))
           return;
         const std::string framed = chunked(*body, 100000);
         for (std::size_t at = 0; at < framed.size(); at += 300000) {
           if (!r.write(std::string_view(framed).substr(at, 300000))) return;
         }
       }},
  };
  for (const auto& c : cases) {
    replay_.answer_with(c.answer);
    const Answer answer = lan_get("/api/table-review/window?from=1");
    EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK") << c.framing;
    std::vector<std::string> names;
    for (const auto& [name, value] : answer.headers) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "X-Part",
                                               "Content-Length"}))
        << c.framing;
    EXPECT_EQ(answer.headers.value("Content-Length"), std::to_string(body->size())) << c.framing;
    EXPECT_EQ(answer.body.size(), body->size()) << c.framing;
    EXPECT_TRUE(answer.body == *body) << c.framing;
  }
  EXPECT_TRUE(logged_within([this] { return access_log(); },
                            R"("path": "/api/table-review/window", "status": 200}
)",
                            std::size(cases)))
      << access_log();
}

TEST_F(GatewayTest, AScreenReadingSlowlyIsNeverCutByItsTarget) {
  // The target's write timeout is short so that a target starved of takes
  // while the gateway holds a slow screen's bytes shows within seconds;
  // every row reads slowly for longer than it.
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  const auto body = std::make_shared<const std::string>(pattern(kSize));
  StandIn impatient("repeticion", 15s);
  impatient.answer_with([body](http::Request&, http::Response& r) {
    r.send(200, {{"Content-Type", "video/mp4"}}, *body);
  });
  std::filesystem::create_directories(dir_ / "slow");
  table_screens::Gateway gateway(
      "127.0.0.1", 0,
      table_screens::ServerAttributes{"127.0.0.1", table_.port(), impatient.port(), dir_ / "slow"});
  gateway.start();
  const std::string ask = "GET /api/table-review/window?from=1 HTTP/1.1\r\nHost: 192.0.2.10:" +
                          std::to_string(gateway.server_port()) + "\r\n\r\n";
  const std::vector<std::string> failures = slow_reader_failures(
      gateway.server_port(), ask, {1024, 30 * 1024, 60 * 1024}, *body, 20s, kLanClientAddress);
  gateway.stop();
  gateway.wait_for_requests(5s);
  EXPECT_EQ(failures, std::vector<std::string>());
}

TEST_F(GatewayTest, ALongAnswerReachesTheScreenWhileTheTargetIsStillSending) {
  const auto body = std::make_shared<const std::string>(pattern(4 * 1024 * 1024));
  const auto screen_has_part = std::make_shared<std::promise<void>>();
  const auto waited_in_vain = std::make_shared<std::atomic<bool>>(false);
  replay_.answer_with([=](http::Request&, http::Response& r) {
    const std::string_view all(*body);
    const std::size_t half = all.size() / 2;
    if (!r.start(206, {{"Content-Length", std::to_string(all.size())}}) ||
        !r.write(all.substr(0, half)))
      return;
    if (screen_has_part->get_future().wait_for(10s) != std::future_status::ready)
      *waited_in_vain = true;
    r.write(all.substr(half));
  });
  Screen screen(port(),
                "GET /api/table-review/window HTTP/1.1\r\nHost: " + lan_host() + "\r\n\r\n");
  ASSERT_TRUE(screen.read_until_body(1024 * 1024));
  screen_has_part->set_value();
  const Answer answer = parse_answer(screen.read_to_end());
  EXPECT_FALSE(*waited_in_vain) << "the screen got nothing before the whole answer";
  EXPECT_EQ(answer.status_line, "HTTP/1.0 206 Partial Content");
  EXPECT_TRUE(answer.body == *body);
  EXPECT_TRUE(logged_within([this] { return access_log(); },
                            R"("path": "/api/table-review/window", "status": 206})"));
}

// A long answer already begun can no longer become a 503: the screen sees it
// end short of its length, and the log line says who ended it.
TEST_F(GatewayTest, ALongAnswerCutShortIsLoggedWithWhoCutIt) {
  constexpr std::size_t kAnnounced = 16 * 1024 * 1024;
  const auto begun = std::make_shared<const std::string>(pattern(1024 * 1024));
  const struct {
    const char* cut;
    bool screen_leaves;
  } cases[] = {{"client", true}, {"target", false}};
  for (const auto& c : cases) {
    const auto screen_gone = std::make_shared<std::promise<void>>();
    const bool screen_leaves = c.screen_leaves;
    replay_.answer_with([=](http::Request&, http::Response& r) {
      if (!r.start(200, {{"Content-Length", std::to_string(kAnnounced)}}) || !r.write(*begun))
        return;
      // A target breaking off just ends its connection here.
      if (!screen_leaves) return;
      screen_gone->get_future().wait_for(10s);
      for (std::size_t sent = begun->size(); sent < kAnnounced; sent += begun->size()) {
        if (!r.write(*begun)) return;
      }
    });
    Screen screen(port(), "GET /device-live/part.ts HTTP/1.1\r\nHost: " + lan_host() + "\r\n\r\n");
    ASSERT_TRUE(screen.read_until_body(64 * 1024)) << c.cut;
    if (c.screen_leaves) {
      screen.close();
      screen_gone->set_value();
      // Another screen is served while the first answer unwinds.
      EXPECT_EQ(lan_get("/mesa").body, "mesa");
    } else {
      const Answer answer = parse_answer(screen.read_to_end());
      EXPECT_EQ(answer.headers.value("Content-Length"), std::to_string(kAnnounced));
      EXPECT_EQ(answer.body, *begun);
    }
    EXPECT_TRUE(logged_within(
        [this] { return access_log(); },
        std::string(R"("path": "/device-live/part.ts", "status": 200, "cut": ")") + c.cut + "\"}"))
        << access_log();
  }
  EXPECT_EQ(lan_get("/mesa").body, "mesa");
}

// Each wait for the target is bounded, not the relay: a long answer that
// the screen takes about 30 s to read arrives whole, while a target that
// falls silent for the bound is cut; both at once.
TEST_F(GatewayTest, ARelayEndsWhenTheTargetFallsSilentNeverBecauseItsBodyIsLong) {
  const auto body = std::make_shared<const std::string>(pattern(16 * 1024 * 1024));
  replay_.answer_with([body](http::Request& request, http::Response& r) {
    const bool stalls = request.path() == "/device-live/part-2.ts";
    const std::string_view all(*body);
    if (!r.start(200, {{"Content-Length", std::to_string(all.size())}})) return;
    if (!stalls) {
      r.write(all);
      return;
    }
    if (r.write(all.substr(0, 65536))) answer_late(r, 120s);
  });
  auto cut = std::async(std::launch::async, [this] {
    return paced_get(port(), "/device-live/part-2.ts", "", 65536, 0ms);
  });
  // 16 MiB at about 512 KiB a second, past what the buffers on the way hold.
  const std::string paced = paced_get(port(), "/device-live/part-1.ts", "", 32768, 62ms);
  const Answer answer = parse_answer(paced);
  EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(answer.body.size(), body->size());
  EXPECT_TRUE(answer.body == *body);

  ASSERT_EQ(cut.wait_for(60s), std::future_status::ready) << "never cut";
  EXPECT_EQ(parse_answer(cut.get()).body, body->substr(0, 65536));
  EXPECT_TRUE(logged_within([this] { return access_log(); },
                            R"("path": "/device-live/part-2.ts", "status": 200, "cut": "target"})"))
      << access_log();
}

}  // namespace
}  // namespace zivora::testing
