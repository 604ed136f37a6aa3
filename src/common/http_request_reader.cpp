#include "common/http_request_reader.h"

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <limits>

namespace zivora::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Bytes asked of the connection at a time; the buffer starts smaller and
// grows only as a long head needs it.
constexpr std::size_t kReadSize = 64 * 1024;

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

RequestReader::RequestReader(std::size_t header_limit, std::uint64_t body_limit)
    : count_chunk_([this](std::uint64_t size, beast::string_view, beast::error_code& ec) {
        if (size > body_limit_ - announced_) {
          ec = bhttp::error::body_limit;
        } else {
          announced_ += size;
        }
      }),
      header_limit_(header_limit),
      body_limit_(body_limit) {
  parser_.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(header_limit, std::numeric_limits<std::uint32_t>::max())));
  parser_.on_chunk_header(count_chunk_);
  // The head alone first: bytes after it wait until the body is asked for.
  parser_.eager(false);
}

boost::asio::mutable_buffer RequestReader::prepare() {
  return buffer_.prepare(beast::read_size(buffer_, kReadSize));
}

RequestReader::Step RequestReader::received(std::size_t bytes) {
  buffer_.commit(bytes);
  return advance();
}

RequestReader::Step RequestReader::ended() {
  ended_ = true;
  return advance();
}

RequestReader::Step RequestReader::read_body(std::uint64_t limit) {
  reading_body_ = true;
  if (!error_ && !parser_.is_done()) {
    body_limit_ = limit;
    if (auto length = content_length(); length && *length > limit) {
      error_ = bhttp::error::body_limit;
    } else if (announced_ > limit) {
      error_ = bhttp::error::body_limit;
    }
    parser_.eager(true);
  }
  return advance();
}

std::size_t RequestReader::head_size() {
  // The head ends with the first empty line; the parser accepts no other.
  static constexpr std::string_view kEnd = "\r\n\r\n";
  const std::string_view received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  const std::size_t end = received.find(kEnd, head_scanned_);
  if (end != std::string_view::npos && end + kEnd.size() <= header_limit_) {
    return end + kEnd.size();
  }
  if (end != std::string_view::npos || received.size() >= header_limit_) {
    error_ = bhttp::error::header_limit;
    return 0;
  }
  head_scanned_ = received.size() < kEnd.size() ? 0 : received.size() - kEnd.size() + 1;
  return 0;
}

bool RequestReader::parse(std::size_t size) {
  // The body limit is kept here, not by the parser: this version of it
  // charges a chunk against its limit again each time it re-reads the
  // chunk's line, so its verdict would depend on how the bytes arrive.
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  const std::size_t used = parser_.put(boost::asio::const_buffer(buffer_.data().data(), size), ec);
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) return false;
  error_ = ec;
  return used > 0;
}

RequestReader::Step RequestReader::advance() {
  if (error_) return Step::kFailed;
  // The parser gets the head in one piece once all of it is here (or the
  // client has ended): fed as it arrives, it would let a head grow past the
  // limit as long as no single piece did, and its verdict on a broken head
  // would depend on where the pieces were cut and on the bytes after it.
  if (!parser_.is_header_done()) {
    const std::size_t head = head_size();
    if (error_) return Step::kFailed;
    if (head == 0 && !ended_) return Step::kMore;
    parse(head != 0 ? head : buffer_.size());
    if (error_) return Step::kFailed;
    if (head != 0 && !parser_.is_header_done()) {
      // The empty line came while the request line or a field was open.
      error_ = bhttp::error::partial_message;
      return Step::kFailed;
    }
    if (auto length = content_length(); length && *length > body_limit_) {
      error_ = bhttp::error::body_limit;
      return Step::kFailed;
    }
  }
  while (!goal_reached() && buffer_.size() > 0 && parse(buffer_.size())) {
  }
  if (error_) return Step::kFailed;
  if (goal_reached()) return Step::kDone;
  if (!ended_) return Step::kMore;
  if (!parser_.got_some()) {
    error_ = bhttp::error::end_of_stream;
    return Step::kFailed;
  }
  beast::error_code ec;
  parser_.put_eof(ec);
  if (!ec && goal_reached()) return Step::kDone;
  error_ = ec ? ec : bhttp::error::partial_message;
  return Step::kFailed;
}

int RequestReader::refusal() const {
  if (!error_) return 0;
  if (error_ == bhttp::error::header_limit) return 431;
  if (error_ == bhttp::error::body_limit) return 413;
  // A client that announced a body and then went quiet or left is not there
  // to read an answer.
  if (error_ == bhttp::error::partial_message && head_done()) return 0;
  if (is_http_error(error_) && error_ != bhttp::error::end_of_stream) return 400;
  return 0;
}

std::optional<std::uint64_t> RequestReader::content_length() const {
  if (!parser_.is_header_done()) return std::nullopt;
  if (auto length = parser_.content_length()) return *length;
  return std::nullopt;
}

void split_target(std::string_view target, std::string& path, std::string& query) {
  std::string_view rest = target;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  rest = rest.substr(0, rest.find('#'));
  std::size_t question = rest.find('?');
  path = std::string(rest.substr(0, question));
  query =
      question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
}

}  // namespace zivora::http
