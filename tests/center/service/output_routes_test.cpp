// What the Center gives its OBS output and its replay controls: the media
// relay with its checks around every block, the replay commands passed to
// the table with the revision just read, and the output's readiness report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <utility>

#include "center_fixture.h"
#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "contract/transmission_contract/fault.h"
#include "services/center/center_accounts/center_authority.h"
#include "services/center/center_service/center.h"
#include "services/center/center_service/center_front.h"
#include "services/center/center_service/native_session.h"
#include "support/eventually.h"
#include "support/http_reply.h"
#include "support/paced_reader.h"

namespace {

using zivora::center::Center;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::FakeTable;
using zivora::testing::Reply;
using zivora::testing::TempDir;
using zivora::testing::TestSealer;
using namespace std::chrono_literals;

constexpr const char* kA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kB = "0a1b2c3d-0000-4000-8000-00000000000b";
constexpr const char* kClip = "5e6f7a8b-1111-4222-8333-444455556666";
using zivora::testing::kNoAnswer;

// A table's media routes: each answer the test sets, or one long body given
// out block by block as the test allows. Every request is kept.
class MediaTable {
 public:
  struct Answer {
    int status = 200;
    zivora::http::Headers headers;
    std::string body;
  };
  struct Seen {
    std::string route;
    zivora::http::Headers headers;
  };

  // `patience`: how long its writes wait for the Center to take a byte.
  explicit MediaTable(std::chrono::milliseconds patience = 30s) {
    zivora::http::ServerOptions options;
    options.port = 0;
    options.write_timeout = patience;
    server_ = std::make_unique<zivora::http::Server>(
        options, [this](zivora::http::Request& request, zivora::http::Response& response) {
          serve(request, response);
        });
    server_->start();
  }
  // Its requests' handlers may still be in serve(): the server, which
  // waits for them, goes first.
  ~MediaTable() {
    stream({}, 0);
    server_.reset();
  }

