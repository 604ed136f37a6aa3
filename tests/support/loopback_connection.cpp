/*
 * Provides real TCP endpoints on loopback within a single thread. The listener binds to port 0 and
 * asks the system which port it got; the connection uses a short-lived listener to join its two
 * ends.
 */
#include "support/loopback_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zivora::testing {

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
  ::listen(fd_, 4);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks it closed, so the destructor does not close a number that may since belong to another
  // descriptor.
  fd_ = -1;
}

LoopbackConnection::LoopbackConnection() {
  LoopbackListener listener;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  near_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(near_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The kernel completes the connect through the listen backlog, so one thread can connect first
  // and accept afterwards. The accepted socket outlives the listener, which closes when this
  // constructor returns.
  far_ = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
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
