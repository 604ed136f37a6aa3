#include "common/content_length.h"

#include <limits>

namespace zivora::http {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::int64_t> content_length_value(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

void AnnouncedLength::add(std::string_view text) {
  if (form == Form::kMalformed) return;
  const std::optional<std::int64_t> number = content_length_value(text);
  if (!number || (form == Form::kNumber && *number != value)) {
    form = Form::kMalformed;
    return;
  }
  form = Form::kNumber;
  value = *number;
}

std::optional<std::int64_t> AnnouncedLength::length() const {
  if (form == Form::kMalformed) return std::nullopt;
  return form == Form::kNumber ? value : 0;
}

}  // namespace zivora::http
