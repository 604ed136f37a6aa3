#pragma once
// A server's reactor: one thread running Asio's io_context. It receives the
// requests that did not come whole with their connection, each under its
// deadline, and hands each complete one to an answer thread; it keeps the
// newcomers that wait for a place until the admission gives them one or
// their wait is over; it closes the silent connections the admission chose
// to make room, and looks for room again now and then while the server
// holds more places than the rules allow or a newcomer waits; at the stop
// it runs the server's close of its listener.
//
// Owns: the io_context, the connections it receives, those waiting for a
// place, and the timer of its look for room.
// May touch: the connections it receives (their reads, their close), the
// admission (to make room, to spare one found not silent), the server's
// course (its own end, the close of the listener).
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <memory>
#include <unordered_map>

#include "common/http_admission.h"
#include "common/http_exchange.h"
#include "common/http_server.h"

namespace zivora::http {

class Reactor {
 public:
  explicit Reactor(Server::State& server) : server_(server) {}
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Any thread: the reactor receives the rest of the connection's request,
  // or turns it away when the server stops first. A connection handed over
  // holds the reactor up until the reactor has taken it.
  void receive(std::shared_ptr<Exchange> exchange);
  // Any thread: `exchange`, whose request had come as `arrival` says, waits
  // for a place (Admission::Entry::waits), holding none: it goes on as a
  // newcomer once given one (seat()), and is closed once the rules' wait is
  // over first.
  void wait_for_place(std::shared_ptr<Exchange> exchange, Arrival arrival);
  // Any thread: the admission gave `newcomer`, waiting, a place.
  void seat(const Occupant* newcomer);
  // Any thread: `exchange`, silent, was chosen to make room. It is closed
  // unless a byte of its request came meanwhile; then it keeps its place
  // and room is looked for again.
  void close_if_silent(std::shared_ptr<Exchange> exchange);
  // Any thread: more places are held than the rules allow. The reactor
  // makes room as places can, looking again now and then, until none is
  // owed or the server stops.
  void look_for_room();
  // The reactor thread's body: returns once nothing holds the reactor up.
  void run();

  using Receiving = std::list<std::shared_ptr<Exchange>>;
  // Reactor thread: a connection joins, or leaves, the list of those the
  // reactor receives.
  Receiving::iterator join(std::shared_ptr<Exchange> exchange);
  void leave(Receiving::iterator position);
  // Reactor thread, at the stop: each connection still receiving, or
  // waiting for a place, is answered 503.
  void turn_away_all();

 private:
  void look();
  // Reactor thread: a newcomer that holds a place now goes on as one.
  void go_on(const std::shared_ptr<Exchange>& exchange, Arrival arrival);

  struct Waiting {
    std::shared_ptr<Exchange> exchange;
    Arrival arrival;
    std::unique_ptr<boost::asio::steady_timer> wait;
  };

  Server::State& server_;
  boost::asio::io_context io_{1};
  Receiving receiving_;                                   // reactor thread only, oldest first
  std::unordered_map<const Occupant*, Waiting> waiting_;  // reactor thread only
  boost::asio::steady_timer room_timer_{io_};
  bool looking_ = false;  // reactor thread only
  std::atomic<bool> look_posted_{false};
};

}  // namespace zivora::http
