#pragma once
// TLS for a server's listener: the context made from its identity, and the
// steps a TLS connection adds to a plain one (its handshake, which the
// reactor shakes as the connection's request arriving, and its close).
//
// Owns: what the context offers (TLS 1.2 and newer, the suites) and
// OpenSSL's own state, kept until the process has ended.
// May touch: the stream of the connection it is given, nothing else.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>

#include "common/http_server.h"
#include "common/http_wire.h"

namespace zivora::http {

using TlsStream = asio::ssl::stream<Wire>;

// A server's context for `identity`. Throws std::invalid_argument for an
// identity that OpenSSL refuses.
asio::ssl::context tls_context(const TlsIdentity& identity);

// The reactor thread: shakes hands as the server side, then calls `done`.
void shake_hands(TlsStream& stream, std::function<void(const error_code&)> done);

// The connection's thread: tells the client the answer is complete, within
// the bounds the stream's wire has.
void close_tls(TlsStream& stream);

}  // namespace zivora::http
