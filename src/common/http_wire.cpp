/*
 * Does the synchronous I/O of a connection: each call tries the system call first and enters
 * wait() only when it would block. There cut_short() decides whether a stop, the deadline or a
 * call to give way ends the wait, and for watched writes note_progress() renews the deadline.
 * Progress is bytes sent less bytes the system still holds, so a synchronous write must add to
 * sent_. The handle lives in socket_ or released_, and joining, leaving and closing keep track of
 * which.
 */
#include "common/http_wire.h"

#include <algorithm>

namespace zivora::http {

error_code Wire::join_reactor(const tcp& protocol) {
  error_code failed;
  socket_.assign(protocol, released_, failed);
  // After a failure the handle stays in released_, so close() still closes it.
  if (!failed) released_ = -1;
  return failed;
}

void Wire::leave_reactor() {
  if (released_ >= 0) return;  // it never joined
  error_code failed;
  const int handle = socket_.release(failed);
  if (!failed) released_ = handle;
}

void Wire::bound(Clock::time_point deadline, const StopSignal* stop) {
  deadline_ = deadline;
  stop_ = stop;
  stall_limit_ = {};
}

void Wire::bound_writes(std::chrono::milliseconds stall_limit, const StopSignal* stop,
                        WriteWatch& watch) {
  stop_ = stop;
  stall_limit_ = stall_limit;
  watch_ = &watch;
  // The baseline: bytes taken before this call do not count as progress.
  taken_ = taken();
  deadline_ = Clock::now() + stall_limit;
}

std::size_t Wire::read_now(const asio::mutable_buffer& into, error_code& ec) {
  std::error_code moved;
  const std::size_t bytes = platform::receive_now(handle(), into.data(), into.size(), moved);
  ec = asio_error(moved);
  // No bytes and no error means the peer ended its side. An empty buffer would look the same, so
  // callers return before reaching here with one.
  if (!ec && bytes == 0) ec = asio::error::eof;
  if (bytes > 0 && !heard_.load(std::memory_order_relaxed)) heard_ = true;
  return bytes;
}

std::size_t Wire::write_or_see_taken(asio::const_buffer bytes, error_code& ec) {
  const auto attempt = [&] {
    std::error_code moved;
    const std::size_t sent = platform::send_now(handle(), bytes.data(), bytes.size(), moved);
    ec = asio_error(moved);
    sent_ += sent;
    return sent;
  };
  std::size_t sent = attempt();
  if (ec != asio::error::would_block && ec != asio::error::try_again) return sent;
  if (!wait(platform::SocketReadiness::kWritable, ec)) return 0;
  sent = attempt();
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return sent;
}

// Needs bound_writes() first, since it uses watch_ unchecked.
bool Wire::wait_taken(error_code& ec) {
  bool taken = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (note_progress(now)) {
      taken = true;
      break;
    }
    // The time of the last progress: a deadline of 35 s with a limit of 30 s gives 5 s.
    watch_->stalled_since = (deadline_ - stall_limit_).time_since_epoch().count();
    ec = cut_short(true);
    if (ec) break;
    const auto left =
        std::min(kStallLook, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
    // Waits on the stop, not the socket: a socket with room left is writable at once, and the loop
    // would spin.
    if (const platform::WaitInterrupt* stop = interrupt())
      (void)platform::wait_for_socket(stop->handle(), platform::SocketReadiness::kReadable, left);
    else
      std::this_thread::sleep_for(left);
  }
  watch_->stalled_since = 0;
  return taken;
}

std::size_t Wire::write_some_from(platform::SocketRelay& relay, error_code& ec) {
  return transfer(platform::SocketReadiness::kWritable, ec, [&] {
    std::error_code given;
    const std::size_t bytes = relay.give(handle(), given);
    ec = asio_error(given);
    sent_ += bytes;
    return bytes;
  });
}

void Wire::close() {
  if (released_ >= 0) {
    platform::close_socket(released_);
    released_ = -1;
  } else {
    error_code ignored;
    socket_.close(ignored);
  }
}

error_code Wire::asio_error(const std::error_code& error) {
  if (error == std::errc::operation_would_block) return asio::error::would_block;
  return error_code(error.value(), boost::system::system_category());
}

error_code Wire::cut_short(bool watching) const {
  if (stop_ && stop_->raised) return asio::error::operation_aborted;
  if (Clock::now() >= deadline_) return asio::error::timed_out;
  if (watching && watch_->give_way) return asio::error::timed_out;
  return {};
}

std::size_t Wire::taken() {
  const std::size_t unsent = platform::unsent_bytes(handle());
  // Unsigned, so held at zero: 100 sent and 300 unsent would otherwise wrap to a huge count.
  return sent_ > unsent ? sent_ - unsent : 0;
}

bool Wire::note_progress(Clock::time_point now) {
  const std::size_t taken_now = taken();
  if (taken_now <= taken_) return false;
  taken_ = taken_now;
  deadline_ = now + stall_limit_;
  return true;
}

bool Wire::wait(platform::SocketReadiness what, error_code& ec) {
  const bool watching = stall_limit_.count() > 0 && what == platform::SocketReadiness::kWritable;
  for (;;) {
    auto left = std::chrono::milliseconds::max();
    if (watching) {
      const Clock::time_point now = Clock::now();
      if (note_progress(now)) {
        // Clears the would_block left by the attempt, which would make this return false.
        ec = {};
        break;
      }
      watch_->stalled_since = (deadline_ - stall_limit_).time_since_epoch().count();
      left = kStallLook;
    }
    ec = cut_short(watching);
    if (ec) break;
    // Rounded up: 0.4 ms cut to 0 would spin until the deadline.
    left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()));
    if (platform::wait_for_socket(handle(), what, left, interrupt()) ==
        platform::SocketWait::kReady)
      break;
  }
  if (watching) watch_->stalled_since = 0;
  return !ec;
}

}  // namespace zivora::http
