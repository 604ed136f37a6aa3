#include "common/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/http_admission.h"
#include "common/http_request_reader.h"
#include "common/paced_relay.h"
#include "common/random.h"
#include "common/sha256.h"
#include "platform/socket_relay.h"
#include "support/crowd.h"
#include "support/eventually.h"
#include "support/loopback_connection.h"
#include "support/loopback_identity.h"
#include "support/paced_reader.h"
#include "support/sanitized_build.h"

namespace zivora::http {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A blocking loopback TCP client that sees the exact bytes of an answer.
// Every wait is bounded by a receive timeout, so a faulty server fails the
// test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~RawClient() { close(); }

  bool connected() const { return connected_; }

  std::uint16_t local_port() const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(std::size_t(sent));
    }
    return true;
  }

  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the server closes (or 10 s of silence).
  std::string read_all() {
    std::string out;
    char chunk[65536];
    for (;;) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      out.append(chunk, std::size_t(got));
    }
    return out;
  }

  std::string read_at_least(std::size_t count) {
    std::string out;
    char chunk[4096];
    while (out.size() < count) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      out.append(chunk, std::size_t(got));
    }
    return out;
  }

  // True when the server has closed the connection (end of stream or reset)
  // without sending anything more; false on 10 s of silence.
  bool closed_by_server() {
    char byte;
    ssize_t got = ::recv(fd_, &byte, 1, 0);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Non-blocking check used while trickling.
  bool closed_now() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string body_of(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class HttpServerTest : public ::testing::Test {
 protected:
  Server& serve(Handler handler, ServerOptions options = {}) {
    options.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    servers_.push_back(std::make_unique<Server>(std::move(options), std::move(handler)));
    servers_.back()->start();
    return *servers_.back();
  }

  // A server that answers 200 with no body and counts what it handled.
  Server& serve_counting(std::atomic<int>& handled, ServerOptions options) {
    return serve(
        [&handled](Request&, Response& r) {
          ++handled;
          r.send(200, {}, "");
        },
        std::move(options));
  }

  void TearDown() override {
    for (auto& server : servers_) {
      server->stop();
      EXPECT_TRUE(server->wait_for_connections(10s));
    }
  }

  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::mutex log_mutex_;
  std::vector<std::string> log_;
  // Last: their handlers and logs use the members above.
  std::vector<std::unique_ptr<Server>> servers_;
};

std::string exchange(std::uint16_t port, const std::string& request) {
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  client.send(request);
  return client.read_all();
}

TEST_F(HttpServerTest, AnswersCarryExactlyTheHandlersStatusAndHeadersInOrder) {
  struct Case {
    std::string path;
    std::function<void(Response&)> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/whole",
       [](Response& r) {
         r.send(200, {{"Zeta", "1"}, {"alpha", "2"}, {"X-Empty", ""}}, "hello");
       },
       "HTTP/1.0 200 OK\r\nZeta: 1\r\nalpha: 2\r\nX-Empty: \r\nContent-Length: 5\r\n\r\nhello"},
      {"/own-length",  // a HEAD-style answer announcing a body it does not send
       [](Response& r) {
         r.send(404, {{"content-length", "99"}, {"B", "2"}}, "");
       },
       "HTTP/1.0 404 Not Found\r\ncontent-length: 99\r\nB: 2\r\n\r\n"},
      {"/repeated",
       [](Response& r) {
         r.send(302, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "");
       },
       "HTTP/1.0 302 Found\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n"},
      {"/unregistered", [](Response& r) { r.send(299, {}, "x"); },
       "HTTP/1.0 299 Unknown\r\nContent-Length: 1\r\n\r\nx"},
      {"/stream",
       [](Response& r) {
         r.start(200, {{"Content-Type", "video/mp2t"}});
         r.write("ab");
         r.write("");
         r.write("cd");
       },
       "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\nabcd"},
  };
  Server& server = serve([&](Request& request, Response& response) {
    for (const auto& c : cases) {
      if (c.path == request.path()) return c.answer(response);
    }
  });
  for (const auto& c : cases) {
    // Keep-alive asked for is not granted: the answer ends with the connection.
    EXPECT_EQ(exchange(server.port(),
                       "GET " + c.path + " HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"),
              c.expected)
        << c.path;
  }
}

TEST_F(HttpServerTest, ServerHeaderOptionLeadsEveryAnswerIncludingRefusals) {
  ServerOptions options;
  options.server_header = "Probe/0.1 Test";
  options.methods = {"GET", "HEAD", "POST"};
  Server& server = serve(
      [](Request&, Response& r) {
        r.send(200, {{"Content-Type", "text/plain"}}, "");
      },
      options);
  const std::regex head(
      "HTTP/1\\.0 (\\d{3}) [^\\r]*\\r\\nServer: Probe/0\\.1 Test\\r\\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} "
      "GMT\\r\\n.*");
  for (const auto& [request, status] :
       std::vector<std::pair<std::string, std::string>>{{"GET / HTTP/1.0\r\n\r\n", "200"},
                                                        {"OPTIONS / HTTP/1.0\r\n\r\n", "501"},
                                                        {"nonsense\r\n\r\n", "400"}}) {
    std::string answer = exchange(server.port(), request);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(answer, match, head, std::regex_constants::match_continuous))
        << answer;
    EXPECT_EQ(match[1], status);
  }
}

TEST_F(HttpServerTest, RequestTellsMethodTargetHeadersBodyAndBothEnds) {
  struct Seen {
    std::string method, target, path, query, host, body, peer;
    std::vector<std::string> multi;
    int version = 0;
    std::uint16_t peer_port = 0, local_port = 0;
    std::optional<std::int64_t> length;
  };
  std::promise<Seen> seen;
  Server& server = serve([&](Request& q, Response& r) {
    seen.set_value({q.method(), q.target(), q.path(), q.query(), q.header("HOST"), q.body(),
                    q.peer_address(), q.headers().get_all("x-multi"), q.version(), q.peer_port(),
                    q.local_port(), q.announced_length().length()});
    r.send(204, {}, "");
  });
  std::string host = "127.0.0.1:" + std::to_string(server.port());
  RawClient client(server.port());
  client.send("POST /api/x?y=1&z=2#frag HTTP/1.1\r\nHost: " + host +
              "\r\nX-Multi: a\r\nx-multi:  b \r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(status_line(client.read_all()), "HTTP/1.0 204 No Content");

  Seen s = seen.get_future().get();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/x?y=1&z=2#frag");
  EXPECT_EQ(s.path, "/api/x");
  EXPECT_EQ(s.query, "y=1&z=2");
  EXPECT_EQ(s.version, 11);
  EXPECT_EQ(s.host, host);
  EXPECT_EQ(s.multi, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.body, "body");
  EXPECT_EQ(s.length, 4);
  EXPECT_EQ(s.peer, "127.0.0.1");
  EXPECT_EQ(s.peer_port, client.local_port());
  EXPECT_EQ(s.local_port, server.port());
}

TEST_F(HttpServerTest, PathAndQueryAreSplitWithoutDecoding) {
  Server& server =
      serve([](Request& q, Response& r) { r.send(200, {}, q.path() + "|" + q.query()); });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/mesa?x=1", "/mesa|x=1"},
      {"/a/b/", "/a/b/|"},
      {"/a%2Fb/../c?q=%20#f", "/a%2Fb/../c|q=%20"},
      {"/x#y?z", "/x|"},
      {"/?", "/|"},
      {"http://example.com:8765/s/tok?k", "/s/tok|k"},
      {"HTTP://example.com", "|"},
      {"*", "*|"},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(body_of(exchange(server.port(), "GET " + target + " HTTP/1.0\r\n\r\n")), expected)
        << target;
  }
}

