#pragma once
// Where and how the Center connects to a table: the normalised base address
// of a locally paired table, and one connection for one exchange, plain or,
// for a table enrolled centrally, HTTPS pinned to the certificate and key
// stored at enrolment. A pinned connection that fails is never retried over
// plain HTTP.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/http_headers.h"
#include "common/json.h"

namespace zivora::center_link {

inline constexpr double kTableTimeout = 12.0;  // seconds

// The table address as the operator typed it (any JSON value), as
// "http://<private IPv4>:<port>". A text without a scheme gets "http://"
// and, without any ":", the table port 8765; a missing or zero port is 80.
// Throws CenterError 422 "Escribe la dirección IP de la mesa" (not text),
// "Utiliza la IP local y el puerto de la mesa" (no IP address or port) and
// "Solo se permiten direcciones IPv4 de la red local".
std::string safe_base(const json::Value& value);

struct TableAnswer {
  int status = 0;
  std::string body;
  // The body passed the limit given to exchange(); what came is dropped.
  bool too_large = false;
};

// The status line and headers of an answer whose body is read in blocks.
struct TableHead {
  int status = 0;
  http::Headers headers;
};

// One HTTP/1.1 exchange with a table. The time-out is one deadline for the
// whole call, counted from the connection's creation: connecting, the TLS
// handshake, sending, the answer's head and, for exchange(), all of its
// body. A body read in blocks goes at its reader's pace instead: each read()
// waits at most the time-out for the table, and the connection is readied
// to be paced (platform::prepare_paced_source). Not shared between
// threads, never reused.
class TableConnection {
 public:
  // Not connected until the exchange.
  static std::unique_ptr<TableConnection> plain(const std::string& host, std::uint16_t port,
                                                double timeout);
  // Connected, verified against `certificate_pem` as the only trust anchor
  // and for the IP address `host`, TLS 1.2 at least, and its key's SHA-256
  // SubjectPublicKeyInfo pin (64 lowercase hex digits) equal to `pin` before
  // anything is sent. Throws std::exception of any kind on any failure.
  static std::unique_ptr<TableConnection> pinned(const std::string& host, std::uint16_t port,
                                                 double timeout, const std::string& certificate_pem,
                                                 const std::string& pin);
  ~TableConnection();
  TableConnection(const TableConnection&) = delete;
  TableConnection& operator=(const TableConnection&) = delete;

  // Sends one request (Host and Accept-Encoding "identity" first, then
  // `headers`, then Content-Length with a body) and reads the answer, at
  // most `body_limit` bytes of body. Throws boost::system::system_error on
  // a network or TLS failure and on an answer that is not HTTP.
  TableAnswer exchange(const std::string& method, const std::string& target,
                       const http::Headers& headers, const std::optional<std::string>& body,
                       std::size_t body_limit);
  // Sends one request without a body as exchange() does and reads only the
  // answer's status line and headers; the body then comes through read().
  TableHead open(const std::string& method, const std::string& target,
                 const http::Headers& headers);
  // The next bytes of the body of the answer that open() began, at most
  // `max`, waiting for at least one, for at most the time-out counted from
  // this call: a relay ends when the table falls silent, never because its
  // body is long. The whole body ends within http::kLongestRelay of the
  // connection's creation. Empty once the body has ended. Nothing beyond
  // one block is held. Throws as exchange() does, also for a body cut short
  // or a table silent for the time-out.
  std::string read(std::size_t max);
  // Whether read() would find body bytes come already (it may still wait
  // for the rest of an encrypted record).
  bool body_waiting();
  // Whether the body that open() began has ended.
  bool body_ended() const;
  // Holds the table to small steps from now on, for a reader slower than
  // it (platform::pace_source); the body bytes about queued now.
  std::size_t pace();
  void close();

  bool secure() const;

 private:
  struct Streams;
  explicit TableConnection(std::unique_ptr<Streams> streams);
  std::unique_ptr<Streams> streams_;
};

// A plain connection, not yet connected, to safe_base of `base` (its 422
// refusals pass).
std::unique_ptr<TableConnection> plain_connection(const json::Value& base,
                                                  double timeout = kTableTimeout);

// The connection for a stored table row: plain for an "http" address (403
// "El vínculo central exige HTTPS" when the row is centrally bound; the 422
// refusals of safe_base), pinned for any other (503 "No se verificó el
// certificado o el pin de la mesa. No se usará HTTP." for every failure of
// that path, with nothing of its cause).
std::unique_ptr<TableConnection> table_connection(const json::Value& row,
                                                  double timeout = kTableTimeout);

// The pinned connection alone, for a table being bound centrally: 403 "El
// vínculo central exige HTTPS" for an "http" address whatever the row
// holds, otherwise as table_connection.
std::unique_ptr<TableConnection> pinned_connection(const json::Value& row,
                                                   double timeout = kTableTimeout);

}  // namespace zivora::center_link
