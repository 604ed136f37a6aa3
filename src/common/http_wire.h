#pragma once
// A connection's socket. A connection that the reactor receives joins it
// and is read through the asynchronous calls; the connection's own thread
// reads and writes through the synchronous ones, which make the system
// calls themselves and, only while the socket is not ready, wait on it right
// there: nothing is handed to the reactor and back. A server's stop ends
// such a wait at once. A TLS connection layers its stream on top, so both
// kinds wait alike.
//
// Owns: the socket (its handle, whether it is in the reactor), the bounds
// of the calls made on it, and what it saw (a byte heard, bytes sent).
// May touch: the socket alone, and the write watch it is given, which
// shows the admission a write waiting on its client.
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "common/first_buffer.h"
#include "common/http_admission.h"
#include "platform/socket_relay.h"
#include "platform/socket_wait.h"
#include "platform/stream_socket.h"

namespace zivora::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A write waiting on its client looks this often whether the client took
// anything meanwhile (the system wakes a writer only once much of what it
// queued has gone, which a slow reader takes minutes for) and whether it is
// to give way.
inline constexpr std::chrono::milliseconds kStallLook{100};

// A server's stop as the waits of its connections see it: raised once, it
// ends every wait at once.
struct StopSignal {
  std::atomic<bool> raised{false};
  platform::WaitInterrupt interrupt;
};

// A connection just accepted, until its Wire owns it.
struct Accepted {
  Accepted(asio::io_context& reactor, int accepted, const tcp::endpoint& from)
      : io(reactor), handle(accepted), peer(from) {}
  ~Accepted() {
    if (handle >= 0) platform::close_socket(handle);
  }
  Accepted(const Accepted&) = delete;
  Accepted& operator=(const Accepted&) = delete;

  asio::io_context& io;
  int handle;  // -1 once taken
  tcp::endpoint peer;
};

class Wire {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  // Outside the reactor until it joins it.
  explicit Wire(Accepted& accepted)
      : socket_(accepted.io), released_(std::exchange(accepted.handle, -1)) {}
  ~Wire() { close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_; }

  // The reactor thread. A read takes what has come only once its handler
  // runs, never ahead of it, so that what the client sent is either heard
  // or still in the socket, where unread_bytes() sees it: a reactor behind
  // on its work never takes a client for silent.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          read_once_readable(first_buffer(into), std::move(handler));
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // The reactor thread: the reactor is to receive the request.
  error_code join_reactor(const tcp& protocol);
  // The connection's thread, once the request is in and the reactor has
  // let go of it: the socket leaves the reactor, whose waits no longer
  // wake for it (its peer's close, say).
  void leave_reactor();

  // The connection's own thread, like every call below: later synchronous
  // calls give up with timed_out once `deadline` passes and, once `stop`
  // (when given) is raised, with operation_aborted.
  void bound(Clock::time_point deadline, const StopSignal* stop);
  // Later writes give up with timed_out only once the client has taken no
  // byte for `stall_limit`, however slowly it reads, or once told to give
  // way through `watch`; stops end them as bound() says.
  void bound_writes(std::chrono::milliseconds stall_limit, const StopSignal* stop,
                    WriteWatch& watch);

