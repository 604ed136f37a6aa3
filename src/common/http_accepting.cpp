#include "common/http_accepting.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/http_answer_threads.h"
#include "common/http_exchange.h"
#include "common/http_server_state.h"
#include "platform/socket_wait.h"
#include "platform/stream_socket.h"

namespace zivora::http {
namespace {

// A failed accept (descriptors or memory exhausted) leaves the connection
// queued, so trying again at once would spin; the pause lets others free
// what is missing.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Accepting threads that always wait for connections, even when nothing
// comes: a listen queue may be as short as 5 (the table server's), and a
// burst of 20 screens must find threads waiting while others answer or
// start in their place; the first of them to run takes the whole queue.
constexpr int kWaitingAcceptors = 16;
// A server's accepting threads beyond those that always wait end once
// they have waited this long for a connection (the system hands
// connections to the waiting threads in turn, so each waits about as long
// as all of them share the connections), and at most this many wait at
// once.
constexpr std::chrono::milliseconds kIdleAcceptorLife{1000};
constexpr int kIdleAcceptorLimit = 64;
static_assert(kWaitingAcceptors <= kIdleAcceptorLimit);
// A stop takes the connections whose handshakes are under way until none
// has come for this long.
constexpr std::chrono::milliseconds kLastHandshakes{50};
// A client sends its request right behind its handshake, with the last
// packet of it, so the request is there a moment after the accept: the
// connections taken at once get that moment together before the admission
// counts them, so that a burst of clients with their requests ready is not
// taken for a burst of silent ones.
constexpr std::chrono::milliseconds kRequestFollows{1};
// How long the stop waits for the threads inside accept() to leave it.
constexpr std::chrono::seconds kAcceptEndWait{30};

}  // namespace

void AcceptingThreads::listen_on(int listener) {
  listener_ = listener;
  try {
    waits_.emplace(listener_, server_.stop.interrupt);
  } catch (...) {
    platform::close_socket(listener_);
    throw;
  }
}

void AcceptingThreads::start() {
  ThreadCensus::of_process().stand(kWaitingAcceptors);
  ++acceptors_;
  try {
    std::thread([state = server_.shared_from_this()] {
      state->accepting.accept_connections();
    }).detach();
  } catch (...) {
    --acceptors_;
    throw;
  }
  for (int started = 1; started < kWaitingAcceptors && start_one(); ++started) {
  }
}

void AcceptingThreads::close_unserved() { platform::close_socket(listener_); }

void AcceptingThreads::close() {
  // The connections the system has queued are answered too; later ones
  // are refused before anyone accepts them.
  platform::turn_away_newcomers(listener_);
  do {
    for (;;) {
      boost::asio::ip::tcp::endpoint peer;
      std::size_t length = peer.capacity();
      std::error_code error;
      const int handle = platform::accept_connection(listener_, peer.data(), length, error);
      if (handle < 0) break;
      peer.resize(length);
      for (Newcomer& newcomer : meet({Queued{handle, peer}})) seat(newcomer, false);
    }
  } while (
      platform::wait_for_socket(listener_, platform::SocketReadiness::kReadable, kLastHandshakes));
  // No thread may be inside accept() when the handle goes: its number could
  // be another descriptor's by then.
  platform::end_accept_waits(listener_);
  bool left = true;
  {
    platform::UniqueLock lock(server_.mutex);
    left = server_.changed.wait_for(lock, kAcceptEndWait, [&] { return in_accept_ == 0; });
  }
  if (left) {
    platform::close_socket(listener_);
  } else {
    server_.log("an accepting thread did not leave accept(); the listener stays open");
  }
  ThreadCensus::of_process().stand(-kWaitingAcceptors);
}

bool AcceptingThreads::start_one() {
  ++acceptors_;
  try {
    std::thread([state = server_.shared_from_this()] {
      state->accepting.accept_connections();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    --acceptors_;
    server_.complain(server_.overload,
                     std::string("cannot start a connection thread: ") + e.what());
    return false;
  }
}

// An accepting thread: until the server stops, or it is not needed any more.
// Of the connections it takes at once it answers the first itself, when its
// request came with it; the others, queued behind it in a burst, go on to
// threads of their own at once.
void AcceptingThreads::accept_connections() {
  const ThreadCensus::Counted counted;
  while (!server_.stop.raised) {
    std::error_code error;
    const std::vector<Queued> taken = accept_queued(error);
    if (taken.empty()) {
      if (server_.stop.raised) break;
      if (error == std::errc::timed_out) {
        if (spare()) return;
      } else {
        server_.complain(server_.accept_failures, "accept failed: " + error.message());
        pause();
      }
      continue;
    }
    // Taken during the stop too: each is answered all the same. The first
    // is answered here, once the others are on their way.
    std::vector<Newcomer> met = meet(taken);
    for (std::size_t i = 1; i < met.size(); ++i) seat(met[i], false);
    if (!met.empty() && !seat(met.front(), true)) return;
  }
  --acceptors_;
}

// Every connection queued, waiting up to kIdleAcceptorLife for the first;
// none with `error` (std::errc::timed_out when none came). Counted in
// `in_accept_` meanwhile, so that the listener is closed only once no thread
// is inside accept() or waiting for it.
std::vector<AcceptingThreads::Queued> AcceptingThreads::accept_queued(std::error_code& error) {
  ++in_accept_;
  std::vector<Queued> taken;
  while (!server_.stop.raised) {
    Queued next{-1, {}};
    std::size_t length = next.peer.capacity();
    next.handle = platform::accept_connection(listener_, next.peer.data(), length, error);
    if (next.handle >= 0) {
      next.peer.resize(length);
      taken.push_back(next);
      continue;
    }
    // A failure after some were taken comes back on the next call.
    if (!taken.empty() || error != std::errc::operation_would_block) break;
    if (!waits_->wait(kIdleAcceptorLife)) {
      error = std::make_error_code(std::errc::timed_out);
      break;
    }
  }
  if (!taken.empty()) error.clear();
  // Counted down before the stop is read: a close that began earlier is
  // signalled, one that begins later sees the count.
  if (--in_accept_ == 0 && server_.stop.raised) {
    { platform::LockGuard lock(server_.mutex); }
    server_.changed.notify_all();
  }
  return taken;
}

// Connections just accepted, each with what came of its request by the
// time they had the moment for it. A connection that failed, or whose
// client left, is not among them.
std::vector<AcceptingThreads::Newcomer> AcceptingThreads::meet(const std::vector<Queued>& taken) {
  std::vector<Newcomer> met;
  for (const Queued& connection : taken) {
    try {
      Accepted accepted(server_.reactor.io(), connection.handle, connection.peer);
      platform::send_without_delay(connection.handle);
      met.push_back({connection.handle, make_exchange(server_.shared_from_this(), accepted),
                     Arrival::kIncomplete});
    } catch (const std::exception& e) {
      server_.complain(server_.overload, std::string("cannot serve a connection: ") + e.what());
    }
  }
  // Accepted during the stop: answered all the same, whatever came.
  if (server_.stop.raised) return met;
  std::vector<std::size_t> silent;
  std::vector<int> handles;
  for (std::size_t i = 0; i < met.size(); ++i) {
    Newcomer& newcomer = met[i];
    newcomer.arrival = newcomer.exchange->arrive();
    if (newcomer.arrival != Arrival::kIncomplete || newcomer.exchange->heard()) continue;
    silent.push_back(i);
    handles.push_back(newcomer.handle);
  }
  if (!silent.empty()) {
    const std::vector<bool> readable = platform::readable_sockets(handles, kRequestFollows);
    for (std::size_t i = 0; i < silent.size(); ++i)
      if (readable[i]) met[silent[i]].arrival = met[silent[i]].exchange->arrive();
  }
  std::erase_if(met, [](const Newcomer& newcomer) { return newcomer.arrival == Arrival::kEnded; });
  return met;
}

// A newcomer: the admission gives it a place, keeps it waiting for one or
// refuses it; then it is answered here (when `here`) if its request came
// with it, else on a thread of its own, or it goes to the reactor to
// receive the rest. False when this thread answered and is not needed to
// accept any more.
bool AcceptingThreads::seat(Newcomer& newcomer, bool here) {
  Admission& admission = server_.admission;
  std::shared_ptr<Exchange>& exchange = newcomer.exchange;
  if (server_.stop.raised) {
    admission.enter(*exchange, exchange->peer_address(), true);
    exchange->turn_away();
    return true;
  }
  const Admission::Entry entry =
      admission.enter(*exchange, exchange->peer_address(), newcomer.arrival == Arrival::kRequest);
  note(entry, exchange->peer_address());
  if (entry.waits) {
    server_.reactor.wait_for_place(std::move(exchange), newcomer.arrival);
    return true;
  }
  if (!entry.placed) {
    exchange->close_unanswered();
    return true;
  }
  if (entry.room_owed) server_.reactor.look_for_room();
  if (entry.verdict == Decision::Verdict::kShareReached) {
    exchange->refuse_over_share();
    exchange->pass_to_answer_thread();
    return true;
  }
  if (newcomer.arrival == Arrival::kIncomplete) {
    server_.reactor.receive(std::move(exchange));
    return true;
  }
  if (here) return answer_here(exchange);
  exchange->pass_to_answer_thread();
  return true;
}

// What the admission made of a newcomer, in the server's log (each kind at
// most once a second).
void AcceptingThreads::note(const Admission::Entry& entry, const std::string& client) {
  const std::string limit =
      "connection limit of " + std::to_string(server_.options.max_connections) + " reached: ";
  const std::string share = client + " holds its share of " +
                            std::to_string(server_.options.client_limit) + " connections: ";
  const bool for_share = entry.verdict == Decision::Verdict::kShareReached;
  if (entry.made_room) {
    server_.complain(server_.overload, limit +
                                           "the longest silent connections close, else "
                                           "answers whose clients take nothing give way");
  } else if (entry.room_owed) {
    server_.complain(server_.overload, limit + "new connections wait their turn");
  } else if (entry.waits) {
    server_.complain(for_share ? server_.crowding : server_.overload,
                     (for_share ? share : limit) + "newcomers wait for a place");
  } else if (!entry.placed) {
    server_.complain(server_.overload, (for_share ? share : limit) +
                                           "no place, and no room to wait: newcomers are refused");
  } else if (for_share) {
    server_.complain(server_.crowding, share + "its further requests are refused");
  }
}

// An accepting thread answers a request itself; while it does, another
// waits in accept() in its place when fewer than kWaitingAcceptors would be
// left there. False when this thread is not needed to accept any more.
bool AcceptingThreads::answer_here(const std::shared_ptr<Exchange>& exchange) {
  const int still_waiting = acceptors_.fetch_sub(1) - 1;
  if (still_waiting < kWaitingAcceptors && !start_one() && still_waiting == 0) {
    // Nobody else would accept meanwhile: the request is answered as one
    // that the reactor received.
    ++acceptors_;
    exchange->pass_to_answer_thread();
    return true;
  }
  exchange->answer();
  if (server_.stop.raised || acceptors_.load() >= kIdleAcceptorLimit) return false;
  ++acceptors_;
  return true;
}

// A thread whose wait in accept() timed out: true when it ends, as one
// more than the threads that always wait.
bool AcceptingThreads::spare() {
  int now = acceptors_.load();
  while (now > kWaitingAcceptors && !acceptors_.compare_exchange_weak(now, now - 1)) {
  }
  return now > kWaitingAcceptors;
}

void AcceptingThreads::pause() {
  platform::UniqueLock lock(server_.mutex);
  server_.changed.wait_for(lock, kAcceptPause, [&] { return server_.stop.raised.load(); });
}

}  // namespace zivora::http
