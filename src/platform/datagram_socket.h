#pragma once
// IPv4 UDP sockets for the small question-and-answer packets of the LAN.
//
// No address-reuse option is ever set, so a port another process holds
// cannot be bound. Failures of the operating system are thrown as
// std::system_error with the system's error code.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::platform {

struct Datagram {
  std::string bytes;
  // The sender: its IPv4 address in dotted form (empty when the system
  // named none) and its port.
  std::string address;
  std::uint16_t port = 0;
};

class DatagramSocket {
 public:
  DatagramSocket();
  ~DatagramSocket();
  DatagramSocket(DatagramSocket&& other) noexcept;
  DatagramSocket& operator=(DatagramSocket&& other) noexcept;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Lets datagrams go to a broadcast address.
  void enable_broadcast();
  // `host` is a dotted IPv4 address ("0.0.0.0": every interface, which also
  // receives limited broadcasts); port 0 lets the system choose.
  void bind(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;
  void set_nonblocking();

  void send_to(std::string_view bytes, const std::string& address, std::uint16_t port);
  // Waits up to `wait` for one datagram; nothing when none came. A longer
  // datagram arrives cut to `limit` bytes.
  std::optional<Datagram> receive(std::size_t limit, std::chrono::milliseconds wait);

  // Wakes a thread waiting in receive() at once; after it the socket
  // receives nothing more. The descriptor stays open until destruction, so
  // that thread never touches a reused one.
  void shut_down();

  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits until at least one socket is readable, at most `wait`; the indexes
// of the readable ones (none when the wait ran out or a signal cut it).
std::vector<std::size_t> wait_readable(const std::vector<DatagramSocket*>& sockets,
                                       std::chrono::milliseconds wait);

}  // namespace zivora::platform
