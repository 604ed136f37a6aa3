#pragma once
// Turns the bytes a client sends into an HTTP request, without any socket:
// the HTTP server receives into prepare() and hands the count to received(),
// so the same code that parses a connection's bytes can be driven from
// memory (the server's fuzz target does).
//
// The head is read first, then, on demand, the body. Limits are those of the
// server: a head (request line, header block and the empty line ending it)
// larger than `header_limit` is refused with 431, an announced or received body above the body
// limit with 413, anything that is not HTTP/1.x with 400. Input after the first request stays
// unread.
//
// Content-Length is read by the system's own rule (content_length.h), not
// the parser's: a value the parser would refuse ("+2", "-1", "abc", more
// digits than 64 bits hold) is no broken head but a length the service
// answers in its own words, once it comes to the body.
//
// A chunked body is read under the same limit, its decoded bytes counted;
// the framing between them (a chunk's size line with its extensions, the
// trailers) may take at most kChunkFramingLimit bytes a piece, else 400. A
// head that frames its body two ways (Content-Length and
// Transfer-Encoding) or by any coding but chunked is refused with 400: a
// proxy in front could read such a body otherwise.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/content_length.h"

namespace zivora::http {

// The most a chunk's size line (its extensions included) or a chunked
// body's trailers may take.
inline constexpr std::size_t kChunkFramingLimit = 8192;

class RequestReader {
 public:
  enum class Step {
    kMore,    // nothing decided yet: more bytes are needed
    kDone,    // the head, or the whole request once the body was asked for
    kFailed,  // see error() and refusal()
  };

  // `body_limit` bounds a body announced in the head: a larger
  // Content-Length fails the head already.
  RequestReader(std::size_t header_limit, std::uint64_t body_limit);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for the next bytes received; received() takes how many arrived.
  boost::asio::mutable_buffer prepare();
  Step received(std::size_t bytes);
  // The client ended its side of the connection.
  Step ended();
  // After the head: from now on the goal is the end of the body, which may
  // be at most `limit` bytes; parses what is already buffered. A malformed
  // length fails as a broken head would (400), a negative one as too
  // large (413).
  Step read_body(std::uint64_t limit);

  bool head_done() const { return parser_.is_header_done(); }
  bool body_done() const { return parser_.is_done(); }
  // Why reading failed; empty while it has not.
  const boost::beast::error_code& error() const { return error_; }
  // The answer a failed read deserves: 431, 413 or 400, or 0 when the
  // client gets none (it sent nothing, or cut off a body it announced).
  int refusal() const;

  // The head as parsed, and the body read so far. Valid once head_done().
  const boost::beast::http::request<boost::beast::http::string_body>& message() const {
    return parser_.get();
  }
  std::string& body() { return parser_.get().body(); }
  // Content-Length as the head announces it. Valid once head_done().
  const AnnouncedLength& announced_length() const { return announced_; }
  // Each Content-Length field's value as the client wrote it, blanks around
  // it dropped: what a handler reads of the header, whatever number the
  // parser was given. Valid once head_done().
  const std::vector<std::string>& sent_lengths() const { return sent_lengths_; }
  // The body comes in chunks. Valid once head_done().
  bool chunked() const { return parser_.chunked(); }
  // Bytes received beyond what has been parsed (a body's first bytes).
  bool has_unparsed_bytes() const { return buffer_.size() > 0; }

 private:
  Step advance();
  // The size of the head once all of it is buffered, else 0; fails the
  // read once the head cannot fit the limit.
  std::size_t head_size();
  // Hands the first `size` buffered bytes to the parser; false when it
  // needs more or failed.
  bool parse(std::size_t size);
  // Hands the parser the whole head of `size` bytes, its Content-Length
  // fields read into announced_ and, where the parser would read them
  // otherwise, replaced by the one number they announce; fails a head
  // whose body is framed two ways or by an unknown coding.
  void parse_head(std::size_t size);
  // The body length the parser is to know of: announced_ when it is a
  // number that cannot be mistaken, else none.
  std::optional<std::uint64_t> parser_length() const;
  bool goal_reached() const { return reading_body_ ? parser_.is_done() : parser_.is_header_done(); }

  // Called by the parser with each chunk's announced size.
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      count_chunk_;
  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  boost::beast::flat_buffer buffer_;  // received and not yet parsed
  std::size_t header_limit_;
  std::uint64_t body_limit_;
  std::uint64_t chunked_ = 0;  // chunk sizes announced so far, at most body_limit_
  AnnouncedLength announced_;
  std::vector<std::string> sent_lengths_;
  std::size_t head_scanned_ = 0;  // where the search for the head's end resumes
  bool reading_body_ = false;
  bool ended_ = false;
  boost::beast::error_code error_;
};

// Splits a request target the way a URL splitter does: an optional scheme
// and authority, the path, then "?" query and "#" fragment. Nothing is
// decoded or normalised.
void split_target(std::string_view target, std::string& path, std::string& query);

}  // namespace zivora::http