  // One buffer at a time: a partial transfer is what these calls may do.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    const asio::mutable_buffer into = first_buffer(buffers);
    if (into.size() == 0) return 0;
    return transfer(platform::SocketReadiness::kReadable, ec, [&] { return read_now(into, ec); });
  }
  // What has arrived, without waiting: would_block when nothing has.
  std::size_t read_now(const asio::mutable_buffer& into, error_code& ec);
  // A head and its body leave in one call.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    std::array<platform::Piece, 16> pieces;
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      const asio::const_buffer piece = *it;
      if (piece.size() > 0) pieces[count++] = {piece.data(), piece.size()};
    }
    if (count == 0) return 0;
    return transfer(platform::SocketReadiness::kWritable, ec, [&] {
      std::error_code moved;
      const std::size_t bytes =
          platform::send_now(handle(), std::span(pieces.data(), count), moved);
      ec = asio_error(moved);
      sent_ += bytes;
      return bytes;
    });
  }
  // As write_some, but back once the client took bytes of what was
  // written before, with none written when the system still has no room:
  // it frees room only in steps, long ones at a slow client's pace.
  std::size_t write_or_see_taken(asio::const_buffer bytes, error_code& ec);
  // Written and not yet taken by the client.
  std::size_t unsent() { return platform::unsent_bytes(handle()); }
  // Until the client takes some of what it holds, bound as a write; false
  // with `ec` set when the bound cut the wait short. Its takes show only
  // in what the system still holds, so this looks now and then.
  bool wait_taken(error_code& ec);
  std::size_t write_some_from(platform::SocketRelay& relay, error_code& ec);

  void shut_sending() { platform::shut_sending(handle()); }
  // Any thread: whether a read ever brought a byte, or note_unread() saw one.
  bool heard() const { return heard_.load(); }
  // The thread that owns the connection: bytes that came and were left
  // unread (a TLS handshake begun, for the reactor to read) count as heard.
  void note_unread() {
    if (unread_bytes() > 0) heard_ = true;
  }
  // The reactor thread: what has come that no read has taken yet.
  std::size_t unread_bytes() { return platform::unread_bytes(handle()); }
  // The reactor thread, once the connection is closed or handed on: a read
  // whose socket became readable before ends unread, since the socket may
  // be another thread's by the time its handler runs.
  void stop_reading() { reading_ = false; }
  // Any thread that owns the connection at the time.
  void close();

 private:
  int handle() { return released_ >= 0 ? released_ : socket_.native_handle(); }

  // The system's error numbers, which Asio's are too; "would block" in
  // Asio's own spelling.
  static error_code asio_error(const std::error_code& error);

  template <class Handler>
  void read_once_readable(const asio::mutable_buffer& into, Handler handler) {
    // Nothing to read into: done at once, as TLS asks to finish an
    // operation that needed no read.
    if (into.size() == 0) {
      asio::post(socket_.get_executor(), [handler = std::move(handler)]() mutable {
        std::move(handler)(error_code(), std::size_t(0));
      });
      return;
    }
    socket_.async_wait(tcp::socket::wait_read,
                       [this, into, handler = std::move(handler)](error_code ec) mutable {
                         std::size_t bytes = 0;
                         if (!ec && !reading_) ec = asio::error::operation_aborted;
                         if (!ec) bytes = read_now(into, ec);
                         if (ec == asio::error::would_block)
                           return read_once_readable(into, std::move(handler));
                         std::move(handler)(ec, bytes);
                       });
  }

  template <class Attempt>
  std::size_t transfer(platform::SocketReadiness what, error_code& ec, Attempt attempt) {
    for (;;) {
      const std::size_t bytes = attempt();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return bytes;
      if (!wait(what, ec)) return 0;
    }
  }

  error_code cut_short(bool watching) const;
  // What the client has taken of all that was written to it. Bytes written
  // by the reactor (an interim answer, a TLS handshake) are not counted, so
  // early on the system may report more unsent than written here.
  std::size_t taken();
  // A write waiting on a client that took bytes since the last look has
  // stall_limit_ from now; true then.
  bool note_progress(Clock::time_point now);
  // Until the socket is ready for `what`; false with `ec` set when the
  // bound cut the wait short. A failed socket counts as ready: its next
  // call says why. A watched write is also ready once its client took
  // bytes: the system signals room only once half of what is queued has
  // gone, and a relay waiting that long starves its source.
  bool wait(platform::SocketReadiness what, error_code& ec);
  const platform::WaitInterrupt* interrupt() const { return stop_ ? &stop_->interrupt : nullptr; }

  tcp::socket socket_;  // the socket while it is in the reactor
  int released_ = -1;   // the socket's handle while it is outside the reactor
  std::atomic<bool> heard_{false};
  bool reading_ = true;
  Clock::time_point deadline_;
  const StopSignal* stop_ = nullptr;
  // Writes only: how long the client may take nothing (none: deadline_
  // alone bounds them), what it had taken at the last look, and what
  // they show the server.
  std::chrono::milliseconds stall_limit_{};
  std::size_t taken_ = 0;
  WriteWatch* watch_ = nullptr;
  std::size_t sent_ = 0;  // by the calls above
};

}  // namespace zivora::http
