#include "common/http_server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/first_buffer.h"
#include "common/http_request_reader.h"
#include "common/port_in_use.h"
#include "platform/allocator.h"
#include "platform/listening_socket.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/socket_relay.h"
#include "platform/socket_wait.h"
#include "platform/stream_socket.h"
#include "platform/thread_annotations.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace zivora::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Drained after an answer before closing, at most this much for this long:
// closing with unread input resets the connection, which can destroy an
// answer still on its way to the client.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::chrono::milliseconds kTlsCloseTime{500};
// A failed accept (descriptors or memory exhausted) leaves the connection
// queued, so trying again at once would spin; the pause lets others free
// what is missing.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Accepting threads that always wait for connections, even when nothing
// comes: a listen queue may be as short as 5 (the table server's), and a
// burst of 20 screens must find threads waiting while others answer or
// start in their place; the first of them to run takes the whole queue.
constexpr int kWaitingAcceptors = 16;
// A server's accepting threads beyond those that always wait end once
// they have waited this long for a connection (the system hands
// connections to the waiting threads in turn, so each waits about as long
// as all of them share the connections), and, like the answering threads,
// at most kIdleThreadLimit wait at once.
constexpr std::chrono::milliseconds kIdleAcceptorLife{1000};
// A recurring complaint reaches the log at most this often.
constexpr std::chrono::seconds kComplaintInterval{1};
// A thread that has answered a request waits this long for the next one,
// and at most this many wait at once; the others end. Under load the next
// request comes far sooner; after a burst the server is soon back to its
// own threads.
constexpr std::chrono::milliseconds kIdleThreadLife{250};
// How long a server's end waits for handlers that its stop did not end.
constexpr std::chrono::seconds kHandlerEndWait{30};
constexpr std::size_t kIdleThreadLimit = 64;
static_assert(kWaitingAcceptors <= int(kIdleThreadLimit));
// At the connection limit a connection still without its request makes
// room only once it has sent nothing for this long: a head on its way
// arrives far sooner, a client that sends a byte a second is often past it.
constexpr std::chrono::milliseconds kSilentGrace{500};
// ... and an answer gives way only once its client has taken no byte of it
// for this long.
constexpr std::chrono::milliseconds kStalledGrace{1000};
// A write waiting on its client looks this often whether the client took
// anything meanwhile (the system wakes a writer only once much of what it
// queued has gone, which a slow reader takes minutes for) and whether it is
// to give way.
constexpr std::chrono::milliseconds kStallLook{100};
// A stop takes the connections whose handshakes are under way until none
// has come for this long.
constexpr std::chrono::milliseconds kLastHandshakes{50};
// Connections taken beyond the connection limit while room is made for
// them (at once when a silent one can make it); past that many, a newcomer
// whose request did not come with it is refused.
constexpr std::size_t kBeyondLimit = 16;
// How long such a newcomer's request may take to follow its handshake: a
// client's head comes right behind it, a flood's idle connection never.
constexpr std::chrono::milliseconds kCrowdedHeadWait{50};
// The interim answer a client gets before its body when it waits for one
// ("Expect: 100-continue"); interim answers exist from HTTP/1.1 on.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

void validate_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) {
      throw std::invalid_argument("invalid response header: " + name);
    }
  }
}

void keep_from_children(int native_handle) {
#ifndef _WIN32
  // Listening and accepted sockets must not stay open in processes the
  // system starts (ffmpeg, other services).
  // Close-on-exec is the only descriptor flag there is.
  ::fcntl(native_handle, F_SETFD, FD_CLOEXEC);
#else
  (void)native_handle;
#endif
}

// A complaint that can recur many times a second (a flood, exhausted
// descriptors): written at most once per interval, with how often it recurred
// in between.
class Complaint {
 public:
  // The text to write now, or nothing while the last one is recent. Any
  // thread.
  std::optional<std::string> note(const std::string& message) EXCLUDES(mutex_) {
    const Clock::time_point now = Clock::now();
    platform::LockGuard lock(mutex_);
    if (written_ && now - last_ < kComplaintInterval) {
      ++unsaid_;
      return std::nullopt;
    }
    std::string text = message;
    if (unsaid_ > 0) text += " (and " + std::to_string(unsaid_) + " times since the last report)";
    written_ = true;
    last_ = now;
    unsaid_ = 0;
    return text;
  }

 private:
  platform::Mutex mutex_;
  bool written_ GUARDED_BY(mutex_) = false;
  Clock::time_point last_ GUARDED_BY(mutex_);
  std::size_t unsaid_ GUARDED_BY(mutex_) = 0;
};

// The threads that answer requests, shared by every server of the process.
// Each request gets a thread of its own at once: an idle one when there is
// one, else a new one. Starting a thread per request costs more than many
// short answers, so a thread that is done waits a while for the next. The
// thread idle the shortest time takes the next request, so that those a
// burst left behind end even while requests keep coming one at a time.
class AnswerThreads {
 public:
  // Throws std::system_error when no thread is idle and none can be started.
  void run(std::function<void()> job) EXCLUDES(mutex_) {
    std::shared_ptr<Idle> given;
    {
      platform::LockGuard lock(mutex_);
      if (!idle_.empty()) {
        given = std::move(idle_.back());
        idle_.pop_back();
        job_of(*given) = std::move(job);
      }
    }
    // Woken once the lock is free, so that the thread does not wake only to
    // wait for it; the record stays alive for a late notice.
    if (given) return given->wake.notify_one();
    // Detached: nothing waits for a request's thread, and it never holds the
    // process up at its end.
    std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
  }

 private:
  // A thread waiting for its next request, and the request handed to it.
  class Idle {
   public:
    platform::ConditionVariable wake;

   private:
    friend class AnswerThreads;
    // Reached only through job_of, which names the lock it is under.
    std::function<void()> job;
  };

  std::function<void()>& job_of(Idle& idle) REQUIRES(mutex_) { return idle.job; }

  void work(std::function<void()> job) EXCLUDES(mutex_) {
    const auto self = std::make_shared<Idle>();
    for (;;) {
      job();
      job = nullptr;  // what the request held goes before the wait
      platform::UniqueLock lock(mutex_);
      if (idle_.size() >= kIdleThreadLimit) return;
      idle_.push_back(self);
      if (!self->wake.wait_for(lock, kIdleThreadLife,
                               [&]() REQUIRES(mutex_) { return job_of(*self) != nullptr; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), self));
        return;
      }
      job = std::move(job_of(*self));
      job_of(*self) = nullptr;
    }
  }

  platform::Mutex mutex_;
  // The thread idle the shortest time last.
  std::vector<std::shared_ptr<Idle>> idle_ GUARDED_BY(mutex_);
};

// Never destroyed: idle threads may still wait on it while the process ends.
AnswerThreads& answer_threads() {
  static AnswerThreads& threads = *new AnswerThreads;
  return threads;
}

// By default OpenSSL frees its state when the process ends, while answer
// threads, which outlive main, may still be inside it (a token, a digest,
// TLS): they would crash the ending process. Its first initialization
// settles that, hence here, before main.
const bool openssl_kept_to_the_end = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

class Exchange;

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

// What an accepting thread found on a connection right after accepting it.
enum class Arrival {
  kRequest,     // the request is in (or is to be refused): to be answered
  kIncomplete,  // the reactor is to receive the rest
  kEnded,       // the client left or failed first; the connection is closed
};