TEST_F(HttpServerTest, ProtocolRefusalsAreAnsweredByTheServerAlone) {
  std::atomic<int> handled{0};
  ServerOptions options;
  options.methods = {"GET", "HEAD", "POST"};
  options.body_limit = 1000;
  options.header_limit = 16 * 1024;
  Server& server = serve_counting(handled, options);
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;  // empty: closed without an answer
  };
  const std::vector<Case> cases = {
      {"unknown method", "BREW /pot HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"method not allowed here", "OPTIONS / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"methods are case-sensitive", "get / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"garbage", "garbage\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"header without colon", "GET / HTTP/1.0\r\nBad Header\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"length not a number", "POST / HTTP/1.0\r\nContent-Length: 1x\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"request cut inside the headers", "GET / HTTP/1.0\r\nHost: a\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"announced body over the limit, none sent",
       "POST / HTTP/1.0\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.0 413 Payload Too Large"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'x') +
           "\r\n0\r\n\r\n",
       "HTTP/1.0 413 Payload Too Large"},
      {"header block over the limit",
       "GET / HTTP/1.0\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large"},
      {"body cut short", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    client.end_sending();
    std::string answer = client.read_all();
    EXPECT_EQ(status_line(answer), c.status_line) << c.name;
  }
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerTest, OwnersShapeTheRefusalsTheyChooseAndLeaveTheRestPlain) {
  ServerOptions options;
  options.methods = {"GET", "POST"};
  options.header_limit = 16 * 1024;
  options.refusal = [](const Request& request, int status, Response& response) {
    if (status == 431) throw std::runtime_error("no shape for this one");
    if (status != 400) return;
    // Nothing of a head that did not parse reaches the owner.
    const std::string body =
        "{\"refused\": " + std::to_string(status) + ", \"method\": \"" + request.method() + "\"}";
    response.send(422, Headers{{"Content-Type", "application/json"}, {"X-Own", "1"}}, body);
  };
  std::atomic<int> handled{0};
  Server& server = serve_counting(handled, options);
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.0\r\nBad Header\r\n\r\n{}", "HTTP/1.0 422 Unprocessable Entity",
       "{\"refused\": 400, \"method\": \"\"}"},
      // The head parsed; its length is no number.
      {"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n{}", "HTTP/1.0 422 Unprocessable Entity",
       "{\"refused\": 400, \"method\": \"POST\"}"},
      {"POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "HTTP/1.0 413 Payload Too Large",
       "Payload Too Large\n"},
      {"PUT / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", "Not Implemented\n"},
      {"GET / HTTP/1.0\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.0 431 Request Header Fields Too Large", "Request Header Fields Too Large\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(server.port(), c.request);
    EXPECT_EQ(status_line(answer), c.status_line) << c.request.substr(0, 40);
    EXPECT_EQ(body_of(answer), c.body) << c.request.substr(0, 40);
  }
  EXPECT_NE(exchange(server.port(), cases[0].request).find("\r\nX-Own: 1\r\n"), std::string::npos);
  EXPECT_EQ(handled, 0);
  const std::vector<std::string> lines = log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("no shape for this one") != std::string::npos;
                          }),
            1);
}

