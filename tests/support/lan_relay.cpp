/*
 * Makes loopback traffic come from a chosen 127.x address, either as one exchange or as a standing
 * relay. Both go through the same connecting helper, which fixes the source address before it
 * connects. The relay's state holds the links, giving them one function that opens the onward
 * connection and one that copies bytes in a direction.
 */
#include "support/lan_relay.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "support/relay_links.h"

namespace zivora::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

tcp::socket connect_from(net::io_context& io, const std::string& source, std::uint16_t port,
                         const std::string& destination = "127.0.0.1") {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // Port 0 lets the system pick the source port; binding must come before connect, which would
  // otherwise choose the source address too.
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
  // Closes only the sending side, so the peer sees the end of the data while its own answer can
  // still flow the other way. The error is ignored, as the socket may be gone already.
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
    // The peer's close arrives as an error as well, so what was read before any error is still
    // returned.
    if (error) break;
    answer.append(block.data(), got);
  }
  return answer;
}

struct LanRelay::State {
  explicit State(std::uint16_t port)
      : links(
            kLanRelayAddress, port,
            [port](net::io_context& io) { return connect_from(io, kLanClientAddress, port); },
            [](tcp::socket& from, tcp::socket& to, bool) { pump(from, to); }) {}
  RelayLinks links;
};

LanRelay::LanRelay(std::uint16_t port) : port_(port), state_(std::make_shared<State>(port)) {}

LanRelay::~LanRelay() = default;

}  // namespace zivora::testing