// The server's shared state. Accepting threads wait for connections on the
// listener themselves, and each answers at once, on its own thread, a
// connection whose request came with it (the system wakes one of them per
// connection, so nothing is handed between threads on the way; one that
// finds a burst queued passes the rest to threads of their own). Every other
// connection goes to the one reactor thread that runs `io`: it receives the
// rest of the request under a deadline, closes the connections it gives up
// on, and hands each complete request to an answering thread of its own,
// which then reads and writes the socket itself. So a client that connects
// and sends little or nothing costs one descriptor and no thread, and the
// connection limit bounds both.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ServerOptions o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  void log(const std::string& message) const {
    if (options.log) {
      options.log(message);
    } else {
      std::cerr << "zivora::http: " + message + "\n";
    }
  }
  void complain(Complaint& complaint, const std::string& message) const {
    if (auto text = complaint.note(message)) log(*text);
  }

  // These run on the reactor thread.
  void run_reactor();
  void adopt(const std::shared_ptr<Exchange>& exchange, bool over_limit);
  void make_room() EXCLUDES(mutex);
  std::shared_ptr<Exchange> longest_silent() const;
  void close_listener() EXCLUDES(mutex);

  // These run on the accepting threads.
  struct Queued {
    int handle;
    tcp::endpoint peer;
  };
  bool start_acceptor();
  void accept_connections();
  std::vector<Queued> accept_queued(std::error_code& error) EXCLUDES(mutex);
  bool take(const Queued& connection, bool here);
  bool answer_here(const std::shared_ptr<Exchange>& exchange);
  bool spare_acceptor();
  void pause_accepting() EXCLUDES(mutex);
  bool crowded() EXCLUDES(mutex);

  // Any thread.
  // Counts a new connection: false when it is beyond the limit.
  bool enter(Exchange& exchange) EXCLUDES(mutex);
  void to_reactor(std::shared_ptr<Exchange> exchange, bool over_limit);
  // A connection's socket is closed, so it no longer counts.
  void forget(Exchange& exchange) EXCLUDES(mutex);
  // An answer about to begin counts for its client; when the client holds
  // its share of answers it has taken nothing of, the longest of them gives
  // way.
  void count_client(Exchange& exchange, const Request& request) EXCLUDES(mutex);
  bool ask_to_give_way(const std::string* client) REQUIRES(mutex);

  const ServerOptions options;
  const Handler handler;
  asio::io_context io{1};
  // The listening socket's handle; closed by the reactor thread once no
  // accepting thread is inside accept() any more (before serving, by stop()).
  int listener = -1;
  std::optional<platform::ConnectionWaits> connection_waits;  // set before serving
  std::optional<asio::ssl::context> ssl;
  std::string host;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  // Raised by stop(), after `stopping`: ends the waits of every answer.
  platform::WaitInterrupt stop_waits;

  // Reactor thread only.
  std::list<std::shared_ptr<Exchange>> waiting;  // still receiving their request, oldest first
  Complaint accept_failures;                     // any thread
  Complaint overload;                            // any thread
  Complaint crowding;                            // any thread

  // Accepting threads that are not answering, and those of them inside
  // accept() or about to call it, which the listener stays open for. Both
  // are counted without the mutex, which every request would take.
  std::atomic<int> acceptors{0};
  std::atomic<int> in_accept{0};

  mutable platform::Mutex mutex;
  platform::ConditionVariable changed;  // signals a change of any member below
  bool reactor_running GUARDED_BY(mutex) = false;
  bool close_posted GUARDED_BY(mutex) = false;
  bool listener_closed GUARDED_BY(mutex) = false;
  // Every open connection.
  std::set<Exchange*> connections GUARDED_BY(mutex);
  // Handlers running; counted without the mutex, which every request
  // would otherwise take twice. Once `ending`, each end also signals.
  std::atomic<int> handlers_running{0};
  std::atomic<bool> ending{false};
  // Holds the reactor up while the listener is open or a connection is left.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running
      GUARDED_BY(mutex);
};

// The server whose handler this thread runs, if any.
thread_local const Server::State* handling = nullptr;

// What a connection's writes show its server while they wait on the
// client, and how the server ends such a write when another connection
// needs its place. Any thread.
struct WriteWatch {
  // While a write waits: when its client last took a byte (clock ticks);
  // 0 otherwise.
  std::atomic<Clock::rep> stalled_since{0};
  std::atomic<bool> give_way{false};
};

// Counts a handler while it runs, so that the server's end can wait for it.
class HandlerRun {
 public:
  explicit HandlerRun(Server::State& state) : state_(state) {
    ++state_.handlers_running;
    handling = &state_;
  }
  ~HandlerRun() {
    handling = nullptr;
    // Counted down before `ending` is read: a server's end that set it
    // later sees the new count, one that set it earlier is signalled.
    --state_.handlers_running;
    if (state_.ending) {
      { platform::LockGuard lock(state_.mutex); }
      state_.changed.notify_all();
    }
  }
  HandlerRun(const HandlerRun&) = delete;
  HandlerRun& operator=(const HandlerRun&) = delete;

 private:
  Server::State& state_;
};

