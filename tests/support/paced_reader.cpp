#include "support/paced_reader.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

namespace zivora::testing {

std::string paced_get(std::uint16_t port, const std::string& target, const std::string& headers,
                      std::size_t block, std::chrono::milliseconds pause) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  // Set before connecting, so that the window the server sees stays this
  // small.
  socket.set_option(asio::socket_base::receive_buffer_size(65536));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(port) + "\r\n" + headers + "\r\n"));
  std::string got;
  std::vector<char> room(block);
  for (;;) {
    std::this_thread::sleep_for(pause);
    boost::system::error_code error;
    got.append(room.data(), socket.read_some(asio::buffer(room), error));
    if (error) return got;
  }
}

std::optional<std::size_t> body_size(const std::string& answer) {
  const std::size_t head = answer.find("\r\n\r\n");
  if (head == std::string::npos) return std::nullopt;
  return answer.size() - head - 4;
}

}  // namespace zivora::testing
