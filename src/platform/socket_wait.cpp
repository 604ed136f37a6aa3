#include "platform/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace zivora::platform {

bool wait_for_socket(int handle, SocketReadiness what, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + limit;
  pollfd watched{handle, static_cast<short>(what == SocketReadiness::kReadable ? POLLIN : POLLOUT),
                 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready > 0) return true;
    if (ready == 0) return false;
    // Any other failure of poll itself belongs to the socket's next call.
    if (errno != EINTR) return true;
  }
}

std::error_code connect_socket(int handle, const void* address, std::size_t length,
                               std::chrono::milliseconds limit) {
  if (::connect(handle, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length)) ==
      0)
    return {};
  if (errno != EINPROGRESS && errno != EINTR) return {errno, std::system_category()};
  if (!wait_for_socket(handle, SocketReadiness::kWritable, limit))
    return {ETIMEDOUT, std::system_category()};
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  return failure == 0 ? std::error_code() : std::error_code(failure, std::system_category());
}

}  // namespace zivora::platform