// A connection's socket. A connection that the reactor receives joins it
// and is read through the asynchronous calls; the connection's own thread
// reads and writes through the synchronous ones, which make the system
// calls themselves and, only while the socket is not ready, wait on it right
// there: nothing is handed to the reactor and back. A server's stop ends
// such a wait at once. A TLS connection layers its stream on top, so both
// kinds wait alike.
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
  error_code join_reactor(const tcp& protocol) {
    error_code failed;
    socket_.assign(protocol, released_, failed);
    if (!failed) released_ = -1;
    return failed;
  }

  // The connection's thread, once the request is in and the reactor has
  // let go of it: the socket leaves the reactor, whose waits no longer
  // wake for it (its peer's close, say).
  void leave_reactor() {
    if (released_ >= 0) return;  // it never joined
    error_code failed;
    const int handle = socket_.release(failed);
    if (!failed) released_ = handle;
  }

  // The connection's own thread, like every call below: later synchronous
  // calls give up with timed_out once `deadline` passes and, once the
  // server `interruptible_by` (when given) stops, with operation_aborted.
  void bound(Clock::time_point deadline, const Server::State* interruptible_by) {
    deadline_ = deadline;
    interruptible_by_ = interruptible_by;
    stall_limit_ = {};
  }
  // Later writes give up with timed_out only once the client has taken no
  // byte for `stall_limit`, however slowly it reads, or once told to give
  // way through `watch`; stops end them as bound() says.
  void bound_writes(std::chrono::milliseconds stall_limit, const Server::State* interruptible_by,
                    WriteWatch& watch) {
    interruptible_by_ = interruptible_by;
    stall_limit_ = stall_limit;
    watch_ = &watch;
    taken_ = taken();
    deadline_ = Clock::now() + stall_limit;
  }

  // One buffer at a time: a partial transfer is what these calls may do.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    const asio::mutable_buffer into = first_buffer(buffers);
    if (into.size() == 0) return 0;
    return transfer(platform::SocketReadiness::kReadable, ec, [&] { return read_now(into, ec); });
  }
  // What has arrived, without waiting: would_block when nothing has.
  std::size_t read_now(const asio::mutable_buffer& into, error_code& ec) {
    std::error_code moved;
    const std::size_t bytes = platform::receive_now(handle(), into.data(), into.size(), moved);
    ec = asio_error(moved);
    if (!ec && bytes == 0) ec = asio::error::eof;
    return bytes;
  }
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
  std::size_t write_or_see_taken(asio::const_buffer bytes, error_code& ec) {
    const auto attempt = [&] {
      std::error_code moved;
      const std::size_t sent = platform::send_now(handle(), bytes.data(), bytes.size(), moved);
      ec = asio_error(moved);
      sent_ += sent;
      return sent;
    };
    std::size_t sent = attempt();
    if (ec != asio::error::would_block && ec != asio::error::try_again) return sent;
    if (!wait(platform::SocketReadiness::kWritable, ec)) return 0;
    sent = attempt();
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return sent;
  }
  // Written and not yet taken by the client.
  std::size_t unsent() { return platform::unsent_bytes(handle()); }
  // Until the client takes some of what it holds, bound as a write; false
  // with `ec` set when the bound cut the wait short. Its takes show only
  // in what the system still holds, so this looks now and then.
  bool wait_taken(error_code& ec) {
    bool taken = false;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (note_progress(now)) {
        taken = true;
        break;
      }
      watch_->stalled_since = (deadline_ - stall_limit_).time_since_epoch().count();
      ec = cut_short(true);
      if (ec) break;
      const auto left =
          std::min(kStallLook, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now));
      if (const platform::WaitInterrupt* stop = interrupt())
        (void)platform::wait_for_socket(stop->handle(), platform::SocketReadiness::kReadable, left);
      else
        std::this_thread::sleep_for(left);
    }
    watch_->stalled_since = 0;
    return taken;
  }

  std::size_t write_some_from(platform::SocketRelay& relay, error_code& ec) {
    return transfer(platform::SocketReadiness::kWritable, ec, [&] {
      std::error_code given;
      const std::size_t bytes = relay.give(handle(), given);
      ec = asio_error(given);
      sent_ += bytes;
      return bytes;
    });
  }

  void shut_sending() { platform::shut_sending(handle()); }
  // The reactor thread: when a read last brought bytes (at first, the
  // accept), and what has come since that no read has taken yet.
  Clock::time_point heard_at() const { return heard_at_; }
  std::size_t unread_bytes() { return platform::unread_bytes(handle()); }
  // The reactor thread, once the connection is closed or handed on: a read
  // whose socket became readable before ends unread, since the socket may
  // be another thread's by the time its handler runs.
  void stop_reading() { reading_ = false; }
  // Any thread that owns the connection at the time.
  void close() {
    if (released_ >= 0) {
      platform::close_socket(released_);
      released_ = -1;
    } else {
      error_code ignored;
      socket_.close(ignored);
    }
  }

 private:
  int handle() { return released_ >= 0 ? released_ : socket_.native_handle(); }

  // The system's error numbers, which Asio's are too; "would block" in
  // Asio's own spelling.
  static error_code asio_error(const std::error_code& error) {
    if (error == std::errc::operation_would_block) return asio::error::would_block;
    return error_code(error.value(), boost::system::system_category());
  }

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
                         if (bytes > 0) heard_at_ = Clock::now();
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

  error_code cut_short(bool watching) const {
    if (interruptible_by_ && interruptible_by_->stopping) return asio::error::operation_aborted;
    if (Clock::now() >= deadline_) return asio::error::timed_out;
    if (watching && watch_->give_way) return asio::error::timed_out;
    return {};
  }

  // What the client has taken of all that was written to it. Bytes written
  // by the reactor (an interim answer, a TLS handshake) are not counted, so
  // early on the system may report more unsent than written here.
  std::size_t taken() {
    const std::size_t unsent = platform::unsent_bytes(handle());
    return sent_ > unsent ? sent_ - unsent : 0;
  }

  // A write waiting on a client that took bytes since the last look has
  // stall_limit_ from now; true then.
  bool note_progress(Clock::time_point now) {
    const std::size_t taken_now = taken();
    if (taken_now <= taken_) return false;
    taken_ = taken_now;
    deadline_ = now + stall_limit_;
    return true;
  }

  // Until the socket is ready for `what`; false with `ec` set when the
  // bound cut the wait short. A failed socket counts as ready: its next
  // call says why. A watched write is also ready once its client took
  // bytes: the system signals room only once half of what is queued has
  // gone, and a relay waiting that long starves its source.
  bool wait(platform::SocketReadiness what, error_code& ec) {
    const bool watching = stall_limit_.count() > 0 && what == platform::SocketReadiness::kWritable;
    for (;;) {
      auto left = std::chrono::milliseconds::max();
      if (watching) {
        const Clock::time_point now = Clock::now();
        if (note_progress(now)) {
          ec = {};
          break;
        }
        watch_->stalled_since = (deadline_ - stall_limit_).time_since_epoch().count();
        left = kStallLook;
      }
      ec = cut_short(watching);
      if (ec) break;
      left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()));
      if (platform::wait_for_socket(handle(), what, left, interrupt()) ==
          platform::SocketWait::kReady)
        break;
    }
    if (watching) watch_->stalled_since = 0;
    return !ec;
  }

  const platform::WaitInterrupt* interrupt() const {
    return interruptible_by_ ? &interruptible_by_->stop_waits : nullptr;
  }

  tcp::socket socket_;  // the socket while it is in the reactor
  int released_ = -1;   // the socket's handle while it is outside the reactor
  Clock::time_point heard_at_ = Clock::now();
  bool reading_ = true;
  Clock::time_point deadline_;
  const Server::State* interruptible_by_ = nullptr;
  // Writes only: how long the client may take nothing (none: deadline_
  // alone bounds them), what it had taken at the last look, and what
  // they show the server.
  std::chrono::milliseconds stall_limit_{};
  std::size_t taken_ = 0;
  WriteWatch* watch_ = nullptr;
  std::size_t sent_ = 0;  // by the calls above
};

