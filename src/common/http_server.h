#pragma once
// A small HTTP/1.0 server: one request per connection, and a thread for
// each request while its handler runs.
//
// General-purpose servers decide header order, add headers of their own and
// keep connections alive; the system's answers are specified byte by byte
// and some of them (live streams) hold their thread for as long as the client
// reads. So every answer here has the status line "HTTP/1.0 <code> <reason>",
// carries exactly the headers the handler gives in the handler's order, and
// ends the connection; a streamed answer has no length and ends with the
// connection.
//
// Its parts, each in a file of its own. Accepting threads
// (http_accepting.h) wait for connections on the listening socket
// themselves and answer at once, on the same thread, a request that came
// whole with its connection. One reactor thread per server (Asio, with
// Boost.Beast's parser; http_reactor.h) receives the rest of the others'
// requests under a deadline, so clients that connect and send nothing, or
// trickle, cost a descriptor and no thread; the connection limit bounds
// both, and the admission (http_admission.h) decides who holds a place once
// places run short. Each connection's exchange (http_exchange.h) then
// reads, runs the handler and writes on a thread of its own, each read and
// write under a deadline, waiting on the socket itself (http_wire.h), never
// through the reactor, while the socket is not ready: many answers go out
// at once, the reactor stays free, and no answer is handed back and forth;
// TLS (http_tls.h) layers on that socket. Threads that have answered
// (http_answer_threads.h) wait a while for the next request of any server
// of the process instead of ending at once. "At most 64" bounds idle
// threads only: 64 waiting for the next request in the process, and per
// server 64 waiting in accept(), 16 of which always wait; the threads
// answering are bounded by max_connections. They are detached: stop() closes the
// listener and returns without waiting for them (wait_for_connections()
// bounds that wait for owners who need it); the destructor waits for the
// handlers still running.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/content_length.h"
#include "common/http_headers.h"

namespace zivora::platform {
class SocketRelay;
}

