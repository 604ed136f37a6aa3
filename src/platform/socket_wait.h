#pragma once
// Bounded waits on a non-blocking socket, for a thread that makes its own
// socket calls and must not wait on the peer forever.
#include <chrono>
#include <cstddef>
#include <span>
#include <system_error>
#include <vector>

namespace zivora::platform {

enum class SocketReadiness { kReadable, kWritable };

// Waits until the socket `handle` is ready for `what`, or has failed (its
// next call then says why). False when `limit` passed first.
bool wait_for_socket(int handle, SocketReadiness what, std::chrono::milliseconds limit);

// Waits until any of the sockets `handles` is readable (or has failed), at
// most `limit`: which of them are then, in order.
std::vector<bool> readable_sockets(std::span<const int> handles, std::chrono::milliseconds limit);

// Raised once, it ends every wait that watches it, at once and from then
// on (a server's stop ends the waits of all its answers). Throws
// std::system_error when the system has no descriptor left for it.
class WaitInterrupt {
 public:
  WaitInterrupt();
  ~WaitInterrupt();
  WaitInterrupt(const WaitInterrupt&) = delete;
  WaitInterrupt& operator=(const WaitInterrupt&) = delete;

  // Any thread; never fails.
  void raise() noexcept;
  int handle() const { return fd_; }

 private:
  int fd_;
};

enum class SocketWait { kReady, kInterrupted, kTimedOut };

// wait_for_socket, ended early too by `interrupt` once raised (none: by
// nothing else).
SocketWait wait_for_socket(int handle, SocketReadiness what, std::chrono::milliseconds limit,
                           const WaitInterrupt* interrupt);

// Connects the non-blocking socket `handle` to the address `address` of
// `length` bytes (a sockaddr), waiting at most `limit`: the system's
// ETIMEDOUT when it passed, else the connection's own error, if any.
std::error_code connect_socket(int handle, const void* address, std::size_t length,
                               std::chrono::milliseconds limit);
// Starts connecting the non-blocking socket `handle` to `address` without
// waiting: no error when the connection is made or under way. Until it is
// made, a send would block; once it has failed, a send fails with its error.
std::error_code start_connecting(int handle, const void* address, std::size_t length);

}  // namespace zivora::platform
