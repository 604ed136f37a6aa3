#include "support/lan_relay.h"

#include <array>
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

struct LanRelay::State {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex mutex;
  bool closing = false;                                  // guarded by mutex
  std::list<std::pair<tcp::socket, tcp::socket>> pairs;  // guarded by mutex
  std::list<std::thread> threads;                        // guarded by mutex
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
      try {
        auto& pair = state.pairs.emplace_back(std::move(client),
                                              connect_from(state.io, kLanClientAddress, port));
        state.threads.emplace_back([&pair] { pump(pair.first, pair.second); });
        state.threads.emplace_back([&pair] { pump(pair.second, pair.first); });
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
    for (auto& [client, server] : state.pairs) {
      client.shutdown(tcp::socket::shutdown_both, ignored);
      server.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  state.accepting.join();
  for (std::thread& thread : state.threads) thread.join();
}

}  // namespace zivora::testing
