#include "platform/listening_socket.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <iterator>

namespace zivora::platform {

int accept_connection(int listening, void* address, std::size_t& length, std::error_code& error) {
  socklen_t size = static_cast<socklen_t>(length);
  int handle;
  do {
    handle =
        ::accept4(listening, static_cast<sockaddr*>(address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A connection that was reset while queued is no reason to stop waiting.
  } while (handle < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
  if (handle < 0) {
    // A blocking accept() that its receive timeout ended says "would block".
    error = errno == EAGAIN || errno == EWOULDBLOCK
                ? std::make_error_code(std::errc::timed_out)
                : std::error_code(errno, std::system_category());
    return -1;
  }
  error.clear();
  length = size;
  return handle;
}

void bound_accept_waits(int listening, std::chrono::milliseconds limit) {
  // A blocking accept() gives up after the socket's receive timeout.
  timeval timeout{static_cast<time_t>(limit.count() / 1000),
                  static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(listening, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void end_accept_waits(int listening) {
  // Closing the descriptor would not wake the threads inside accept() (and
  // its number could be reused under them); shutting it down takes it out
  // of the listening state, which ends their waits with EINVAL.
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
