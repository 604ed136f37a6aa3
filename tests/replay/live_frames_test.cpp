// Live JPEG frames: cutting the MJPEG pipe, and a real decoder reading a
// live MPEG-TS stream for a grant.
#include "services/replay/replay_core/live_frames.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/errors.h"
#include "replay/replay_fixture.h"
#include "services/replay/replay_core/quick_replay.h"
#include "support/eventually.h"
#include "support/ts_source.h"

namespace zivora::testing {
namespace {

using namespace std::chrono_literals;

// Each row lists the reads in order, the pictures that must come out and the bytes still held at
// the end. In the last row the unfinished picture stays buffered: FF D8 plus "half" makes 6 bytes.
TEST(JpegCutter, CutsPicturesAcrossReadsAndDropsStrayBytes) {
  // The literal is split because "a" is a hexadecimal digit: written in one piece, \xD8aa would be
  // read as a single escape.
  const std::string a =
      "\xFF\xD8"
      "aa\xFF\xD9";
  const std::string b =
      "\xFF\xD8"
      "b\xFF\xD9";
  const struct {
    std::vector<std::string> reads;
    std::vector<std::string> pictures;
    std::size_t pending;
  } cases[] = {
      {{a + b}, {a, b}, 0},
      {{"xx" + a.substr(0, 5), a.substr(5)}, {a}, 0},  // FF in one read, D9 in the next
      {{"junk\xFF\xD9", b}, {b}, 0},                   // no start: nothing published
      {{a,
        "\xFF\xD8"
        "half"},
       {a},
       6},
  };
  for (const auto& c : cases) {
    replay::JpegCutter cutter;
    std::vector<std::string> pictures;
    for (const auto& read : c.reads)
      cutter.feed(read, [&](std::string picture) {
        pictures.push_back(std::move(picture));
        // The return value steers the cutter: true goes on to the next picture in the same bytes,
        // false stops after this one.
        return true;
      });
    EXPECT_EQ(pictures, c.pictures);
    EXPECT_EQ(cutter.pending(), c.pending);
  }
}

TEST(JpegCutter, CutsABigPictureHoweverItIsSplitIntoReads) {
  std::string body;
  // Puts an FF at each index divisible by 7 and a letter everywhere else. The byte after an FF is
  // therefore a letter, and the body ends in one (199999 % 7 is 2), so no start or end marker
  // appears inside the picture.
  for (int i = 0; i < 200000; ++i) body += i % 7 == 0 ? '\xFF' : char('a' + i % 26);
  const std::string big = "\xFF\xD8" + body + "\xFF\xD9";
  const std::string small =
      "\xFF\xD8"
      "s\xFF\xD9";
  const std::string stream = "junk" + big + small + "\xFF\xD8" + "rest";
  // Reads of one byte split each marker in two, while 4096 spreads the big picture over many
  // feeds. The held rest is the same for each size: FF D8 plus "rest", 6 bytes.
  for (const std::size_t read : {1, 2, 3, 4096}) {
    replay::JpegCutter cutter;
    std::vector<std::string> pictures;
    for (std::size_t at = 0; at < stream.size(); at += read) {
      cutter.feed(std::string_view(stream).substr(at, read), [&](std::string picture) {
        pictures.push_back(std::move(picture));
        return true;
      });
    }
    // Compared as a bool, so a mismatch does not print pictures of 200 kB.
    EXPECT_TRUE(pictures == (std::vector<std::string>{big, small})) << read;
    EXPECT_EQ(cutter.pending(), 6u) << read;
  }
}

TEST(JpegCutter, AStopKeepsTheRestForTheNextFeed) {
  const std::string a =
      "\xFF\xD8"
      "a\xFF\xD9";
  const std::string b =
      "\xFF\xD8"
      "b\xFF\xD9";
  replay::JpegCutter cutter;
  std::vector<std::string> pictures;
  const auto stop_after_one = [&](std::string picture) {
    pictures.push_back(std::move(picture));
    return false;
  };
  // The callback stops after a, so the 5 bytes of b and the lone FF stay buffered. The D9 fed next
  // must first release b and then complete FF D9, the 2 bytes left at the end.
  cutter.feed(a + b + "\xFF", stop_after_one);
  EXPECT_EQ(pictures, std::vector<std::string>{a});
  EXPECT_EQ(cutter.pending(), b.size() + 1);
  cutter.feed("\xD9", stop_after_one);
  EXPECT_EQ(pictures, (std::vector<std::string>{a, b}));
  EXPECT_EQ(cutter.pending(), 2u);
}

// Reads a streamed answer until `parts` complete MJPEG parts have come
// (or 20 s pass), then closes the connection.
std::string read_stream(std::uint16_t port, const std::string& path, int parts) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // With a one-second receive timeout a silent stream makes recv return -1, so the loop gets back
  // to its 20 s limit instead of blocking. Only a count of 0, the peer's close, ends the loop
  // early.
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string body;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  char block[8192];
  while (std::chrono::steady_clock::now() < limit) {
    const ssize_t count = ::recv(fd, block, sizeof block, 0);
    if (count == 0) break;
    if (count > 0) body.append(block, std::size_t(count));
    // The whole body is counted again after each read, because an end marker may lie across two
    // blocks. The returned text includes the answer's headers and may run past the last part asked
    // for.
    std::size_t seen = 0;
    for (auto at = body.find("\xFF\xD9\r\n"); at != std::string::npos;
         at = body.find("\xFF\xD9\r\n", at + 1))
      ++seen;
    if (int(seen) >= parts) break;
  }
  ::close(fd);
  return body;
}

class LiveFramesTest : public ReplayTest {
 protected:
  LiveFramesTest() { config["port"] = std::stoi(source.url().substr(17, 5)); }
  TsSource source;
};

TEST_F(LiveFramesTest, StreamsJpegPartsAndStopsThreeSecondsAfterTheLastClient) {
  start();
  const std::string token = add_grant();
  const auto feed = replay->quick->feed(token);
  // Asking again with the same token joins the running feed rather than starting another.
  EXPECT_EQ(replay->quick->feed(token), feed);

  const std::string body = read_stream(server->port(), "/live/" + token + ".mjpg", 2);
  EXPECT_TRUE(body.starts_with("HTTP/1.0 200 OK\r\n")) << body.substr(0, 80);
  EXPECT_NE(body.find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"),
            std::string::npos);
  const auto part = body.find("\r\n\r\n--frame\r\nContent-Type: image/jpeg\r\n");
  ASSERT_NE(part, std::string::npos);
  // The search starts inside the first part, past the blank line that ends the answer's headers.
  // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
  // digits.
  const auto length_at = body.find("Content-Length: ", part + 4) + 16;
  const auto length = std::stoul(body.substr(length_at));
  const std::string picture_bytes = body.substr(body.find("\r\n\r\n", length_at) + 4, length);
  EXPECT_TRUE(picture_bytes.starts_with("\xFF\xD8"));
  EXPECT_TRUE(picture_bytes.ends_with("\xFF\xD9"));

  // The feed's last client leaves inside this request, so its idle time
  // begins no sooner than now.
  const auto before_last_client = std::chrono::steady_clock::now();
  const auto picture = call("GET", "/frame/" + token + ".jpg");
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.headers.value("Content-Type"), "image/jpeg");
  EXPECT_TRUE(picture.body.starts_with("\xFF\xD8"));
  EXPECT_TRUE(picture.body.ends_with("\xFF\xD9"));

  // No client any more: the decoder ends a little over 3 s later, and the
  // end is seen no sooner than it happens.
  ASSERT_TRUE(eventually([&] { return feed->stopped(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - before_last_client, 3s);
  EXPECT_NE(replay->quick->feed(token), feed);
}

TEST_F(LiveFramesTest, RevokingTheGrantEndsTheFeed) {
  start();
  const std::string token = add_grant();
  const auto feed = replay->quick->feed(token);
  // The feed must turn warm before the grant is revoked, so that the test sees a running feed end.
  EXPECT_FALSE(feed->warm(30));
  ASSERT_TRUE(eventually([&] { return feed->warm(30); }));
  // The revocation is written straight to the database, so the feed has to find it out by itself.
  revoke_all();
  EXPECT_TRUE(eventually([&] { return feed->stopped(); }));
  EXPECT_THROW(feed->snapshot(), InvalidValue);
  EXPECT_EQ(call("GET", "/frame/" + token + ".jpg").status, 401);
}

}  // namespace
}  // namespace zivora::testing
