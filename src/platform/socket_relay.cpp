#include "platform/socket_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/paced_source.h"

namespace zivora::platform {
namespace {

// Room for a few of the reads a relay is fed with. A refusal (the user's
// share of pipe memory spent) leaves the default room: smaller moves,
// nothing lost.
constexpr int kRoom = 256 * 1024;
// A paced relay holds what the socket had queued as well.
constexpr int kPacedRoom = 1024 * 1024;

std::size_t spliced(int from, int to, std::size_t max, std::error_code& error) {
  for (;;) {
    const ssize_t moved =
        ::splice(from, nullptr, to, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved >= 0) {
      error.clear();
      return static_cast<std::size_t>(moved);
    }
    if (errno == EINTR) continue;
    error = errno == EAGAIN ? std::make_error_code(std::errc::operation_would_block)
                            : std::error_code(errno, std::system_category());
    return 0;
  }
}

}  // namespace

SocketRelay::SocketRelay() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::system_category(), "cannot open a relay pipe");
  read_end_ = ends[0];
  write_end_ = ends[1];
  (void)::fcntl(write_end_, F_SETPIPE_SZ, kRoom);
}

SocketRelay::~SocketRelay() {
  ::close(read_end_);
  ::close(write_end_);
}

std::size_t SocketRelay::take(int from, std::size_t max, std::error_code& error) {
  const std::size_t moved = spliced(from, write_end_, max, error);
  held_ += moved;
  return moved;
}

std::size_t SocketRelay::give(int to, std::error_code& error) {
  if (held_ == 0) {
    error.clear();
    return 0;
  }
  const std::size_t moved = spliced(read_end_, to, held_, error);
  held_ -= moved;
  return moved;
}

std::size_t SocketRelay::pace(int from, std::size_t max, std::error_code& error) {
  error.clear();
  (void)::fcntl(write_end_, F_SETPIPE_SZ, kPacedRoom);
  // Only what was queued: what the sender adds meanwhile comes in the new
  // small steps.
  std::size_t left = std::min(max, pace_source(from));
  std::size_t moved = 0;
  while (left > 0) {
    const std::size_t got = take(from, left, error);
    if (error || got == 0) break;
    moved += got;
    left -= got;
  }
  if (error == std::errc::operation_would_block) error.clear();
  return moved;
}

}  // namespace zivora::platform
