#include "support/drip_relay.h"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace zivora::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

struct DripRelay::State {
  explicit State(std::chrono::milliseconds pause) : interval(pause) {}

  struct Link {
    Link(tcp::socket from_client, tcp::socket to_server)
        : client(std::move(from_client)), server(std::move(to_server)) {}
    tcp::socket client;
    tcp::socket server;
    std::thread forth;
    std::thread back;
    std::atomic<int> ended{0};
  };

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
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;   // guarded by mutex
  bool dripping = false;  // guarded by mutex
  std::list<Link> links;  // guarded by mutex
  std::thread accepting;
};

DripRelay::DripRelay(std::uint16_t target, std::chrono::milliseconds interval)
    : state_(std::make_shared<State>(interval)) {
  State& state = *state_;
  const tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), 0};
  state.acceptor.open(endpoint.protocol());
  state.acceptor.bind(endpoint);
  state.acceptor.listen();
  port_ = state.acceptor.local_endpoint().port();
  state.accepting = std::thread([&state, target] {
    for (;;) {
      boost::system::error_code error;
      tcp::socket client = state.acceptor.accept(error);
      if (error) return;  // closed
      tcp::socket server(state.io);
      server.connect({net::ip::make_address_v4("127.0.0.1"), target}, error);
      // The server is down: the client sees its connection closed.
      if (error) continue;
      std::lock_guard lock(state.mutex);
      if (state.closing) return;
      // A Center calls a table many times a second: ended links go.
      state.links.remove_if([](State::Link& link) {
        if (link.ended < 2) return false;
        link.forth.join();
        link.back.join();
        return true;
      });
      State::Link& link = state.links.emplace_back(std::move(client), std::move(server));
      link.forth = std::thread([&state, &link] {
        state.pump(link.client, link.server, false);
        ++link.ended;
      });
      link.back = std::thread([&state, &link] {
        state.pump(link.server, link.client, true);
        ++link.ended;
      });
    }
  });
}

DripRelay::~DripRelay() {
  State& state = *state_;
  boost::system::error_code ignored;
  {
    std::lock_guard lock(state.mutex);
    state.closing = true;
    state.acceptor.cancel(ignored);
    ::shutdown(state.acceptor.native_handle(), SHUT_RDWR);
    for (State::Link& link : state.links) {
      link.client.shutdown(tcp::socket::shutdown_both, ignored);
      link.server.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  state.changed.notify_all();
  state.accepting.join();
  for (State::Link& link : state.links) {
    link.forth.join();
    link.back.join();
  }
}

void DripRelay::drip(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->dripping = on;
}

}  // namespace zivora::testing
