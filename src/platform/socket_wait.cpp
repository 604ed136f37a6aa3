/*
 * Turns poll() into waits bounded by a time limit, and builds a bounded connect on them. The
 * four-argument wait_for_socket does the work for a single socket; the shorter overload and,
 * through it, connect_socket rely on it, while readable_sockets polls its whole set itself. A
 * WaitInterrupt lends its eventfd as a second polled descriptor, so raising it from another thread
 * wakes the wait.
 */
#include "platform/socket_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zivora::platform {

WaitInterrupt::WaitInterrupt() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

WaitInterrupt::~WaitInterrupt() { ::close(fd_); }

void WaitInterrupt::raise() noexcept {
  // Never read back, so the counter stays above zero and the descriptor
  // readable for every later wait; a full counter is raised already.
  const std::uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

SocketWait wait_for_socket(int handle, SocketReadiness what, std::chrono::milliseconds limit,
                           const WaitInterrupt* interrupt) {
  using Clock = std::chrono::steady_clock;
  // A fixed end keeps signals from stretching the wait: interrupted 100 ms into a limit of 250,
  // the next round polls for the remaining 150.
  const auto until = Clock::now() + limit;
  pollfd watched[2] = {
      {handle, static_cast<short>(what == SocketReadiness::kReadable ? POLLIN : POLLOUT), 0},
      {interrupt ? interrupt->handle() : -1, POLLIN, 0}};
  for (;;) {
    // Rounded up, since 0.4 ms cut to 0 would end the wait early. Below, a negative rest becomes
    // 0, because poll takes a negative timeout as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    const int ready =
        ::poll(watched, interrupt ? 2 : 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready == 0) return SocketWait::kTimedOut;
    // Any other failure of poll itself belongs to the socket's next call.
    if (ready < 0 && errno == EINTR) continue;
    // The socket is looked at first: when both are ready, the answer is kReady.
    if (ready > 0 && watched[0].revents == 0) return SocketWait::kInterrupted;
    return SocketWait::kReady;
  }
}

bool wait_for_socket(int handle, SocketReadiness what, std::chrono::milliseconds limit) {
  return wait_for_socket(handle, what, limit, nullptr) == SocketWait::kReady;
}

std::vector<bool> readable_sockets(std::span<const int> handles, std::chrono::milliseconds limit) {
  std::vector<pollfd> watched;
  for (const int handle : handles) watched.push_back({handle, POLLIN, 0});
  std::vector<bool> readable(handles.size(), false);
  int ready = ::poll(watched.data(), watched.size(), static_cast<int>(limit.count()));
  // An interrupted wait is not resumed but replaced by one look without waiting, so the answer can
  // come before `limit`.
  if (ready < 0 && errno == EINTR) ready = ::poll(watched.data(), watched.size(), 0);
  for (std::size_t i = 0; ready > 0 && i < watched.size(); ++i)
    readable[i] = watched[i].revents != 0;
  return readable;
}

std::error_code connect_socket(int handle, const void* address, std::size_t length,
                               std::chrono::milliseconds limit) {
  if (::connect(handle, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length)) == 0)
    return {};
  // A connect interrupted by a signal goes on in the background, so it is waited for like one in
  // progress.
  if (errno != EINPROGRESS && errno != EINTR) return {errno, std::system_category()};
  if (!wait_for_socket(handle, SocketReadiness::kWritable, limit))
    return {ETIMEDOUT, std::system_category()};
  int failure = 0;
  socklen_t size = sizeof failure;
  // Writable tells only that the attempt is over; SO_ERROR holds its outcome, 0 when connected.
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  return failure == 0 ? std::error_code() : std::error_code(failure, std::system_category());
}

std::error_code start_connecting(int handle, const void* address, std::size_t length) {
  if (::connect(handle, static_cast<const sockaddr*>(address), static_cast<socklen_t>(length)) == 0)
    return {};
  // Interrupted, a non-blocking connect goes on all the same.
  if (errno == EINPROGRESS || errno == EINTR) return {};
  return {errno, std::system_category()};
}

}  // namespace zivora::platform
