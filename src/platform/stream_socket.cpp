/*
 * Wraps the system's stream socket calls so that a transfer answers a byte count and reports
 * failure through an error code. Receives and sends repeat while a signal interrupts them, then
 * hand the raw result to moved(), which sorts "nothing can move now" from real failures.
 * StreamSocket owns its descriptor until destruction; the free functions work on a bare one.
 */
#include "platform/stream_socket.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zivora::platform {
namespace {

// The byte count of one call, or 0 with the call's error.
std::size_t moved(ssize_t result, std::error_code& error) {
  if (result >= 0) {
    // Cleared so that an error left from an earlier call cannot make a receive of 0, the peer's
    // end, look like a failure.
    error.clear();
    return std::size_t(result);
  }
  // Reads errno, so nothing that may change it can come between the failed call and this.
  error = errno == EAGAIN || errno == EWOULDBLOCK
              ? std::make_error_code(std::errc::operation_would_block)
              : std::error_code(errno, std::system_category());
  return 0;
}

}  // namespace

std::size_t receive_now(int handle, void* into, std::size_t size, std::error_code& error) {
  ssize_t result;
  do {
    result = ::recv(handle, into, size, 0);
  } while (result < 0 && errno == EINTR);
  return moved(result, error);
}

std::size_t send_now(int handle, const void* from, std::size_t size, std::error_code& error) {
  ssize_t result;
  do {
    // Without MSG_NOSIGNAL, sending to a peer that has gone raises SIGPIPE, which by default ends
    // the process.
    result = ::send(handle, from, size, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return moved(result, error);
}

std::size_t send_now(int handle, std::span<const Piece> pieces, std::error_code& error) {
  iovec vectors[16];
  msghdr message{};
  message.msg_iov = vectors;
  // Of 20 pieces the first 16 go out. The count returned covers only bytes accepted and may end
  // inside a piece, so the caller continues from there.
  for (const Piece& piece : pieces.first(std::min<std::size_t>(pieces.size(), 16))) {
    vectors[message.msg_iovlen++] = {const_cast<void*>(piece.data), piece.size};
  }
  ssize_t result;
  do {
    result = ::sendmsg(handle, &message, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  return moved(result, error);
}

void shut_sending(int handle) { ::shutdown(handle, SHUT_WR); }

std::size_t unsent_bytes(int handle) {
  // Sent and not yet acknowledged, which the peer does as it reads.
  int queued = 0;
  if (::ioctl(handle, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return std::size_t(queued);
}

std::size_t unread_bytes(int handle) {
  int queued = 0;
  if (::ioctl(handle, SIOCINQ, &queued) != 0 || queued < 0) return 0;
  return std::size_t(queued);
}

void close_socket(int handle) { ::close(handle); }

StreamSocket::StreamSocket(int family)
    : fd_(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
}

StreamSocket::~StreamSocket() { ::close(fd_); }

}  // namespace zivora::platform