TEST_F(HttpServerTest, EveryAnswerIsAnnouncedBeforeItsStatusLine) {
  std::mutex mutex;
  std::vector<std::string> announced;  // "<status> <target> <peer>"
  ServerOptions options;
  options.methods = {"GET", "POST"};
  options.on_answer = [&](const Request& request, int status) {
    std::lock_guard lock(mutex);
    announced.push_back(std::to_string(status) + " " + request.target() + " " +
                        request.peer_address());
  };
  Server& server = serve(
      [](Request& q, Response& r) {
        if (q.path() == "/reason") {
          r.send(404, {}, "", "Ruta no disponible");
        } else if (q.path() == "/bad-reason") {
          r.send(404, {}, "", "a\r\nX-Injected: 1");
        } else if (q.path() == "/stream") {
          r.start(200, {});
          r.write("ab");
        }
        // Anything else: no answer, nothing announced.
      },
      options);
  EXPECT_EQ(exchange(server.port(), "GET /reason?x HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 404 Ruta no disponible\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(status_line(exchange(server.port(), "GET /bad-reason HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 500 Internal Server Error");
  EXPECT_EQ(exchange(server.port(), "GET /stream HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nab");
  EXPECT_EQ(exchange(server.port(), "GET /silent HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(status_line(exchange(server.port(), "PUT /put HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(status_line(exchange(server.port(), "garbage\r\n\r\n")), "HTTP/1.0 400 Bad Request");
  std::lock_guard lock(mutex);
  EXPECT_EQ(announced,
            (std::vector<std::string>{"404 /reason?x 127.0.0.1", "500 /bad-reason 127.0.0.1",
                                      "200 /stream 127.0.0.1", "501 /put 127.0.0.1", "400  "}));
}

TEST_F(HttpServerTest, OnlyTheFirstOfPipelinedRequestsIsAnswered) {
  std::atomic<int> handled{0};
  Server& server = serve([&](Request& q, Response& r) {
    ++handled;
    r.send(200, {}, q.path());
  });
  std::string answer = exchange(
      server.port(), "GET /one HTTP/1.1\r\nHost: a\r\n\r\nGET /two HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n/one");
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, HandlerFailuresAndSilence) {
  Server& server = serve([](Request& q, Response& r) {
    if (q.path() == "/throw") throw std::runtime_error("boom before answer");
    if (q.path() == "/throw-later") {
      r.start(200, {{"Content-Type", "text/plain"}});
      r.write("partial");
      throw std::runtime_error("boom mid-stream");
    }
    if (q.path() == "/throw-other") throw 42;
    // "/silent": answers nothing.
  });
  struct Case {
    std::string path;
    std::string answer_prefix;
    std::string exact;  // when set, the whole answer
  };
  const std::vector<Case> cases = {
      {"/throw", "HTTP/1.0 500 Internal Server Error\r\n", ""},
      {"/throw-other", "HTTP/1.0 500 Internal Server Error\r\n", ""},
      {"/throw-later", "", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\npartial"},
      {"/silent", "", ""},
  };
  for (const auto& c : cases) {
    std::string answer = exchange(server.port(), "GET " + c.path + " HTTP/1.0\r\n\r\n");
    if (!c.answer_prefix.empty()) {
      EXPECT_EQ(answer.substr(0, c.answer_prefix.size()), c.answer_prefix) << c.path;
    } else {
      EXPECT_EQ(answer, c.exact) << c.path;
    }
  }
  auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("boom before answer"), std::string::npos);
  EXPECT_NE(lines[0].find("GET /throw"), std::string::npos);
}

TEST_F(HttpServerTest, AnswerMisuseIsRefused) {
  std::promise<std::vector<std::string>> errors;
  Server& server = serve([&](Request&, Response& r) {
    std::vector<std::string> caught;
    auto attempt = [&](const char* name, auto action) {
      try {
        action();
      } catch (const std::invalid_argument&) {
        caught.push_back(std::string(name) + ":invalid");
      } catch (const std::logic_error&) {
        caught.push_back(std::string(name) + ":logic");
      }
    };
    attempt("write-before-start", [&] { r.write("x"); });
    attempt("header-injection", [&] { r.send(200, {{"X", "a\r\nEvil: 1"}}, ""); });
    attempt("bad-name", [&] { r.send(200, {{"Bad Name", "1"}}, ""); });
    attempt("bad-status", [&] { r.send(1000, {}, ""); });
    EXPECT_FALSE(r.started());
    r.send(200, {}, "ok");
    attempt("second-answer", [&] { r.send(200, {}, ""); });
    attempt("start-after-send", [&] { r.start(200, {}); });
    errors.set_value(caught);
  });
  EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(errors.get_future().get(),
            (std::vector<std::string>{"write-before-start:logic", "header-injection:invalid",
                                      "bad-name:invalid", "bad-status:invalid",
                                      "second-answer:logic", "start-after-send:logic"}));
}

TEST_F(HttpServerTest, SilentAndTricklingClientsAreCutOff) {
  std::atomic<int> handled{0};
  ServerOptions options;
  options.request_timeout = 300ms;
  Server& server = serve_counting(handled, options);

  EXPECT_EQ(ServerOptions{}.request_timeout, 15s);

  const auto connected_at = std::chrono::steady_clock::now();
  RawClient silent(server.port());
  EXPECT_TRUE(silent.closed_by_server());
  // Counted from the acceptance, which follows the connection.
  EXPECT_GE(std::chrono::steady_clock::now() - connected_at, 290ms);

  RawClient trickler(server.port());
  trickler.send("GET / HTTP/1.0\r\n");
  bool cut_off = false;
  for (int i = 0; i < 400 && !cut_off; ++i) {
    cut_off = !trickler.send("X-Slow: y\r\n") || trickler.closed_now();
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(cut_off);
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerTest, StreamWritesFailOnceTheClientLeaves) {
  std::promise<std::size_t> written;
  Server& server = serve([&](Request& q, Response& r) {
    if (q.path() == "/after") return void(r.send(200, {}, "still serving"));
    std::string chunk(64 * 1024, 'v');
    std::size_t total = 0;
    if (r.start(200, {{"Content-Type", "video/mp2t"}})) {
      while (r.write(chunk)) total += chunk.size();
    }
    EXPECT_FALSE(r.write("more"));  // stays failed
    written.set_value(total);
  });
  {
    RawClient viewer(server.port());
    viewer.send("GET /live HTTP/1.0\r\n\r\n");
    EXPECT_EQ(viewer.read_at_least(1000).substr(0, 17), "HTTP/1.0 200 OK\r\n");
  }
  auto result = written.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_GT(result.get(), 0u);
  EXPECT_EQ(body_of(exchange(server.port(), "GET /after HTTP/1.0\r\n\r\n")), "still serving");
}

TEST_F(HttpServerTest, StopClosesTheListenerWithoutWaitingForClients) {
  ServerOptions options;
  options.request_timeout = 60s;  // the idle client would otherwise hold on
  std::promise<bool> stream_ended;
  auto server = std::make_unique<Server>(options, [&](Request&, Response& r) {
    r.start(200, {});
    while (r.write("tick")) std::this_thread::sleep_for(5ms);
    stream_ended.set_value(r.stopping());
  });
  server->start();
  std::uint16_t port = server->port();

  RawClient idle(port);
  RawClient viewer(port);
  viewer.send("GET /live HTTP/1.0\r\n\r\n");
  ASSERT_FALSE(viewer.read_at_least(30).empty());

  server->stop();
  // Accepted, so answered: the stop is its answer.
  EXPECT_EQ(status_line(idle.read_all()), "HTTP/1.0 503 Service Unavailable");
  auto ended = stream_ended.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_TRUE(server->wait_for_connections(10s));
  EXPECT_EQ(server->active_connections(), 0u);
  EXPECT_FALSE(RawClient(port).connected());

  // The port is free again at once for a new listener.
  ServerOptions again;
  again.port = port;
  Server next(again, [](Request&, Response& r) { r.send(200, {}, "next"); });
  next.start();
  EXPECT_EQ(body_of(exchange(port, "GET / HTTP/1.0\r\n\r\n")), "next");
  next.stop();
  EXPECT_TRUE(next.wait_for_connections(10s));
}

// Handlers see their owner's members: the server goes only once its
// handlers have, but one that ends its own server does not wait for itself.
TEST_F(HttpServerTest, TheServerEndsAfterItsRunningHandlers) {
  std::atomic<bool> handler_ended{false};
  std::promise<void> entered;
  auto server = std::make_unique<Server>(ServerOptions{}, [&](Request&, Response&) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    handler_ended = true;
  });
  server->start();
  RawClient client(server->port());
  client.send("GET / HTTP/1.0\r\n\r\n");
  entered.get_future().wait();
  server.reset();
  EXPECT_TRUE(handler_ended);

  std::unique_ptr<Server> own;
  std::promise<void> ended_itself;
  own = std::make_unique<Server>(ServerOptions{}, [&](Request&, Response& r) {
    r.send(200, {}, "bye");
    own.reset();
    ended_itself.set_value();
  });
  own->start();
  RawClient self_ender(own->port());
  self_ender.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ended_itself.get_future().wait_for(10s), std::future_status::ready);
}

// A request handed to its thread just as the server ends must not reach the
// handler afterwards: the owner it sees may be gone by then. Clients keep
// sending while each server ends; none of its handlers may start later.
TEST_F(HttpServerTest, NoHandlerStartsOnceTheServerHasEnded) {
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto late = std::make_shared<std::atomic<int>>(0);
  for (int round = 0; round < 60; ++round) {
    ended->store(false);
    const auto answered = std::make_shared<std::atomic<int>>(0);
    auto server = std::make_unique<Server>(ServerOptions{}, [=](Request&, Response& r) {
      if (*ended) ++*late;
      ++*answered;
      r.send(200, {}, "ok");
    });
    server->start();
    const std::uint16_t port = server->port();
    std::atomic<bool> sending{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i)
      clients.emplace_back([&] {
        while (sending) {
          RawClient client(port);
          if (!client.connected()) return;
          // Each waits for its answer, so the listener's queue never
          // fills: a connection it dropped would be tried again only 1 s later.
          client.send("GET / HTTP/1.0\r\n\r\n");
          client.read_all();
        }
      });
    const bool busy = eventually([&] { return *answered >= 30; });
    server.reset();
    ended->store(true);
    sending = false;
    for (std::thread& client : clients) client.join();
    ASSERT_TRUE(busy);
  }
  EXPECT_EQ(*late, 0);
}

TEST_F(HttpServerTest, StopEndsAWriteStalledOnAClientThatDoesNotRead) {
  ServerOptions options;
  options.write_timeout = 60s;  // far beyond the wait below: only the stop may end the write
  std::atomic<std::size_t> written{0};
  std::promise<bool> stream_ended;
  auto server = std::make_unique<Server>(options, [&](Request&, Response& r) {
    const std::string chunk(256 * 1024, 's');
    if (r.start(200, {})) {
      while (r.write(chunk)) written += chunk.size();
    }
    stream_ended.set_value(r.stopping());
  });
  server->start();
  RawClient stalled(server->port());
  stalled.send("GET /live HTTP/1.0\r\n\r\n");
  ASSERT_FALSE(stalled.read_at_least(100).empty());
  // Both sockets' buffers fill up, then the write waits.
  std::size_t seen = 0;
  for (int i = 0; i < 100 && (seen == 0 || written != seen); ++i) {
    seen = written;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(written, seen) << "the writes never stalled";

  server->stop();
  auto ended = stream_ended.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_TRUE(server->wait_for_connections(10s));
}

// A target's connection as a relaying handler sees it: the handler has the
// near end, the target writes into the far one.
class TargetSocket {
 public:
  // Sends `bytes` from the target's side, then ends its sending.
  void send_and_end(const std::string& bytes) {
    (void)::send(connection_.far(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(connection_.far(), SHUT_WR);
  }
  // Sends until end() is called.
  void send_until_ended() {
    const std::string block(256 * 1024, 'r');
    while (::send(connection_.far(), block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
  }
  // Ends the target's side, a send still waiting included.
  void end() { ::shutdown(connection_.far(), SHUT_RDWR); }

  // Relays all the target sends to the answer, until the target ends or the
  // answer fails; false when the answer failed.
  // The target is read between the client's takes, as the gateway does.
  bool relay_to(Response& response) {
    platform::SocketRelay relay;
    bool ended = false;
    while (!ended || relay.held() > 0) {
      std::error_code error;
      const std::size_t taken = ended ? 0 : relay.take(connection_.near(), 1 << 20, error);
      if (error == std::errc::operation_would_block) {
        if (relay.held() == 0) {
          pollfd wait{connection_.near(), POLLIN, 0};
          ::poll(&wait, 1, 1000);
          continue;
        }
      } else if (error || taken == 0) {
        ended = true;
      }
      if (relay.held() > 0 && !response.write_from(relay)) return false;
    }
    return true;
  }

 private:
  testing::LoopbackConnection connection_;
};

TEST_F(HttpServerTest, RelayedBodyBytesReachTheClientUnchanged) {
  std::string body(3 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i % 253);
  TargetSocket target;
  std::thread sender([&] { target.send_and_end(body); });
  Server& server = serve([&](Request&, Response& r) {
    if (r.start(200, {{"Content-Length", std::to_string(body.size())}})) {
      EXPECT_TRUE(target.relay_to(r));
    }
  });
  const std::string answer = exchange(server.port(), "GET /window HTTP/1.0\r\n\r\n");
  sender.join();
  EXPECT_EQ(status_line(answer), "HTTP/1.0 200 OK");
  EXPECT_TRUE(body_of(answer) == body) << body_of(answer).size() << " of " << body.size();
}

TEST_F(HttpServerTest, AnAnswerEndsForTheClientOnceWholeWhileTheHandlerStillWorks) {
  // The gateway's access log and its closing of the target run after the
  // answer; a client must not wait for them to see the answer end.
  const std::string body(300 * 1024, 'w');
  const std::string length = std::to_string(body.size());
  const std::function<bool(Response&)> ways[] = {
      [&](Response& r) { return r.send(200, {}, body); },
      [&](Response& r) {
        return r.start(200, {{"Content-Length", length}}) && r.write(body.substr(0, 1000)) &&
               r.write(body.substr(1000));
      },
      [&](Response& r) {
        TargetSocket target;
        std::thread sender([&] { target.send_and_end(body); });
        const bool relayed = r.start(200, {{"Content-Length", length}}) && target.relay_to(r);
        sender.join();
        return relayed;
      },
  };
  for (const auto& write_answer : ways) {
    std::promise<void> client_saw_end;
    std::promise<bool> handler_saw_client_done;
    Server& server = serve([&](Request&, Response& r) {
      if (!write_answer(r)) return handler_saw_client_done.set_value(false);
      const bool done = client_saw_end.get_future().wait_for(10s) == std::future_status::ready;
      handler_saw_client_done.set_value(done);
    });
    RawClient client(server.port());
    client.send("GET /window HTTP/1.0\r\n\r\n");
    const std::string answer = client.read_all();
    client_saw_end.set_value();
    EXPECT_TRUE(body_of(answer) == body) << body_of(answer).size() << " of " << body.size();
    EXPECT_TRUE(handler_saw_client_done.get_future().get());
  }
}

TEST_F(HttpServerTest, StopEndsARelayedWriteStalledOnAClientThatDoesNotRead) {
  ServerOptions options;
  options.write_timeout = 60s;  // only the stop may end the write
  TargetSocket target;
  std::thread sender([&] { target.send_until_ended(); });
  std::promise<bool> relay_ended;
  auto server = std::make_unique<Server>(options, [&](Request&, Response& r) {
    const bool relayed = r.start(200, {}) && target.relay_to(r);
    relay_ended.set_value(!relayed && r.stopping());
  });
  server->start();
  RawClient stalled(server->port());
  stalled.send("GET /live HTTP/1.0\r\n\r\n");
  ASSERT_FALSE(stalled.read_at_least(100).empty());
  auto ended = relay_ended.get_future();
  EXPECT_EQ(ended.wait_for(1s), std::future_status::timeout) << "the relay did not wait";

  server->stop();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  target.end();
  sender.join();
  EXPECT_TRUE(server->wait_for_connections(10s));
}

TEST_F(HttpServerTest, ListenersShareAHandlerAndEachReportsItsOwnPort) {
  Handler handler = [](Request& q, Response& r) {
    r.send(200, {}, std::to_string(q.local_port()));
  };
  Server& background = serve(handler);
  Server foreground(ServerOptions{}, handler);
  std::thread serving([&] { foreground.serve_forever(); });

  EXPECT_NE(background.port(), foreground.port());
  for (std::uint16_t port : {background.port(), foreground.port()}) {
    EXPECT_EQ(body_of(exchange(port, "GET / HTTP/1.0\r\n\r\n")), std::to_string(port));
  }
  foreground.stop();
  serving.join();  // serve_forever returned
  EXPECT_TRUE(foreground.wait_for_connections(10s));
}

TEST_F(HttpServerTest, BindingRules) {
  Server& first = serve([](Request&, Response&) {});
  ServerOptions same;
  same.port = first.port();
  EXPECT_THROW(Server(same, [](Request&, Response&) {}), std::system_error);

  ServerOptions unusable_tls;
  unusable_tls.tls = TlsIdentity{"not a certificate", "not a key"};
  EXPECT_THROW(Server(unusable_tls, [](Request&, Response&) {}), std::invalid_argument);

  ServerOptions named;
  named.host = "localhost";
  Server by_name(named, [](Request&, Response&) {});
  EXPECT_EQ(by_name.host(), "127.0.0.1");
}

TEST_F(HttpServerTest, ServesIpv6Loopback) {
  ServerOptions options;
  options.host = "::1";
  std::promise<std::string> peer;
  std::unique_ptr<Server> server;
  try {
    server = std::make_unique<Server>(options, [&](Request& q, Response& r) {
      peer.set_value(q.peer_address());
      r.send(200, {}, std::to_string(q.local_port()));
    });
  } catch (const std::system_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  server->start();
  RawClient client(server->port(), true);
  ASSERT_TRUE(client.connected());
  client.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(body_of(client.read_all()), std::to_string(server->port()));
  EXPECT_EQ(peer.get_future().get(), "::1");
  server->stop();
  EXPECT_TRUE(server->wait_for_connections(10s));
}

TEST_F(HttpServerTest, HandlerReadsTheBodyWithItsOwnLimit) {
  ServerOptions options;
  options.read_body_first = false;
  options.request_timeout = 2s;
  Server& server = serve(
      [](Request& q, Response& r) {
        const char* names[] = {"complete", "too-large", "truncated", "malformed"};
        BodyRead result = q.read_body(100);
        r.send(200, {}, std::string(names[int(result)]) + ":" + q.body());
      },
      options);
  struct Case {
    std::string name;
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no body", "GET / HTTP/1.0\r\n\r\n", "complete:"},
      {"within limit", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "complete:hello"},
      {"at limit", "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       "complete:" + std::string(100, 'b')},
      {"announced over limit", "POST / HTTP/1.0\r\nContent-Length: 101\r\n\r\n", "too-large:"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "complete:abc"},
      {"chunked over limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'c') +
           "\r\n0\r\n\r\n",
       "too-large:"},
      {"broken chunks", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed:"},
      {"client stops sending", "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", "truncated:abc"},
      // Every length by the system's one rule, not the parser's.
      {"signed length", "POST / HTTP/1.0\r\nContent-Length: +2\r\n\r\nhello", "complete:he"},
      {"blanks and a sign", "POST / HTTP/1.0\r\nContent-Length:  +3 \r\n\r\nhello", "complete:hel"},
      {"the same length twice",
       "POST / HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: +2\r\n\r\nhi", "complete:hi"},
      {"negative length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\nhello", "too-large:"},
      {"more digits than 64 bits",
       "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", "too-large:"},
      {"letters", "POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\nhello", "malformed:"},
      {"empty length", "POST / HTTP/1.0\r\nContent-Length: \r\n\r\nhello", "malformed:"},
      {"a list", "POST / HTTP/1.0\r\nContent-Length: 2, 2\r\n\r\nhi", "malformed:"},
      {"two lengths", "POST / HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhey",
       "malformed:"},
      {"a length continued on a second line",
       "POST / HTTP/1.0\r\nContent-Length: 2\r\n 0\r\n\r\nhi", "malformed:"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.request);
    client.end_sending();
    EXPECT_EQ(body_of(client.read_all()), c.expected) << c.name;
  }
}

// A handler that judges the Content-Length text itself reads what the client
// wrote, whatever number the parser was given.
TEST_F(HttpServerTest, AHandlerReadsTheLengthTheClientWrote) {
  ServerOptions options;
  options.read_body_first = false;
  Server& server = serve(
      [](Request& q, Response& r) {
        std::string fields;
        for (const auto& [name, value] : q.headers())
          if (iequals(name, "Content-Length")) fields += "[" + value + "]";
        r.send(200, {}, fields);
      },
      options);
  const struct {
    std::string lengths;  // header fields
    std::string seen;
  } cases[] = {
      {"", ""},
      {"Content-Length: 0\r\n", "[0]"},
      {"Content-Length: +0\r\n", "[+0]"},
      {"Content-Length:  -1 \r\n", "[-1]"},
      {"Content-Length: abc\r\n", "[abc]"},
      {"Content-Length: 00\r\n", "[00]"},
      {"content-length: 2\r\nContent-Length: +2\r\n", "[2][+2]"},
      {"Content-Length: 2\r\n 0\r\n", "[2 0]"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send("POST / HTTP/1.1\r\n" + c.lengths + "\r\n");
    client.end_sending();
    EXPECT_EQ(body_of(client.read_all()), c.seen) << c.lengths;
  }
}

// A client that waits for "100 Continue" before its body gets it when the
// body is read, from a handler or from the server itself; one whose request
// is answered without its body gets the answer alone.
TEST_F(HttpServerTest, AClientWaitingToSendItsBodyIsToldToGoOn) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto echo = [](Request& q, Response& r) {
    if (q.path() == "/refuse") {
      r.send(403, {}, "no");
      return;
    }
    q.read_body(100);
    r.send(200, {}, q.body());
  };
  ServerOptions deferred;
  deferred.read_body_first = false;
  const std::uint16_t handler_reads = serve(echo, deferred).port();
  const std::uint16_t server_reads = serve(echo).port();
  const struct {
    const char* name;
    std::uint16_t port;
    std::string head;
    bool interim;
    std::string answer;  // its status line and body
  } cases[] = {
      {"the handler reads", handler_reads,
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true,
       "HTTP/1.0 200 OK|hello"},
      {"the server reads first", server_reads,
       "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", true,
       "HTTP/1.0 200 OK|hello"},
      {"refused before the body", handler_reads,
       "POST /refuse HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false,
       "HTTP/1.0 403 Forbidden|no"},
      {"a length the server refuses", server_reads,
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: -5\r\n\r\n", false,
       "HTTP/1.0 413 Payload Too Large|Payload Too Large\n"},
  };
  for (const auto& c : cases) {
    RawClient client(c.port);
    client.send(c.head);
    if (c.interim) {
      EXPECT_EQ(client.read_at_least(kContinue.size()), kContinue) << c.name;
      client.send("hello");
    }
    const std::string answer = client.read_all();
    EXPECT_EQ(status_line(answer) + "|" + body_of(answer), c.answer) << c.name;
  }
  // Nothing interim for an HTTP/1.0 client, nor for a body sent at once.
  for (const std::string request :
       {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
        "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"}) {
    for (const std::uint16_t port : {handler_reads, server_reads}) {
      const std::string answer = exchange(port, request);
      EXPECT_EQ(status_line(answer) + "|" + body_of(answer), "HTTP/1.0 200 OK|hello") << request;
    }
  }
}

TEST_F(HttpServerTest, DiscardBodyDropsOnlyBodiesWithinItsBound) {
  ServerOptions options;
  options.read_body_first = false;
  Server& server = serve(
      [](Request& q, Response& r) {
        q.discard_body(50, 100ms);
        BodyRead after = q.read_body(1000);
        r.send(403, {}, std::to_string(int(after)) + ":" + q.body());
      },
      options);
  // Dropped: nothing is left to read afterwards.
  EXPECT_EQ(
      body_of(exchange(server.port(), "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789")),
      "0:");
  // Over the bound: left on the connection, still readable.
  std::string big(60, 'z');
  EXPECT_EQ(body_of(exchange(server.port(), "POST / HTTP/1.0\r\nContent-Length: 60\r\n\r\n" + big)),
            "0:" + big);
}

// Threads of this process now.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

using zivora::testing::eventually;
using zivora::testing::sanitized_build;

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != line.npos; });
}

TEST_F(HttpServerTest, ClientsThatSendNoCompleteRequestHoldNoThread) {
  ServerOptions options;
  options.request_timeout = 60s;
  options.client_limit = 200;  // all of them, and the request below, from this one address
  Server& server = serve([](Request&, Response& r) { r.send(200, {}, "ok"); }, options);
  const std::size_t threads_before = thread_count();

  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    if (i % 2 == 1) clients.back()->send("GET / HTTP/1.0\r\nX-Slow: 1\r\n");
  }
  ASSERT_TRUE(eventually([&] { return server.active_connections() == 100; }));
  EXPECT_LE(thread_count(), threads_before + 2);
  EXPECT_EQ(body_of(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n")), "ok");

  clients.clear();
  EXPECT_TRUE(server.wait_for_connections(10s));
}

// Holds each handler that meets it until `count` of them are inside at once.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : count_(count) {}
  // False when the others did not all come within 10 s.
  bool meet() {
    std::unique_lock lock(mutex_);
    ++inside_;
    arrived_.notify_all();
    return arrived_.wait_for(lock, 10s, [&] { return inside_ >= count_; });
  }

 private:
  const int count_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int inside_ = 0;  // guarded by mutex_
};

TEST_F(HttpServerTest, EachRequestHasAThreadAtOnceAndThreadsServeLaterRequests) {
  constexpr int kTogether = 8;
  Rendezvous all_at_once(kTogether);
  std::mutex mutex;
  std::set<pid_t> answering_threads;  // guarded by mutex
  Server& server = serve([&](Request& q, Response& r) {
    {
      std::lock_guard lock(mutex);
      answering_threads.insert(::gettid());
    }
    // Every one of them must be running at the same time to get past here.
    if (q.path() == "/together" && !all_at_once.meet()) return void(r.send(503, {}, "alone"));
    r.send(200, {}, "ok");
  });
  std::vector<std::future<std::string>> together;
  for (int i = 0; i < kTogether; ++i) {
    together.push_back(std::async(std::launch::async, [port = server.port()] {
      return body_of(exchange(port, "GET /together HTTP/1.0\r\n\r\n"));
    }));
  }
  for (auto& answer : together) EXPECT_EQ(answer.get(), "ok");

  // Later requests are answered by threads that were already there.
  std::set<pid_t> threads_before;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    threads_before.insert(std::stoi(task.path().filename().string()));
  {
    std::lock_guard lock(mutex);
    answering_threads.clear();
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(body_of(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n")), "ok");
  }
  std::lock_guard lock(mutex);
  // A thread per request would make all twenty new; a stall on a busy
  // machine may let an idle thread end now and then.
  const auto started = std::count_if(answering_threads.begin(), answering_threads.end(),
                                     [&](pid_t thread) { return !threads_before.count(thread); });
  EXPECT_LE(started, 2);
}

// Threads started for a burst of requests answered at once (those that
// accept and answer, those that answer for the reactor) do not outlive it.
TEST_F(HttpServerTest, TheThreadsOfABurstEndOnceItIsOver) {
  constexpr int kTogether = 8;
  Rendezvous all_at_once(kTogether);
  Server& server = serve([&](Request&, Response& r) {
    if (!all_at_once.meet()) return void(r.send(503, {}, "alone"));
    r.send(200, {}, "ok");
  });
  const std::size_t threads_before = thread_count();
  std::vector<std::future<std::string>> together;
  for (int i = 0; i < kTogether; ++i) {
    // Half send their head in two parts, so that the reactor receives them.
    together.push_back(std::async(std::launch::async, [port = server.port(), i] {
      if (i % 2 == 0) return body_of(exchange(port, "GET / HTTP/1.0\r\n\r\n"));
      RawClient client(port);
      client.send("GET / HTTP/1.0\r\n");
      std::this_thread::sleep_for(50ms);
      client.send("\r\n");
      return body_of(client.read_all());
    }));
  }
  for (auto& answer : together) EXPECT_EQ(answer.get(), "ok");
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }));
  EXPECT_EQ(body_of(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n")), "ok");
}

// "At most 64" bounds the threads a burst leaves idle, not those that
// answer: 160 requests are answered at once, and afterwards at most 64 of
// those threads wait in accept() (at most 64 more for a request the reactor
// hands over). Threads waiting in accept() take connections in turn, so
// requests one after another meet every one of them.
TEST_F(HttpServerTest, ABurstAnsweredAtOnceLeavesAtMost64ThreadsWaiting) {
  constexpr int kTogether = 160;
  constexpr std::size_t kIdleBound = 64;
  Rendezvous all_at_once(kTogether);
  std::mutex mutex;
  std::set<pid_t> later_threads;  // guarded by mutex
  ServerOptions options;
  options.client_limit = kTogether;  // all of them from this one address
  Server& server = serve(
      [&](Request& q, Response& r) {
        if (q.path() == "/together") {
          if (!all_at_once.meet()) return void(r.send(503, {}, "alone"));
        } else {
          std::lock_guard lock(mutex);
          later_threads.insert(::gettid());
        }
        r.send(200, {}, "ok");
      },
      options);
  {
    std::vector<std::future<std::string>> together;
    for (int i = 0; i < kTogether; ++i) {
      together.push_back(std::async(std::launch::async, [port = server.port()] {
        return body_of(exchange(port, "GET /together HTTP/1.0\r\n\r\n"));
      }));
    }
    for (auto& answer : together) EXPECT_EQ(answer.get(), "ok");
  }
  for (int i = 0; i < kTogether; ++i)
    EXPECT_EQ(body_of(exchange(server.port(), "GET /later HTTP/1.0\r\n\r\n")), "ok");
  std::lock_guard lock(mutex);
  EXPECT_LE(later_threads.size(), 2 * kIdleBound);
}

TEST_F(HttpServerTest, AtTheConnectionLimitTheLongestSilentClientMakesRoom) {
  ServerOptions options;
  options.max_connections = 2;
  options.request_timeout = 60s;  // nobody is cut off by time here
  Server& server = serve([](Request& q, Response& r) { r.send(200, {}, q.path()); }, options);
  RawClient oldest(server.port());
  ASSERT_TRUE(eventually([&] { return server.active_connections() == 1; }));
  RawClient newer(server.port());
  ASSERT_TRUE(eventually([&] { return server.active_connections() == 2; }));
  // Both silent past the grace a newcomer's head on its way is given.
  std::this_thread::sleep_for(AdmissionRules{}.silent_grace + 500ms);

  EXPECT_EQ(body_of(exchange(server.port(), "GET /served HTTP/1.0\r\n\r\n")), "/served");
  EXPECT_TRUE(oldest.closed_by_server());
  EXPECT_FALSE(newer.closed_now());
  EXPECT_GE(lines_containing(log(), "connection limit of 2 reached"), 1u);
}

TEST_F(HttpServerTest, AtTheConnectionLimitAnsweredClientsKeepTheirPlace) {
  ServerOptions options;
  options.max_connections = 2;
  options.request_timeout = 60s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  Server& server = serve(
      [&](Request& q, Response& r) {
        if (q.path() != "/hold") return void(r.send(200, {}, "ok"));
        r.start(200, {});
        ++holding;
        released.wait();
        r.write("done");
      },
      options);
  RawClient first(server.port());
  RawClient second(server.port());
  first.send("GET /hold HTTP/1.0\r\n\r\n");
  second.send("GET /hold HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return holding == 2; }));

  // Newcomers are answered beyond the limit or wait their turn; none is
  // closed unanswered, nor are the answers under way.
  std::vector<std::future<std::string>> late;
  for (int i = 0; i < 40; ++i) {
    late.push_back(std::async(std::launch::async, [port = server.port()] {
      return body_of(exchange(port, "GET / HTTP/1.0\r\n\r\n"));
    }));
  }
  for (auto& answer : late) EXPECT_EQ(answer.get(), "ok");
  release.set_value();
  EXPECT_EQ(first.read_all(), "HTTP/1.0 200 OK\r\n\r\ndone");
  EXPECT_EQ(second.read_all(), "HTTP/1.0 200 OK\r\n\r\ndone");
}

TEST_F(HttpServerTest, AtTheConnectionLimitARequestTheServerHasNotReadYetKeepsItsPlace) {
  // Whether the request comes before the reactor has begun receiving it
  // (so it is there when the reactor first looks) or while the reactor is
  // held up.
  for (const bool sent_at_once : {true, false}) {
    SCOPED_TRACE(sent_at_once ? "sent at once" : "sent while the reactor is held up");
    ServerOptions options;
    options.max_connections = 1;
    options.request_timeout = 60s;
    // A log that takes a while (a slow disk) holds the reactor up, as a
    // loaded machine does: the first note of the limit keeps it for longer
    // than the grace a silent connection gets, while a newcomer lines up.
    std::promise<void> stalled;
    std::promise<void> lined_up;
    std::atomic<bool> stalled_once{false};
    options.log = [&](const std::string& line) {
      if (line.find("connection limit") == std::string::npos || stalled_once.exchange(true)) return;
      const auto until = std::chrono::steady_clock::now() + 700ms;
      stalled.set_value();
      lined_up.get_future().wait_for(10s);
      std::this_thread::sleep_until(until);
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    // Here, after all it uses: its end waits for its handlers.
    Server server(options, [&](Request& q, Response& r) {
      if (q.path() != "/hold") return void(r.send(200, {}, q.path()));
      holding = true;
      released.wait_for(20s);
      r.send(200, {}, "held");
    });
    server.start();
    RawClient holder(server.port());
    holder.send("GET /hold HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return holding.load(); }));

    RawClient asking(server.port());
    if (sent_at_once) asking.send("GET /heard HTTP/1.0\r\n\r\n");
    ASSERT_EQ(stalled.get_future().wait_for(10s), std::future_status::ready);
    if (!sent_at_once) asking.send("GET /heard HTTP/1.0\r\n\r\n");
    RawClient newcomer(server.port());
    lined_up.set_value();
    // The newcomer's arrival, dealt with before the reactor reads the
    // request, finds the asking client quiet for long; but its request came.
    EXPECT_EQ(body_of(asking.read_all()), "/heard");
    release.set_value();
    EXPECT_EQ(body_of(holder.read_all()), "held");
  }
}

// Puts the process's descriptor limit back however the test ends.
class LimitRestorer {
 public:
  LimitRestorer() { ::getrlimit(RLIMIT_NOFILE, &original_); }
  ~LimitRestorer() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  // No new descriptor can be opened until restore().
  bool exhaust() {
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    if (lowest_free < 0) return false;
    ::close(lowest_free);
    rlimit lowered = original_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }

 private:
  rlimit original_{};
};

TEST_F(HttpServerTest, AcceptFailuresAreLoggedSparinglyAndRetried) {
  // A sanitizer's runtime opens descriptors of its own at any moment (to
  // check an object's type, to report) and would fail where the server is
  // meant to.
  if (sanitized_build()) GTEST_SKIP() << "a sanitized program needs descriptors of its own";
  // Servers of earlier tests let go of their descriptors on their own
  // threads once their last answers end; one freed later would let the
  // accept below succeed.
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  ASSERT_TRUE(eventually([&] {
    const auto before = open_descriptors();
    std::this_thread::sleep_for(300ms);
    return open_descriptors() == before;
  }));
  Server& server = serve([](Request&, Response& r) { r.send(200, {}, "ok"); });
  // The client's socket exists before descriptors run out, so only the
  // server's end of the connection is missing one.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  timeval timeout{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  {
    LimitRestorer limit;
    ASSERT_TRUE(limit.exhaust());
    const auto exhausted_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(eventually([&] { return lines_containing(log(), "accept failed") > 0; }));
    std::this_thread::sleep_for(500ms);  // several more attempts fail meanwhile
    limit.restore();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - exhausted_at)
                             .count();
    const std::size_t reported = lines_containing(log(), "accept failed");
    EXPECT_GE(reported, 1u);
    EXPECT_LE(reported, static_cast<std::size_t>(seconds) + 1);
  }
  char chunk[4096];
  for (ssize_t got; (got = ::recv(client, chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(got));
  ::close(client);
  EXPECT_EQ(body_of(answer), "ok");
  EXPECT_NE(lines_containing(log(), "Too many open files"), 0u);
}

TEST_F(HttpServerTest, StreamsHoldTheirThreadWhileTheServerGoesOnAnswering) {
  constexpr int kChunks = 64;
  auto chunk = [](int index) { return std::string(64 * 1024, char('a' + index % 26)); };
  std::promise<void> endless_ended;
  Server& server = serve([&](Request& q, Response& r) {
    if (q.path() == "/ping") return void(r.send(200, {}, "pong"));
    r.set_write_timeout(300ms);
    if (!r.start(200, {{"Content-Type", "video/mp2t"}})) return;
    if (q.path() == "/endless") {
      while (r.write(chunk(0))) {
      }
      endless_ended.set_value();
      return;
    }
    for (int i = 0; i < kChunks && r.write(chunk(i)); ++i) {
    }
  });
  // A viewer that stops reading must stall only its own stream.
  RawClient stalled(server.port());
  stalled.send("GET /endless HTTP/1.0\r\n\r\n");

  std::vector<std::future<std::string>> viewers;
  for (int v = 0; v < 4; ++v) {
    viewers.push_back(std::async(std::launch::async, [port = server.port()] {
      RawClient viewer(port);
      viewer.send("GET /live HTTP/1.0\r\n\r\n");
      return viewer.read_all();
    }));
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(body_of(exchange(server.port(), "GET /ping HTTP/1.0\r\n\r\n")), "pong");
  }
  std::string expected = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";
  for (int i = 0; i < kChunks; ++i) expected += chunk(i);
  for (auto& viewer : viewers) {
    const std::string received = viewer.get();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
  }
  EXPECT_EQ(endless_ended.get_future().wait_for(30s), std::future_status::ready);
}

// What the request reader makes of `input` arriving `piece` bytes at a time.
// ---- Pressure: a flood at the limit, silent and trickling clients, clients
// that never read, slow readers and a stop under load, as a venue's network
// puts them. Linux routes all of 127.0.0.0/8 to this machine, so each
// loopback address stands for a client of its own.

using testing::ask;
using testing::at_once;
using testing::connect_from;
using testing::HeldConnections;
using testing::Holding;
using testing::honest_request;
using testing::Manner;

// A head sent this long after the connection is made, as over a network,
// arrives once the server has accepted the connection.
constexpr auto kHeadDelay = 3ms;

// A fresh health probe's status line, from `from`; empty when it got none.
std::string probe(std::uint16_t port, const char* from = "127.0.0.1") {
  const int fd = connect_from(from, port);
  if (fd < 0) return {};
  std::this_thread::sleep_for(kHeadDelay);
  const std::string answer = ask(fd, "GET /health HTTP/1.0\r\n\r\n");
  ::close(fd);
  return status_line(answer);
}

// `count` connections at once, on one thread, each sending a complete GET
// head kHeadDelay after connecting, reading the answer to its end and
// starting again, until destroyed.
class Flood {
 public:
  Flood(std::uint16_t port, std::size_t count)
      : thread_([this, port, count] { run(port, count); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  std::size_t answers() const { return answers_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    int fd = -1;
    std::optional<Clock::time_point> connected_at;
    bool sent = false;
    std::string got;
  };

  static void open(Slot& slot, std::uint16_t port) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(slot.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    slot.connected_at.reset();
    slot.sent = false;
    slot.got.clear();
  }

  void run(std::uint16_t port, std::size_t count) {
    constexpr std::string_view kHead = "GET /flood HTTP/1.0\r\nConnection: close\r\n\r\n";
    std::vector<Slot> slots(count);
    std::vector<pollfd> polls(count);
    for (Slot& slot : slots) open(slot, port);
    char chunk[4096];
    while (!stop_) {
      for (std::size_t i = 0; i < count; ++i) {
        const Slot& slot = slots[i];
        polls[i] = {slot.fd, short(slot.sent ? POLLIN : slot.connected_at ? 0 : POLLOUT), 0};
      }
      (void)::poll(polls.data(), polls.size(), 1);
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 0; i < count; ++i) {
        Slot& slot = slots[i];
        if (!slot.sent && slot.connected_at) {
          if (now - *slot.connected_at < kHeadDelay) continue;
          if (::send(slot.fd, kHead.data(), kHead.size(), MSG_NOSIGNAL) == ssize_t(kHead.size())) {
            slot.sent = true;
          } else {
            open(slot, port);
          }
          continue;
        }
        if (polls[i].revents == 0) continue;
        if (!slot.sent) {
          if (polls[i].revents & (POLLERR | POLLHUP)) {
            open(slot, port);
          } else {
            slot.connected_at = now;
          }
          continue;
        }
        const ssize_t got = ::recv(slot.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
          slot.got.append(chunk, std::size_t(got));
          continue;
        }
        if (got < 0 && errno == EAGAIN) continue;
        if (got == 0 && slot.got.starts_with("HTTP/1.0 200")) ++answers_;
        open(slot, port);
      }
    }
    for (Slot& slot : slots) ::close(slot.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answers_{0};
  std::thread thread_;
};

TEST_F(HttpServerTest, AFloodBeyondTheConnectionLimitLeavesFreshClientsAnswered) {
  Server& server = serve([](Request&, Response& r) { r.send(200, {}, "ok"); });
  Flood flood(server.port(), 500);
  ASSERT_TRUE(eventually([&] { return flood.answers() > 1000; }));
  // From another address: the flood's own holds its share.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(probe(server.port(), "127.0.0.2"), "HTTP/1.0 200 OK") << "probe " << i;
  const std::size_t before = flood.answers();
  EXPECT_TRUE(eventually([&] { return flood.answers() > before + 1000; }))
      << "the flood stopped being answered";
}

// Clients that ask for a large answer and never read it, from the given
// addresses in turn, each with a small receive buffer; kept open.
class NonReaders {
 public:
  NonReaders(std::uint16_t port, std::size_t count, const std::vector<std::string>& from) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = connect_from(from[i % from.size()], port, 20s, 4096);
      if (fd < 0) continue;
      (void)::send(fd, "GET /large HTTP/1.0\r\n\r\n", 23, MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
  }
  ~NonReaders() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t connected() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

TEST_F(HttpServerTest, ClientsThatNeverReadLeaveRoomForAFreshProbe) {
  // Held by the handlers too: an answer its client never reads may still be
  // under way once its row is over.
  const auto large = std::make_shared<const std::string>(19 * 1024 * 1024, 'L');
  struct Row {
    const char* name;
    std::vector<std::string> from;
    const char* probe_from;
  };
  const Row rows[] = {
      {"one address, probe from it", {"127.0.0.1"}, "127.0.0.1"},
      {"one address, probe from another", {"127.0.0.1"}, "127.0.0.200"},
      {"eight addresses",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8",
        "127.0.0.9"},
       "127.0.0.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto large_answers = std::make_shared<std::atomic<int>>(0);
    Server& server = serve([large, large_answers](Request& q, Response& r) {
      if (q.path() != "/large") return void(r.send(200, {}, "ok"));
      ++*large_answers;
      r.send(200, {}, *large);
    });
    NonReaders clients(server.port(), 260, row.from);
    ASSERT_EQ(clients.connected(), 260u);
    ASSERT_TRUE(eventually([&] { return *large_answers >= 64; }));
    // The second a fresh probe may take is the grace of an answer whose
    // client takes nothing: past it, such an answer gives way to a newcomer
    // at once, even to one of the same client holding its share. The probe
    // comes once the answers have been stalled that long (the wait only
    // bounds it from below), and its first try is answered.
    std::this_thread::sleep_for(AdmissionRules{}.stalled_grace + testing::scaled(500ms));
    EXPECT_EQ(probe(server.port(), row.probe_from), "HTTP/1.0 200 OK");
  }
}

// A TLS identity for 127.0.0.1, made once.
const TlsIdentity& loopback_identity() {
  static const TlsIdentity identity = [] {
    const testing::LoopbackIdentity made = testing::make_loopback_identity();
    return TlsIdentity{made.certificate_pem, made.key_pem};
  }();
  return identity;
}

const std::vector<std::string> kTenAnswered(10, "HTTP/1.0 200 OK");

TEST_F(HttpServerTest, AtTheLimitTheLongestSilentMakeRoomForEveryHonestNewcomer) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ServerOptions options;
    options.request_timeout = 60s;  // nobody is cut off by time here
    if (tls) options.tls = loopback_identity();
    Server& server = serve([](Request&, Response& r) { r.send(200, {}, "ok"); }, options);
    // Every place taken by silent connections of eight addresses, none of
    // them holding its share; the newest are taken beyond the limit.
    std::vector<std::unique_ptr<HeldConnections>> crowd;
    for (int from = 10; from < 18; ++from)
      crowd.push_back(std::make_unique<HeldConnections>("127.0.0." + std::to_string(from),
                                                        server.port(), 38, Holding::kSilent));
    ASSERT_TRUE(eventually([&] { return server.active_connections() >= 256; }));
    // All of them silent past the grace a newcomer's head on its way is given.
    std::this_thread::sleep_for(AdmissionRules{}.silent_grace + testing::scaled(500ms));
    for (const testing::HonestManner& row : testing::kHonestManners) {
      SCOPED_TRACE(row.name);
      Manner manner = row.manner;
      manner.tls = tls;
      EXPECT_EQ(at_once(10,
                        [&] {
                          return honest_request("127.0.0.1", server.port(),
                                                "GET /health HTTP/1.0\r\n\r\n", manner);
                        }),
                kTenAnswered);
    }
    EXPECT_GE(lines_containing(log(), "connection limit of 256 reached"), 1u);
  }
}

TEST_F(HttpServerTest, AConnectionWhoseRequestHasBegunIsNeverClosedForRoom) {
  // Two connections hold every place: one has sent the start of its head,
  // or shaken hands over TLS, and then nothing for far longer than the
  // grace of a silent connection. Newcomers crowd in; the two are answered
  // once their request is whole.
  const auto pause = AdmissionRules{}.silent_grace + 500ms;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "the TLS handshake done" : "the head begun");
    ServerOptions options;
    options.max_connections = 2;
    options.request_timeout = 60s;
    if (tls) options.tls = loopback_identity();
    Server& server = serve([](Request& q, Response& r) { r.send(200, {}, q.path()); }, options);
    const auto begun = [&] {
      if (tls)
        return honest_request("127.0.0.1", server.port(), "GET /begun HTTP/1.0\r\n\r\n",
                              {.head_after = 2 * pause, .tls = true});
      RawClient client(server.port());
      client.send("GET /begun HTTP/1.0\r\n");
      std::this_thread::sleep_for(2 * pause);
      client.send("\r\n");
      return status_line(client.read_all());
    };
    std::vector<std::future<std::string>> both;
    for (int i = 0; i < 2; ++i) both.push_back(std::async(std::launch::async, begun));
    ASSERT_TRUE(eventually([&] { return server.active_connections() == 2; }));
    std::this_thread::sleep_for(pause);
    const HeldConnections newcomers("127.0.0.2", server.port(), 40, Holding::kSilent);
    for (auto& answer : both) EXPECT_EQ(answer.get(), "HTTP/1.0 200 OK");
  }
}

TEST_F(HttpServerTest, OneClientHoldsNoMoreThanItsShareInAnyForm) {
  const auto large = std::make_shared<const std::string>(19 * 1024 * 1024, 'L');
  struct Row {
    const char* name;
    bool tls;
    Holding holding;
    const char* request;  // sent by each held connection, if any
  };
  const Row rows[] = {
      {"silent", false, Holding::kSilent, ""},
      {"trickling a head that never ends", false, Holding::kTrickling, ""},
      {"silent after a TLS handshake", true, Holding::kTlsIdle, ""},
      {"answers it reads as they come", false, Holding::kAsking, "GET /drip HTTP/1.0\r\n\r\n"},
      {"answers it never reads", false, Holding::kAsking, "GET /large HTTP/1.0\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerOptions options;
    options.request_timeout = 60s;
    if (row.tls) options.tls = loopback_identity();
    Server& server = serve(
        [large](Request& q, Response& r) {
          if (q.path() == "/large") return void(r.send(200, {}, *large));
          if (q.path() != "/drip") return void(r.send(200, {}, "ok"));
          if (!r.start(200, {})) return;
          while (r.write("d")) std::this_thread::sleep_for(100ms);
        },
        options);
    const HeldConnections flood("127.0.0.2", server.port(), 500, row.holding, row.request);
    ASSERT_GT(flood.connected(), int(options.client_limit));
    const auto within_share = [&] {
      return testing::held_from("127.0.0.2", server.port()) <= int(options.client_limit);
    };
    // Those the server has not taken yet wait in its listen queue.
    EXPECT_TRUE(eventually(within_share)) << testing::held_from("127.0.0.2", server.port());
    EXPECT_EQ(at_once(10,
                      [&] {
                        return honest_request("127.0.0.1", server.port(),
                                              "GET /health HTTP/1.0\r\n\r\n",
                                              {.head_after = 150ms, .tls = row.tls});
                      }),
              kTenAnswered);
    EXPECT_TRUE(eventually(within_share)) << testing::held_from("127.0.0.2", server.port());
    EXPECT_GE(lines_containing(log(), "127.0.0.2 holds its share of 64 connections"), 1u);
  }
}

TEST_F(HttpServerTest, BehindTheGatewayAClientHoldsItsShareByTheNameItIsGiven) {
  // Every request comes from 127.0.0.1, as a gateway's do, naming the
  // client it is for; answers that last hold their places.
  ServerOptions options;
  options.request_timeout = 60s;
  options.client_of = [](const Request& q) {
    const std::string named = q.header("X-Client");
    return named.empty() ? q.peer_address() : named;
  };
  Server& server = serve(
      [](Request& q, Response& r) {
        if (!r.start(200, {})) return;
        while (q.path() == "/drip" && r.write("d")) std::this_thread::sleep_for(100ms);
      },
      options);
  const auto ask_for = [&](const std::string& client) {
    auto connection = std::make_unique<RawClient>(server.port());
    connection->send("GET /drip HTTP/1.0\r\nX-Client: " + client + "\r\n\r\n");
    const std::string status = status_line(connection->read_at_least(12));
    return std::make_pair(status, std::move(connection));
  };
  std::vector<std::unique_ptr<RawClient>> held;
  const auto statuses_of = [&](std::size_t count) {
    std::vector<std::string> statuses;
    // One after another, each counted for its name before the next comes.
    for (std::size_t i = 0; i < count; ++i) {
      auto [status, connection] = ask_for("192.0.2.5");
      statuses.push_back(status.substr(0, 12));
      held.push_back(std::move(connection));
    }
    return statuses;
  };
  EXPECT_EQ(statuses_of(options.client_limit),
            std::vector<std::string>(options.client_limit, "HTTP/1.0 200"));
  // Past the moment an answer passes through, those answers hold their
  // places.
  std::this_thread::sleep_for(AdmissionRules{}.passing + testing::scaled(500ms));
  EXPECT_EQ(statuses_of(6), std::vector<std::string>(6, "HTTP/1.0 429"));
  EXPECT_EQ(ask_for("192.0.2.6").first.substr(0, 12), "HTTP/1.0 200");
  EXPECT_EQ(ask_for("").first.substr(0, 12), "HTTP/1.0 200");
}

// A relay's source that has its whole body at once.
class MemorySource : public RelaySource {
 public:
  explicit MemorySource(std::string_view body) : left_(body) {}
  std::string read(std::size_t max, bool) override {
    const std::string_view piece = left_.substr(0, max);
    left_.remove_prefix(piece.size());
    return std::string(piece);
  }
  bool ended() const override { return left_.empty(); }
  std::size_t pace() override { return 0; }

 private:
  std::string_view left_;
};

TEST_F(HttpServerTest, ASlowReaderIsNeverCutWhileItTakesBytes) {
  // The write timeout is short here so that a write bounded as a whole
  // shows within seconds; every row reads slowly for longer than it.
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = char(i * 7 + i / 4093);
  const std::function<void(Response&)> ways[] = {
      [&](Response& r) { r.send(200, {}, body); },
      [&](Response& r) {
        if (!r.start(200, {{"Content-Length", std::to_string(kSize)}})) return;
        for (std::size_t at = 0; at < kSize && r.write(std::string_view(body).substr(at, 1 << 20));
             at += 1 << 20) {
        }
      },
      [&](Response& r) {
        TargetSocket target;
        std::thread sender([&] { target.send_and_end(body); });
        if (r.start(200, {{"Content-Length", std::to_string(kSize)}})) target.relay_to(r);
        target.end();
        sender.join();
      },
      [&](Response& r) {
        if (!r.start(200, {{"Content-Length", std::to_string(kSize)}})) return;
        MemorySource source(body);
        relay_at_readers_pace(r, source, {}, [] { return true; });
      },
  };
  const char* way_names[] = {"send", "write", "relayed", "paced relay"};
  const std::size_t rates[] = {1024, 30 * 1024, 60 * 1024};
  std::vector<std::thread> readers;
  std::mutex results_mutex;
  std::vector<std::string> failures;
  std::vector<std::unique_ptr<Server>> servers;
  for (std::size_t w = 0; w < std::size(ways); ++w) {
    ServerOptions options;
    options.write_timeout = 6s;
    servers.push_back(
        std::make_unique<Server>(options, [&, w](Request&, Response& r) { ways[w](r); }));
    servers.back()->start();
    for (std::size_t rate : rates) {
      readers.emplace_back([&, w, rate, port = servers.back()->port()] {
        const int fd = connect_from("127.0.0.1", port, 20s, 4096);
        (void)::send(fd, "GET /part HTTP/1.0\r\n\r\n", 22, MSG_NOSIGNAL);
        bool right = false;
        const std::size_t got = testing::read_paced(fd, kSize, rate, 10s, body, right);
        ::close(fd);
        if (got != kSize || !right) {
          std::lock_guard lock(results_mutex);
          failures.push_back(std::string(way_names[w]) + " at " + std::to_string(rate) + " B/s: " +
                             std::to_string(got) + " bytes" + (right ? "" : ", some wrong"));
        }
      });
    }
  }
  for (std::thread& reader : readers) reader.join();
  for (auto& server : servers) server->stop();
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

TEST_F(HttpServerTest, AStopUnderLoadAnswersEveryConnectionItAccepted) {
  // Each round stops a server while eight clients keep asking it.
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> answered{0};
    Server& server = serve([&](Request&, Response& r) {
      ++answered;
      r.send(200, {}, "ok");
    });
    std::atomic<bool> done{false};
    std::atomic<int> unanswered{0};
    std::atomic<int> stopping_answers{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, port = server.port()] {
        while (!done) {
          const int fd = connect_from("127.0.0.1", port);
          if (fd < 0) continue;  // refused: never accepted
          const std::string status = status_line(ask(fd, "GET / HTTP/1.0\r\n\r\n"));
          ::close(fd);
          if (status == "HTTP/1.0 503 Service Unavailable") {
            ++stopping_answers;
          } else if (status != "HTTP/1.0 200 OK") {
            ++unanswered;
          }
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return answered > 200; }));
    server.stop();
    ASSERT_TRUE(server.wait_for_connections(20s));
    done = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(unanswered, 0) << "round " << round;
  }
}

struct ReadResult {
  RequestReader::Step step;
  int refusal;
  std::string body;
  bool operator==(const ReadResult&) const = default;
};

ReadResult read_in_pieces(std::string_view input, std::size_t piece, std::size_t header_limit,
                          std::uint64_t body_limit) {
  RequestReader reader(header_limit, body_limit);
  std::size_t offset = 0;
  auto pump = [&](RequestReader::Step step) {
    while (step == RequestReader::Step::kMore) {
      if (offset == input.size()) return reader.ended();
      auto room = reader.prepare();
      const std::size_t count = std::min({room.size(), piece, input.size() - offset});
      std::memcpy(room.data(), input.data() + offset, count);
      offset += count;
      step = reader.received(count);
    }
    return step;
  };
  RequestReader::Step step = pump(RequestReader::Step::kMore);
  if (step == RequestReader::Step::kDone) step = pump(reader.read_body(body_limit));
  return {step, step == RequestReader::Step::kFailed ? reader.refusal() : 0,
          reader.head_done() ? reader.body() : ""};
}

TEST(RequestReaderTest, TheVerdictDoesNotDependOnHowTheBytesArrive) {
  using Step = RequestReader::Step;
  struct Case {
    std::string name;
    std::string input;
    std::size_t header_limit;
    ReadResult expected;
  };
  const std::vector<Case> cases = {
      {"a head of exactly the limit", "GET / HTTP/1.1\r\nA: 1\r\n\r\n", 24, {Step::kDone, 0, ""}},
      // The limit holds for the whole head, not for each piece the parser sees.
      {"a head over the limit in total",
       "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n",
       24,
       {Step::kFailed, 431, ""}},
      {"a head both malformed and over the limit",
       "GET Connection: keep-aliveHost: 127.0.0.1:8765\r\nAuthorization: Bearer abc\r\n\r\n",
       24,
       {Step::kFailed, 431, ""}},
      {"an empty line inside the request line",
       "POST / \r\n\r\nHTTP/1.0\r\nContent-Length: 10\r\n\r\nabc",
       24,
       {Step::kFailed, 400, ""}},
      {"a chunked body within the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nd;a=b\r\nthirteen byte\r\n0\r\n\r\n",
       1024,
       {Step::kDone, 0, "thirteen byte"}},
      // The chunk's line is re-read as more bytes come; its size counts once.
      {"a chunk with a broken extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nd;ext=\"  \x03 x\r\nthirteen byte",
       1024,
       {Step::kFailed, 0, ""}},
      {"a signed length",
       "POST / HTTP/1.1\r\nContent-Length: +4\r\n\r\nbodyX",
       1024,
       {Step::kDone, 0, "body"}},
      {"a negative length",
       "POST / HTTP/1.1\r\nContent-Length: -4\r\n\r\nbody",
       1024,
       {Step::kFailed, 413, ""}},
      {"a length of letters",
       "POST / HTTP/1.1\r\nContent-Length: four\r\n\r\nbody",
       1024,
       {Step::kFailed, 400, ""}},
      {"a length beyond 64 bits",
       "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nbody",
       1024,
       {Step::kFailed, 413, ""}},
      {"a length with chunks",
       "POST / HTTP/1.1\r\nContent-Length: +4\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
       1024,
       {Step::kFailed, 400, ""}},
      // A body framed two ways, or by a coding nobody here undoes, could be
      // read otherwise by a proxy in front.
      {"a plain length after chunks",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
       "4\r\nbody\r\n0\r\n\r\n",
       1024,
       {Step::kFailed, 400, ""}},
      {"another coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nbody",
       1024,
       {Step::kFailed, 400, ""}},
      {"chunks after another coding",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
       1024,
       {Step::kFailed, 400, ""}},
      {"chunks announced twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nbody\r\n0\r\n\r\n",
       1024,
       {Step::kFailed, 400, ""}},
      // The framing around the chunks is bounded apart from the body: a
      // chunk's line, and the trailers, of at most 8192 bytes.
      {"a chunk's line at the framing limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nd;x=" + std::string(8186, 'a') +
           "\r\nthirteen byte\r\n0\r\nX-Suma: 1\r\n\r\n",
       1024,
       {Step::kDone, 0, "thirteen byte"}},
      {"a chunk's line past the framing limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nd;x=" + std::string(8187, 'a') +
           "\r\nthirteen byte\r\n0\r\n\r\n",
       1024,
       {Step::kFailed, 400, ""}},
      {"trailers past the framing limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nd\r\nthirteen byte\r\n0\r\nX-Suma: " +
           std::string(8200, 'a') + "\r\n\r\n",
       1024,
       {Step::kFailed, 400, "thirteen byte"}},
  };
  for (const Case& c : cases) {
    const ReadResult whole = read_in_pieces(c.input, c.input.size(), c.header_limit, 16);
    EXPECT_EQ(whole, c.expected) << c.name << ": " << whole.refusal;
    for (std::size_t piece = 1; piece <= 8; ++piece) {
      EXPECT_EQ(read_in_pieces(c.input, piece, c.header_limit, 16), whole)
          << c.name << ", in pieces of " << piece;
    }
  }
}

TEST(HttpDate, FormatsGmtDates) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(sys_days{1994y / 11 / 6} + 8h + 49min + 37s + 999ms),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(sys_days{2024y / 2 / 29} + 23h + 59min + 59s),
            "Thu, 29 Feb 2024 23:59:59 GMT");
}

// Answer threads outlive main, and an ending process must not pull OpenSSL
// from under those still inside it.
TEST(ProcessEndTest, OpenSslOutlivesTheThreadsStillUsingItAtTheEnd) {
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < 4; ++i) {
        std::thread([] {
          for (;;) sha256_hex(random_bytes(16));
        }).detach();
      }
      std::this_thread::sleep_for(20ms);
      std::exit(0);
    }
    int status = -1;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": wait status " << status;
  }
}

}  // namespace
}  // namespace zivora::http
