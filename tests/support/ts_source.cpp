/*
 * Copies the encoder's output to HTTP clients from two threads that the constructor starts.
 * accept_loop takes connections one at a time, answers the request and then adds the socket to
 * clients_; read_loop cuts the encoder's output into whole blocks and hands them to broadcast,
 * which writes them to the sockets in that list. clients_mutex_ guards the list between both
 * threads and the callers of hang_up and clients(), while pause and resume act on the loops
 * through atomic flags. The destructor raises stopping_ and joins both threads before it closes
 * the sockets.
 */
#include "support/ts_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace zivora::testing {

namespace {
// Seven transport-stream packets: every client starts on a packet boundary.
constexpr std::size_t kBlock = 1316;
constexpr const char* kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nCache-Control: no-cache\r\n"
    "Connection: close\r\n\r\n";

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part of the data, so the loop moves on by what was sent. MSG_NOSIGNAL
    // makes a closed peer an error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads the request head (up to the blank line), bounded in size and time.
bool read_request(int fd) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return false;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head.starts_with("GET ");
}
}  // namespace

TsSource::TsSource(std::string ffmpeg, std::string size, int rate) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads the choice back for url().
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("listen");
  }
  port_ = ntohs(address.sin_port);

  platform::SpawnOptions options;
  options.out = platform::Redirect::pipe();
  options.err = platform::Redirect::null();
  // The keyframe interval equals the rate, so 15 frames at the default rate of 15 make one second.
  // repeat-headers=1 puts the H.264 parameter sets before each keyframe, so a client that joins
  // midway can start decoding at the next one.
  encoder_ = platform::Process::spawn({ffmpeg,
                                       "-hide_banner",
                                       "-loglevel",
                                       "error",
                                       "-re",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=" + size + ":rate=" + std::to_string(rate),
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "ultrafast",
                                       "-tune",
                                       "zerolatency",
                                       "-g",
                                       std::to_string(rate),
                                       "-x264-params",
                                       "repeat-headers=1",
                                       "-pix_fmt",
                                       "yuv420p",
                                       "-f",
                                       "mpegts",
                                       "-mpegts_flags",
                                       "+resend_headers",
                                       "-flush_packets",
                                       "1",
                                       "pipe:1"},
                                      options);
  // The threads start last because they use the listener and the encoder at once.
  reader_ = std::thread([this] { read_loop(); });
  acceptor_ = std::thread([this] { accept_loop(); });
}

TsSource::~TsSource() {
  stopping_ = true;
  encoder_.stop(std::chrono::seconds(2));
  if (reader_.joinable()) reader_.join();
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  std::lock_guard guard(clients_mutex_);
  for (int fd : clients_) ::close(fd);
}

std::string TsSource::url() const { return url("/live.ts"); }

std::string TsSource::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TsSource::pause() { paused_ = true; }

void TsSource::hang_up() {
  refusing_ = true;
  // Closing and clearing under one lock keeps broadcast from writing to a closed descriptor, whose
  // number may already belong to another socket.
  std::lock_guard guard(clients_mutex_);
  for (int fd : clients_) ::close(fd);
  clients_.clear();
}

void TsSource::resume() {
  refusing_ = false;
  paused_ = false;
}

std::size_t TsSource::clients() const {
  std::lock_guard guard(clients_mutex_);
  return clients_.size();
}

void TsSource::accept_loop() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stopping_ when nobody connects.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (refusing_) {
      ::close(fd);
      continue;
    }
    // A client that stops reading is dropped rather than stalling the others.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (!read_request(fd) || !send_all(fd, kResponse, std::char_traits<char>::length(kResponse))) {
      ::close(fd);
      continue;
    }
    // The socket joins the list only after the response head is sent, so no stream bytes can come
    // before it. The lock is not held during the request, which lets broadcast go on serving the
    // others.
    std::lock_guard guard(clients_mutex_);
    clients_.push_back(fd);
  }
}

void TsSource::read_loop() {
  std::string pending;
  std::array<char, 65536> buffer;
  while (!stopping_) {
    const auto got = encoder_.read_stdout(buffer, std::chrono::milliseconds(100));
    if (!got) continue;
    if (*got == 0) break;
    pending.append(buffer.data(), *got);
    // With 3000 bytes pending, two blocks (2632 bytes) go out and 368 wait for the next read.
    const std::size_t whole = pending.size() / kBlock * kBlock;
    if (whole == 0) continue;
    if (!paused_) broadcast(pending.data(), whole);
    // Erased even while paused: the stream goes on from the present after resume(), still on a
    // block boundary.
    pending.erase(0, whole);
  }
}

void TsSource::broadcast(const char* data, std::size_t size) {
  std::lock_guard guard(clients_mutex_);
  std::erase_if(clients_, [&](int fd) {
    if (send_all(fd, data, size)) return false;
    ::close(fd);
    return true;
  });
  // Counts each broadcast once, however many clients took it, even with none connected.
  bytes_sent_ += size;
}

}  // namespace zivora::testing