// One accepted connection. Until its request has arrived it lives on the
// thread that accepted it, then, if the request was not all there, on the
// reactor thread alone; then the accepting thread or one of its own runs
// the handler and does the connection's reading and writing.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  explicit Exchange(std::shared_ptr<Server::State> state)
      : state_(std::move(state)), accepted_at_(Clock::now()) {
    request_.exchange_ = this;
    response_.exchange_ = this;
  }
  virtual ~Exchange() = default;

  // The accepting thread, right after the accept of a plain connection:
  // reads what has come without waiting.
  virtual Arrival arrive() = 0;
  // The thread that answers, the accepting one or one of its own.
  virtual void answer() = 0;
  // Reactor thread: joins the server's `waiting` list, then receives the
  // request, or the rest of it.
  virtual void wait_in_reactor() = 0;
  virtual void go_on_receiving() = 0;
  // Reactor thread: closes a connection still receiving its request,
  // unanswered (evicted, timed out, the server stopping, the client gone).
  virtual void abandon() = 0;
  // The thread that owns the connection: closes it unanswered.
  virtual void close_unanswered() = 0;
  // The server is stopping: a thread of its own answers the connection 503,
  // whatever of its request has come. From the reactor thread for one in
  // the `waiting` list, else from the thread that owns it.
  virtual void turn_away() = 0;
  // A thread of its own answers the connection.
  void pass_to_answer_thread() {
    try {
      answer_threads().run([self = shared_from_this()] { self->answer(); });
    } catch (const std::system_error& e) {
      state_->complain(state_->overload,
                       std::string("cannot start a connection thread: ") + e.what());
      close_unanswered();
    }
  }
  // Where the connection is in the server's `waiting` list while it is there.
  std::list<std::shared_ptr<Exchange>>::iterator waiting_position;
  // Reactor thread, while waiting: when the reactor last read a byte of
  // the connection, and whether bytes have come that it has not read yet.
  virtual Clock::time_point heard_at() = 0;
  virtual bool has_unread_bytes() = 0;
  WriteWatch watch;
  // Whom the per-client bound counts the answer for (the server's mutex).
  std::optional<std::string> counted_for;

  bool stopping() const { return state_->stopping.load(); }
  void set_write_timeout(std::chrono::milliseconds timeout) { write_timeout_ = timeout; }

  virtual BodyRead read_body(std::size_t limit) = 0;
  virtual void discard_body(std::size_t max_bytes, std::chrono::milliseconds wait) = 0;

  bool send(int status, const Headers& headers, std::string_view body, std::string_view reason) {
    if (response_.started_) throw std::logic_error("answer already begun");
    validate_headers(headers);
    if (!valid_header_value(reason)) throw std::invalid_argument("invalid reason phrase");
    std::string head = serialize_head(
        status, headers,
        !headers.contains("Content-Length") ? std::optional(body.size()) : std::nullopt, reason);
    announce(status);
    response_.started_ = true;
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    if (!write_buffers(buffers, false)) {
      response_.failed_ = true;
      return false;
    }
    // Nothing can follow a whole answer: a client reading to the end has it
    // now, not once the handler's own work after it is done.
    end_sending();
    return true;
  }

  bool start(int status, const Headers& headers) {
    if (response_.started_) throw std::logic_error("answer already begun");
    validate_headers(headers);
    std::string head = serialize_head(status, headers, std::nullopt);
    announce(status);
    response_.started_ = true;
    body_owed_ = announced_length(headers);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
    if (!write_buffers(buffers, true)) response_.failed_ = true;
    return !response_.failed_;
  }

  bool write(std::string_view bytes) {
    if (!response_.started_) throw std::logic_error("write() before start()");
    if (response_.failed_ || stopping()) {
      response_.failed_ = true;
      return false;
    }
    std::array<asio::const_buffer, 2> buffers{asio::buffer(bytes), asio::const_buffer()};
    if (!write_buffers(buffers, true)) {
      response_.failed_ = true;
      return false;
    }
    sent_body(bytes.size());
    return true;
  }

  std::optional<std::size_t> write_some(std::string_view bytes) {
    if (!response_.started_) throw std::logic_error("write_some() before start()");
    if (response_.failed_ || stopping()) {
      response_.failed_ = true;
      return std::nullopt;
    }
    const std::optional<std::size_t> taken = write_part(asio::buffer(bytes));
    if (!taken) {
      response_.failed_ = true;
      return std::nullopt;
    }
    sent_body(*taken);
    return taken;
  }

  std::size_t unsent() { return unsent_now(); }
  bool await_take() {
    if (response_.failed_ || stopping() || !wait_taken()) {
      response_.failed_ = true;
      return false;
    }
    return true;
  }

  bool write_from(platform::SocketRelay& relay) {
    if (!response_.started_) throw std::logic_error("write_from() before start()");
    if (response_.failed_ || stopping()) {
      response_.failed_ = true;
      return false;
    }
    const std::size_t held = relay.held();
    if (!write_relayed(relay)) {
      response_.failed_ = true;
      return false;
    }
    sent_body(held - relay.held());
    return true;
  }

 protected:
  // Writes both buffers within write_timeout; an interruptible write also
  // gives up when the server stops.
  virtual bool write_buffers(const std::array<asio::const_buffer, 2>& buffers,
                             bool interruptible) = 0;
  // Writes what the connection accepts now of `bytes`, waiting until it
  // accepts some or the client takes some of what it holds; bound as an
  // interruptible write. Nothing when it failed.
  virtual std::optional<std::size_t> write_part(asio::const_buffer bytes) = 0;
  // Written and not yet taken by the client.
  virtual std::size_t unsent_now() = 0;
  // Until the client takes some of what the connection holds; bound as an
  // interruptible write. False when that bound ended the wait.
  virtual bool wait_taken() = 0;
  // The same from what `relay` holds.
  virtual bool write_relayed(platform::SocketRelay& relay) = 0;
  // Tells the client that the answer is complete.
  virtual void end_sending() = 0;

  // A streamed answer with a length is whole once that many body bytes
  // are written: a client reading to the end has it then, not once the
  // handler's own work after it (its log, its closing) is done.
  void sent_body(std::size_t bytes) {
    if (!body_owed_ || *body_owed_ == 0) return;
    *body_owed_ -= std::min<std::uint64_t>(bytes, *body_owed_);
    if (*body_owed_ == 0) end_sending();
  }

  static std::optional<std::uint64_t> announced_length(const Headers& headers) {
    const auto text = headers.get("Content-Length");
    std::uint64_t length = 0;
    if (!text) return std::nullopt;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
  }

  void announce(int status) {
    if (state_->options.on_answer) state_->options.on_answer(request_, status);
  }

  std::string serialize_head(int status, const Headers& headers,
                             std::optional<std::size_t> content_length,
                             std::string_view reason = {}) const {
    if (status < 100 || status > 999) throw std::invalid_argument("invalid status code");
    if (reason.empty()) reason = reason_phrase(status);
    if (reason.empty()) reason = "Unknown";
    std::string out = "HTTP/1.0 " + std::to_string(status) + " ";
    out += reason;
    out += "\r\n";
    const auto field = [&out](std::string_view name, std::string_view value) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    };
    if (!state_->options.server_header.empty()) {
      field("Server", state_->options.server_header);
      field("Date", http_date(std::chrono::system_clock::now()));
    }
    for (const auto& [name, value] : headers) field(name, value);
    if (content_length) field("Content-Length", std::to_string(*content_length));
    out += "\r\n";
    return out;
  }

  // The server's own answers (refusals and the 500 after a failed handler).
  void refuse(int status) {
    std::string body(reason_phrase(status));
    body += "\n";
    send(status, Headers{{"Content-Type", "text/plain; charset=utf-8"}}, body, {});
  }

  // A request the handler never sees: the owner's shape of the refusal,
  // else the plain one.
  void refuse_request(int status) {
    if (state_->options.refusal) {
      try {
        state_->options.refusal(request_, status, response_);
      } catch (const std::exception& e) {
        state_->log("refusal " + std::to_string(status) + " failed: " + e.what());
      }
    }
    if (!response_.started_) refuse(status);
  }

  void run_handler() {
    try {
      state_->handler(request_, response_);
    } catch (const std::exception& e) {
      state_->log("handler failed on " + request_.method_ + " " + request_.target_ + ": " +
                  e.what());
      if (!response_.started_) refuse(500);
    } catch (...) {
      state_->log("handler failed on " + request_.method_ + " " + request_.target_ +
                  ": unknown exception");
      if (!response_.started_) refuse(500);
    }
  }

  std::shared_ptr<Server::State> state_;
  Clock::time_point accepted_at_;
  // Bound of each write; the server's write_timeout unless the answer sets its own.
  std::chrono::milliseconds write_timeout_{state_->options.write_timeout};
  Request request_;
  Response response_;
  // What a started answer's announced length still owes; none without one.
  std::optional<std::uint64_t> body_owed_;
};

template <class Stream>
class Connection final : public Exchange {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, Wire>;
  using Step = RequestReader::Step;

  Connection(std::shared_ptr<Server::State> state, Accepted& accepted)
      : Exchange(std::move(state)),
        peer_(accepted.peer),
        stream_(make_stream(accepted, state_->ssl)),
        reader_(state_->options.header_limit, state_->options.read_body_first
                                                  ? state_->options.body_limit
                                                  : std::numeric_limits<std::uint64_t>::max()),
        deadline_(accepted_at_ + state_->options.request_timeout),
        timer_(state_->io) {}

  Arrival arrive() override {
    if constexpr (kTls) {
      return Arrival::kIncomplete;  // the reactor shakes hands first
    } else {
      try {
        error_code ec;
        const std::size_t bytes = wire().read_now(reader_.prepare(), ec);
        if (ec == asio::error::would_block) return Arrival::kIncomplete;
        if (ec && ec != asio::error::eof) return close_unanswered(), Arrival::kEnded;
        switch (advance(ec ? reader_.ended() : reader_.received(bytes))) {
          case Next::kReceive:
            return Arrival::kIncomplete;
          case Next::kContinue:
            continue_owed_ = true;
            return Arrival::kIncomplete;
          case Next::kAnswer:
            return Arrival::kRequest;
          case Next::kAbandon:
            break;
        }
      } catch (const std::exception& e) {
        state_->log(std::string("connection failed: ") + e.what());
      }
      close_unanswered();
      return Arrival::kEnded;
    }
  }

