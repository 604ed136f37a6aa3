/*
 * Reads answers from a loopback server slowly enough that the server has to wait for its client.
 * paced_get makes a whole request with a fixed block and pause, and body_size measures such an
 * answer. The other three form a chain: slow_reader_failures starts a thread per rate, which opens
 * its connection with slow_client and hands it to read_paced, where the body is compared with the
 * pattern as it arrives.
 */
#include "support/paced_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <thread>
#include <vector>

namespace zivora::testing {

std::string paced_get(std::uint16_t port, const std::string& target, const std::string& headers,
                      std::size_t block, std::chrono::milliseconds pause) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  // Set before connecting, so that the window the server sees stays this
  // small.
  socket.set_option(asio::socket_base::receive_buffer_size(65536));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) + "\r\n" + headers + "\r\n"));
  std::string got;
  // `block` must be above 0, since an empty read succeeds at once and the loop would never end.
  // With `pause` it sets a ceiling: 1024 bytes every 10 ms is at most about 100 KB a second.
  std::vector<char> room(block);
  for (;;) {
    std::this_thread::sleep_for(pause);
    boost::system::error_code error;
    got.append(room.data(), socket.read_some(asio::buffer(room), error));
    // The end of the stream arrives as an error, and so does a reset; either way the bytes read so
    // far are returned.
    if (error) return got;
  }
}

std::optional<std::size_t> body_size(const std::string& answer) {
  const std::size_t head = answer.find("\r\n\r\n");
  if (head == std::string::npos) return std::nullopt;
  // The 4 is the length of the separator: in an answer of 8 bytes with the separator at 1, the
  // body has 3.
  return answer.size() - head - 4;
}

int slow_client(std::uint16_t port, const std::string& request, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval patience{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const int room = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t read_paced(int fd, std::size_t size, std::size_t rate,
                       std::chrono::milliseconds slow_for, const std::string& pattern,
                       bool& bytes_right) {
  using namespace std::chrono_literals;
  // Read one byte at a time, so that no body byte is taken along with the head and the clock
  // starts at the body.
  std::string head;
  char byte;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1) head += byte;
  const auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  bytes_right = true;
  std::vector<char> chunk(256 * 1024);
  bool fast = false;
  while (got < size) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!fast && elapsed >= slow_for) {
      fast = true;
      const int room = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    std::size_t want = chunk.size();
    if (!fast) {
      // A tenth of a second's worth may be read ahead: at 1000 B/s that is 100 bytes at once and
      // 1100 after one second. A reader that already has 1100 then sleeps until the allowance
      // grows.
      const auto allowed = std::size_t(
          std::chrono::duration<double>(elapsed).count() * double(rate) + double(rate) / 10);
      if (allowed <= got) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      want = std::min(want, allowed - got);
    }
    // Never asks for more than is left of `size`, so the comparison stays inside a pattern of at
    // least that length.
    const ssize_t n = ::recv(fd, chunk.data(), std::min(want, size - got), 0);
    if (n <= 0) break;
    if (std::memcmp(chunk.data(), pattern.data() + got, std::size_t(n)) != 0) bytes_right = false;
    got += std::size_t(n);
  }
  return got;
}

std::vector<std::string> slow_reader_failures(std::uint16_t port, const std::string& request,
                                              const std::vector<std::size_t>& rates,
                                              const std::string& pattern,
                                              std::chrono::milliseconds slow_for,
                                              const char* from) {
  // One slot per reader, sized beforehand, so the threads write without a lock; slots still empty
  // after the joins are dropped.
  std::vector<std::string> failures(rates.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    readers.emplace_back([&, i] {
      const int fd = slow_client(port, request, from);
      bool right = false;
      const std::size_t got = read_paced(fd, pattern.size(), rates[i], slow_for, pattern, right);
      ::close(fd);
      if (got != pattern.size() || !right)
        failures[i] = std::to_string(rates[i]) + " B/s: " + std::to_string(got) + " bytes" +
                      (right ? "" : ", some wrong");
    });
  }
  for (std::thread& reader : readers) reader.join();
  std::erase(failures, std::string());
  return failures;
}

}  // namespace zivora::testing
