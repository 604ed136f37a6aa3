/*
 * Checks the address of a table and carries one HTTP exchange with it, over plain TCP or TLS. An
 * address is split into parts, its host parsed to a 32-bit number and tested against the private
 * ranges, and only then is a connection made from it. Streams owns the socket, the TLS layer and
 * the parser; its operations are asynchronous inside but run to their end before returning, so
 * that the stream's deadline can interrupt them. exchange() collects a bounded body in one call,
 * while open() leaves its parser and buffer in Streams for read() to continue from.
 */
#include "contract/center_link/table_connection.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/secret_compare.h"
#include "contract/center_link/center_error.h"
#include "contract/center_link/certificate_pin.h"
#include "platform/ascii_text.h"
#include "platform/paced_source.h"
#include "platform/socket_wait.h"

namespace zivora::center_link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;

constexpr const char* kWriteAddress = "Escribe la dirección IP de la mesa";
constexpr const char* kReadableAddress = "Utiliza la IP local y el puerto de la mesa";
constexpr const char* kLocalAddress = "Solo se permiten direcciones IPv4 de la red local";
constexpr const char* kNeedsHttps = "El vínculo central exige HTTPS";
constexpr const char* kUnverified =
    "No se verificó el certificado o el pin de la mesa. No se usará HTTP.";

// The parts of a URL as a generic URL splitter gives them; a part that is
// absent is nullopt, one present but empty is "".
struct UrlParts {
  std::string scheme;  // lower case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  bool bracketed = false;  // an IPv6 literal between "[" and "]"
  std::optional<std::string> port;
  std::string path;
  std::string query;
  std::string fragment;
};

UrlParts split_url(std::string_view text) {
  UrlParts parts;
  const std::size_t colon = text.find("://");
  if (colon != std::string_view::npos) {
    parts.scheme = ascii_lower(std::string(text.substr(0, colon)));
    text.remove_prefix(colon + 3);
  }
  // The fragment is cut off before the query, so a "?" after the "#" stays part of the fragment.
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const std::size_t mark = text.find('?'); mark != std::string_view::npos) {
    parts.query = std::string(text.substr(mark + 1));
    text = text.substr(0, mark);
  }
  std::string_view netloc = text.substr(0, text.find('/'));
  if (netloc.size() < text.size()) parts.path = std::string(text.substr(netloc.size()));
  if (const std::size_t at = netloc.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = netloc.substr(0, at);
    const std::size_t split = userinfo.find(':');
    parts.user = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos) parts.password = std::string(userinfo.substr(split + 1));
    netloc.remove_prefix(at + 1);
  }
  if (netloc.starts_with('[')) {
    const std::size_t close = netloc.find(']');
    parts.bracketed = true;
    parts.host =
        std::string(netloc.substr(1, close == std::string_view::npos ? netloc.npos : close - 1));
    netloc = close == std::string_view::npos ? std::string_view() : netloc.substr(close + 1);
    if (netloc.starts_with(':'))
      parts.port = std::string(netloc.substr(1));
    else if (!netloc.empty())
      parts.port = std::string(netloc);  // not a port: refused below
  } else {
    // Without brackets the first colon ends the host. An unbracketed "fe80::1" gives host "fe80"
    // and port ":1", which port_number() refuses.
    const std::size_t split = netloc.find(':');
    parts.host = std::string(netloc.substr(0, split));
    if (split != std::string_view::npos) parts.port = std::string(netloc.substr(split + 1));
  }
  return parts;
}

// 0 to 65535 in decimal digits; a missing or empty port reads as 0.
std::optional<unsigned> port_number(const std::optional<std::string>& port) {
  if (!port || port->empty()) return 0u;
  // Five digits at most, checked before the conversion, keep std::stoul from overflowing or
  // throwing; 99999 gets through here and falls to the range test.
  if (port->size() > 5 || port->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned value = static_cast<unsigned>(std::stoul(*port));
  if (value > 65535) return std::nullopt;
  return value;
}

// A dotted IPv4 address in its strict form: four decimal octets of 0 to 255
// without leading zeros.
std::optional<std::uint32_t> strict_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int octets = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view octet = text.substr(0, dot);
    // Refusing leading zeros removes the ambiguity of "010", which some parsers read as octal 8.
    // An empty octet, as in "10..0.1" or after a trailing dot, ends here too.
    if (octet.empty() || octet.size() > 3 ||
        octet.find_first_not_of("0123456789") != std::string_view::npos ||
        (octet.size() > 1 && octet[0] == '0'))
      return std::nullopt;
    const unsigned value = static_cast<unsigned>(std::stoul(std::string(octet)));
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    ++octets;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // The loop accepts a run of octets of any length, so "10.1" and "1.2.3.4.5" are refused only by
  // this count.
  if (octets != 4) return std::nullopt;
  return address;
}