  Clock::time_point heard_at() override { return wire().heard_at(); }
  bool has_unread_bytes() override { return wire().unread_bytes() > 0; }

  void wait_in_reactor() override {
    waiting_position = state_->waiting.insert(state_->waiting.end(), shared_from_this());
    waiting_ = true;
  }

  void go_on_receiving() override {
    if (wire().join_reactor(peer_.protocol())) return abandon();
    start_deadline(deadline_);
    if constexpr (kTls) {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [this, self = shared_from_this()](const error_code& ec) {
                                if (!receiving_) return;
                                if (ec) return abandon();
                                receive();
                              });
    } else if (continue_owed_) {
      send_continue();
    } else {
      receive();
    }
  }

  void abandon() override {
    if (!receiving_) return;
    std::shared_ptr<Exchange> self = shared_from_this();  // the waiting list may hold the last
    stop_receiving();
    close_unanswered();
  }

  void close_unanswered() override {
    close_socket();
    state_->forget(*this);
  }

  void turn_away() override {
    std::shared_ptr<Exchange> self = shared_from_this();  // the waiting list may hold the last
    if (waiting_) {
      if (!receiving_) return;
      stop_receiving();
    }
    refusal_ = 503;
    pass_to_answer_thread();
  }

  BodyRead read_body(std::size_t limit) override {
    const AnnouncedLength& announced = reader_.announced_length();
    if (announced.malformed()) return BodyRead::kMalformed;
    if (announced.form == AnnouncedLength::Form::kNumber &&
        (announced.value < 0 || std::uint64_t(announced.value) > limit))
      return BodyRead::kTooLarge;
    if (request_.body_done_ || reader_.body_done()) {
      request_.body_done_ = true;
      return request_.body_.size() > limit ? BodyRead::kTooLarge : BodyRead::kComplete;
    }
    const Clock::time_point deadline = Clock::now() + state_->options.request_timeout;
    const bool interim = awaits_continue();
    std::optional<Step> step = reader_.read_body(limit);
    if (step == Step::kMore && interim) {
      const std::array<asio::const_buffer, 2> interim{asio::buffer(kContinue),
                                                      asio::const_buffer()};
      if (!write_buffers(interim, true)) step = std::nullopt;
    }
    while (step == Step::kMore) step = pull(deadline);
    request_.body_done_ = true;
    request_.body_ = std::move(reader_.body());
    if (step == Step::kDone) return BodyRead::kComplete;
    if (!step) return BodyRead::kTruncated;
    if (reader_.error() == bhttp::error::body_limit) return BodyRead::kTooLarge;
    // 400 is what a broken framing would have got had the server read it.
    if (reader_.refusal() == 400) return BodyRead::kMalformed;
    return BodyRead::kTruncated;
  }

  void discard_body(std::size_t max_bytes, std::chrono::milliseconds wait) override {
    if (request_.body_done_ || reader_.body_done()) return;
    const std::optional<std::int64_t> length = reader_.announced_length().length();
    if (!length || *length < 0 || std::uint64_t(*length) > max_bytes) return;
    request_.body_done_ = true;
    std::optional<Step> step = reader_.read_body(max_bytes);
    while (step == Step::kMore) step = pull(Clock::now() + wait);
    reader_.body().clear();
  }

 protected:
  bool write_buffers(const std::array<asio::const_buffer, 2>& buffers,
                     bool interruptible) override {
    bound_writes(interruptible);
    error_code ec;
    asio::write(stream_, buffers, ec);
    return !ec;
  }

  std::optional<std::size_t> write_part(asio::const_buffer bytes) override {
    bound_writes(true);
    error_code ec;
    std::size_t written = 0;
    // A TLS record goes out whole, however long the client takes for it.
    if constexpr (kTls)
      written = stream_.write_some(bytes, ec);
    else
      written = wire().write_or_see_taken(bytes, ec);
    if (ec) return std::nullopt;
    return written;
  }
  std::size_t unsent_now() override { return wire().unsent(); }
  bool wait_taken() override {
    bound_writes(true);
    error_code ec;
    return wire().wait_taken(ec);
  }

  bool write_relayed(platform::SocketRelay& relay) override {
    // Relayed bytes never pass through the process, so TLS cannot wrap them.
    if constexpr (kTls) throw std::logic_error("write_from() on a TLS connection");
    bound_writes(true);
    error_code ec;
    if (relay.held() > 0) wire().write_some_from(relay, ec);
    return !ec;
  }

  void end_sending() override {
    // A TLS answer ends with the connection, whose close waits for the client.
    if constexpr (!kTls) {
      wire().shut_sending();
      sending_ended_ = true;
    }
  }

 private:
  static Stream make_stream(Accepted& accepted, std::optional<asio::ssl::context>& ssl) {
    if constexpr (kTls) {
      return Stream(accepted, *ssl);
    } else {
      return Stream(accepted);
    }
  }

  Wire& wire() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // The connection's thread: bounds its next reads and writes.
  void bound(Clock::time_point deadline, bool interruptible) {
    wire().bound(deadline, interruptible ? state_.get() : nullptr);
  }
  // The connection's thread: its next writes give up once the client has
  // taken nothing for the write timeout, or when it is to give way.
  void bound_writes(bool interruptible) {
    wire().bound_writes(write_timeout_, interruptible ? state_.get() : nullptr, watch);
  }

  // Reactor thread, while receiving: a connection still short of its
  // request at `deadline` is abandoned.
  void start_deadline(Clock::time_point deadline) {
    deadline_ = deadline;
    timer_.expires_at(deadline);
    timer_.async_wait([this, self = shared_from_this()](const error_code& ec) {
      // A wait that fired just before the deadline moved on is stale.
      if (!ec && receiving_ && Clock::now() >= deadline_) abandon();
    });
  }

  void stop_receiving() {
    receiving_ = false;
    wire().stop_reading();
    timer_.cancel();
    state_->waiting.erase(waiting_position);
  }

  void close_socket() { wire().close(); }

  void receive() {
    stream_.async_read_some(reader_.prepare(), [this, self = shared_from_this()](
                                                   const error_code& ec, std::size_t bytes) {
      if (!receiving_) return;
      try {
        if (ec == asio::error::eof) {
          proceed(reader_.ended());
        } else if (ec) {
          abandon();
        } else {
          proceed(reader_.received(bytes));
        }
      } catch (const std::exception& e) {
        state_->log(std::string("connection failed: ") + e.what());
        abandon();
      }
    });
  }

  // What comes after a step of reading the request.
  enum class Next {
    kReceive,   // more of it, by deadline_
    kContinue,  // "100 Continue", then more of it, by deadline_
    kAnswer,    // the request, or refusal_
    kAbandon,   // nothing: the client gets no answer
  };

  // Whichever thread receives the request at the time.
  Next advance(Step step) {
    for (;;) {
      if (step == Step::kMore) return Next::kReceive;
      if (step == Step::kFailed) {
        refusal_ = reader_.refusal();
        return refusal_ != 0 ? Next::kAnswer : Next::kAbandon;
      }
      if (described_) break;
      // The head just arrived.
      describe();
      const auto& methods = state_->options.methods;
      if (std::find(methods.begin(), methods.end(), request_.method_) == methods.end()) {
        refusal_ = 501;
        return Next::kAnswer;
      }
      if (!state_->options.read_body_first) return Next::kAnswer;
      deadline_ = Clock::now() + state_->options.request_timeout;
      const bool interim = awaits_continue();
      step = reader_.read_body(state_->options.body_limit);
      if (step == Step::kMore && interim) return Next::kContinue;
    }
    request_.body_ = std::move(reader_.body());
    request_.body_done_ = true;
    return Next::kAnswer;
  }

  // Reactor thread.
  void proceed(Step step) {
    const Clock::time_point deadline = deadline_;
    const Next next = advance(step);
    if (deadline_ != deadline) start_deadline(deadline_);  // the body's own
    switch (next) {
      case Next::kReceive:
        return receive();
      case Next::kContinue:
        return send_continue();
      case Next::kAnswer:
        return hand_over();
      case Next::kAbandon:
        return abandon();
    }
  }

  // The client waits for "100 Continue" before sending its body, and none
  // of the body has come yet; true once per request, asked before the body
  // is read.
  bool awaits_continue() {
    if (continue_sent_ || request_.version_ < 11 || reader_.has_unparsed_bytes() ||
        !iequals(request_.header("Expect"), "100-continue"))
      return false;
    continue_sent_ = true;
    return true;
  }

  // Reactor thread: writes "100 Continue", then receives the body.
  void send_continue() {
    asio::async_write(stream_, asio::buffer(kContinue),
                      [this, self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (!receiving_) return;
                        if (ec) return abandon();
                        receive();
                      });
  }

  void describe() {
    described_ = true;
    const auto& message = reader_.message();
    request_.method_ = std::string(message.method_string());
    request_.target_ = std::string(message.target());
    split_target(request_.target_, request_.path_, request_.query_);
    request_.version_ = static_cast<int>(message.version());
    for (const auto& field : message) {
      // The parser may have been given another length than the client's.
      if (field.name() == bhttp::field::content_length) continue;
      request_.headers_.add(std::string(field.name_string()), std::string(field.value()));
    }
    for (const std::string& sent : reader_.sent_lengths())
      request_.headers_.add("Content-Length", sent);
    request_.announced_length_ = reader_.announced_length();
    request_.chunked_ = reader_.chunked();
    request_.tls_ = kTls;
    request_.local_port_ = state_->port;
    request_.peer_address_ = address_text(peer_.address());
    request_.peer_port_ = peer_.port();
  }

  // Reactor thread: the request is in (or is to be refused with
  // refusal_); a thread of its own answers it, and from then on makes the
  // socket calls and waits only when one would block.
  void hand_over() {
    std::shared_ptr<Exchange> self = shared_from_this();  // the waiting list may hold the last
    stop_receiving();
    pass_to_answer_thread();
  }

  void answer() override {
    // Here rather than on the reactor's thread, which every connection
    // it receives passes through.
    wire().leave_reactor();
    try {
      if (run_owner_code()) close_gracefully();
    } catch (const std::exception& e) {
      // Nothing may escape a request's thread; the connection just ends.
      state_->log(std::string("connection failed: ") + e.what());
    }
    close_unanswered();
  }

  // The owner's handler, or its refusal, for the request; false, running
  // neither, once the server's end has begun, since the owner may be gone.
  // Counted before `ending` is read: an end that began earlier is seen
  // here, one that begins later sees the count and waits for it.
  bool run_owner_code() {
    const HandlerRun running(*state_);
    if (state_->ending) return false;
    if (refusal_ == 0) state_->count_client(*this, request_);
    if (refusal_ != 0) {
      refuse_request(refusal_);
    } else {
      run_handler();
    }
    return true;
  }

  // One arrival of bytes for the body; nothing when the connection failed
  // or stayed silent until `deadline`.
  std::optional<Step> pull(Clock::time_point deadline) {
    bound(deadline, true);
    error_code ec;
    const std::size_t bytes = stream_.read_some(reader_.prepare(), ec);
    if (ec == asio::error::eof) return reader_.ended();
    if (ec) return std::nullopt;
    return reader_.received(bytes);
  }

  // Lets the client read everything sent before the connection closes.
  void close_gracefully() {
    error_code ignored;
    if constexpr (kTls) {
      bound(Clock::now() + kTlsCloseTime, true);
      stream_.shutdown(ignored);
    }
    if (!sending_ended_) wire().shut_sending();
    // Not cut short by a stop, whose own answers must not be reset either.
    bound(Clock::now() + kDrainTime, false);
    std::array<char, 4096> scratch;
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
      error_code ec;
      drained += wire().read_some(asio::buffer(scratch), ec);
      if (ec) break;
    }
  }

  const tcp::endpoint peer_;
  Stream stream_;
  RequestReader reader_;
  // The thread that receives the request at the time: the accepting one,
  // then the reactor.
  Clock::time_point deadline_;  // of the head, then of the body
  bool described_ = false;
  bool continue_sent_ = false;
  bool continue_owed_ = false;
  int refusal_ = 0;  // the status the server answers itself, if any
  // Reactor thread only.
  asio::steady_timer timer_;
  bool waiting_ = false;  // in the server's `waiting` list, or was
  bool receiving_ = true;
  bool sending_ended_ = false;  // the connection's thread only
};

