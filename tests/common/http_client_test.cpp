#include "common/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "support/loopback_identity.h"
#include "support/slow_answer.h"
#include "support/temp_dir.h"

namespace zivora::http {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;
// Each call's one deadline, far beyond what a local answer takes.
constexpr auto kCall = 20s;

// What the server saw of the last request.
struct Seen {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;
  bool tls = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = start_server({}); }

  void TearDown() override {
    release_silent();
    for (auto* server : {server_.get(), tls_server_.get()}) {
      if (!server) continue;
      server->stop();
      EXPECT_TRUE(server->wait_for_connections(10s));
    }
  }

  std::unique_ptr<Server> start_server(ServerOptions options) {
    options.log = [](const std::string&) {};
    options.body_limit = 4 * 1024 * 1024;
    auto server =
        std::make_unique<Server>(options, [this](Request& q, Response& r) { answer(q, r); });
    server->start();
    return server;
  }

  void answer(Request& q, Response& r) {
    {
      std::lock_guard lock(mutex_);
      seen_ = {q.method(), q.target(), q.headers(), q.body(), q.tls()};
      ++requests_;
    }
    const std::string& path = q.path();
    if (path == "/echo") {
      r.send(200, {{"X-One", "1"}, {"X-Two", "2"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
             q.method() + " " + q.body());
    } else if (path == "/status") {
      r.send(std::stoi(q.query()), {{"Content-Type", "application/json"}}, "{\"s\":1}");
    } else if (path == "/redirect") {
      r.send(302, {{"Location", "/echo"}}, "moved");
    } else if (path == "/stream") {  // no length: the body ends with the connection
      r.start(200, {{"Content-Type", "text/plain"}});
      for (const char* part : {"one,", "two,", "three"}) r.write(part);
    } else if (path == "/big") {
      r.send(200, {}, std::string(10000, 'b'));
    } else if (path == "/short") {
      r.send(200, {{"Content-Length", "10"}}, "abc");
    } else if (path == "/drip") {  // a byte every 100 ms, for as long as the client reads
      if (!r.start(200, {{"Content-Length", "100000"}})) return;
      while (!r.stopping() && r.write(" ")) testing::answer_late(r, 100ms);
    } else if (path == "/silent") {
      std::unique_lock lock(mutex_);
      released_.wait_for(lock, 20s, [&] { return silent_released_; });
    }
    // "/nothing" and everything else: no answer at all.
  }

  void release_silent() {
    std::lock_guard lock(mutex_);
    silent_released_ = true;
    released_.notify_all();
  }

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool silent_released_ = false;  // guarded by mutex_
  Seen seen_;                     // guarded by mutex_
  int requests_ = 0;              // guarded by mutex_
  // Last: their handler uses the members above.
  std::unique_ptr<Server> server_;
  std::unique_ptr<Server> tls_server_;
};

TEST_F(HttpClientTest, ReturnsStatusHeadersInOrderAndBody) {
  ClientResponse response = fetch({.url = url("/echo"), .timeout = kCall});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (Headers{{"X-One", "1"},
                                       {"X-Two", "2"},
                                       {"Set-Cookie", "a=1"},
                                       {"Set-Cookie", "b=2"},
                                       {"Content-Length", "4"}}));
  EXPECT_EQ(response.body, "GET ");

  ClientResponse streamed = fetch({.url = url("/stream"), .timeout = kCall});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, "one,two,three");
}

TEST_F(HttpClientTest, SendsTheMethodAndBodyAndNothingTheCallerDidNotAskFor) {
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> content_length;  // as the server must see it
    std::string answer_body;
  };
  const std::string large(2 * 1024 * 1024, 'L');  // large enough for libcurl to want "Expect"
  const std::vector<Case> cases = {
      {"GET", "", std::nullopt, "GET "},
      {"POST", "{}", "2", "POST {}"},
      {"POST", "", "0", "POST "},
      {"POST", large, std::to_string(large.size()), "POST " + large},
      {"PUT", "x", "1", "PUT x"},
      {"DELETE", "", std::nullopt, "DELETE "},
      {"OPTIONS", "", std::nullopt, "OPTIONS "},
      {"HEAD", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ClientResponse response =
        fetch({.method = c.method, .url = url("/echo"), .body = c.body, .timeout = kCall});
    Seen s = seen();
    EXPECT_TRUE(response.body == c.answer_body) << c.method;  // no 2 MiB dumps on failure
    EXPECT_EQ(s.method, c.method);
    EXPECT_TRUE(s.body == c.body) << c.method;
    EXPECT_EQ(s.headers.get("Content-Length"), c.content_length) << c.method;
    for (const char* absent : {"Accept", "Content-Type", "Expect", "User-Agent",
                               "Transfer-Encoding", "Accept-Encoding", "Proxy-Connection"}) {
      EXPECT_FALSE(s.headers.contains(absent)) << c.method << " " << absent;
    }
  }
}

