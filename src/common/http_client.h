#pragma once
// One HTTP or HTTPS exchange over libcurl, one connection per call.
//
// The client sends the caller's headers and adds only what the transfer
// itself needs (Host, Content-Length): libcurl's default Accept, form
// Content-Type and "Expect: 100-continue" are suppressed, so that a service
// sees exactly what the caller wrote. No proxy is ever used, whatever the
// environment names, and redirections are returned, not followed, unless
// asked. Any status is a ClientResponse; only a failed transfer throws. An
// answer that ends after an interim (1xx) head has that status and no body.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/http_headers.h"

namespace zivora::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url{};  // "http://" or "https://"
  // Sent after the client's own Host header, in this order; a caller's Host
  // replaces the client's. An empty value sends the header with no value.
  Headers headers{};
  // Sent with Content-Length when not empty, and always for POST, PUT and
  // PATCH (an empty body then has Content-Length 0).
  std::string body{};
  // The one deadline of the whole call, named by every caller: connecting,
  // the TLS handshake, sending, the answer's head and all of its body (for
  // a Stream, up to the body's end or close, whatever the reader does in
  // between). Past it the call fails as a kTimeout. Zero is refused: a peer
  // that answers a byte now and then would hold the caller for ever.
  std::chrono::milliseconds timeout{0};
  // On top of the deadline, for a long call each of whose steps has a
  // shorter bound: gives up once no byte has moved for this long,
  // connecting included, as a kTimeout; zero: off.
  std::chrono::milliseconds stall_timeout{0};
  // "sha256//" plus the base64 SHA-256 of the server's SubjectPublicKeyInfo;
  // several may be joined by ";". Checked on top of the certificate chain.
  std::optional<std::string> pinned_public_key{};
  // Trust these certificates (a PEM file, or PEM text) instead of the
  // system's store.
  std::optional<std::string> ca_file{};
  std::optional<std::string> ca_pem{};
  // False accepts a certificate whose name does not match the URL's host
  // (a pinned key or a private CA then carries the trust).
  bool verify_host = true;
  bool follow_redirects = false;
  // Largest body accepted; a larger one fails with kTooLarge. Zero: no cap.
  std::size_t max_response_bytes = 0;
  // A Stream whose body is passed on to a reader who may be slower than
  // the server: its connection is readied to be paced (Stream::pace).
  bool relayed = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers{};  // as received, in order (the final answer's only)
  std::string body{};
};

class TransportError : public std::runtime_error {
 public:
  enum class Kind {
    kConnect,      // refused or unreachable
    kResolve,      // the host name did not resolve
    kTimeout,      // no connection, no data or no end within the bounds
    kReset,        // connection dropped before a whole answer, or nothing answered
    kProtocol,     // the answer is not HTTP, or its body is shorter than announced
    kCertificate,  // the server's certificate or pin was refused
    kTls,          // any other failure of the TLS layer (handshake, alert)
    kTooLarge,     // body above max_response_bytes
    kInvalid,      // the request itself cannot be sent (bad URL, option refused)
    kOther,
  };

  TransportError(Kind kind, int curl_code, const std::string& message, int os_errno = 0)
      : std::runtime_error(message), kind_(kind), curl_code_(curl_code), os_errno_(os_errno) {}

  Kind kind() const { return kind_; }
  int curl_code() const { return curl_code_; }
  // The operating system's error number of the failed socket step; 0: none.
  int os_errno() const { return os_errno_; }
  bool tls() const { return kind_ == Kind::kTls || kind_ == Kind::kCertificate; }

 private:
  Kind kind_;
  int curl_code_;
  int os_errno_;
};

// Makes `request` trust the operating system's store of authorities
// (platform::system_trust) and nothing else.
void trust_system(ClientRequest& request);

// Performs the exchange. Throws TransportError when it fails, and
// std::invalid_argument for a method or header that would break the
// request's framing, or a request without its deadline (nothing is sent
// then).
ClientResponse fetch(const ClientRequest& request);

// The longest a relayed body may take, passed on as it arrives to a reader
// who sets the pace (a table's clip or live segment on its way to the
// Center's output): each wait for the sender has a bound of its own, so this
// whole-call bound only ever ends a reader who hardly reads.
inline constexpr std::chrono::hours kLongestRelay{1};

// An exchange whose answer is open once its status line and headers have
// arrived, and whose body the caller then reads in blocks: nothing of the
// body is held beyond one bounded buffer. Redirections are never followed
// here (follow_redirects and max_response_bytes are ignored); a caller that
// follows them checks each Location itself (resolve_reference).
class Stream {
 public:
  // Connects, sends and reads the head. Throws what fetch throws.
  static std::unique_ptr<Stream> open(const ClientRequest& request);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int status() const;
  const Headers& headers() const;
  // What has arrived of the body, at most `max` bytes, waiting for at least
  // one; empty once the body has ended. Throws TransportError (a body
  // shorter than announced is kProtocol).
  std::string read(std::size_t max);
  // The same without waiting: perhaps nothing yet.
  std::string read_now(std::size_t max);
  // Whether all of the body has been read.
  bool ended() const;
  // For a relayed stream, holds the server to small steps from now on
  // (platform::pace_source); the body bytes about queued now.
  std::size_t pace();
  // Ends the exchange; reading afterwards gives nothing. Idempotent.
  void close();

 private:
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `reference` (a Location value) resolved against `base` as RFC 3986 says.
// Throws TransportError kInvalid when the two cannot be joined.
std::string resolve_reference(const std::string& base, const std::string& reference);

}  // namespace zivora::http