void Server::State::run_reactor() {
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      log(std::string("listener failed: ") + e.what());
    }
  }
  platform::LockGuard lock(mutex);
  reactor_running = false;
  changed.notify_all();
}

// Reactor thread: a connection that its accepting thread could not answer
// at once, or that came beyond the connection limit.
void Server::State::adopt(const std::shared_ptr<Exchange>& exchange, bool over_limit) {
  if (stopping) return exchange->turn_away();
  exchange->wait_in_reactor();
  exchange->go_on_receiving();
  if (over_limit) make_room();
}

// Reactor thread, beyond the connection limit. Whoever has sent or is being
// sent part of a request keeps its place: a connection silent past a grace
// makes room, else an answer whose client has taken nothing for a while is
// told to give way; else those beyond the limit wait their turn, and
// newcomers wait in the backlog once the accepting threads wait for room.
void Server::State::make_room() {
  const std::string limit = "connection limit of " + std::to_string(options.max_connections);
  for (;;) {
    {
      platform::LockGuard lock(mutex);
      if (connections.size() <= options.max_connections) return;
    }
    const std::shared_ptr<Exchange> silent = longest_silent();
    if (!silent) break;
    complain(overload, limit + " reached: the longest silent connections close");
    silent->abandon();
  }
  bool asked = false;
  {
    platform::LockGuard lock(mutex);
    asked = ask_to_give_way(nullptr);
  }
  complain(overload, limit + (asked ? " reached: answers whose clients take nothing give way"
                                    : " reached: new connections wait their turn"));
}

// Reactor thread: the connection still without its request that has sent
// nothing the longest, when that is longer than the grace. Bytes that the
// reactor has not read yet were sent all the same: a reactor behind on its
// work (a loaded machine) must not take their client for silent.
std::shared_ptr<Exchange> Server::State::longest_silent() const {
  const Clock::time_point heard_before = Clock::now() - kSilentGrace;
  std::shared_ptr<Exchange> found;
  Clock::time_point found_heard_at;
  for (const std::shared_ptr<Exchange>& candidate : waiting) {
    const Clock::time_point heard_at = candidate->heard_at();
    if (heard_at > heard_before || (found && heard_at >= found_heard_at)) continue;
    if (candidate->has_unread_bytes()) continue;
    found = candidate;
    found_heard_at = heard_at;
  }
  return found;
}

// Tells the answer (of `client`, when given) whose client has taken
// nothing the longest, longer than the grace, to give way; false when
// there is none.
bool Server::State::ask_to_give_way(const std::string* client) {
  const Clock::rep stalled_before = (Clock::now() - kStalledGrace).time_since_epoch().count();
  Exchange* chosen = nullptr;
  Clock::rep chosen_since = 0;
  for (Exchange* candidate : connections) {
    const Clock::rep since = candidate->watch.stalled_since;
    if (since == 0 || since > stalled_before || candidate->watch.give_way) continue;
    if (client && candidate->counted_for != *client) continue;
    if (!chosen || since < chosen_since) {
      chosen = candidate;
      chosen_since = since;
    }
  }
  if (chosen) chosen->watch.give_way = true;
  return chosen != nullptr;
}

