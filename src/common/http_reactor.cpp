/*
 * Brings work from other threads onto the one thread that runs `io_`, by posting it, so the lists
 * and the `looking_` flag need no lock. A newcomer without a place sits in `waiting_` until
 * `seat()`, its timer or the stop takes it out, and whichever comes first wins because the others
 * then find no entry. Looks for room run as a chain of short timers that ends once the admission
 * owes none. Handlers check the stop flag again when they run, since it may be raised after they
 * were posted.
 */
#include "common/http_reactor.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "common/http_exchange.h"
#include "common/http_server_state.h"

namespace zivora::http {
namespace {

// While room is owed, the reactor looks this often whether a place can make
// it: a silent connection's grace and a stalled answer's pass in steps far
// longer.
constexpr std::chrono::milliseconds kRoomLook{100};

}  // namespace

void Reactor::receive(std::shared_ptr<Exchange> exchange) {
  boost::asio::post(io_, [this, exchange = std::move(exchange)] {
    if (server_.stop.raised) return exchange->turn_away();
    exchange->wait_in_reactor();
    exchange->go_on_receiving();
  });
}

void Reactor::wait_for_place(std::shared_ptr<Exchange> exchange, Arrival arrival) {
  boost::asio::post(io_, [this, exchange = std::move(exchange), arrival] {
    if (server_.stop.raised) return exchange->turn_away();
    // Given a place before this ran: it goes on at once.
    if (!server_.admission.waiting(*exchange)) return go_on(exchange, arrival);
    // The timer lives in the map entry, so erasing the entry destroys it and cancels the wait.
    auto wait = std::make_unique<boost::asio::steady_timer>(io_);
    wait->expires_after(server_.admission.rules().wait);
    const Occupant* newcomer = exchange.get();
    // Only the raw pointer is captured, as a key for the lookup; the entry in `waiting_` is what
    // keeps the exchange alive.
    wait->async_wait([this, newcomer](const boost::system::error_code& ec) {
      const auto waiting = waiting_.find(newcomer);
      // An expiry already queued when `seat()` erased the entry arrives without an error, so the
      // lookup is needed as well as `ec`.
      if (ec || waiting == waiting_.end()) return;
      // Moved out before the erase, which would otherwise drop the entry's reference while the
      // exchange is still needed.
      const std::shared_ptr<Exchange> refused = std::move(waiting->second.exchange);
      const Arrival arrival = waiting->second.arrival;
      waiting_.erase(waiting);
      // False means a place was given just before the expiry; the newcomer goes on, and the
      // `seat()` posted for it will find nothing.
      if (!server_.admission.stop_waiting(*refused)) return go_on(refused, arrival);
      server_.complain(server_.overload, "a newcomer waited for a place in vain: it is refused");
      // A request come whole waits only while its client holds its share.
      if (arrival != Arrival::kRequest) return refused->close_unanswered();
      refused->refuse_over_share();
      refused->pass_to_answer_thread();
    });
    // Added after the wait is armed, which is fine: Asio does not run the handler inside
    // `async_wait()`, and this thread is busy here until the entry exists.
    waiting_.emplace(newcomer, Waiting{exchange, arrival, std::move(wait)});
  });
  look_for_room();
}

void Reactor::seat(const Occupant* newcomer) {
  boost::asio::post(io_, [this, newcomer] {
    // Not there yet: wait_for_place() finds it seated.
    const auto waiting = waiting_.find(newcomer);
    if (waiting == waiting_.end()) return;
    const std::shared_ptr<Exchange> seated = std::move(waiting->second.exchange);
    const Arrival arrival = waiting->second.arrival;
    waiting_.erase(waiting);
    go_on(seated, arrival);
  });
}

void Reactor::go_on(const std::shared_ptr<Exchange>& exchange, Arrival arrival) {
  // A newcomer still incomplete is asked again, so one whose last bytes came during the wait goes
  // straight to an answer thread.
  if (server_.stop.raised) return exchange->turn_away();
  // What came while it waited.
  if (arrival == Arrival::kIncomplete) arrival = exchange->arrive();
  switch (arrival) {
    case Arrival::kRequest:
      return exchange->pass_to_answer_thread();
    case Arrival::kIncomplete:
      exchange->wait_in_reactor();
      return exchange->go_on_receiving();
    case Arrival::kEnded:
      return;
  }
}

void Reactor::close_if_silent(std::shared_ptr<Exchange> exchange) {
  boost::asio::post(io_, [this, exchange = std::move(exchange)] {
    // Checked here rather than when the connection was chosen, because bytes may have come between
    // the choice and this handler.
    if (!exchange->silent_in_reactor()) {
      server_.admission.spare(*exchange);
      return look_for_room();
    }
    exchange->abandon();
  });
}

void Reactor::look_for_room() {
  // Many calls before the handler runs collapse into one post.
  if (look_posted_.exchange(true)) return;
  boost::asio::post(io_, [this] {
    // Cleared before looking, so a call made during the look posts another instead of being lost.
    look_posted_ = false;
    // A chain is already under way and its next timer will look again; a second would rearm
    // `room_timer_` and cancel the first one's wait.
    if (looking_) return;
    looking_ = true;
    look();
  });
}

void Reactor::look() {
  if (server_.stop.raised || !server_.admission.make_room()) {
    looking_ = false;
    return;
  }
  room_timer_.expires_after(kRoomLook);
  room_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      looking_ = false;
      return;
    }
    look();
  });
}

void Reactor::run() {
  // An exception from a handler leaves `io_.run()`; it is logged and the loop runs the remaining
  // handlers. Only a normal return ends it.
  for (;;) {
    try {
      io_.run();
      break;
    } catch (const std::exception& e) {
      server_.log(std::string("listener failed: ") + e.what());
    }
  }
  // Changed under the mutex, so a thread waiting on `changed` cannot miss it between its test and
  // its sleep.
  platform::LockGuard lock(server_.mutex);
  server_.reactor_running = false;
  server_.changed.notify_all();
}

Reactor::Receiving::iterator Reactor::join(std::shared_ptr<Exchange> exchange) {
  // List iterators stay valid while other connections come and go, so the caller can keep this one
  // for `leave()`.
  return receiving_.insert(receiving_.end(), std::move(exchange));
}

void Reactor::leave(Receiving::iterator position) { receiving_.erase(position); }

// The first loop ends only if `turn_away()` takes the connection out of `receiving_` before it
// returns.
void Reactor::turn_away_all() {
  while (!receiving_.empty()) receiving_.front()->turn_away();
  // Moved to a local first, so nothing `turn_away()` sets off can disturb the iteration.
  auto waiting = std::move(waiting_);
  for (auto& [newcomer, one] : waiting) one.exchange->turn_away();
}

}  // namespace zivora::http