bool ipv6_literal(const std::string& text) {
  in6_addr unused;
  return ::inet_pton(AF_INET6, text.c_str(), &unused) == 1;
}

bool in_network(std::uint32_t address, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  return (address & mask) == (network & mask);
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The networks not reachable from the internet, as the tables' LAN may use
// them.
bool private_ipv4(std::uint32_t address) {
  if (address == ip(192, 0, 0, 9) || address == ip(192, 0, 0, 10)) return false;
  static constexpr struct {
    std::uint32_t network;
    int prefix;
  } kPrivate[] = {
      {ip(0, 0, 0, 0), 8},      {ip(10, 0, 0, 0), 8},         {ip(127, 0, 0, 0), 8},
      {ip(169, 254, 0, 0), 16}, {ip(172, 16, 0, 0), 12},      {ip(192, 0, 0, 0), 24},
      {ip(192, 0, 0, 170), 31}, {ip(192, 0, 2, 0), 24},       {ip(192, 168, 0, 0), 16},
      {ip(198, 18, 0, 0), 15},  {ip(198, 51, 100, 0), 24},    {ip(203, 0, 113, 0), 24},
      {ip(240, 0, 0, 0), 4},    {ip(255, 255, 255, 255), 32},
  };
  for (const auto& range : kPrivate)
    if (in_network(address, range.network, range.prefix)) return true;
  return false;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// A lone "/" counts as no path, so an address typed with a trailing slash is accepted.
bool plain_path(const UrlParts& parts) { return parts.path.empty() || parts.path == "/"; }

// Fractions of a second survive down to the millisecond: 1.5 becomes 1500 ms.
std::chrono::steady_clock::time_point deadline_after(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

// Refusals come in a fixed order: not text, then no readable IP address or port, then an address
// that is readable but not allowed. Each has its own message, so moving a test changes what the
// operator is told.
std::string safe_base(const json::Value& value) {
  if (!value.is_string()) throw CenterError(422, kWriteAddress);
  std::string text = value.get<std::string>();
  if (text.find("://") == std::string::npos) {
    const bool has_colon = text.find(':') != std::string::npos;
    text = "http://" + text;
    if (!has_colon) text += ":8765";
  }
  const UrlParts parts = split_url(text);
  const std::optional<unsigned> port = port_number(parts.port);
  const std::optional<std::uint32_t> v4 = parts.bracketed ? std::nullopt : strict_ipv4(parts.host);
  const bool v6 = !v4 && ipv6_literal(parts.host);
  if ((!v4 && !v6) || !port) throw CenterError(422, kReadableAddress);
  const unsigned chosen = *port == 0 ? 80 : *port;
  if (parts.scheme != "http" || !v4) throw CenterError(422, kLocalAddress);
  const std::uint32_t address = *v4;
  if (!private_ipv4(address) || in_network(address, ip(169, 254, 0, 0), 16) || address == 0 ||
      in_network(address, ip(224, 0, 0, 0), 4) || parts.user || parts.password ||
      !plain_path(parts) || !parts.query.empty() || !parts.fragment.empty())
    throw CenterError(422, kLocalAddress);
  // The result is rebuilt from the parsed number and port, so equal addresses give equal text and
  // nothing else of the input gets through. The port is always written, which plain_connection()
  // relies on.
  return "http://" + dotted(address) + ":" + std::to_string(chosen);
}

// All the state of one connection. The asynchronous operations refer to members by address, and
// `bounded` and `tls` hold references into the object, so it stays in one place behind a
// unique_ptr.
struct TableConnection::Streams {
  // One deadline for the whole call, counted from the connection's
  // creation: connecting, the handshake, the request and the whole answer.
  // A table that sends a byte now and then cannot stretch it, however many
  // reads that takes.
  Streams(std::string host_, std::uint16_t port_, double timeout_)
      : host(std::move(host_)),
        port(port_),
        timeout(timeout_),
        relay_end(std::chrono::steady_clock::now() + http::kLongestRelay) {
    // The timer of a Beast tcp_stream acts on asynchronous operations only; a synchronous call on
    // the socket would ignore this deadline. That is why the reads and writes below all go through
    // run().
    plain.expires_at(deadline_after(timeout));
  }

  // The connection as a synchronous stream for Beast's algorithms, plain or
  // through TLS alike: each read and write runs on the connection's own
  // context, where the connection's one deadline bounds it. Beast's
  // message algorithms are thus instantiated once, and the socket's and
  // TLS layer's operations once each.
  class Bounded {
   public:
    explicit Bounded(Streams& streams) : streams_(streams) {}

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
      // Any buffer sequence is flattened into a vector of buffer descriptors, so that the
      // functions behind need no template per sequence type. The bytes themselves are not copied.
      return streams_.read_some(
          {asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)}, error);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
      boost::system::error_code error;
      const std::size_t moved = read_some(buffers, error);
      if (error) throw boost::system::system_error(error);
      return moved;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
      return streams_.write_some(
          {asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)}, error);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
      boost::system::error_code error;
      const std::size_t moved = write_some(buffers, error);
      if (error) throw boost::system::system_error(error);
      return moved;
    }

   private:
    Streams& streams_;
  };

  // Runs one asynchronous operation to its end on this connection's own
  // context, so that the bound of the stream applies to it; what it moved
  // and its error come back.
  template <class Start>
  std::size_t run(Start&& start, boost::system::error_code& error) {
    std::size_t moved = 0;
    // A placeholder until the handler stores the real result.
    error = asio::error::would_block;
    // The handler writes to locals by reference, which holds because io.run() returns only once
    // the operation has completed.
    start([&error, &moved](boost::system::error_code result, std::size_t count) {
      error = result;
      moved = count;
    });
    // An io_context that ran out of work stays stopped; without the restart, the run() of the
    // second operation would return at once with nothing done.
    io.restart();
    io.run();
    return moved;
  }

  std::size_t read_some(const std::vector<asio::mutable_buffer>& buffers,
                        boost::system::error_code& error) {
    // The TLS stream is layered over `plain`, so the deadline set on `plain` bounds encrypted
    // traffic as well.
    return run(
        [&](auto handler) {
          if (tls)
            tls->async_read_some(buffers, handler);
          else
            plain.async_read_some(buffers, handler);
        },
        error);
  }

  std::size_t write_some(const std::vector<asio::const_buffer>& buffers,
                         boost::system::error_code& error) {
    return run(
        [&](auto handler) {
          if (tls)
            tls->async_write_some(buffers, handler);
          else
            plain.async_write_some(buffers, handler);
        },
        error);
  }

  // Runs an operation that moves no data (connecting, the TLS handshake)
  // to its end; throws its failure.
  template <class Start>
  void complete(Start&& start) {
    boost::system::error_code error;
    run(
        [&](auto handler) {
          // Connecting and the handshake report an error alone, while run() expects an error and a
          // count; the wrapper supplies a count of 0.
          start([handler](boost::system::error_code result) mutable { handler(result, 0); });
        },
        error);
    if (error) throw boost::system::system_error(error);
  }

  void connect() {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4(host), port);
    // Opened explicitly, before the connect would do it, because the preparation below needs a
    // native descriptor and has to come before the connection is made.
    plain.socket().open(endpoint.protocol());
    platform::prepare_paced_source(plain.socket().native_handle());
    complete([&](auto done) { plain.async_connect(endpoint, done); });
  }

  // Certificate verification happens in here, with the settings made by pinned(); a chain or
  // address that does not match surfaces as an exception from complete().
  void handshake() {
    complete([&](auto done) { tls->async_handshake(ssl::stream_base::client, done); });
  }

  std::string host;
  std::uint16_t port;
  double timeout;
  // Fixed once at creation and never moved. read() renews the shorter deadline for each block but
  // caps it at this point, so a relay cannot be prolonged block by block.
  std::chrono::steady_clock::time_point relay_end;
  // The order of these members matters, since they are destroyed in reverse: `tls` goes before the
  // stream and context it uses, and `plain` before the io_context it runs on.
  asio::io_context io;
  beast::tcp_stream plain{io};
  std::unique_ptr<ssl::context> context;
  std::unique_ptr<ssl::stream<beast::tcp_stream&>> tls;
  Bounded bounded{*this};
  // The answer open() began, read block by block.
  beast::flat_buffer buffer;
  // Empty until open() is called; read(), body_waiting() and body_ended() take that state as a
  // body already ended.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> streamed;
};