  void answer(const std::string& route, Answer answer) {
    std::lock_guard guard(mutex_);
    answers_[route] = std::move(answer);
  }
  // The route that streams `blocks` blocks of 65536 bytes behind a
  // Content-Length, each one only once allowed; an earlier stream then runs
  // freely.
  void stream(const std::string& route, int blocks) {
    {
      std::lock_guard guard(mutex_);
      streamed_route_ = route;
      streamed_blocks_ = blocks;
      ++generation_;
      allowed_ = 0;
    }
    changed_.notify_all();
  }
  void allow(int blocks) {
    {
      std::lock_guard guard(mutex_);
      allowed_ += blocks;
    }
    changed_.notify_all();
  }
  std::vector<Seen> seen() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Block `index` of a streamed body: each block differs, so that a byte
  // lost, doubled or moved shows.
  static std::string streamed_block(int index) {
    std::string block(65536, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = char('A' + (index * 7 + i / 1000) % 26);
    return block;
  }

 private:
  void serve(zivora::http::Request& request, zivora::http::Response& response) {
    const std::string route = request.path().substr(std::string("/api/v1/obs-local/").size()) +
                              (request.query().empty() ? "" : "?" + request.query());
    std::unique_lock lock(mutex_);
    seen_.push_back({route, request.headers()});
    if (route == streamed_route_) {
      const int blocks = streamed_blocks_;
      const int generation = generation_;
      lock.unlock();
      if (!response.start(200, {{"Content-Type", "video/mp2t"},
                                {"Content-Length", std::to_string(blocks * 65536)}}))
        return;
      for (int i = 0; i < blocks; ++i) {
        lock.lock();
        changed_.wait(lock, [&] { return generation != generation_ || allowed_ > i; });
        lock.unlock();
        if (!response.write(streamed_block(i))) return;
      }
      return;
    }
    const auto found = answers_.find(route);
    const Answer answer = found == answers_.end()
                              ? Answer{404, {{"Content-Type", "application/json"}}, "{}"}
                              : found->second;
    lock.unlock();
    response.send(answer.status, answer.headers, answer.body);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
  std::string streamed_route_;
  int streamed_blocks_ = 0;
  int generation_ = 0;
  int allowed_ = 0;
  std::unique_ptr<zivora::http::Server> server_;
};

class OutputRoutesTest : public ::testing::Test {
 protected:
  OutputRoutesTest() {
    // Every token the Center opens is counted; sealing waits while held.
    center_ =
        std::make_unique<Center>(dir_ / "centro", [this](std::string_view value, bool decode) {
          if (decode) ++unsealed_;
          if (!decode) {
            std::unique_lock guard(seal_mutex_);
            ++seals_begun_;
            seal_changed_.notify_all();
            seal_changed_.wait_for(guard, 10s, [this] { return !seals_held_; });
          }
          return sealer_.protector()(value, decode);
        });
    server_ = std::make_unique<zivora::http::Server>(
        zivora::center::listener_options(0), zivora::center::listener_handler(*center_, [] {}));
    server_->start();
    port_ = server_->port();
  }
  // A request's handler may still run in the Center after its client has
  // the answer: the server, which waits for it, goes before the Center.
  ~OutputRoutesTest() override { server_.reset(); }

  // Pairs a table at `address` under `id`; the output shows `selected`.
  void pair(const std::string& id, const std::string& address) {
    center_->edit([&](Value& data) {
      data["sources"].push_back({{"id", id},
                                 {"name", "Mesa"},
                                 {"address", address},
                                 {"serverId", "srv-" + id},
                                 {"tableId", "mesa-" + id},
                                 {"expires", zivora::unix_now() + 3600},
                                 {"token", sealer_.protector()("token-" + id, false)}});
    });
  }
  void select(const Value& ids) {
    center_->edit([&](Value& data) { data["selected"] = ids; });
  }

  Reply call(const std::string& method, const std::string& path, zivora::http::Headers headers,
             const std::string& body = {}) {
    return zivora::testing::fetch_local(port_, method, path, std::move(headers), body);
  }
  Reply media(const std::string& path, zivora::http::Headers extra = {}) {
    zivora::http::Headers headers{{"Authorization", "Bearer " + center_->output()}};
    for (const auto& [name, value] : extra) headers.add(name, value);
    return call("GET", path, headers);
  }
  Reply post(const std::string& path, const Value& body, const std::string& token) {
    return call("POST", path, {{"Authorization", "Bearer " + token}, {"X-Zivora-Center", "1"}},
                body.dump());
  }

  // Holds every sealing of the Center until let go; seal_begun() is true
  // once one began since the hold (the Center's start seals two tokens).
  void hold_seals(bool held) {
    std::lock_guard guard(seal_mutex_);
    seals_held_ = held;
    if (held) seals_begun_ = 0;
    seal_changed_.notify_all();
  }
  bool seal_begun() {
    std::unique_lock guard(seal_mutex_);
    return seal_changed_.wait_for(guard, 10s, [this] { return seals_begun_ > 0; });
  }

  TempDir dir_;
  TestSealer sealer_;
  std::atomic<int> unsealed_{0};
  std::mutex seal_mutex_;
  std::condition_variable seal_changed_;
  bool seals_held_ = false;  // guarded by seal_mutex_
  int seals_begun_ = 0;      // since the last hold; guarded by seal_mutex_
  std::unique_ptr<Center> center_;
  std::unique_ptr<zivora::http::Server> server_;
  std::uint16_t port_ = 0;
};

std::vector<std::string> names(const zivora::http::Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  return names;
}

TEST_F(OutputRoutesTest, RelaysEachKindOfMediaWithItsOwnHeadersOnly) {
  MediaTable table;
  pair(kA, table.address());
  select({kA});
  table.answer("live/live.m3u8", {200,
                                  {{"Content-Type", "application/vnd.apple.mpegurl"},
                                   {"X-Secret", "no"},
                                   {"Accept-Ranges", ""},
                                   {"Set-Cookie", "a=b"}},
                                  "#EXTM3U\n"});
  table.answer("frame.jpg", {200, {{"Content-Type", "image/jpeg"}}, "\xFF\xD8jpeg"});
  table.answer(std::string("clip/") + kClip + ".webm", {206,
                                                        {{"Content-Type", "video/webm"},
                                                         {"Content-Range", "bytes 0-3/100"},
                                                         {"Accept-Ranges", "bytes"}},
                                                        "\x1A\x45\xDF\xA3"});

  const Reply playlist =
      media(std::string("/media/") + kA + "/live/live.m3u8?token=x", {{"Range", ""}});
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(playlist.body, "#EXTM3U\n");
  std::vector<std::string> given = names(playlist.headers);
  // The server's own framing and identity come on every answer.
  std::erase_if(given, [](const std::string& name) {
    return name == "Connection" || name == "Server" || name == "Date";
  });
  EXPECT_EQ(given, (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control",
                                             "Referrer-Policy"}));
  EXPECT_EQ(playlist.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(playlist.headers.get("Referrer-Policy"), "no-referrer");

  EXPECT_EQ(media(std::string("/media/") + kA + "/frame.jpg").body, "\xFF\xD8jpeg");
  const Reply clip =
      media(std::string("/media/") + kA + "/" + kClip + ".webm", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(clip.status, 206);
  EXPECT_EQ(clip.body, "\x1A\x45\xDF\xA3");
  EXPECT_EQ(clip.headers.get("Content-Range"), "bytes 0-3/100");
  EXPECT_EQ(clip.headers.get("Accept-Ranges"), "bytes");

  const std::vector<MediaTable::Seen> seen = table.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].route, "live/live.m3u8");
  EXPECT_EQ(seen[1].route, "frame.jpg");
  EXPECT_EQ(seen[2].route, std::string("clip/") + kClip + ".webm");
  EXPECT_EQ(seen[0].headers.get("Authorization"), std::string("Bearer token-") + kA);
  EXPECT_EQ(seen[0].headers.get("X-Zivora-Center"), "1");
  EXPECT_FALSE(seen[0].headers.get("Range"));
  EXPECT_EQ(seen[2].headers.get("Range"), "bytes=0-3");
}

TEST_F(OutputRoutesTest, RefusesBeforeCallingTheTableAndPassesOnlyItsErrorStatuses) {
  MediaTable table;
  pair(kA, table.address());
  pair(kB, table.address());
  select({kA});
  const std::string a = std::string("/media/") + kA;
  const struct {
    std::string path;
    std::string token;
    int status;
    std::string error;
  } cases[] = {
      {"/media/0A1B2C3D-0000-4000-8000-00000000000A/frame.jpg", "output", 404,
       "Video no disponible"},
      {a + "/live/part-123.ts", "output", 404, "Video no disponible"},
      {a + "/live/%2e%2e/frame.jpg", "output", 404, "Video no disponible"},
      {a + "/frame.jpg/", "output", 404, "Video no disponible"},
      {a + "/live/part-12345678901.ts.m3u8", "output", 404, "Video no disponible"},
      {std::string("/media/") + kB + "/frame.jpg", "output", 403, "Salida sin permiso vigente"},
      {"/media/0a1b2c3d-0000-4000-8000-00000000000c/frame.jpg", "control", 403,
       "Salida sin permiso vigente"},
      {a + "/frame.jpg", "", 401,
       "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS"},
      {a + "/frame.jpg", "otro-token", 401,
       "Abre el Centro de transmisión desde su acceso directo o renueva el enlace de OBS"},
  };
  for (const auto& c : cases) {
    const std::string token = c.token == "output"    ? center_->output()
                              : c.token == "control" ? center_->control()
                                                     : c.token;
    const Reply refused = call("GET", c.path, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(refused.status, c.status) << c.path;
    EXPECT_EQ(refused.json(), (Value{{"error", c.error}, {"code", nullptr}})) << c.path;
  }
  EXPECT_TRUE(table.seen().empty());

  // The table's refusal keeps its status; a status that is no error does
  // not pass as one.
  const struct {
    int table_status;
    int status;
  } relayed[] = {{409, 409}, {403, 403}, {404, 404}, {500, 500}, {302, 502}, {204, 502}};
  for (const auto& r : relayed) {
    table.answer("live/part-1700000000.ts", {r.table_status, {{"Location", "/x"}}, "nada"});
    const Reply answer = media(a + "/live/part-1700000000.ts");
    EXPECT_EQ(answer.status, r.status) << r.table_status;
    EXPECT_EQ(answer.error(), "Sin señal o acceso retirado en la mesa");
    EXPECT_FALSE(answer.headers.get("Location"));
  }

  // A table that does not answer fails like any other call.
  pair("0a1b2c3d-0000-4000-8000-00000000000d", "http://127.0.0.1:1");
  select({"0a1b2c3d-0000-4000-8000-00000000000d"});
  EXPECT_EQ(media("/media/0a1b2c3d-0000-4000-8000-00000000000d/frame.jpg").status, 503);
}

TEST_F(OutputRoutesTest, RelaysBodiesOfManyBlocksByteForByte) {
  MediaTable table;
  pair(kA, table.address());
  select({kA});
  std::mt19937 random(7);
  // Around the block size, and segments of several blocks.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 5 * 65536 + 123, 2'000'000};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string bytes(sizes[i], '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string name = "live/part-17000000" + std::to_string(10 + i) + ".ts";
    table.answer(name, {200, {{"Content-Type", "video/mp2t"}}, bytes});
    const Reply relayed = media(std::string("/media/") + kA + "/" + name);
    EXPECT_EQ(relayed.status, 200) << sizes[i];
    EXPECT_EQ(relayed.headers.get("Content-Length"), std::to_string(sizes[i]));
    EXPECT_TRUE(relayed.body == bytes) << sizes[i] << " bytes, " << relayed.body.size() << " came";
  }
}

TEST_F(OutputRoutesTest, TheTableTokenIsOpenedOnceAndDroppedWhenTheLeaseEnds) {
  MediaTable table;
  table.answer("frame.jpg", {200, {{"Content-Type", "image/jpeg"}}, "jpeg"});
  const std::string frame = std::string("/media/") + kA + "/frame.jpg";
  const auto set_row = [&](const Value& fields) {
    center_->edit([&](Value& data) {
      for (Value& row : data["sources"])
        if (row["id"] == kA)
          for (const auto& [name, value] : fields.items()) row[name] = value;
    });
  };
  const struct {
    const char* why;
    std::function<void()> end_lease;
    std::string token_after;
  } ends[] = {
      {"released", [&] { center_->release(center_->source(kA)); }, std::string("token-") + kA},
      {"renewed",
       [&] {
         center_->renew_record(kA, {{"token", sealer_.protector()("renovado", false)}});
       },
       "renovado"},
      {"expired",
       [&] {
         set_row({{"expires", zivora::unix_now() - 1}});
         EXPECT_EQ(media(frame).status, 403);
         set_row({{"expires", zivora::unix_now() + 3600}});
       },
       std::string("token-") + kA},
      {"forgotten and paired again",
       [&] {
         const Value row = center_->source(kA);
         center_->change({{"action", "forget"}, {"id", kA}});
         center_->append_record(row);
       },
       std::string("token-") + kA},
  };
  for (const auto& end : ends) {
    center_->edit([&](Value& data) { data["sources"] = Value::array(); });
    pair(kA, table.address());
    select({kA});
    const int before = unsealed_;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(media(frame).status, 200) << end.why;
    EXPECT_EQ(unsealed_ - before, 1) << end.why << ": the token is opened once for its lease";

    end.end_lease();
    const int ended = unsealed_;
    ASSERT_EQ(media(frame).status, 200) << end.why;
    EXPECT_EQ(unsealed_ - ended, 1) << end.why << ": the token is opened again";
    EXPECT_EQ(table.seen().back().headers.get("Authorization"), "Bearer " + end.token_after)
        << end.why;
  }
}

TEST_F(OutputRoutesTest, TheOutputsStateAnswersAtOnceWhileTheTablesHoldTheirAnswers) {
  using Clock = std::chrono::steady_clock;
  FakeTable table;
  table.answer("state", 200, {{"revision", 7}});
  pair(kA, table.address());
  pair(kB, table.address());
  select({kA, kB});
  const auto state = [&] {
    const Reply answer =
        call("GET", "/api/state", {{"Authorization", "Bearer " + center_->output()}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.status == 200 ? answer.json() : Value::object();
  };
  // Each table's read was stored after the last poll that found none.
  std::map<std::string, Clock::time_point> unread;
  ASSERT_TRUE(eventually([&] {
    const Clock::time_point asked = Clock::now();
    const Value states = state().value("states", Value::array());
    for (const Value& record : states)
      if (record["ok"] != true) unread[record.value("id", "")] = asked;
    return states.size() == 2 && states[0]["ok"] == true && states[1]["ok"] == true;
  }));
  ASSERT_EQ(unread.size(), 2u);
  const Clock::time_point before_read =
      std::min(unread.begin()->second, std::next(unread.begin())->second);

  // Every table now holds its answer. A poll half a second after a read asks
  // again, and that read gives up after its 2 s: no held read has ended, nor
  // is a read 3 s old, before 2.5 s after those reads. A poll begun by then
  // shows what was last read; one that waited for its held read would come
  // later and say the table did not answer.
  table.hold("state");
  const Clock::time_point shown_until = before_read + 2500ms;
  while (Clock::now() < shown_until) {
    const Value answer = state();
    ASSERT_EQ(answer["sources"].size(), 2u);
    ASSERT_EQ(answer["states"].size(), 2u);
    for (const Value& record : answer["states"]) {
      EXPECT_EQ(record["ok"], true) << record;
      EXPECT_EQ(record["state"].value("revision", 0), 7) << record;
    }
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(OutputRoutesTest, TheOutputsStateAndMediaAnswerWhileANewOutputTokenIsSealed) {
  MediaTable table;
  table.answer("frame.jpg", {200, {{"Content-Type", "image/jpeg"}}, "jpeg"});
  pair(kA, table.address());
  select({kA});
  const std::string output = center_->output();
  hold_seals(true);
  auto revoking = std::async(std::launch::async, [&] {
    return center_->change({{"action", "revoke-output"}});
  });
  ASSERT_TRUE(seal_begun());
  auto polled = std::async(std::launch::async, [&] {
    return std::make_pair(call("GET", "/api/state", {{"Authorization", "Bearer " + output}}),
                          media(std::string("/media/") + kA + "/frame.jpg"));
  });
  const bool answered = polled.wait_for(5s) == std::future_status::ready;
  hold_seals(false);
  EXPECT_TRUE(answered) << "the state or the frame waited for the sealing";
  const auto [state, frame] = polled.get();
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(frame.body, "jpeg");
  revoking.get();
  EXPECT_NE(center_->output(), output);
}

// Every byte the Center sends for one GET, up to the end of its connection.
std::string raw_get(std::uint16_t port, const std::string& path, const std::string& token,
                    std::size_t* body_before_cut, const std::function<void()>& cut) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string got;
  bool cut_done = false;
  char block[16384];
  for (;;) {
    boost::system::error_code error;
    const std::size_t n = socket.read_some(asio::buffer(block), error);
    got.append(block, n);
    if (error) break;
    const std::size_t head = got.find("\r\n\r\n");
    if (!cut_done && head != std::string::npos && got.size() - head - 4 >= 2 * 65536) {
      *body_before_cut = got.size() - head - 4;
      cut();
      cut_done = true;
    }
  }
  return got;
}

TEST_F(OutputRoutesTest, AWithdrawnPermissionCutsARunningRelayWithinOneBlock) {
  MediaTable table;
  const std::string path = std::string("/media/") + kA + "/live/part-1700000001.ts";
  const struct {
    const char* why;
    std::function<void()> withdraw;
  } cuts[] = {
      {"deselected", [&] { select({kB}); }},
      {"forgotten",
       [&] {
         center_->change({{"action", "forget"}, {"id", kA}});
       }},
      {"output revoked",
       [&] {
         center_->change({{"action", "revoke-output"}});
       }},
      {"expired",
       [&] {
         center_->edit([&](Value& data) {
           for (Value& row : data["sources"])
             if (row["id"] == kA) row["expires"] = zivora::unix_now() - 1;
         });
       }},
  };
  for (const auto& c : cuts) {
    center_->edit([&](Value& data) { data["sources"] = Value::array(); });
    pair(kA, table.address());
    pair(kB, table.address());
    select({kA});
    table.stream("live/part-1700000001.ts", 160);  // 10 MiB
    table.allow(2);
    std::size_t body_before_cut = 0;
    const std::string got = raw_get(port_, path, center_->output(), &body_before_cut, [&] {
      c.withdraw();
      table.allow(1 << 20);
    });
    const std::size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << c.why;
    EXPECT_TRUE(std::regex_search(got.substr(0, head), std::regex(R"(^HTTP/1\.[01] 200 )")))
        << c.why << got.substr(0, head);
    EXPECT_NE(got.find("Content-Length: 10485760"), std::string::npos) << c.why;
    const std::size_t body = got.size() - head - 4;
    EXPECT_LE(body, body_before_cut + 65536) << c.why;
    EXPECT_EQ(got.find("HTTP/1.", 1), std::string::npos) << c.why;
  }
}

// Each wait for the table is bounded, not the relay: a body that a table
// on a slow link sends block by block, and its reader takes about 30 s to
// read, arrives whole, while a table that falls silent for the bound is cut;
// both at once.
TEST_F(OutputRoutesTest, ARelayEndsWhenTheTableFallsSilentNeverBecauseItsBodyIsLong) {
  MediaTable steady;
  MediaTable stalling;
  pair(kA, steady.address());
  pair(kB, stalling.address());
  select({kA, kB});
  const std::string segment = "live/part-1700000001.ts";
  constexpr int kBlocks = 128;  // 8 MiB
  steady.stream(segment, kBlocks);
  stalling.stream(segment, kBlocks);
  stalling.allow(2);
  const std::string token = "Authorization: Bearer " + center_->output() + "\r\n";

  auto cut = std::async(std::launch::async, [&] {
    return zivora::testing::paced_get(port_, "/media/" + std::string(kB) + "/" + segment, token,
                                      65536, 0ms);
  });
  // About five blocks a second from the table; the reader takes 256 KiB a
  // second.
  std::atomic<bool> relayed{false};
  std::thread link([&] {
    for (int block = 0; block < kBlocks && !relayed; ++block) {
      steady.allow(1);
      std::this_thread::sleep_for(200ms);
    }
  });
  const std::string paced = zivora::testing::paced_get(
      port_, "/media/" + std::string(kA) + "/" + segment, token, 32768, 125ms);
  relayed = true;
  link.join();
  EXPECT_NE(paced.find("Content-Length: 8388608"), std::string::npos) << paced.substr(0, 300);
  EXPECT_EQ(zivora::testing::body_size(paced), std::optional<std::size_t>(kBlocks * 65536));

  // Silent after two blocks: the Center ends the answer short of its length.
  ASSERT_EQ(cut.wait_for(60s), std::future_status::ready) << "never cut";
  const std::string stalled = cut.get();
  EXPECT_NE(stalled.find("Content-Length: 8388608"), std::string::npos) << stalled.substr(0, 300);
  EXPECT_LE(zivora::testing::body_size(stalled).value_or(0), 2u * 65536);
  stalling.allow(kBlocks);
}

TEST_F(OutputRoutesTest, AnOutputReadingSlowlyIsNeverCutByItsTable) {
  // The table's writes wait only a few seconds for a take, so that a table
  // starved while the Center holds a slow reader's bytes shows within
  // seconds; every row reads slowly for longer than that.
  MediaTable impatient(15s);
  pair(kA, impatient.address());
  select({kA});
  const std::string segment = "live/part-1700000001.ts";
  constexpr int kBlocks = 128;  // 8 MiB
  impatient.stream(segment, kBlocks);
  impatient.allow(kBlocks);
  std::string body;
  for (int i = 0; i < kBlocks; ++i) body += MediaTable::streamed_block(i);
  const std::string ask = "GET /media/" + std::string(kA) + "/" + segment +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nAuthorization: Bearer " + center_->output() + "\r\n\r\n";
  EXPECT_EQ(zivora::testing::slow_reader_failures(port_, ask, {1024, 30 * 1024}, body, 20s),
            std::vector<std::string>());
}

// A central guard that grants every permission but those refused, and
// keeps each permission asked with the table it was asked for.
class RuledGuard : public zivora::accounts::AccessGuard {
 public:
  Value check(const std::string& permission,
              const std::optional<zivora::accounts::TableBinding>& table) override {
    std::lock_guard guard(mutex_);
    asked_.push_back(permission + " " + (table ? table->table + "/" + table->binding_id : "-"));
    if (refused_.contains(permission))
      throw zivora::contract::Fault(403, "PERMISSION_DENIED", "Permiso retirado");
    return Value::object();
  }
  void poll() override {}
  void invalidate() override {}
  Value public_record() override { return Value::object(); }

  void refuse(std::set<std::string> permissions) {
    std::lock_guard guard(mutex_);
    refused_ = std::move(permissions);
  }
  std::vector<std::string> asked() {
    std::lock_guard guard(mutex_);
    return std::exchange(asked_, {});
  }

 private:
  std::mutex mutex_;
  std::set<std::string> refused_;   // guarded by mutex_
  std::vector<std::string> asked_;  // guarded by mutex_
};

// A central session that is only its guard.
class GuardOnlySession : public zivora::testing::IdleSession {
 public:
  zivora::accounts::AccessGuard& access() const override { return guard; }

  mutable RuledGuard guard;
};

TEST_F(OutputRoutesTest, UnderACentralGuardEveryBlockAsksBothPermissionsForTheTable) {
  GuardOnlySession* session = nullptr;
  Center center(dir_ / "central", sealer_.protector(), false, 3.0, Value{{"profileId", "prueba"}},
                [&](Center&, const Value&) {
                  auto made = std::make_unique<GuardOnlySession>();
                  session = made.get();
                  return made;
                });
  zivora::http::Server server(zivora::center::listener_options(0),
                              zivora::center::listener_handler(center, [] {}));
  server.start();
  MediaTable table;
  const auto central_row = [&](const std::string& id, bool bound) {
    Value row{{"id", id},
              {"name", "Mesa"},
              {"address", table.address()},
              {"serverId", "srv-" + id},
              {"tableId", "mesa-" + id},
              {"expires", zivora::unix_now() + 3600},
              {"token", sealer_.protector()("token-" + id, false)}};
    if (bound) {
      row["centralTableId"] = "central-" + id;
      row["centralInstallationId"] = "instalacion";
      row["centralDeviceId"] = "equipo";
      row["centralBindingId"] = "vinculo";
    }
    return row;
  };
  center.edit([&](Value& data) {
    data["sources"] = Value::array({central_row(kA, true), central_row(kB, false)});
    data["selected"] = Value::array({kA, kB});
  });
  const std::string segment = "live/part-1700000001.ts";
  table.answer(segment, {200, {{"Content-Type", "video/mp2t"}}, "G"});
  const auto get = [&](const std::string& id) {
    return zivora::testing::fetch_local(server.port(), "GET", "/media/" + id + "/" + segment,
                                        {{"Authorization", "Bearer " + center.output()}});
  };

  ASSERT_EQ(get(kA).status, 200);
  const std::string binding = std::string("central-") + kA + "/vinculo";
  const std::vector<std::string> asked = session->guard.asked();
  for (const char* permission : {"broadcast.view", "broadcast.output.read"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), std::string(permission) + " " + binding),
              asked.end())
        << permission;

  // Refused before the table is called: either permission, or a table
  // without its central binding.
  const std::size_t called = table.seen().size();
  const struct {
    const char* id;
    std::set<std::string> refused;
  } refusals[] = {{kA, {"broadcast.view"}}, {kA, {"broadcast.output.read"}}, {kB, {}}};
  for (const auto& c : refusals) {
    session->guard.refuse(c.refused);
    const Reply refused = get(c.id);
    EXPECT_EQ(refused.status, 403) << c.id;
    EXPECT_EQ(refused.error(), "Salida sin permiso vigente") << c.id;
  }
  EXPECT_EQ(table.seen().size(), called);

  // Withdrawn while the segment flows: the copy ends within one block.
  session->guard.refuse({});
  table.stream(segment, 160);
  table.allow(2);
  std::size_t body_before_cut = 0;
  const std::string got = raw_get(server.port(), "/media/" + std::string(kA) + "/" + segment,
                                  center.output(), &body_before_cut, [&] {
                                    session->guard.refuse({"broadcast.output.read"});
                                    table.allow(1 << 20);
                                  });
  const std::size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_NE(got.find("Content-Length: 10485760"), std::string::npos);
  EXPECT_LE(got.size() - head - 4, body_before_cut + 65536);
  server.stop();
}

TEST_F(OutputRoutesTest, ReplayCommandsReadTheTableFirstAndSendItsRevision) {
  FakeTable table;
  pair(kA, table.address());
  table.answer("state", 200, {{"mode", "live"}, {"revision", 7}});
  table.answer("control", 200, {{"mode", "clip"}, {"revision", 8}});
  const std::string control = center_->control();

  const struct {
    Value body;
    std::string sent;  // the control payload, empty when none goes out
  } accepted[] = {
      {{{"id", kA}, {"command", "recent"}},
       R"({"action": "recent", "revision": 7, "seconds": 15})"},
      {{{"id", kA}, {"command", "recent"}, {"value", 5}},
       R"({"action": "recent", "revision": 7, "seconds": 5})"},
      {{{"id", kA}, {"command", "recent"}, {"value", 120}},
       R"({"action": "recent", "revision": 7, "seconds": 120})"},
      {{{"id", kA}, {"command", "pause"}, {"value", 3}}, R"({"action": "pause", "revision": 7})"},
      {{{"id", kA}, {"command", "live"}}, R"({"action": "live", "revision": 7})"},
      {{{"id", kA}, {"command", "seek"}}, R"({"action": "seek", "revision": 7, "value": null})"},
      {{{"id", kA}, {"command", "rate"}, {"value", 0.5}},
       R"({"action": "rate", "revision": 7, "value": 0.5})"},
  };
  for (const auto& c : accepted) {
    const std::size_t before = table.seen().size();
    const Reply answer = post("/api/control", c.body, control);
    EXPECT_EQ(answer.status, 200) << c.body << answer.body;
    EXPECT_EQ(answer.json(), (Value{{"mode", "clip"}, {"revision", 8}}));
    const auto seen = table.seen();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].method + " " + seen[before].route, "GET state");
    EXPECT_EQ(seen[before + 1].method + " " + seen[before + 1].route, "POST control");
    EXPECT_EQ(seen[before + 1].body, c.sent);
    EXPECT_EQ(seen[before + 1].headers.get("Authorization"), std::string("Bearer token-") + kA);
  }

  const struct {
    Value body;
    int status;
    std::string error;
  } refused[] = {
      {{{"id", kA}, {"command", "recent"}, {"value", 4}}, 422, "Elige entre 5 y 120 segundos"},
      {{{"id", kA}, {"command", "recent"}, {"value", 121}}, 422, "Elige entre 5 y 120 segundos"},
      {{{"id", kA}, {"command", "recent"}, {"value", 15.5}}, 422, "Elige entre 5 y 120 segundos"},
      {{{"id", kA}, {"command", "recent"}, {"value", 15.0}}, 422, "Elige entre 5 y 120 segundos"},
      {{{"id", kA}, {"command", "recent"}, {"value", "15"}}, 422, "Elige entre 5 y 120 segundos"},
      {{{"id", kA}, {"command", "recent"}, {"value", true}}, 422, "Elige entre 5 y 120 segundos"},
      {{{"id", kA}, {"command", "recent"}, {"value", -10}}, 422, "Elige entre 5 y 120 segundos"},
      {{{"id", kA}, {"command", "stop"}}, 403, "Solo se permite controlar repeticiones"},
      {{{"id", kA}}, 403, "Solo se permite controlar repeticiones"},
  };
  for (const auto& c : refused) {
    const std::size_t before = table.seen().size();
    const Reply answer = post("/api/control", c.body, control);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.error(), c.error) << c.body;
    // The state was read, nothing was sent.
    EXPECT_EQ(table.routes().size(), before + 1) << c.body;
    EXPECT_EQ(table.routes().back(), "GET state");
  }

