#include "support/loopback_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivora::testing {

LoopbackConnection::LoopbackConnection() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), size);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  near_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(near_, reinterpret_cast<sockaddr*>(&address), size);
  far_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ::fcntl(near_, F_SETFL, O_NONBLOCK);
}

LoopbackConnection::~LoopbackConnection() {
  ::close(near_);
  close_far();
}

void LoopbackConnection::close_far() {
  if (far_ >= 0) ::close(far_);
  far_ = -1;
}

}  // namespace zivora::testing
