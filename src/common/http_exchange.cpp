#include "common/http_exchange.h"

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/http_answer_threads.h"
#include "common/http_request_reader.h"
#include "common/http_server_state.h"
#include "common/http_tls.h"

namespace zivora::http {

namespace bhttp = boost::beast::http;

namespace {

// Drained after an answer before closing, at most this much for this long:
// closing with unread input resets the connection, which can destroy an
// answer still on its way to the client.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::chrono::milliseconds kTlsCloseTime{500};
// The interim answer a client gets before its body when it waits for one
// ("Expect: 100-continue"); interim answers exist from HTTP/1.1 on.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A request whose client holds its share of the server's connections
// (kShareRefusalText).
constexpr int kShareReached = 429;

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

}  // namespace

Exchange::Exchange(std::shared_ptr<Server::State> state, std::string peer_address)
    : state_(std::move(state)),
      peer_address_(std::move(peer_address)),
      write_timeout_(state_->options.write_timeout) {
  request_.exchange_ = this;
  response_.exchange_ = this;
}

void Exchange::begin_answer() {
  Clock::rep unset = 0;
  answering_since.compare_exchange_strong(unset, AdmissionClock::now().time_since_epoch().count());
}

void Exchange::pass_to_answer_thread() {
  begin_answer();
  try {
    AnswerThreads::shared().run([self = shared_from_this()] { self->answer(); });
  } catch (const std::system_error& e) {
    state_->complain(state_->overload,
                     std::string("cannot start a connection thread: ") + e.what());
    close_unanswered();
  }
}

void Exchange::refuse_over_share() { refusal_ = kShareReached; }

void Exchange::make_room() {
  if (answering_since != 0) {
    watch.give_way = true;
  } else if (std::shared_ptr<Exchange> self = weak_from_this().lock()) {
    state_->reactor.close_if_silent(std::move(self));
  }
}

bool Exchange::stopping() const { return state_->stop.raised.load(); }

bool Exchange::send(int status, const Headers& headers, std::string_view body,
                    std::string_view reason) {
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

bool Exchange::start(int status, const Headers& headers) {
  if (response_.started_) throw std::logic_error("answer already begun");
  validate_headers(headers);
  std::string head = serialize_head(status, headers, std::nullopt);
  announce(status);
  response_.started_ = true;
  body_owed_ = std::nullopt;
  if (const auto text = headers.get("Content-Length")) {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error == std::errc() && end == text->data() + text->size()) body_owed_ = length;
  }
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer()};
  if (!write_buffers(buffers, true)) response_.failed_ = true;
  return !response_.failed_;
}

