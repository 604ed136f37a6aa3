#pragma once
// The one reading of a request's Content-Length, for every server of the
// system: the HTTP server reads the head with it, and each service shapes
// what it finds into its own answer.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zivora::http {

// A decimal integer as clients write one: blanks around it and one leading
// sign allowed ("+2" is 2); a value beyond 64 bits saturates to the nearest
// bound, so that it reads as too large rather than as no number. Nothing for
// any other text, an empty one included.
std::optional<std::int64_t> content_length_value(std::string_view text);

// What a request's head announces of its body.
struct AnnouncedLength {
  enum class Form {
    kAbsent,     // no Content-Length: a chunked body, or none
    kNumber,     // `value`, possibly negative
    kMalformed,  // a value that is no integer, or fields that disagree
  };
  Form form = Form::kAbsent;
  std::int64_t value = 0;

  // Adds one Content-Length field's value: a head may repeat the field only
  // with the same number.
  void add(std::string_view text);
  bool malformed() const { return form == Form::kMalformed; }
  // The length, 0 when none is announced; nothing when malformed.
  std::optional<std::int64_t> length() const;
};

}  // namespace zivora::http