  EXPECT_EQ(post("/api/control", {{"id", "nadie"}, {"command", "live"}}, control).error(),
            "Mesa no autorizada");
  EXPECT_EQ(post("/api/control", {{"id", kA}, {"command", "live"}}, center_->output()).status, 401);
  table.answer("control", 409,
               {{"error", "El control cambió en otra pantalla; vuelve a intentar"}});
  const Reply stale = post("/api/control", {{"id", kA}, {"command", "play"}}, control);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error(), "El control cambió en otra pantalla; vuelve a intentar");
  table.answer("state", 200, {{"mode", "live"}});
  EXPECT_EQ(post("/api/control", {{"id", kA}, {"command", "play"}}, control).status, 503);
  table.stop();
  const Reply silent = post("/api/control", {{"id", kA}, {"command", "stop"}}, control);
  EXPECT_EQ(silent.status, 503);
  EXPECT_EQ(silent.error(), kNoAnswer);
}

TEST_F(OutputRoutesTest, AQuickReplayGoesToTheTableUnlessTheCentersCopyHoldsItUpToNow) {
  FakeTable table;
  pair(kA, table.address());
  const std::string control = center_->control();
  // The Center copies this table's buffer: three 2-second chunks, 6 s.
  Value segments = Value::array();
  for (int i = 0; i < 3; ++i) {
    const std::string key = std::string(23, '0') + std::to_string(i);
    const std::string bytes =
        "\x1A\x45\xDF\xA3"
        "chunk";
    segments.push_back({{"key", key}, {"start", 2.0 * i}, {"end", 2.0 * i + 2}, {"bytes", 9}});
    table.answer_text("buffer/" + key + ".webm", 200, bytes);
  }
  const auto manifest = [&](double recorded_end) {
    table.answer("buffer", 200,
                 {{"version", 1},
                  {"sessionId", "0123456789abcdef0123456789abcdef"},
                  {"segments", segments},
                  {"latestRecordedEnd", recorded_end},
                  {"error", ""}});
  };
  manifest(6.0);
  center_->buffer.sync({{"id", kA}, {"address", table.address()}}, std::string("token-") + kA);
  ASSERT_TRUE(center_->buffer.capable(kA));
  // The table's replay ends at once, without a clip.
  table.answer("control", 200, {{"mode", "live"}, {"busy", true}});

  const Value recording = {{"status", "recording"}, {"active", true}, {"ready", true}};
  const Value starting = {{"status", "starting"}, {"active", true}, {"ready", false}};
  const Value stopped = {{"status", "closed"}, {"active", false}, {"ready", false}};
  using Routes = std::vector<std::string>;
  // What the table is asked: the command's own state read, then, off the
  // request, the copy's manifest and, when the table cuts, its state again
  // and the command.
  const Routes by_center{"GET state", "GET buffer"};
  const Routes by_table{"GET state", "GET buffer", "GET state", "POST control", "GET state"};
  const Routes unasked{"GET state"};
  const struct {
    Value recording;
    int seconds;
    double recorded_end;  // the table's, as its manifest tells at the command
    int status;
    std::string cut_by;  // "center", "table", or the refusal's message
    Routes asked;
  } cases[] = {
      {recording, 5, 6.0, 200, "center", by_center},
      // The newest part is recorded but not yet a chunk: still current.
      {recording, 5, 8.0, 200, "center", by_center},
      // Two parts behind: the copy's replay would be older than asked.
      {recording, 5, 10.0, 200, "table", by_table},
      // Too little copied for 10 s or a minute: the table has recorded and
      // cuts it.
      {recording, 10, 6.0, 200, "table", by_table},
      {recording, 60, 6.0, 200, "table", by_table},
      // Beyond the copy's minute the table always cuts it.
      {recording, 61, 6.0, 200, "table", {"GET state", "GET state", "POST control", "GET state"}},
      // Neither can yet: the first seconds of a lease.
      {starting, 10, 6.0, 409, "Preparando el búfer de esta mesa. Espera unos segundos.", unasked},
      {starting, 5, 6.0, 200, "center", unasked},
      {stopped, 10, 6.0, 403, "Esta mesa no tiene una grabación autorizada disponible para repetir",
       unasked},
      {nullptr, 10, 6.0, 403, "Esta mesa no tiene una grabación autorizada disponible para repetir",
       unasked},
  };
  for (const auto& c : cases) {
    Value state{{"mode", "live"}, {"revision", 7}};
    if (!c.recording.is_null()) state["recording"] = c.recording;
    table.answer("state", 200, state);
    manifest(c.recorded_end);
    // Back to live, so no replay of the Center is still preparing.
    ASSERT_EQ(post("/api/control", {{"id", kA}, {"command", "live"}}, control).status, 200);
    // Two jobs at most prepare at once; an earlier row's may still run.
    std::size_t before = 0;
    Reply answer;
    eventually([&] {
      before = table.seen().size();
      answer =
          post("/api/control", {{"id", kA}, {"command", "recent"}, {"value", c.seconds}}, control);
      return answer.status != 429;
    });
    const std::string why = c.recording.dump() + " " + std::to_string(c.seconds) + " up to " +
                            std::to_string(c.recorded_end);
    EXPECT_EQ(answer.status, c.status) << why << answer.body;
    const auto asked = [&] {
      const Routes routes = table.routes();
      return Routes(routes.begin() + before, routes.end());
    };
    if (c.status != 200) {
      EXPECT_EQ(answer.error(), c.cut_by) << why;
      EXPECT_EQ(asked(), c.asked) << why;
      continue;
    }
    // Answered at once, by the Center, while the replay is prepared.
    EXPECT_EQ(answer.json()["busy"], true) << why;
    EXPECT_EQ(answer.json().value("instanceId", ""), center_->buffer.instance()) << why;
    // Over, without a clip either way: the stand-in's chunks are no video,
    // and its replay ends with none.
    Value shown;
    EXPECT_TRUE(eventually([&] {
      shown = center_->buffer.overlay(kA, Value::object());
      return !shown.value("busy", true);
    })) << why;
    EXPECT_NE(shown.value("error", ""), "") << why;
    EXPECT_EQ(asked(), c.asked) << why;
    if (c.cut_by == "table") {
      const auto seen = table.seen();
      const auto command = std::find_if(seen.begin() + before, seen.end(),
                                        [](const auto& call) { return call.route == "control"; });
      ASSERT_NE(command, seen.end()) << why;
      EXPECT_EQ(command->body, R"({"action": "recent", "revision": 7, "seconds": )" +
                                   std::to_string(c.seconds) + "}")
          << why;
    }
  }

  // A synchronisation under way, as the maintenance pass runs one, holds
  // the table's copy while its manifest travels: the command answers
  // meanwhile, and the replay waits for the copy off the request.
  table.answer("state", 200, {{"mode", "live"}, {"revision", 7}, {"recording", recording}});
  manifest(6.0);
  const auto manifests = [&] {
    const Routes routes = table.routes();
    return std::count(routes.begin(), routes.end(), "GET buffer");
  };
  const auto asked_before = manifests();
  table.hold("buffer");
  std::atomic<bool> synchronised{false};
  std::thread pass([&] {
    try {
      center_->buffer.sync({{"id", kA}, {"address", table.address()}}, std::string("token-") + kA);
    } catch (const std::exception&) {
      // Only its end matters here.
    }
    synchronised = true;
  });
  ASSERT_TRUE(eventually([&] { return manifests() > asked_before; }));
  const Reply answered =
      post("/api/control", {{"id", kA}, {"command", "recent"}, {"value", 5}}, control);
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.json()["busy"], true);
  EXPECT_FALSE(synchronised) << "the command waited for the synchronisation";
  table.release_all();
  pass.join();
  EXPECT_TRUE(eventually(
      [&] { return !center_->buffer.overlay(kA, Value::object()).value("busy", true); }));
}

TEST_F(OutputRoutesTest, ReadinessAsksTheSelectedTableWhetherReplaysAreAllowed) {
  FakeTable table;
  pair(kA, table.address());
  pair(kB, table.address());
  select({kA});
  const Value body{{"id", kA}, {"clipId", kClip}};

  table.answer("state", 200, {{"mode", "clip"}, {"bufferAllowed", true}});
  const Reply ready = post("/api/ready", body, center_->output());
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body, R"({"ready": false})");
  table.answer("state", 200, {{"mode", "clip"}});
  EXPECT_EQ(post("/api/ready", body, center_->control()).status, 200);
  table.answer("state", 200, {{"bufferAllowed", false}});
  EXPECT_EQ(post("/api/ready", body, center_->output()).error(),
            "La repetición ya no está autorizada");

  const std::size_t asked = table.seen().size();
  for (const Value& id : {Value(kB), Value("nadie"), Value(7), Value()}) {
    const Reply refused = post("/api/ready", {{"id", id}, {"clipId", kClip}}, center_->output());
    EXPECT_EQ(refused.status, 403) << id;
    EXPECT_EQ(refused.error(), "Mesa fuera de la salida seleccionada");
  }
  EXPECT_EQ(table.seen().size(), asked);
}

}  // namespace
