#pragma once
// The core of a TCP relay on loopback: a listener whose every connection is
// carried on to a server, each direction copied on a thread of its own.
// What connects and what copies belong to the relay built on it.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace zivora::testing {

class RelayLinks {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  // The server's end of a new connection; throws when the server is down,
  // and the client then sees its connection closed.
  using Connect = std::function<Socket(boost::asio::io_context& io)>;
  // Copies one direction until its end and passes the end on: the
  // client's request when `answer` is false, the server's answer when true.
  using Pump = std::function<void(Socket& from, Socket& to, bool answer)>;

  // Listens on `address`:`port` (0: one the system chooses).
  RelayLinks(const std::string& address, std::uint16_t port, Connect connect, Pump pump);
  // Closes the listener and every relayed connection, and waits for their
  // threads.
  ~RelayLinks();
  RelayLinks(const RelayLinks&) = delete;
  RelayLinks& operator=(const RelayLinks&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // One relayed connection; forgotten (its sockets closed) once both
  // directions have ended, so a long session holds no more descriptors
  // than it has connections open.
  struct Link {
    Link(Socket from_client, Socket to_server)
        : client(std::move(from_client)), server(std::move(to_server)) {}
    Socket client;
    Socket server;
    std::thread forth;
    std::thread back;
    std::atomic<int> ended{0};
  };

  void accept_all();

  const Connect connect_;
  const Pump pump_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  bool closing_ = false;   // guarded by mutex_
  std::list<Link> links_;  // guarded by mutex_
  std::thread accepting_;
};

}  // namespace zivora::testing