TEST_F(HttpClientTest, CallerHeadersFollowHostInOrderAndMayReplaceIt) {
  fetch({.url = url("/echo"),
         .headers =
             {{"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}, {"Content-Type", "application/json"}},
         .timeout = kCall});
  Seen s = seen();
  ASSERT_GE(s.headers.size(), 5u);
  EXPECT_EQ(s.headers.fields()[0],
            Headers::Field("Host", "127.0.0.1:" + std::to_string(server_->port())));
  std::vector<std::string> names;
  for (const auto& [name, value] : s.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-B", "X-A", "X-Empty", "Content-Type"}));
  EXPECT_EQ(s.headers.get("X-Empty"), "");

  fetch({.url = url("/echo"), .headers = {{"Host", "localhost:1"}}, .timeout = kCall});
  EXPECT_EQ(seen().headers.get_all("host"), std::vector<std::string>{"localhost:1"});
}

TEST_F(HttpClientTest, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  for (int status : {201, 204, 399, 400, 404, 500, 503}) {
    ClientResponse response =
        fetch({.url = url("/status?" + std::to_string(status)), .timeout = kCall});
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, status == 204 ? "" : "{\"s\":1}") << status;
  }
  ClientResponse redirect = fetch({.url = url("/redirect"), .timeout = kCall});
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.headers.get("location"), "/echo");
  EXPECT_EQ(redirect.body, "moved");

  ClientResponse followed =
      fetch({.url = url("/redirect"), .timeout = kCall, .follow_redirects = true});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "GET ");
}

// Accepts one connection, writes `answer` and closes.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      ::recv(client, request, sizeof request, 0);
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept() when no client came
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST_F(HttpClientTest, TransportFailuresAreTypedErrors) {
  std::uint16_t closed_port;
  {
    Server gone(ServerOptions{}, [](Request&, Response&) {});
    closed_port = gone.port();
  }
  ScriptedPeer not_http("garbage that is not http\r\n\r\n");
  struct Case {
    std::string name;
    ClientRequest request;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"refused",
       {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/", .timeout = kCall},
       Kind::kConnect},
      {"silent server", {.url = url("/silent"), .timeout = 300ms}, Kind::kTimeout},
      {"stalled server",
       {.url = url("/silent"), .timeout = kCall, .stall_timeout = 1s},
       Kind::kTimeout},
      // Each byte comes long before any stall: the call's one deadline ends it.
      {"dripping server",
       {.url = url("/drip"), .timeout = 1s, .stall_timeout = 500ms},
       Kind::kTimeout},
      {"closed without answer", {.url = url("/nothing"), .timeout = kCall}, Kind::kReset},
      {"body shorter than announced", {.url = url("/short"), .timeout = kCall}, Kind::kProtocol},
      {"not http",
       {.url = "http://127.0.0.1:" + std::to_string(not_http.port()) + "/", .timeout = kCall},
       Kind::kProtocol},
      {"over the size cap",
       {.url = url("/big"), .timeout = kCall, .max_response_bytes = 9999},
       Kind::kTooLarge},
      {"streamed over the size cap",
       {.url = url("/stream"), .timeout = kCall, .max_response_bytes = 5},
       Kind::kTooLarge},
      {"not http at all", {.url = "ftp://127.0.0.1/", .timeout = kCall}, Kind::kInvalid},
  };
  for (const auto& c : cases) {
    try {
      fetch(c.request);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()), "") << c.name;
    }
  }
  // At the cap exactly is fine.
  EXPECT_EQ(fetch({.url = url("/big"), .timeout = kCall, .max_response_bytes = 10000}).body.size(),
            10000u);
}

