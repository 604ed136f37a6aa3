#include "common/http_request_reader.h"

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <limits>
#include <string>

#include "common/http_headers.h"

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

// The fields of a head's header block, one call per field with its name,
// its value and its whole text (continuation lines included, CR LF ending).
template <class Visit>
void for_each_field(std::string_view head, Visit visit) {
  std::size_t at = head.find("\r\n");
  if (at == std::string_view::npos) return;
  at += 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos || end == at) return;  // the empty line ending the head
    // A line beginning with a blank continues the field before it.
    while (end + 2 < head.size() && (head[end + 2] == ' ' || head[end + 2] == '\t')) {
      end = head.find("\r\n", end + 2);
      if (end == std::string_view::npos) return;
    }
    const std::string_view text = head.substr(at, end + 2 - at);
    const std::size_t colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    visit(name, colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1),
          text);
    at = end + 2;
  }
}

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\n' ||
                            value.back() == '\r'))
    value.remove_suffix(1);
  return value;
}

// A field's value as a handler reads it: blanks around it dropped, each
// line break continuing it (with the blanks after it) one space.
std::string field_value(std::string_view value) {
  std::string text;
  value = trimmed(value);
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t line_end = value.find("\r\n", at);
    text += value.substr(at, line_end - at);
    if (line_end == std::string_view::npos) break;
    at = value.find_first_not_of(" \t", line_end + 2);
    text += ' ';
  }
  return text;
}

// A value the parser reads as the same number the system does: digits
// alone, between optional blanks, few enough for 64 bits.
bool plain_length(std::string_view value) {
  value = trimmed(value);
  return !value.empty() && value.size() <= 18 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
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
        if (size > body_limit_ - chunked_) {
          ec = bhttp::error::body_limit;
        } else {
          chunked_ += size;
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
  // The parser knows no body of a length it was not given: the announced
  // one decides first.
  if (!error_ && announced_.malformed()) {
    error_ = bhttp::error::bad_content_length;
  } else if (!error_ && announced_.form == AnnouncedLength::Form::kNumber &&
             (announced_.value < 0 || std::uint64_t(announced_.value) > limit)) {
    error_ = bhttp::error::body_limit;
  }
  if (!error_ && !parser_.is_done()) {
    body_limit_ = limit;
    if (chunked_ > limit) error_ = bhttp::error::body_limit;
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

void RequestReader::parse_head(std::size_t size) {
  const std::string_view head(static_cast<const char*>(buffer_.data().data()), size);
  std::size_t fields = 0;
  bool plain = true;
  std::size_t codings = 0;
  bool chunks_alone = true;
  for_each_field(head, [&](std::string_view name, std::string_view value, std::string_view text) {
    // A value continued on a second line is neither a number nor "chunked".
    const bool continued = text.find("\r\n") + 2 < text.size();
    if (iequals(name, "Transfer-Encoding")) {
      ++codings;
      chunks_alone = chunks_alone && !continued && iequals(trimmed(value), "chunked");
      return;
    }
    if (!iequals(name, "Content-Length")) return;
    ++fields;
    sent_lengths_.push_back(field_value(value));
    announced_.add(continued ? std::string_view("x") : value);
    plain = plain && plain_length(value);
  });
  if (codings > 0 && (fields > 0 || codings > 1 || !chunks_alone)) {
    error_ = bhttp::error::bad_transfer_encoding;
    return;
  }
  if (fields <= 1 && plain) {
    parse(size);
    return;
  }
  std::string rewritten(head.substr(0, head.find("\r\n") + 2));
  for_each_field(head, [&](std::string_view name, std::string_view, std::string_view text) {
    if (!iequals(name, "Content-Length")) rewritten += text;
  });
  if (const std::optional<std::uint64_t> length = parser_length())
    rewritten += "Content-Length: " + std::to_string(*length) + "\r\n";
  rewritten += "\r\n";
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  parser_.put(boost::asio::buffer(rewritten), ec);
  buffer_.consume(size);
  if (ec && ec != bhttp::error::need_more) error_ = ec;
}

std::optional<std::uint64_t> RequestReader::parser_length() const {
  if (announced_.form != AnnouncedLength::Form::kNumber || announced_.value < 0)
    return std::nullopt;
  return std::uint64_t(announced_.value);
}

bool RequestReader::parse(std::size_t size) {
  // The body limit is kept here, not by the parser: this version of it
  // charges a chunk against its limit again each time it re-reads the
  // chunk's line, so its verdict would depend on how the bytes arrive.
  parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  // The parser holds a chunk's line, and the trailers, until all of it is
  // here; shown no more than the framing limit at a time, it finds a
  // longer one incomplete however its bytes arrive.
  const bool chunks = parser_.is_header_done() && parser_.chunked();
  const std::size_t shown = chunks ? std::min(size, kChunkFramingLimit) : size;
  beast::error_code ec;
  const std::size_t used = parser_.put(boost::asio::const_buffer(buffer_.data().data(), shown), ec);
  buffer_.consume(used);
  if (ec == bhttp::error::need_more) {
    if (used == 0 && shown == kChunkFramingLimit) error_ = bhttp::error::bad_chunk;
    return used > 0 && shown < size;
  }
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
    if (head != 0) {
      parse_head(head);
    } else {
      parse(buffer_.size());
    }
    if (error_) return Step::kFailed;
    if (head != 0 && !parser_.is_header_done()) {
      // The empty line came while the request line or a field was open.
      error_ = bhttp::error::partial_message;
      return Step::kFailed;
    }
    if (const std::optional<std::uint64_t> length = parser_length();
        length && *length > body_limit_) {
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