namespace zivora::http {

class Exchange;  // the connection behind a Request and its Response
class Request;
class Response;
template <class Stream>
class Connection;

// Certificate chain and private key, both PEM, for a TLS listener.
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

struct ServerOptions {
  // An IPv4 or IPv6 literal, or a name (its first IPv4 address is taken).
  std::string host = "127.0.0.1";
  // 0 lets the operating system choose; Server::port() tells which.
  std::uint16_t port = 0;
  // Methods that reach the handler, compared case-sensitively; any other
  // method is answered 501 by the server.
  std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"};
  // When set, every answer (the server's own refusals included) begins with
  // "Server: <server_header>" and "Date: <now>", before the handler's headers.
  std::string server_header;
  // Bound on receiving the request line and headers, counted from the
  // connection's acceptance, and again on receiving the body; a silent or
  // trickling client is disconnected without an answer when it passes.
  std::chrono::milliseconds request_timeout{15000};
  // A send() or write() gives up once its client has taken no byte of it
  // for this long; a client that reads, however slowly, is never cut.
  std::chrono::milliseconds write_timeout{30000};
  // Request line plus header block; beyond it the answer is 431.
  std::size_t header_limit = 64 * 1024;
  // Largest body read before the handler runs; a larger Content-Length is
  // answered 413 before any of the body is read.
  std::size_t body_limit = 1024 * 1024;
  // When false the handler gets the request after its headers only and reads
  // the body itself with Request::read_body() and its own limit.
  bool read_body_first = true;
  int backlog = 128;
  // Connections open at once, at least 1: those still receiving their
  // request and those being answered; it also bounds the threads that
  // answer. At the limit the connection silent the longest (that has sent
  // nothing for two seconds at least) makes room for a newcomer, else the
  // answer whose client has taken nothing of it the longest (a second at
  // least) gives way; while neither can, a few newcomers more are taken
  // beyond it and room is made for them once one can, past those a newcomer
  // whose request came with it is answered all the same, any other waits
  // (a second at most, holding a descriptor and no thread) for a place to
  // free, and is refused when none does. A connection whose request (or TLS
  // handshake) has begun, or whose client reads, is never the one to go
  // (http_admission.h). It is the only bound on the threads answering at
  // once, one per connection being answered: the bound of 64 (above) is on
  // idle threads.
  std::size_t max_connections = 256;
  // Connections one client may hold in every form (silent, receiving its
  // request, being answered), at least 1; answers begun within the last
  // second (as many as it) do not count for a request that came whole. A
  // client holding them all makes room from its own as above, else its
  // newcomer waits for one of its places to free (a second at most), then
  // is refused: closed, or answered 429 when its request came with it.
  std::size_t client_limit = 64;
  // Whom a request counts for in client_limit once its head is in; until
  // then, and when empty, its peer's address. Called on the answering
  // thread; it must not throw.
  std::function<std::string(const Request&)> client_of;
  // Serve TLS (1.2 or newer) with this identity instead of plain HTTP.
  std::optional<TlsIdentity> tls;
  // Where failures that reach no client go (an exception escaping the
  // handler, a failed accept, the connection limit reached; the last two at
  // most once a second). Standard error when empty. Called on the handler's
  // thread or the server's reactor thread.
  std::function<void(const std::string&)> log;
  // Called on the answering thread just before the status line of every
  // answer is written, the server's own refusals included, with the status
  // (an access log). A request refused before its request line was read has
  // an empty target. It must not throw.
  std::function<void(const Request&, int status)> on_answer;
  // Shapes the server's own refusal of a request it would not hand to the
  // handler (400 a request that does not parse, 413 a body above
  // body_limit, 429 a request whose client holds its client_limit (owners
  // answer it with kShareRefusalText), 431 a head above header_limit, 501 a
  // method not served, 503 a connection the stop found without an answer
  // under way):
  // given the status the server would answer, it may write one answer
  // through `response`. When it is empty, writes nothing or throws, the
  // plain-text refusal goes out. The request holds only what was read of
  // it: nothing for a head that did not parse.
  std::function<void(const Request&, int status, Response& response)> refusal;
};

// The words of the refusal of a request whose client holds its share of a
// server's connections (status 429).
inline constexpr std::string_view kShareRefusalText =
    "Demasiadas conexiones a la vez desde este dispositivo; inténtalo en un momento";

enum class BodyRead {
  kComplete,   // the whole body is in Request::body()
  kTooLarge,   // announced or received length above the limit, or a negative one; nothing more is
               // read
  kTruncated,  // the client closed or went silent first; body() holds what came
  kMalformed,  // a Content-Length that is no number, or broken chunked framing
};

class Request {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The method as sent (only allowed methods reach a handler).
  const std::string& method() const { return method_; }
  // The request target exactly as on the request line.
  const std::string& target() const { return target_; }
  // The target's path: a scheme and authority are dropped, and so are the
  // query and fragment; nothing is decoded or normalised.
  const std::string& path() const { return path_; }
  // The text between "?" and any "#", empty when absent.
  const std::string& query() const { return query_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version() const { return version_; }
  const Headers& headers() const { return headers_; }
  // The first value of that header, empty when absent.
  std::string header(std::string_view name) const { return headers_.value(name); }
  // Content-Length as the head announces it, by the system's one rule
  // (content_length.h); each service answers a length it refuses itself.
  const AnnouncedLength& announced_length() const { return announced_length_; }
  // The body comes in chunks (Transfer-Encoding: chunked): its length is
  // known once it is read.
  bool chunked() const { return chunked_; }
  // The body read so far: all of it when the server reads bodies first.
  const std::string& body() const { return body_; }

  // Reads the whole body when it is at most `limit` bytes; refuses a larger
  // or negative announced length (kTooLarge) and one that is no number
  // (kMalformed) before reading any of it. With a body already read, only
  // checks its size. Waits at most the server's request_timeout. A client
  // that waits for "100 Continue" before its body gets it first.
  BodyRead read_body(std::size_t limit);
  // Reads and drops an unread body of at most `max_bytes` bytes, waiting at
  // most `wait` for each arrival of data, so that a refusal written next is
  // not lost to a connection reset. Errors are ignored.
  void discard_body(std::size_t max_bytes, std::chrono::milliseconds wait);

  // The client's address as text ("127.0.0.1", "::1") and port.
  const std::string& peer_address() const { return peer_address_; }
  std::uint16_t peer_port() const { return peer_port_; }
  // The bound port of the listener that accepted the connection.
  std::uint16_t local_port() const { return local_port_; }
  bool tls() const { return tls_; }

 private:
  friend class Exchange;
  template <class Stream>
  friend class Connection;
  Request() = default;

  Exchange* exchange_ = nullptr;
  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  int version_ = 11;
  Headers headers_;
  AnnouncedLength announced_length_;
  bool chunked_ = false;
  std::string body_;
  bool body_done_ = false;
  std::string peer_address_;
  std::uint16_t peer_port_ = 0;
  std::uint16_t local_port_ = 0;
  bool tls_ = false;
};

// The one answer to a request: either send() once, or start() once followed
// by any number of write() calls. A handler that does neither leaves the
// connection closed without an answer.
class Response {
 public:
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // Writes a whole answer: status line, the headers in the given order, then
  // the body. Content-Length with the body's size is appended after the given
  // headers only when they name none, so a HEAD answer can announce the
  // length of a body it does not send (an answer that must carry no length
  // at all goes through start()). False when the client has gone.
  // `reason`, when not empty, stands on the status line in place of the
  // status's standard phrase.
  // Throws std::logic_error when an answer was already begun and
  // std::invalid_argument for a header or reason that would break the framing.
  bool send(int status, const Headers& headers, std::string_view body,
            std::string_view reason = {});
  // Writes the status line and the headers exactly as given; the body follows
  // through write() and ends for the client once the Content-Length given is
  // written, else when the connection closes.
  bool start(int status, const Headers& headers);
  // Writes body bytes of a started answer. False once the client has gone,
  // stopped reading for write_timeout, or the server is stopping; every later
  // call is false too.
  bool write(std::string_view bytes);
  // Writes what the connection accepts now of `bytes`, waiting until it
  // accepts some or the client takes some of what it already holds (0
  // written then), bound as write() is: how many it accepted, nothing once
  // write() would be false. A relay feeds its source in between, so a slow
  // client never starves the source.
  std::optional<std::size_t> write_some(std::string_view bytes);
  // What the connection holds written and not yet taken by the client.
  std::size_t unsent() const;
  // Waits until the client takes some of that, bound as write() is; false
  // as write() would be.
  bool await_take();
  // Writes what the client takes of what `relay` holds as body bytes of a
  // started answer, waiting until it takes some, straight from the system
  // to the client, bound as write() is; a relay feeds its source's next
  // bytes in between, so a slow client never starves the source. Only for
  // a plain (not TLS) connection: throws std::logic_error on another.
  bool write_from(platform::SocketRelay& relay);