// A streamed body read block by block, while a byte comes every 100 ms: the
// deadline is the whole call's, not each read's (the body would take hours).
TEST_F(HttpClientTest, AStreamEndsAtTheDeadlineOfTheWholeCall) {
  const auto began = std::chrono::steady_clock::now();
  const std::unique_ptr<Stream> stream = Stream::open({.url = url("/drip"), .timeout = 1s});
  try {
    while (!stream->read(4096).empty()) {
    }
    ADD_FAILURE() << "the body ended";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), Kind::kTimeout) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

TEST_F(HttpClientTest, HeadersThatWouldBreakFramingAreRefusedBeforeSending) {
  int before = requests();
  for (const Headers& headers : {Headers{{"X-A", "1\r\nInjected: yes"}}, Headers{{"Bad Name", "1"}},
                                 Headers{{"X-Nul", std::string("a\0b", 3)}}}) {
    EXPECT_THROW(fetch({.url = url("/echo"), .headers = headers, .timeout = kCall}),
                 std::invalid_argument);
  }
  EXPECT_THROW(fetch({.method = "GE T", .url = url("/echo"), .timeout = kCall}),
               std::invalid_argument);
  // Nor is a call without its deadline made.
  EXPECT_THROW(fetch({.url = url("/echo")}), std::invalid_argument);
  EXPECT_THROW(Stream::open({.url = url("/echo")}), std::invalid_argument);
  EXPECT_EQ(requests(), before);
}

TEST_F(HttpClientTest, TlsTrustsOnlyTheGivenCertificateAndPin) {
  const testing::LoopbackIdentity identity = testing::make_loopback_identity();
  const testing::LoopbackIdentity stranger = testing::make_loopback_identity();
  ServerOptions options;
  options.tls = TlsIdentity{identity.certificate_pem, identity.key_pem};
  tls_server_ = start_server(options);
  testing::TempDir dir;
  testing::write_file(dir / "table.pem", identity.certificate_pem);

  const std::string base = "https://127.0.0.1:" + std::to_string(tls_server_->port());
  struct Case {
    std::string name;
    ClientRequest request;
    std::optional<Kind> failure;
  };
  const std::vector<Case> cases = {
      {"certificate as text",
       {.url = base + "/echo", .timeout = kCall, .ca_pem = identity.certificate_pem},
       {}},
      {"certificate file",
       {.url = base + "/echo", .timeout = kCall, .ca_file = (dir / "table.pem").string()},
       {}},
      {"matching pin",
       {.url = base + "/echo",
        .timeout = kCall,
        .pinned_public_key = identity.pin,
        .ca_pem = identity.certificate_pem},
       {}},
      {"one of several pins",
       {.url = base + "/echo",
        .timeout = kCall,
        .pinned_public_key = stranger.pin + ";" + identity.pin,
        .ca_pem = identity.certificate_pem},
       {}},
      {"foreign pin",
       {.url = base + "/echo",
        .timeout = kCall,
        .pinned_public_key = stranger.pin,
        .ca_pem = identity.certificate_pem},
       Kind::kCertificate},
      {"system trust store only", {.url = base + "/echo", .timeout = kCall}, Kind::kCertificate},
      {"another certificate",
       {.url = base + "/echo", .timeout = kCall, .ca_pem = stranger.certificate_pem},
       Kind::kCertificate},
  };
  for (const auto& c : cases) {
    try {
      ClientResponse response = fetch(c.request);
      EXPECT_FALSE(c.failure) << c.name << ": no error";
      EXPECT_EQ(response.status, 200) << c.name;
      EXPECT_EQ(response.body, "GET ") << c.name;
      EXPECT_TRUE(seen().tls) << c.name;
    } catch (const TransportError& e) {
      EXPECT_EQ(c.failure, e.kind()) << c.name << ": " << e.what();
    }
  }

  // A body without length over TLS ends cleanly with the connection.
  EXPECT_EQ(
      fetch({.url = base + "/stream", .timeout = kCall, .ca_pem = identity.certificate_pem}).body,
      "one,two,three");
}

}  // namespace
}  // namespace zivora::http