TableConnection::TableConnection(std::unique_ptr<Streams> streams) : streams_(std::move(streams)) {}
// Closing here covers the paths that leave by an exception, such as a failed handshake or a pin
// that differs.
TableConnection::~TableConnection() { close(); }

std::unique_ptr<TableConnection> TableConnection::plain(const std::string& host, std::uint16_t port,
                                                        double timeout) {
  return std::unique_ptr<TableConnection>(
      new TableConnection(std::make_unique<Streams>(host, port, timeout)));
}

// Prepares the verification, connects, shakes hands and compares the pin, in that order. A caller
// receives the connection only after all of it has passed, so no request can be sent to a peer
// that failed a check.
std::unique_ptr<TableConnection> TableConnection::pinned(const std::string& host,
                                                         std::uint16_t port, double timeout,
                                                         const std::string& certificate_pem,
                                                         const std::string& pin) {
  auto streams = std::make_unique<Streams>(host, port, timeout);
  // The context is configured before the stream is made from it, because the SSL object takes over
  // the context's verification settings when it is created. A flag set on the context afterwards
  // would not reach this connection.
  streams->context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* raw = streams->context->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1)
    throw std::runtime_error("TLS 1.2 no disponible");
  // The stored certificate is the only anchor, even when it is a leaf that
  // some other authority signed.
  streams->context->add_certificate_authority(asio::buffer(certificate_pem));
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(raw), X509_V_FLAG_PARTIAL_CHAIN);
  streams->context->set_verify_mode(ssl::verify_peer);
  streams->tls =
      std::make_unique<ssl::stream<beast::tcp_stream&>>(streams->plain, *streams->context);
  // Makes OpenSSL require `host` among the IP addresses the certificate names; a certificate from
  // the right anchor but for another address fails the handshake.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(streams->tls->native_handle()), host.c_str()) !=
      1)
    throw std::runtime_error("dirección no válida");
  // The constructor is private, so std::make_unique cannot reach it.
  auto connection = std::unique_ptr<TableConnection>(new TableConnection(std::move(streams)));
  Streams& s = *connection->streams_;
  s.connect();
  s.handshake();

  // A borrowed pointer: the TLS session keeps ownership, so it must not be freed here.
  X509* peer = SSL_get0_peer_certificate(s.tls->native_handle());
  if (!peer) throw std::runtime_error("sin certificado");
  // The pin is a second condition beside the verified chain: it ties the connection to one key, so
  // another certificate issued under the same anchor with a different key is still refused.
  const std::string seen = certificate_pin(peer);
  if (!constant_time_equals(pin, seen)) throw std::runtime_error("pin distinto");
  return connection;
}

