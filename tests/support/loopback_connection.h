#pragma once

namespace zivora::testing {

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
