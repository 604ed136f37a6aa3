#pragma once
// A listening stream socket on which several threads wait in accept()
// themselves. The system wakes one waiting thread per connection, so a
// connection reaches the thread that answers it without passing through
// another thread first.
#include <chrono>
#include <cstddef>
#include <system_error>

namespace zivora::platform {

// Waits in accept() on the listening socket `listening` for the next
// connection: its handle, non-blocking and kept from the programs the
// system starts from its first moment, with the peer's address in
// `address` (room for `length` bytes; `length` becomes the address's own).
// -1 with `error` otherwise: std::errc::timed_out once the wait set with
// bound_accept_waits() passed, std::errc::invalid_argument once
// end_accept_waits() ran, else the system's reason (descriptors spent, say),
// which leaves the connection queued.
int accept_connection(int listening, void* address, std::size_t& length, std::error_code& error);

// Bounds each later wait of accept_connection() on `listening` by `limit`.
void bound_accept_waits(int listening, std::chrono::milliseconds limit);

// Ends every wait in accept_connection() on `listening`, at once and from
// then on, and refuses the connections still queued; the handle stays open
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