  bool started() const { return started_; }
  // True once the server stops: long-running handlers should end.
  bool stopping() const;
  // Bounds each later write of this answer by `timeout` instead of the
  // server's write_timeout (a live stream lets a stalled viewer go sooner).
  void set_write_timeout(std::chrono::milliseconds timeout);

 private:
  friend class Exchange;
  Response() = default;

  Exchange* exchange_ = nullptr;
  bool started_ = false;
  bool failed_ = false;
};

using Handler = std::function<void(Request&, Response&)>;

class Server {
 public:
  // Binds and listens at once; connections that arrive before serving begins
  // wait in the backlog. Throws std::system_error when binding fails (as
  // PortInUse when another program holds the port) and std::invalid_argument
  // for a host that is no address, or a bad TLS identity.
  Server(ServerOptions options, Handler handler);
  // Stops, then waits (up to 30 s) for the handlers still running; the
  // connections' threads keep what else they need alive.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  std::uint16_t port() const;
  const std::string& host() const;

  // Serves on a background thread. Throws std::logic_error when already
  // serving; does nothing once stopped.
  void start();
  // Serves as start() does and returns once stop() was called.
  void serve_forever();
  // Closes the listening socket, answers 503 every connection it accepted
  // that has no answer under way (the owner's refusal may shape it), so
  // that a connection is either refused by the system or answered, and
  // makes write() of streamed answers fail; returns without waiting for
  // handlers. Idempotent; callable from any thread, a handler
  // of this server included.
  void stop();
  // Waits up to `timeout` for every connection to end (and, once stopped,
  // for the server's own thread); true when none is left.
  bool wait_for_connections(std::chrono::milliseconds timeout);
  // Connections open now, answered or still receiving their request.
  std::size_t active_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The HTTP date form of a time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point time);

// The standard reason phrase of a status, empty for an unregistered one
// (whose answers then say "Unknown").
std::string_view reason_phrase(int status);

}  // namespace zivora::http