bool Exchange::write(std::string_view bytes) {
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

std::optional<std::size_t> Exchange::write_some(std::string_view bytes) {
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

bool Exchange::await_take() {
  if (response_.failed_ || stopping() || !wait_taken()) {
    response_.failed_ = true;
    return false;
  }
  return true;
}

bool Exchange::write_from(platform::SocketRelay& relay) {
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

void Exchange::sent_body(std::size_t bytes) {
  if (!body_owed_ || *body_owed_ == 0) return;
  *body_owed_ -= std::min<std::uint64_t>(bytes, *body_owed_);
  if (*body_owed_ == 0) end_sending();
}

void Exchange::announce(int status) {
  if (state_->options.on_answer) state_->options.on_answer(request_, status);
}

std::string Exchange::serialize_head(int status, const Headers& headers,
                                     std::optional<std::size_t> content_length,
                                     std::string_view reason) const {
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

void Exchange::refuse(int status) {
  std::string body(reason_phrase(status));
  body += "\n";
  send(status, Headers{{"Content-Type", "text/plain; charset=utf-8"}}, body, {});
}

void Exchange::refuse_request(int status) {
  if (state_->options.refusal) {
    try {
      state_->options.refusal(request_, status, response_);
    } catch (const std::exception& e) {
      state_->log("refusal " + std::to_string(status) + " failed: " + e.what());
    }
  }
  if (!response_.started_) refuse(status);
}

void Exchange::run_handler() {
  try {
    state_->handler(request_, response_);
  } catch (const std::exception& e) {
    state_->log("handler failed on " + request_.method_ + " " + request_.target_ + ": " + e.what());
    if (!response_.started_) refuse(500);
  } catch (...) {
    state_->log("handler failed on " + request_.method_ + " " + request_.target_ +
                ": unknown exception");
    if (!response_.started_) refuse(500);
  }
}

// Counted before `ending` is read: an end that began earlier is seen here,
// one that begins later sees the count and waits for it.
bool Exchange::run_owner_code() {
  const HandlerRun running(*state_);
  if (state_->ending) return false;
  // Behind the gateway a request counts for the client it names.
  if (refusal_ == 0 && state_->options.client_of) {
    const std::string client = state_->options.client_of(request_);
    if (!state_->admission.count_for(*this, client)) {
      state_->complain(state_->crowding, client + " holds its share of " +
                                             std::to_string(state_->options.client_limit) +
                                             " connections: its further requests are refused");
      refuse_over_share();
    }
  }
  if (refusal_ != 0) {
    refuse_request(refusal_);
  } else {
    run_handler();
  }
  return true;
}

template <class Stream>
class Connection final : public Exchange {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, Wire>;
  using Step = RequestReader::Step;

  Connection(const std::shared_ptr<Server::State>& state, Accepted& accepted)
      : Exchange(state, address_text(accepted.peer.address())),
        peer_(accepted.peer),
        stream_(make_stream(accepted, state_->ssl)),
        reader_(state_->options.header_limit, state_->options.read_body_first
                                                  ? state_->options.body_limit
                                                  : std::numeric_limits<std::uint64_t>::max()),
        deadline_(accepted_at + state_->options.request_timeout),
        timer_(state_->reactor.io()) {}

  bool heard() const override {
    if constexpr (kTls) {
      return stream_.next_layer().heard();
    } else {
      return stream_.heard();
    }
  }

  Arrival arrive() override {
    if constexpr (kTls) {
      // The reactor shakes hands first; a handshake begun is heard.
      wire().note_unread();
      return Arrival::kIncomplete;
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

  bool silent_in_reactor() override {
    return waiting_ && receiving_ && !wire().heard() && wire().unread_bytes() == 0;
  }

  void wait_in_reactor() override {
    waiting_position = state_->reactor.join(shared_from_this());
    waiting_ = true;
  }

  void go_on_receiving() override {
    if (wire().join_reactor(peer_.protocol())) return abandon();
    start_deadline(deadline_);
    if constexpr (kTls) {
      shake_hands(stream_, [this, self = shared_from_this()](const error_code& ec) {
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
    std::shared_ptr<Exchange> self = shared_from_this();  // the reactor's list may hold the last
    stop_receiving();
    close_unanswered();
  }

  void close_unanswered() override {
    close_socket();
    state_->forget(*this);
  }

  void turn_away() override {
    std::shared_ptr<Exchange> self = shared_from_this();  // the reactor's list may hold the last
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
    wire().bound(deadline, interruptible ? &state_->stop : nullptr);
  }
  // The connection's thread: its next writes give up once the client has
  // taken nothing for the write timeout, or when it is to give way.
  void bound_writes(bool interruptible) {
    wire().bound_writes(write_timeout_, interruptible ? &state_->stop : nullptr, watch);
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
    state_->reactor.leave(waiting_position);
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
    request_.peer_address_ = peer_address_;
    request_.peer_port_ = peer_.port();
  }

  // Reactor thread: the request is in (or is to be refused with
  // refusal_); a thread of its own answers it, and from then on makes the
  // socket calls and waits only when one would block.
  void hand_over() {
    std::shared_ptr<Exchange> self = shared_from_this();  // the reactor's list may hold the last
    stop_receiving();
    pass_to_answer_thread();
  }

  void answer() override {
    begin_answer();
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
    if constexpr (kTls) {
      bound(Clock::now() + kTlsCloseTime, true);
      close_tls(stream_);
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
  // Reactor thread only.
  asio::steady_timer timer_;
  bool waiting_ = false;  // in the reactor's list, or was
  bool receiving_ = true;
  bool sending_ended_ = false;  // the connection's thread only
};

std::shared_ptr<Exchange> make_exchange(const std::shared_ptr<Server::State>& state,
                                        Accepted& accepted) {
  if (state->ssl) return std::make_shared<Connection<TlsStream>>(state, accepted);
  return std::make_shared<Connection<Wire>>(state, accepted);
}

}  // namespace zivora::http