void Server::State::count_client(Exchange& exchange, const Request& request) {
  std::string client = options.client_of ? options.client_of(request) : request.peer_address();
  const Clock::rep stalled_before = (Clock::now() - kStalledGrace).time_since_epoch().count();
  bool asked = false;
  {
    platform::LockGuard lock(mutex);
    std::size_t stalled = 0;
    for (Exchange* other : connections) {
      const Clock::rep since = other->watch.stalled_since;
      if (since != 0 && since <= stalled_before && other->counted_for == client) ++stalled;
    }
    if (stalled >= options.client_limit) asked = ask_to_give_way(&client);
    exchange.counted_for = client;
  }
  if (asked)
    complain(crowding, client + " holds " + std::to_string(options.client_limit) +
                           " answers it takes nothing of: the oldest gives way");
}

void Server::State::close_listener() {
  // The connections the system has queued are answered too; later ones
  // are refused before anyone accepts them.
  platform::turn_away_newcomers(listener);
  do {
    for (;;) {
      tcp::endpoint peer;
      std::size_t length = peer.capacity();
      std::error_code error;
      const int handle = platform::accept_connection(listener, peer.data(), length, error);
      if (handle < 0) break;
      peer.resize(length);
      take(Queued{handle, peer}, false);
    }
  } while (
      platform::wait_for_socket(listener, platform::SocketReadiness::kReadable, kLastHandshakes));
  // No thread may be inside accept() when the handle goes: its number could
  // be another descriptor's by then.
  platform::end_accept_waits(listener);
  bool left = true;
  {
    platform::UniqueLock lock(mutex);
    left = changed.wait_for(lock, kHandlerEndWait, [&] { return in_accept == 0; });
  }
  if (left) {
    platform::close_socket(listener);
  } else {
    log("an accepting thread did not leave accept(); the listener stays open");
  }
  while (!waiting.empty()) waiting.front()->turn_away();
  platform::LockGuard lock(mutex);
  listener_closed = true;
  changed.notify_all();
  if (connections.empty()) keep_running.reset();
}

