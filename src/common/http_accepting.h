#pragma once
// A server's accepting threads: threads that wait for connections on the
// listening socket themselves (the system wakes one of them per
// connection), take every connection queued by then, ask the admission for
// each one's place, and answer at once, on the same thread, a connection
// whose request came with it; a connection whose request is still on its
// way goes to the reactor. A listen queue may be as short as 5 (the table
// server's), so some of them always wait.
//
// Owns: the listening socket, the waits on it, and the count of accepting
// threads.
// May touch: the connections it accepted until it hands them on, the
// admission (a newcomer's place), the reactor (a newcomer to receive, room
// to look for), the answer threads, the thread census.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/http_admission.h"
#include "common/http_exchange.h"
#include "common/http_server.h"
#include "platform/listening_socket.h"

namespace zivora::http {

class AcceptingThreads {
 public:
  explicit AcceptingThreads(Server::State& server) : server_(server) {}
  AcceptingThreads(const AcceptingThreads&) = delete;
  AcceptingThreads& operator=(const AcceptingThreads&) = delete;

  // Takes the bound, listening socket. Throws std::system_error, the socket
  // closed, when the system has no descriptor left for its waits.
  void listen_on(int listener);
  // Starts those that always wait; throws std::system_error when not even
  // the first can start (without the rest the server still serves, its
  // queue shorter).
  void start();
  // Before serving began: the listening socket closes at once.
  void close_unserved();
  // The reactor thread, at the stop: the connections queued, and those whose
  // handshakes are under way, are taken and answered; later ones are
  // refused by the system. Returns once no thread is inside accept() any
  // more and the socket is closed (or, past a bound, left open and said so).
  void close();

 private:
  struct Queued {
    int handle;
    boost::asio::ip::tcp::endpoint peer;
  };
  struct Newcomer {
    int handle;
    std::shared_ptr<Exchange> exchange;
    Arrival arrival;
  };
  // An accepting thread more, counted at once; false, the reason logged,
  // when the system could not start one.
  bool start_one();
  void accept_connections();
  std::vector<Queued> accept_queued(std::error_code& error);
  std::vector<Newcomer> meet(const std::vector<Queued>& taken);
  bool seat(Newcomer& newcomer, bool here);
  void note(const Admission::Entry& entry, const std::string& client);
  bool answer_here(const std::shared_ptr<Exchange>& exchange);
  bool spare();
  void pause();

  Server::State& server_;
  int listener_ = -1;
  std::optional<platform::ConnectionWaits> waits_;
  // Accepting threads that are not answering, and those of them inside
  // accept() or about to call it, which the listener stays open for. Both
  // are counted without the server's mutex, which every request would take.
  std::atomic<int> acceptors_{0};
  std::atomic<int> in_accept_{0};
};

}  // namespace zivora::http
