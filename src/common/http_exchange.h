#pragma once
// One accepted connection and its one exchange: the request read (by the
// accepting thread right after the accept, then by the reactor), the
// handler run, the answer written and the connection closed. Until its
// request has arrived it lives on the thread that accepted it, then, if
// the request was not all there, on the reactor thread alone; then the
// accepting thread or an answer thread of its own runs the handler and
// does the connection's reading and writing.
//
// Owns: the connection's socket (its Wire), its Request and Response, and
// what the server answers on its own (a refusal, the 503 of the stop).
// May touch: the server's options and handler, its admission (the place
// it holds, whom it counts for), the reactor (to be received, to close
// when chosen to make room), the answer threads.
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_admission.h"
#include "common/http_server.h"
#include "common/http_wire.h"

namespace zivora::http {

// What an accepting thread found on a connection right after accepting it.
enum class Arrival {
  kRequest,     // the request is in (or is to be refused): to be answered
  kIncomplete,  // the reactor is to receive the rest
  kEnded,       // the client left or failed first; the connection is closed
};

class Exchange : public Occupant, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Server::State> state, std::string peer_address);
  ~Exchange() override = default;

  // Whom the connection counts for until its request names another: its
  // peer's address, as text.
  const std::string& peer_address() const { return peer_address_; }

  // The accepting thread, right after the accept of a plain connection:
  // reads what has come without waiting; again after a wait, the rest.
  virtual Arrival arrive() = 0;
  // The thread that answers, the accepting one or one of its own.
  virtual void answer() = 0;
  // Reactor thread: joins the reactor's list of connections it receives,
  // then receives the request, or the rest of it.
  virtual void wait_in_reactor() = 0;
  virtual void go_on_receiving() = 0;
  // Reactor thread: still receiving, and nothing of its request has come,
  // read or not yet read.
  virtual bool silent_in_reactor() = 0;
  // Reactor thread: closes a connection still receiving its request,
  // unanswered (chosen to make room, timed out, the client gone).
  virtual void abandon() = 0;
  // The thread that owns the connection: closes it unanswered.
  virtual void close_unanswered() = 0;
  // The server is stopping: a thread of its own answers the connection 503,
  // whatever of its request has come. From the reactor thread for one it
  // receives, else from the thread that owns it.
  virtual void turn_away() = 0;
  // The server refuses the request itself (429, in the owner's form)
  // rather than hand it to the handler: its client holds its share.
  void refuse_over_share();
  // A thread of its own answers the connection.
  void pass_to_answer_thread();
  // Its request is in (or to be refused): from now on it is being answered,
  // as the admission sees it.
  void begin_answer();
  // Occupant: an answer gives way; a silent connection is closed by the
  // reactor, unless bytes came meanwhile.
  void make_room() override;

  // Where the connection is in the reactor's list while it is there.
  std::list<std::shared_ptr<Exchange>>::iterator waiting_position;

  bool stopping() const;
  void set_write_timeout(std::chrono::milliseconds timeout) { write_timeout_ = timeout; }

  virtual BodyRead read_body(std::size_t limit) = 0;
  virtual void discard_body(std::size_t max_bytes, std::chrono::milliseconds wait) = 0;

  bool send(int status, const Headers& headers, std::string_view body, std::string_view reason);
  bool start(int status, const Headers& headers);
  bool write(std::string_view bytes);
  std::optional<std::size_t> write_some(std::string_view bytes);
  std::size_t unsent() { return unsent_now(); }
  bool await_take();
  bool write_from(platform::SocketRelay& relay);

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
  void sent_body(std::size_t bytes);
  void announce(int status);
  std::string serialize_head(int status, const Headers& headers,
                             std::optional<std::size_t> content_length,
                             std::string_view reason = {}) const;
  // The server's own answers (refusals and the 500 after a failed handler).
  void refuse(int status);
  // A request the handler never sees: the owner's shape of the refusal,
  // else the plain one.
  void refuse_request(int status);
  void run_handler();
  // The owner's handler, or its refusal, for the request; false, running
  // neither, once the server's end has begun, since the owner may be gone.
  bool run_owner_code();

  std::shared_ptr<Server::State> state_;
  const std::string peer_address_;
  // Bound of each write; the server's write_timeout unless the answer sets its own.
  std::chrono::milliseconds write_timeout_;
  Request request_;
  Response response_;
  // What a started answer's announced length still owes; none without one.
  std::optional<std::uint64_t> body_owed_;
  int refusal_ = 0;  // the status the server answers itself, if any
};

// A connection just accepted, plain or TLS as the server is. Throws what
// making its stream throws.
std::shared_ptr<Exchange> make_exchange(const std::shared_ptr<Server::State>& state,
                                        Accepted& accepted);

}  // namespace zivora::http