// An accepting thread more, counted at once. False, with the reason
// logged, when the system could not start one.
bool Server::State::start_acceptor() {
  ++acceptors;
  try {
    std::thread([state = shared_from_this()] { state->accept_connections(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    --acceptors;
    complain(overload, std::string("cannot start a connection thread: ") + e.what());
    return false;
  }
}

// An accepting thread: until the server stops, or it is not needed any more.
// Of the connections it takes at once it answers the first itself, when its
// request came with it; the others, queued behind it in a burst, go on to
// threads of their own at once.
void Server::State::accept_connections() {
  while (!stopping) {
    std::error_code error;
    const std::vector<Queued> taken = accept_queued(error);
    if (taken.empty()) {
      if (stopping) break;
      if (error == std::errc::timed_out) {
        if (spare_acceptor()) return;
      } else {
        complain(accept_failures, "accept failed: " + error.message());
        pause_accepting();
      }
      continue;
    }
    // Taken during the stop too: each is answered all the same.
    for (std::size_t i = 1; i < taken.size(); ++i) take(taken[i], false);
    if (!take(taken.front(), true)) return;
  }
  --acceptors;
}

// Every connection queued, waiting up to kIdleAcceptorLife for the first;
// none with `error` (std::errc::timed_out when none came). Counted in
// `in_accept` meanwhile, so that the listener is closed only once no thread
// is inside accept() or waiting for it.
std::vector<Server::State::Queued> Server::State::accept_queued(std::error_code& error) {
  ++in_accept;
  std::vector<Queued> taken;
  while (!stopping) {
    Queued next{-1, {}};
    std::size_t length = next.peer.capacity();
    next.handle = platform::accept_connection(listener, next.peer.data(), length, error);
    if (next.handle >= 0) {
      next.peer.resize(length);
      taken.push_back(next);
      continue;
    }
    // A failure after some were taken comes back on the next call.
    if (!taken.empty() || error != std::errc::operation_would_block) break;
    if (!connection_waits->wait(kIdleAcceptorLife)) {
      error = std::make_error_code(std::errc::timed_out);
      break;
    }
  }
  if (!taken.empty()) error.clear();
  // Counted down before `stopping` is read: a close that began earlier is
  // signalled, one that begins later sees the count.
  if (--in_accept == 0 && stopping) {
    { platform::LockGuard lock(mutex); }
    changed.notify_all();
  }
  return taken;
}

// An accepting thread with a connection just accepted: answers it here
// (when `here`) if its request came with it, else on a thread of its own,
// or gives it to the reactor to receive the rest. False when this thread
// answered and is not needed to accept any more.
bool Server::State::take(const Queued& connection, bool here) {
  std::shared_ptr<Exchange> exchange;
  try {
    Accepted accepted(io, connection.handle, connection.peer);
    platform::send_without_delay(connection.handle);
    if (ssl) {
      exchange =
          std::make_shared<Connection<asio::ssl::stream<Wire>>>(shared_from_this(), accepted);
    } else {
      exchange = std::make_shared<Connection<Wire>>(shared_from_this(), accepted);
    }
  } catch (const std::exception& e) {
    complain(overload, std::string("cannot serve a connection: ") + e.what());
    return true;
  }
  const bool within_limit = enter(*exchange);
  // Accepted during the stop: answered all the same.
  if (stopping) {
    exchange->turn_away();
    return true;
  }
  if (!within_limit) {
    if (crowded()) {
      // Beyond those that may wait for room, a newcomer whose request has
      // not come a moment after it is refused: the backlog keeps moving, so
      // that a client with its request ready is not left behind a flood to
      // the system's retries of its handshake.
      platform::wait_for_socket(connection.handle, platform::SocketReadiness::kReadable,
                                kCrowdedHeadWait);
      if (exchange->arrive() == Arrival::kRequest) {
        exchange->pass_to_answer_thread();
      } else {
        exchange->close_unanswered();
      }
      return true;
    }
    to_reactor(std::move(exchange), true);
    return true;
  }
  switch (exchange->arrive()) {
    case Arrival::kRequest:
      if (here) return answer_here(exchange);
      exchange->pass_to_answer_thread();
      return true;
    case Arrival::kIncomplete:
      to_reactor(std::move(exchange), false);
      return true;
    case Arrival::kEnded:
      return true;
  }
  return true;
}

// An accepting thread answers a request itself; while it does, another
// waits in accept() in its place when fewer than kWaitingAcceptors would be
// left there. False when this thread is not needed to accept any more.
bool Server::State::answer_here(const std::shared_ptr<Exchange>& exchange) {
  const int still_waiting = acceptors.fetch_sub(1) - 1;
  if (still_waiting < kWaitingAcceptors && !start_acceptor() && still_waiting == 0) {
    // Nobody else would accept meanwhile: the request is answered as one
    // that the reactor received.
    ++acceptors;
    exchange->pass_to_answer_thread();
    return true;
  }
  exchange->answer();
  if (stopping || acceptors.load() >= int(kIdleThreadLimit)) return false;
  ++acceptors;
  return true;
}

// A thread whose wait in accept() timed out: true when it ends, as one
// more than the threads that always wait. The last of those ends once a
// burst is over, and gives back what the burst's threads left free.
bool Server::State::spare_acceptor() {
  int now = acceptors.load();
  while (now > kWaitingAcceptors && !acceptors.compare_exchange_weak(now, now - 1)) {
  }
  if (now == kWaitingAcceptors + 1) platform::give_back_freed_memory();
  return now > kWaitingAcceptors;
}

void Server::State::pause_accepting() {
  platform::UniqueLock lock(mutex);
  changed.wait_for(lock, kAcceptPause, [&] { return stopping.load(); });
}

bool Server::State::enter(Exchange& exchange) {
  platform::LockGuard lock(mutex);
  connections.insert(&exchange);
  return connections.size() <= options.max_connections;
}

// Past the connection limit by more than kBeyondLimit, counting the
// newcomer: no more newcomers are given a place to wait for room.
bool Server::State::crowded() {
  platform::LockGuard lock(mutex);
  return connections.size() > options.max_connections + kBeyondLimit;
}

void Server::State::to_reactor(std::shared_ptr<Exchange> exchange, bool over_limit) {
  // A counted connection holds the reactor up until it has run this.
  asio::post(io,
             [this, exchange = std::move(exchange), over_limit] { adopt(exchange, over_limit); });
}

void Server::State::forget(Exchange& exchange) {
  platform::LockGuard lock(mutex);
  connections.erase(&exchange);

  changed.notify_all();
  if (listener_closed && connections.empty()) keep_running.reset();
}

BodyRead Request::read_body(std::size_t limit) { return exchange_->read_body(limit); }

void Request::discard_body(std::size_t max_bytes, std::chrono::milliseconds wait) {
  exchange_->discard_body(max_bytes, wait);
}

bool Response::send(int status, const Headers& headers, std::string_view body,
                    std::string_view reason) {
  return exchange_->send(status, headers, body, reason);
}

bool Response::start(int status, const Headers& headers) {
  return exchange_->start(status, headers);
}

bool Response::write(std::string_view bytes) { return exchange_->write(bytes); }

std::optional<std::size_t> Response::write_some(std::string_view bytes) {
  return exchange_->write_some(bytes);
}
std::size_t Response::unsent() const { return exchange_->unsent(); }
bool Response::await_take() { return exchange_->await_take(); }
bool Response::write_from(platform::SocketRelay& relay) { return exchange_->write_from(relay); }

bool Response::stopping() const { return exchange_->stopping(); }
void Response::set_write_timeout(std::chrono::milliseconds timeout) {
  exchange_->set_write_timeout(timeout);
}

namespace {

tcp::endpoint listening_endpoint(asio::io_context& io, std::string host, std::uint16_t port) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) return {address, port};
  tcp::resolver resolver(io);
  auto results = resolver.resolve(tcp::v4(), host, "", ec);
  if (ec || results.empty()) {
    throw std::invalid_argument("cannot resolve listening host " + host);
  }
  return {results.begin()->endpoint().address(), port};
}

constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Server::Server(ServerOptions options, Handler handler)
    : state_(std::make_shared<State>(std::move(options), std::move(handler))) {
  platform::ignore_sigpipe();
  State& s = *state_;
  if (s.options.tls) {
    try {
      s.ssl.emplace(asio::ssl::context::tls_server);
      s.ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
      // TLS 1.2 keeps only suites with forward secrecy and an AEAD cipher;
      // OpenSSL's defaults still offer static RSA and CBC with SHA-1.
      // TLS 1.3's suites are all of that kind.
      if (SSL_CTX_set_cipher_list(s.ssl->native_handle(), kTls12Suites) != 1) {
        throw std::invalid_argument("TLS suites refused");
      }
      s.ssl->use_certificate_chain(asio::buffer(s.options.tls->certificate_chain_pem));
      s.ssl->use_private_key(asio::buffer(s.options.tls->private_key_pem), asio::ssl::context::pem);
    } catch (const boost::system::system_error& e) {
      throw std::invalid_argument(std::string("TLS identity refused: ") + e.what());
    }
  }
  tcp::endpoint endpoint = listening_endpoint(s.io, s.options.host, s.options.port);
  tcp::acceptor acceptor(s.io);
  try {
    acceptor.open(endpoint.protocol());
    keep_from_children(acceptor.native_handle());
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
#ifndef _WIN32
    // Lets a restarted listener bind at once while old connections linger in
    // TIME_WAIT; on Linux it never lets two listeners share a port. (Windows
    // gives SO_REUSEADDR another meaning, so it stays off there.)
    acceptor.set_option(tcp::acceptor::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen(s.options.backlog);
    s.port = acceptor.local_endpoint().port();
    s.host = endpoint.address().to_string();
    // The accepting threads wait on it themselves: the reactor would only
    // wake for every connection they take.
    s.listener = acceptor.release();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::address_in_use) throw PortInUse(s.options.port);
    throw std::system_error(
        e.code().value(), std::system_category(),
        "cannot listen on " + s.options.host + ":" + std::to_string(s.options.port));
  }
  try {
    s.connection_waits.emplace(s.listener, s.stop_waits);
  } catch (...) {
    platform::close_socket(s.listener);
    throw;
  }
}

// A handler sees its owner's members, which may go right after the server:
// the server outlives every handler but one on the calling thread itself.
Server::~Server() {
  stop();
  State& s = *state_;
  const int own = handling == &s ? 1 : 0;
  s.ending = true;
  platform::UniqueLock lock(s.mutex);
  if (!s.changed.wait_for(lock, kHandlerEndWait, [&] { return s.handlers_running <= own; }))
    s.log("a handler still runs as the server ends");
}

std::uint16_t Server::port() const { return state_->port; }

const std::string& Server::host() const { return state_->host; }

void Server::start() {
  State& s = *state_;
  platform::LockGuard lock(s.mutex);
  if (s.reactor_running) throw std::logic_error("server already serving");
  if (s.stopping || s.listener_closed) return;
  s.keep_running.emplace(s.io.get_executor());
  try {
    std::thread([state = state_] { state->run_reactor(); }).detach();
  } catch (...) {
    s.keep_running.reset();
    throw;
  }
  s.reactor_running = true;
  // Those that always wait; others start as they answer. The first must
  // start; without the rest the server still serves, its queue shorter.
  ++s.acceptors;
  try {
    std::thread([state = state_] { state->accept_connections(); }).detach();
  } catch (...) {
    --s.acceptors;
    throw;  // the reactor runs until stop() as usual
  }
  for (int started = 1; started < kWaitingAcceptors && s.start_acceptor(); ++started) {
  }
}

void Server::serve_forever() {
  start();
  platform::UniqueLock lock(state_->mutex);
  state_->changed.wait(lock, [&]() REQUIRES(state_->mutex) { return state_->listener_closed; });
}

void Server::stop() {
  State& s = *state_;
  s.stopping = true;
  s.stop_waits.raise();
  platform::UniqueLock lock(s.mutex);
  if (!s.listener_closed && !s.reactor_running) {
    platform::close_socket(s.listener);
    s.listener_closed = true;
    s.changed.notify_all();
  } else if (!s.listener_closed && !s.close_posted) {
    s.close_posted = true;
    asio::post(s.io, [state = state_] { state->close_listener(); });
  }
  s.changed.wait(lock, [&]() REQUIRES(s.mutex) { return s.listener_closed; });
}

bool Server::wait_for_connections(std::chrono::milliseconds timeout) {
  State& s = *state_;
  platform::UniqueLock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&]() REQUIRES(s.mutex) {
    return s.connections.empty() && !(s.listener_closed && s.reactor_running);
  });
}

std::size_t Server::active_connections() const {
  platform::LockGuard lock(state_->mutex);
  return state_->connections.size();
}

std::string http_date(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto seconds = floor<std::chrono::seconds>(time);
  auto day = floor<days>(seconds);
  year_month_day date{day};
  hh_mm_ss clock{seconds - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], unsigned(date.day()),
                kMonths[unsigned(date.month()) - 1], int(date.year()), int(clock.hours().count()),
                int(clock.minutes().count()), int(clock.seconds().count()));
  return text;
}

std::string_view reason_phrase(int status) {
  if (status < 0 || status > 999) return {};
  auto code = bhttp::int_to_status(static_cast<unsigned>(status));
  if (code == bhttp::status::unknown) return {};
  auto phrase = bhttp::obsolete_reason(code);
  return {phrase.data(), phrase.size()};
}

}  // namespace zivora::http
