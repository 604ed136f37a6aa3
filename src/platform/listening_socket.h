#pragma once
// A listening stream socket on which several threads wait for connections
// themselves. The system wakes one waiting thread per connection, so a
// connection reaches the thread that answers it without passing through
// another thread first.
#include <chrono>
#include <cstddef>
#include <system_error>

#include "platform/socket_wait.h"

namespace zivora::platform {

// The next connection queued on the listening socket `listening`, without
// waiting (ConnectionWaits makes the socket non-blocking): its handle,
// non-blocking and kept from the programs the system starts from its first
// moment, with the peer's address in `address` (room for `length` bytes;
// `length` becomes the address's own). -1 with `error` otherwise:
// std::errc::operation_would_block when none is queued,
// std::errc::invalid_argument once end_accept_waits() ran, else the
// system's reason (descriptors spent, say), which leaves the connection
// queued.
int accept_connection(int listening, void* address, std::size_t& length, std::error_code& error);

// Threads that wait together for the connections of one listening socket.
// The system wakes one of them for each connection that arrives, and the
// woken one takes with accept_connection() every connection queued by then:
// however long the others take to run, the first to run empties the queue.
// A raised `interrupt` wakes them all, at once and from then on.
class ConnectionWaits {
 public:
  // Makes `listening` non-blocking. Throws std::system_error when the
  // system has no descriptor left.
  ConnectionWaits(int listening, const WaitInterrupt& interrupt);
  ~ConnectionWaits();
  ConnectionWaits(const ConnectionWaits&) = delete;
  ConnectionWaits& operator=(const ConnectionWaits&) = delete;

  // Any number of threads at once: true when a connection may be queued or
  // the interrupt was raised, false once `limit` passed first.
  bool wait(std::chrono::milliseconds limit) const;

 private:
  int epoll_;
};

// Takes `listening` out of the listening state: the connections still
// queued are refused, accept_connection() fails from then on, and the
// socket reads as ready to every ConnectionWaits; the handle stays open
// until closed.
void end_accept_waits(int listening);

// Turns away every later connection attempt on `listening` before the
// system completes it (the client is refused once the listener is closed),
// so that a listener about to close holds only the connections already
// queued or whose handshake is under way, which its owner can still take
// and answer; and makes later accept_connection() calls give up at once
// (std::errc::timed_out) when none is queued.
void turn_away_newcomers(int listening);

// Lets each small write on the connected stream socket `handle` leave at
// once rather than wait to be joined by the next one.
void send_without_delay(int handle);

}  // namespace zivora::platform
