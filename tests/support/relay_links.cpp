/*
 * Relays TCP connections from a listening port to a server through the caller's pump. One thread
 * accepts; each client is paired with a connection from connect_ and gets two threads, one per
 * direction. The mutex covers the list of links and closing_, so that no link is added once the
 * destructor has begun shutting them down.
 */
#include "support/relay_links.h"

#include <exception>

namespace zivora::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;

RelayLinks::RelayLinks(const std::string& address, std::uint16_t port, Connect connect, Pump pump)
    : connect_(std::move(connect)), pump_(std::move(pump)) {
  const tcp::endpoint endpoint{net::ip::make_address_v4(address), port};
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  accepting_ = std::thread([this] { accept_all(); });
}

void RelayLinks::accept_all() {
  for (;;) {
    boost::system::error_code error;
    Socket client = acceptor_.accept(error);
    if (error) return;  // closed
    std::lock_guard lock(mutex_);
    if (closing_) return;
    // Both pumps have returned once ended is 2, so these joins hardly delay the next client.
    links_.remove_if([](Link& link) {
      if (link.ended < 2) return false;
      link.forth.join();
      link.back.join();
      return true;
    });
    try {
      Link& link = links_.emplace_back(std::move(client), connect_(io_));
      link.forth = std::thread([this, &link] {
        pump_(link.client, link.server, false);
        ++link.ended;
      });
      link.back = std::thread([this, &link] {
        pump_(link.server, link.client, true);
        ++link.ended;
      });
    } catch (const std::exception&) {
      // The server is down: the client sees its connection closed.
    }
  }
}

RelayLinks::~RelayLinks() {
  boost::system::error_code ignored;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // cancel() reaches asynchronous waits only; shutting the listener down is what wakes the
    // blocked accept.
    acceptor_.cancel(ignored);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    for (Link& link : links_) {
      link.client.shutdown(tcp::socket::shutdown_both, ignored);
      link.server.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }
  // Joined without the lock, which the accepting thread may still need; afterwards the list no
  // longer changes.
  accepting_.join();
  for (Link& link : links_) {
    link.forth.join();
    link.back.join();
  }
}

}  // namespace zivora::testing
