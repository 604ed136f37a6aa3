// The table server of this build relaying a replay clip from its replay
// service to a Center that passes it on at its output's pace: the relay is
// bounded by the replay service's silences, not by the body's length. The
// replay service is a stand-in on the table's replay port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "e2e/table_process.h"
#include "support/paced_reader.h"

namespace {
using zivora::json::Value;
using zivora::testing::TableProcess;
using namespace std::chrono_literals;

constexpr const char* kClip = "5e6f7a8b-1111-4222-8333-444455556666";
constexpr std::size_t kBlock = 65536;
constexpr std::size_t kBlocks = 256;  // 16 MiB

// The clip's bytes: a pattern whose every block differs.
std::string clip_block(std::size_t index) {
  std::string block(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>((index * 7 + i) % 251);
  return block;
}

// A replay service that answers its health and serves every replay clip as
// fast as the table takes it.
class ReplayStandIn {
 public:
  // `patience`: how long its writes wait for the table to take a byte.
  explicit ReplayStandIn(std::chrono::milliseconds patience = 30s)
      : server_(options(patience),
                [this](zivora::http::Request& request, zivora::http::Response& response) {
                  if (request.path() == "/health") {
                    response.send(200, {{"Content-Type", "application/json"}}, R"({"ok": true})");
                    return;
                  }
                  if (!request.path().starts_with("/replay-media/")) {
                    response.send(404, {{"Content-Type", "application/json"}}, "{}");
                    return;
                  }
                  ++clips_;
                  if (!response.start(200, {{"Content-Type", "video/webm"},
                                            {"Content-Length", std::to_string(kBlock * kBlocks)}}))
                    return;
                  for (std::size_t i = 0; i < kBlocks; ++i)
                    if (!response.write(clip_block(i))) return;
                }) {
    server_.start();
  }
  std::uint16_t port() const { return server_.port(); }
  int clips() const { return clips_; }

 private:
  static zivora::http::ServerOptions options(std::chrono::milliseconds patience) {
    zivora::http::ServerOptions options;
    options.write_timeout = patience;
    return options;
  }

  std::atomic<int> clips_{0};
  zivora::http::Server server_;
};

TEST(MediaRelayE2E, AClipReadAtItsReadersPaceArrivesWhole) {
  ReplayStandIn replay;
  TableProcess table(Value{{"replayEnabled", false}, {"replayPort", replay.port()}});
  const std::string token = table.admin("POST", "/api/v1/broadcast-grants", {{"name", "Centro"}})
                                .json()
                                .at("token")
                                .get<std::string>();

  // 16 MiB at 640 KiB a second: about 25 s, the most of it past what the
  // table's and the reader's buffers hold.
  const std::string answer = zivora::testing::paced_get(
      table.port(), "/api/v1/obs-local/clip/" + std::string(kClip) + ".webm",
      "Authorization: Bearer " + token + "\r\nX-Zivora-Center: 1\r\n", 32768, 50ms);
  EXPECT_EQ(replay.clips(), 1);
  const std::size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << answer.substr(0, 300);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")).substr(9, 3), "200") << answer.substr(0, 300);
  ASSERT_EQ(zivora::testing::body_size(answer), std::optional<std::size_t>(kBlock * kBlocks));
  for (std::size_t i = 0; i < kBlocks; ++i)
    ASSERT_TRUE(answer.compare(head + 4 + i * kBlock, kBlock, clip_block(i)) == 0) << "block " << i;
}

TEST(MediaRelayE2E, ACenterReadingSlowlyIsNeverCutByTheReplayService) {
  // The replay service's writes wait only a few seconds for a take, so
  // that one starved while the table holds a slow reader's bytes shows
  // within seconds; every row reads slowly for longer than that.
  ReplayStandIn replay(15s);
  TableProcess table(Value{{"replayEnabled", false}, {"replayPort", replay.port()}});
  const std::string token = table.admin("POST", "/api/v1/broadcast-grants", {{"name", "Centro"}})
                                .json()
                                .at("token")
                                .get<std::string>();
  std::string clip;
  for (std::size_t i = 0; i < kBlocks / 2; ++i) clip += clip_block(i);
  const std::string ask = "GET /api/v1/obs-local/clip/" + std::string(kClip) +
                          ".webm HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nX-Zivora-Center: 1\r\n\r\n";
  // The first half of the clip is all these readers ask for.
  EXPECT_EQ(zivora::testing::slow_reader_failures(table.port(), ask, {1024, 30 * 1024}, clip, 20s),
            std::vector<std::string>());
}

}  // namespace
