/*
 * Runs a complete table server inside the test process and speaks to it through plain sockets. The
 * constructor builds the Store from the configuration, the handler from the Store and the HTTP
 * server around the handler, and the destructor stops the server before the Store. A request goes
 * from send, which writes it as text, to exchange, which reads until the connection ends, and then
 * to parse_answer. An optional camera, a second HTTP server in front of ffmpeg, supplies live
 * video.
 */
#include "table_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "platform/process.h"
#include "services/table/table_api/client_credentials.h"
#include "support/disk_mounts.h"
#include "table/owner/local_owner.h"

namespace zivora::testing {
namespace {

// Closes the descriptor on every way out of exchange, the exceptions included. A failed ::socket
// leaves -1 here, which is not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

RawAnswer parse_answer(const std::string& text) {
  RawAnswer answer;
  auto head_end = text.find("\r\n\r\n");
  // Reached when the connection closed or timed out before the blank line that ends the head; the
  // partial text goes into the error.
  if (head_end == std::string::npos) throw std::runtime_error("no complete answer: " + text);
  std::string head = text.substr(0, head_end);
  answer.body = text.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  answer.status_line = head.substr(0, line_end);
  // In "HTTP/1.0 200 OK" the first space is at index 8, so the three characters from index 9 give
  // 200.
  answer.status = std::stoi(answer.status_line.substr(answer.status_line.find(' ') + 1, 3));
  // A head that is only a status line has no line break left, and starting at its end skips the
  // header loop.
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.add(line.substr(0, colon), value);
    at = end + 2;
  }
  return answer;
}

}  // namespace

RawAnswer exchange(std::uint16_t port, const std::string& bytes, const std::string& from) {
  Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
  if (socket.fd() < 0) throw std::runtime_error("socket");
  // Binding before connecting chooses the address the server sees as its client. The port stays 0,
  // so the system picks a free one.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    throw std::runtime_error("bind " + from);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect");
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
    // SIGPIPE and end the test process.
    ssize_t n = ::send(socket.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer and close before reading it all
    sent += std::size_t(n);
  }
  // The 30 seconds limit each recv, not the whole exchange. When they pass, recv fails and the
  // loop ends, and whatever has arrived is parsed.
  timeval wait{30, 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string text;
  std::array<char, 65536> buffer;
  while (true) {
    ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
    // A signal to the test process (a child that ended) is no end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer.data(), std::size_t(n));
  }
  return parse_answer(text);
}

TestCamera::TestCamera() {
  http::ServerOptions options;
  options.host = "127.0.0.1";
  // The handler starts an ffmpeg for each request, so two readers get separate streams.
  server_ = std::make_unique<http::Server>(options, [](http::Request&, http::Response& response) {
    platform::SpawnOptions spawn;
    spawn.out = platform::Redirect::pipe();
    spawn.err = platform::Redirect::null();
    spawn.new_process_group = true;
    auto ffmpeg =
        platform::Process::spawn({"ffmpeg",    "-hide_banner", "-loglevel",
                                  "error",     "-re",          "-f",
                                  "lavfi",     "-i",           "testsrc=size=320x240:rate=25",
                                  "-c:v",      "libx264",      "-preset",
                                  "ultrafast", "-tune",        "zerolatency",
                                  "-g",        "25",           "-pix_fmt",
                                  "yuv420p",   "-f",           "mpegts",
                                  "pipe:1"},
                                 spawn);
    if (!response.start(200, {{"Content-Type", "video/mp2t"}})) return;
    std::array<char, 1316> block;
    // Each read waits at most 200 ms, so a stop is noticed even while ffmpeg is silent. No result
    // means nothing yet; zero bytes or a failed write ends the stream.
    while (!response.stopping()) {
      auto got = ffmpeg.read_stdout(block, std::chrono::milliseconds(200));
      if (!got) continue;
      if (*got == 0 || !response.write(std::string_view(block.data(), *got))) break;
    }
  });
  server_->start();
}

TestCamera::~TestCamera() {
  server_->stop();
  server_->wait_for_connections(std::chrono::seconds(10));
}

std::string TestCamera::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + "/live.ts";
}

