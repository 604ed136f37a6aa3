#pragma once
// A stream socket that one thread makes every call on itself: non-blocking
// and kept from the programs the system starts from its first moment, and
// known to no event loop, so that opening, using and closing it cost only
// the calls themselves. Waits go through socket_wait.h.
#include <cstddef>
#include <span>
#include <system_error>

namespace zivora::platform {

// One call on the connected non-blocking stream socket `handle`: bytes
// received or sent without waiting. `error` is
// std::errc::operation_would_block when nothing can move now, another error
// when the socket failed; receiving 0 without an error means the peer has
// ended. A peer that went away is an error of the call, never a signal.
std::size_t receive_now(int handle, void* into, std::size_t size, std::error_code& error);
std::size_t send_now(int handle, const void* from, std::size_t size, std::error_code& error);
// The same for pieces that leave together, in one call (at most the first
// 16 of them).
struct Piece {
  const void* data;
  std::size_t size;
};
std::size_t send_now(int handle, std::span<const Piece> pieces, std::error_code& error);
// Ends the sending half of the socket (the peer reads its end); errors are
// the socket's next call's.
void shut_sending(int handle);
// Bytes sent on the connected stream socket `handle` that its peer has not
// yet taken in: what a writer still waits on. 0 when the system cannot say.
std::size_t unsent_bytes(int handle);
// Bytes the peer sent on the connected stream socket `handle` that no
// receive has taken yet. 0 when the system cannot say.
std::size_t unread_bytes(int handle);
// Closes a descriptor that nothing else holds.
void close_socket(int handle);

class StreamSocket {
 public:
  // A socket of the address family `family` (AF_INET, AF_INET6). Throws
  // std::system_error when the system has none to give.
  explicit StreamSocket(int family);
  ~StreamSocket();
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  int handle() const { return fd_; }

  std::size_t receive(void* into, std::size_t size, std::error_code& error) {
    return receive_now(fd_, into, size, error);
  }
  std::size_t send(const void* from, std::size_t size, std::error_code& error) {
    return send_now(fd_, from, size, error);
  }

 private:
  int fd_;
};

}  // namespace zivora::platform
