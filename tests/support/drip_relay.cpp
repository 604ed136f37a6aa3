#include "support/drip_relay.h"

#include <array>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/relay_links.h"

namespace zivora::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct DripRelay::State {
  State(std::uint16_t target, std::chrono::milliseconds pause)
      : interval(pause),
        links(
            "127.0.0.1", 0,
            [target](net::io_context& io) {
              tcp::socket server(io);
              server.connect({net::ip::make_address_v4("127.0.0.1"), target});
              return server;
            },
            [this](tcp::socket& from, tcp::socket& to, bool answer) { pump(from, to, answer); }) {}
  ~State() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
  }

  // Waits one interval; false once the relay closes.
  bool pause() {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, interval, [this] { return closing; });
  }
  bool dripping_now() {
    std::lock_guard lock(mutex);
    return dripping;
  }

  // Copies one direction until its end, then passes the end on. In the
  // `answer` direction, past the head's blank line, one byte per interval
  // while the relay drips.
  void pump(tcp::socket& from, tcp::socket& to, bool answer) {
    std::array<char, 65536> block;
    std::string head_end;  // the last bytes, until "\r\n\r\n" has passed
    bool in_body = false;
    boost::system::error_code error;
    while (!error) {
      const std::size_t got = from.read_some(net::buffer(block), error);
      for (std::size_t sent = 0; !error && sent < got;) {
        const bool one = answer && (!in_body || dripping_now());
        if (one && in_body && !pause()) return;
        const std::size_t size = one ? 1 : got - sent;
        sent += net::write(to, net::buffer(block.data() + sent, size), error);
        if (one && !in_body) {
          head_end = (head_end + block[sent - 1]).substr(head_end.size() == 4 ? 1 : 0);
          in_body = head_end == "\r\n\r\n";
        }
      }
    }
    to.shutdown(tcp::socket::shutdown_send, error);
  }

  const std::chrono::milliseconds interval;
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;   // guarded by mutex
  bool dripping = false;  // guarded by mutex
  // Last: its end, which waits for every pump, comes first.
  RelayLinks links;
};

DripRelay::DripRelay(std::uint16_t target, std::chrono::milliseconds interval)
    : state_(std::make_shared<State>(target, interval)) {}

DripRelay::~DripRelay() = default;

std::uint16_t DripRelay::port() const { return state_->links.port(); }

void DripRelay::drip(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->dripping = on;
}

}  // namespace zivora::testing