bool TableConnection::secure() const { return streams_->tls != nullptr; }

TableAnswer TableConnection::exchange(const std::string& method, const std::string& target,
                                      const http::Headers& headers,
                                      const std::optional<std::string>& body,
                                      std::size_t body_limit) {
  Streams& s = *streams_;
  // A plain connection is opened on first use; a pinned one already was, by pinned(). The deadline
  // has been running since creation in both cases.
  if (!s.tls && !s.plain.socket().is_open()) s.connect();

  bhttp::request<bhttp::string_body> request(bhttp::string_to_verb(method), target, 11);
  const bool default_port = s.port == (s.tls ? 443 : 80);
  request.set(bhttp::field::host, default_port ? s.host : s.host + ":" + std::to_string(s.port));
  request.set(bhttp::field::accept_encoding, "identity");
  // insert() adds a field beside one of the same name, where set() would replace it, so repeated
  // headers from the caller are all sent.
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (body) {
    request.body() = *body;
    request.prepare_payload();
  }

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // The parser's own limit is not applied to answers with a length in every
  // Boost release, so the bound is kept here, one read at a time.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  TableAnswer answer;
  bhttp::write(s.bounded, request);
  bhttp::read_header(s.bounded, buffer, parser);
  // A declared length over the limit is refused before more of the body is read: with a limit of
  // 1000, "Content-Length: 1001" skips the loop. An answer without a length counts as 0 here and
  // is measured in the loop.
  if (parser.content_length().value_or(0) > body_limit) answer.too_large = true;
  while (!answer.too_large && !parser.is_done()) {
    bhttp::read_some(s.bounded, buffer, parser);
    // Checked after each read, so memory can exceed the limit by no more than what one read
    // delivers. A body of exactly `body_limit` bytes is accepted.
    if (parser.get().body().size() > body_limit) answer.too_large = true;
  }
  answer.status = static_cast<int>(parser.get().result_int());
  // The status is reported even for an oversized answer, but a partial body is never handed out as
  // if it were whole.
  if (!answer.too_large) answer.body = std::move(parser.get().body());
  return answer;
}

