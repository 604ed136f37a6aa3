#include "support/lan_relay.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zivora::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

tcp::socket connect_from(net::io_context& io, const std::string& source, std::uint16_t port,
                         const std::string& destination = "127.0.0.1") {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind({net::ip::make_address_v4(source), 0});
  boost::system::error_code error;
  socket.connect({net::ip::make_address_v4(destination), port}, error);
  if (error) throw std::runtime_error("cannot reach " + destination + ":" + std::to_string(port));
  return socket;
}

// Copies one direction until its end, then passes the end on.
void pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 65536> block;
  boost::system::error_code error;
  for (;;) {
    const std::size_t got = from.read_some(net::buffer(block), error);
    if (error) break;
    net::write(to, net::buffer(block.data(), got), error);
    if (error) break;
  }
  to.shutdown(tcp::socket::shutdown_send, error);
}

}  // namespace

std::string exchange_from(const std::string& source, std::uint16_t port, const std::string& bytes,
                          const std::string& destination) {
  net::io_context io;
  tcp::socket socket = connect_from(io, source, port, destination);
  timeval wait{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  net::write(socket, net::buffer(bytes));
  std::string answer;
  std::array<char, 65536> block;
  boost::system::error_code error;
  for (;;) {
    const std::size_t got = socket.read_some(net::buffer(block), error);
    if (error) break;
    answer.append(block.data(), got);
  }
  return answer;
}

// One relayed connection; the relay forgets it (closing its sockets) once
// both directions have ended, so a long browser session holds no more
// descriptors than it has connections open.
struct Link {
  Link(tcp::socket from_client, tcp::socket to_server)
      : client(std::move(from_client)), server(std::move(to_server)) {}
  tcp::socket client;
  tcp::socket server;
  std::thread forth;
  std::thread back;
  std::atomic<int> ended{0};
};

struct LanRelay::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex mutex;
  bool closing = false;   // guarded by mutex
  std::list<Link> links;  // guarded by mutex
  std::thread accepting;
};

LanRelay::LanRelay(std::uint16_t port) : port_(port), state_(std::make_shared<State>()) {
  State& state = *state_;
  const tcp::endpoint endpoint{net::ip::make_address_v4(kLanRelayAddress), port};
  state.acceptor.open(endpoint.protocol());
  state.acceptor.set_option(tcp::acceptor::reuse_address(true));
  state.acceptor.bind(endpoint);
  state.acceptor.listen();
  state.accepting = std::thread([&state, port] {
    for (;;) {
      boost::system::error_code error;
      tcp::socket client = state.acceptor.accept(error);
      if (error) return;  // closed
      std::lock_guard lock(state.mutex);
      if (state.closing) return;
      state.links.remove_if([](Link& link) {
        if (link.ended < 2) return false;
        link.forth.join();
        link.back.join();
        return true;
      });
      try {
        Link& link = state.links.emplace_back(std::move(client),
                                              connect_from(state.io, kLanClientAddress, port));
        link.forth = std::thread([&link] {
          pump(link.client, link.server);
          ++link.ended;
        });
        link.back = std::thread([&link] {
          pump(link.server, link.client);
          ++link.ended;
        });
      } catch (const std::exception&) {
        // The server is down: the client sees its connection closed.
      }
    }
  });
}

LanRelay::~LanRelay() {
  State& state = *state_;
  boost::system::error_code ignored;
  {
    std::lock_guard lock(state.mutex);
    state.closing = true;
    state.acceptor.cancel(ignored);
    ::shutdown(state.acceptor.native_handle(), SHUT_RDWR);
    for (Link& link : state.links) {
      link.client.shutdown(tcp::socket::shutdown_both, ignored);
      link.server.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  state.accepting.join();
  for (Link& link : state.links) {
    link.forth.join();
    link.back.join();
  }
}

}  // namespace zivora::testing
