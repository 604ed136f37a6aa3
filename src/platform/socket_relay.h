#pragma once
// Moves bytes from one socket to another inside the operating system, so
// that a long body passed on between two connections is never copied
// through the process (on Linux, a pipe between two splices).
#include <cstddef>
#include <system_error>

namespace zivora::platform {

class SocketRelay {
 public:
  // Throws std::system_error when the system has no room for one.
  SocketRelay();
  ~SocketRelay();
  SocketRelay(const SocketRelay&) = delete;
  SocketRelay& operator=(const SocketRelay&) = delete;

  // Bytes taken and not yet given on.
  std::size_t held() const { return held_; }

  // Takes at most `max` bytes from the socket `from`, as many as it has and
  // the relay has room for, without waiting. 0 without an error: the socket
  // has ended. `error` is std::errc::operation_would_block when nothing
  // could be taken now, another error when the socket failed.
  std::size_t take(int from, std::size_t max, std::error_code& error);
  // Gives held bytes to the socket `to`, as many as it accepts without
  // waiting; the error kinds are those of take().
  std::size_t give(int to, std::error_code& error);
  // For a reader slower than the socket `from` it is fed by, readied with
  // prepare_paced_source: the socket is paced (pace_source), and what it
  // had queued (at most `max`) moves into the relay, which grows for it.
  // The bytes taken; errors as take()'s, would-block never one.
  std::size_t pace(int from, std::size_t max, std::error_code& error);

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t held_ = 0;
};

}  // namespace zivora::platform