TableHead TableConnection::open(const std::string& method, const std::string& target,
                                const http::Headers& headers) {
  Streams& s = *streams_;
  if (!s.tls && !s.plain.socket().is_open()) s.connect();

  bhttp::request<bhttp::empty_body> request(bhttp::string_to_verb(method), target, 11);
  const bool default_port = s.port == (s.tls ? 443 : 80);
  request.set(bhttp::field::host, default_port ? s.host : s.host + ":" + std::to_string(s.port));
  request.set(bhttp::field::accept_encoding, "identity");
  for (const auto& [name, value] : headers) request.insert(name, value);

  // The parser and its buffer live in Streams because they must survive this call: read() goes on
  // from the state they are left in.
  s.streamed.emplace();
  // Room for a whole block per socket read: the buffer's small default
  // would cut a body into many tiny pieces.
  s.buffer.reserve(65536);
  // Blocks are bounded by the caller; the body as a whole is not.
  s.streamed->body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::write(s.bounded, request);
  // Reading the head usually pulls in the first bytes of the body too. They stay in `s.buffer`,
  // where read() and body_waiting() look first.
  bhttp::read_header(s.bounded, s.buffer, *s.streamed);
  TableHead head;
  head.status = static_cast<int>(s.streamed->get().result_int());
  for (const auto& field : s.streamed->get())
    head.headers.add(std::string(field.name_string()), std::string(field.value()));
  return head;
}

std::string TableConnection::read(std::size_t max) {
  Streams& s = *streams_;
  // Asking for nothing must return here: with `max` 0 the loop below could not tell an empty block
  // from a full one.
  if (!s.streamed || s.streamed->is_done() || max == 0) return {};
  // The reader's time between blocks is no silence of the table.
  s.plain.expires_at(std::min(deadline_after(s.timeout), s.relay_end));
  std::string block(max, '\0');
  auto& body = s.streamed->get().body();
  // The parser writes straight into `block`, advancing `body.data` and lowering `body.size` to the
  // room left.
  body.data = block.data();
  body.size = max;
  body.more = true;
  // An unchanged size means no body byte has come yet. One read may consume only framing, such as
  // a chunk header, so the loop goes on until the first bytes arrive or the body ends.
  while (body.size == max && !s.streamed->is_done()) {
    boost::system::error_code failure;
    bhttp::read_some(s.bounded, s.buffer, *s.streamed, failure);
    // A full block is no failure: the rest waits for the next read.
    if (failure && failure != bhttp::error::need_buffer) throw boost::system::system_error(failure);
  }
  // What was filled is the room given less the room left: with `max` 65536 and 65000 left, the
  // block is 536 bytes. A body that ends without further bytes gives an empty block.
  block.resize(max - body.size);
  return block;
}