std::string display_credential(const RawAnswer& answer) {
  const std::string cookie = answer.headers.value("Set-Cookie");
  const std::string prefix = "dur_urorado=";
  if (!cookie.starts_with(prefix)) return {};
  // For "dur_urorado=abc; Path=/" the semicolon is at 15 and the prefix is 12 long, which leaves
  // "abc". Without a semicolon the count is huge and substr stops at the end of the text.
  return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
}

TableFixture::TableFixture(const json::Value& extra,
                           const std::function<void(sessions::StoreOptions&)>& adjust)
    : root_(dir_.path() / "program") {
  std::filesystem::create_directories(root_ / "web");
  json::Value config = {{"apiToken", kToken},
                        {"tableId", "mesa-01"},
                        {"dataDir", (dir_.path() / "data").string()},
                        {"source", "testsrc"},
                        {"minimumFreeMB", 1}};
  // A key in extra replaces the whole base value; nested objects are not merged.
  for (const auto& [key, value] : extra.items()) config[key] = value;
  sessions::StoreOptions store_options;
  store_options.program_folder = root_;
  store_options.mounts = [folder = std::filesystem::canonical(dir_.path())] {
    return disk_mounts(folder);
  };
  // Links made on a managed network carry this address, never the address
  // of the computer running the tests.
  store_options.lan_address = [] { return std::optional<std::string>(kLanAddress); };
  // Called after the defaults are set, so a test can replace them, such as the mount table.
  // Calling an empty std::function would throw, hence the check.
  if (adjust) adjust(store_options);
  store_ = std::make_unique<sessions::Store>(config, store_options);
  handler_ = std::make_unique<table_api::Handler>(*store_, root_);
  http::ServerOptions options;
  table_api::Handler::prepare_listener(options);
  // Host and port are set after prepare_listener, so these values hold whatever it filled in.
  options.host = "127.0.0.1";
  options.port = 0;
  server_ = std::make_unique<http::Server>(
      options, [handler = handler_.get()](http::Request& request, http::Response& response) {
        handler->handle(request, response);
      });
  server_->start();
}

// Requests end before the Store does, so no handler works on a stopped Store. The temporary folder
// is the first member declared and so the last destroyed.
TableFixture::~TableFixture() {
  server_->stop();
  server_->wait_for_connections(std::chrono::seconds(10));
  store_->stop(std::chrono::seconds(10));
}

const std::string& TableFixture::owner_session() {
  // An empty string means that no owner exists yet; later calls return the same session.
  if (owner_session_.empty()) {
    owner_session_ = store_->local_owner->create(
        {{"password", "contraseña-del-dueño"}, {"confirmation", "contraseña-del-dueño"}});
  }
  return owner_session_;
}

http::Headers TableFixture::panel() {
  return {{"Cookie", "rur_panel=" + table_api::panel_cookie_value(kToken) +
                         "; zivora_owner=" + owner_session()},
          {"X-Rur-Panel", "1"},
          {"Origin", "http://" + host()}};
}

void TableFixture::attach_camera() {
  camera_ = std::make_unique<TestCamera>();
  store_->set_capture_address([url = camera_->url()] { return url; });
}

// HTTP/1.0 without keep-alive lets the server close after its answer, which exchange takes as the
// end.
RawAnswer TableFixture::send(RawRequest request) const {
  std::string text = request.method + " " + request.target + " HTTP/1.0\r\n";
  std::string host = request.host.value_or(this->host());
  if (!host.empty()) text += "Host: " + host + "\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  // A test that names its own Content-Length can announce a different size from the one it sends.
  if (request.body && !request.headers.contains("Content-Length")) {
    text += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  }
  text += "\r\n";
  if (request.body) text += *request.body;
  return exchange(port(), text, request.from);
}

}  // namespace zivora::testing
