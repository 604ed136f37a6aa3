#pragma once
#include <cstdint>

namespace zivora::testing {

// A socket listening on 127.0.0.1 at a port the system chose: a server
// that is up. Nothing accepts on it unless a test does.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  // Stops listening: the port refuses connections from now on.
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Both ends of one TCP connection on 127.0.0.1, made at once: the near end
// does not block (as a relaying program's sockets), the far end, another
// program's, does.
class LoopbackConnection {
 public:
  LoopbackConnection();
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  int near() const { return near_; }
  int far() const { return far_; }
  // Closes the far end: the near end sees the connection end.
  void close_far();

 private:
  int near_ = -1;
  int far_ = -1;
};

}  // namespace zivora::testing