// Looks in the order the bytes travel, from nearest to farthest: the parser's buffer, the TLS
// layer, then the socket. Testing the socket alone would miss bytes already taken out of it and
// leave a relay waiting for data it holds.
bool TableConnection::body_waiting() {
  Streams& s = *streams_;
  if (body_ended()) return false;
  if (s.buffer.size() > 0) return true;
  if (s.tls) {
    SSL* ssl = s.tls->native_handle();
    // Records already taken from the socket, decrypted or not.
    if (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
  }
  // A wait of zero milliseconds only polls.
  return platform::wait_for_socket(s.plain.socket().native_handle(),
                                   platform::SocketReadiness::kReadable,
                                   std::chrono::milliseconds(0));
}

bool TableConnection::body_ended() const {
  return !streams_->streamed || streams_->streamed->is_done();
}

std::size_t TableConnection::pace() {
  Streams& s = *streams_;
  // Bytes already in the parser's buffer have left the socket, so they are added to what
  // pace_source() reports.
  return platform::pace_source(s.plain.socket().native_handle()) + s.buffer.size();
}

// Errors are ignored, so this may be called twice, or on a socket that was never opened; the
// destructor depends on that after an explicit close().
void TableConnection::close() {
  boost::system::error_code ignored;
  streams_->plain.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  streams_->plain.socket().close(ignored);
}

std::unique_ptr<TableConnection> plain_connection(const json::Value& base, double timeout) {
  const UrlParts parts = split_url(safe_base(base));
  // Both conversions rest on safe_base() having written a port between 1 and 65535.
  return TableConnection::plain(parts.host, static_cast<std::uint16_t>(std::stoi(*parts.port)),
                                timeout);
}

std::unique_ptr<TableConnection> table_connection(const json::Value& row, double timeout) {
  const std::string address = row.at("address").get<std::string>();
  if (split_url(address).scheme == "http") {
    // A binding that is absent, null or an empty object or array leaves the table on plain HTTP.
    // Other kinds of value, such as false or 0, count as bound and are refused.
    const auto binding = row.find("centralBinding");
    if (binding != row.end() && !binding->is_null() &&
        !(binding->is_string() && binding->empty()) &&
        !((binding->is_object() || binding->is_array()) && binding->empty()))
      throw CenterError(403, kNeedsHttps);
    // The stored address goes through safe_base() again, so a row holding an address that is not
    // allowed is refused at each connection.
    return plain_connection(address, timeout);
  }
  return pinned_connection(row, timeout);
}

std::unique_ptr<TableConnection> pinned_connection(const json::Value& row, double timeout) {
  const UrlParts parts = split_url(row.at("address").get<std::string>());
  // Thrown ahead of the try block, so the caller sees this 403 and not the 503 that replaces
  // whatever fails inside it.
  if (parts.scheme == "http") throw CenterError(403, kNeedsHttps);
  try {
    const std::optional<std::uint32_t> v4 =
        parts.bracketed ? std::nullopt : strict_ipv4(parts.host);
    const std::optional<unsigned> port = port_number(parts.port);
    // An address stored without a scheme has an empty one and is refused here; nothing is assumed
    // for it.
    if (parts.scheme != "https" || !v4 || !port) throw std::runtime_error("dirección no admitida");
    const std::uint32_t address = *v4;
    if (!private_ipv4(address) || parts.user || parts.password || !plain_path(parts) ||
        !parts.query.empty() || !parts.fragment.empty())
      throw std::runtime_error("dirección no admitida");
    // A port that is missing, empty or 0 reads as 0 and becomes 443. The two row lookups stand
    // inside the try block, so a row without certificate or pin ends in the same 503.
    return TableConnection::pinned(dotted(address), static_cast<std::uint16_t>(*port ? *port : 443),
                                   timeout, row.at("centralTLSCertificate").get<std::string>(),
                                   row.at("centralTLSPin").get<std::string>());
  } catch (const std::exception&) {
    // The cause is dropped on purpose of the contract: a wrong pin, a time-out and a malformed row
    // look alike to the caller, and none of them falls back to HTTP.
    throw CenterError(503, kUnverified);
  }
}

}  // namespace zivora::center_link
