#include "platform/listening_socket.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace zivora::platform {

int accept_connection(int listening, void* address, std::size_t& length, std::error_code& error) {
  socklen_t size = static_cast<socklen_t>(length);
  int handle;
  do {
    handle =
        ::accept4(listening, static_cast<sockaddr*>(address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A connection that was reset while queued is no reason to stop taking.
  } while (handle < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
  if (handle < 0) {
    error = errno == EAGAIN || errno == EWOULDBLOCK
                ? std::make_error_code(std::errc::operation_would_block)
                : std::error_code(errno, std::system_category());
    return -1;
  }
  error.clear();
  length = size;
  return handle;
}

ConnectionWaits::ConnectionWaits(int listening, const WaitInterrupt& interrupt)
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_ < 0) throw std::system_error(errno, std::system_category(), "epoll_create1");
  // Level-triggered: the system wakes one waiting thread for each
  // connection, and, while the queue or the interrupt stays readable,
  // the next after each that woke, so none is left asleep beside a queued
  // connection.
  epoll_event readable{};
  readable.events = EPOLLIN;
  ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listening, &readable) != 0 ||
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, interrupt.handle(), &readable) != 0) {
    const int reason = errno;
    ::close(epoll_);
    throw std::system_error(reason, std::system_category(), "epoll_ctl");
  }
}

ConnectionWaits::~ConnectionWaits() { ::close(epoll_); }

bool ConnectionWaits::wait(std::chrono::milliseconds limit) const {
  epoll_event ready{};
  // Interrupted by a signal: the caller looks, and waits again.
  return ::epoll_wait(epoll_, &ready, 1, static_cast<int>(limit.count())) != 0;
}

void end_accept_waits(int listening) {
  // Closing the descriptor would not wake the threads waiting on it (and
  // its number could be reused under them); shutting it down takes it out
  // of the listening state, so that accept() fails with EINVAL.
  ::shutdown(listening, SHUT_RDWR);
}

void turn_away_newcomers(int listening) {
  // A filter that drops every SYN: a new attempt never gets its answer, and
  // its retry finds the listener closed. The last step of a handshake under
  // way still passes, so that connection is queued rather than reset.
  // The filter sees each segment from its TCP header on; byte 13 holds the
  // flags.
  sock_filter drop_syn[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(drop_syn)), drop_syn};
  ::setsockopt(listening, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
  ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
}

void send_without_delay(int handle) {
  const int on = 1;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace zivora::platform
