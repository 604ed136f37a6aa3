// Known secrets in every form a log can hold them. Each form is a reading of
// the text: its decoded bytes, each with the stretch of the text it came
// from, so that what a reading finds is cut out of the text itself.
#include "shared/support/secret_forms.h"

#include <algorithm>
#include <cstdint>

#include "common/percent_encoding.h"
#include "common/sha256.h"

namespace zivora::support {

namespace {

const std::string kMarker = "[REDACTED]";

// Tokens stored as their digest are this long; shorter or longer runs are
// not hashed.
constexpr std::size_t kShortestHashedToken = 16;
constexpr std::size_t kLongestHashedToken = 256;
// Shorter runs are not decoded: they cannot hold a secret's form.
constexpr std::size_t kShortestEncoded = 8;
// A run of URL-safe characters this long, with both letter cases, is taken
// for a token.
constexpr std::size_t kTokenRun = 32;

// A stretch [begin, end) of the text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Reading {
  std::string bytes;
  std::vector<Span> from;  // one per byte

  void add(char byte, Span span) {
    bytes += byte;
    from.push_back(span);
  }
  // Ends a decoded run: nothing found may cross into the next one.
  void cut() { add('\0', Span{}); }
  Span span(std::size_t first, std::size_t count) const {
    return Span{from[first].begin, from[first + count - 1].end};
  }
};

Reading plain(std::string_view text) {
  Reading reading;
  reading.bytes = text;
  reading.from.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) reading.from.push_back(Span{i, i + 1});
  return reading;
}

// A secret broken by a line break, as a wrapped log line holds it.
Reading unwrapped(const Reading& in) {
  Reading out;
  for (std::size_t i = 0; i < in.bytes.size(); ++i) {
    if (in.bytes[i] != '\r' && in.bytes[i] != '\n') out.add(in.bytes[i], in.from[i]);
  }
  return out;
}

// The hexadecimal digits at `at` as one number, or -1 when there are fewer.
long hex_number(const std::string& bytes, std::size_t at, std::size_t digits) {
  if (at + digits > bytes.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const int digit = hex_value(bytes[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

Reading percent_unescaped(const Reading& in) {
  Reading out;
  for (std::size_t i = 0; i < in.bytes.size(); ++i) {
    const long byte = in.bytes[i] == '%' ? hex_number(in.bytes, i + 1, 2) : -1;
    if (byte < 0) {
      out.add(in.bytes[i], in.from[i]);
      continue;
    }
    out.add(char(byte), in.span(i, 3));
    i += 2;
  }
  return out;
}

void add_utf8(Reading& out, std::uint32_t code, Span span) {
  const auto add = [&](std::uint32_t byte) { out.add(char(byte), span); };
  if (code < 0x80) {
    add(code);
  } else if (code < 0x800) {
    add(0xC0 | (code >> 6));
    add(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    add(0xE0 | (code >> 12));
    add(0x80 | ((code >> 6) & 0x3F));
    add(0x80 | (code & 0x3F));
  } else {
    add(0xF0 | (code >> 18));
    add(0x80 | ((code >> 12) & 0x3F));
    add(0x80 | ((code >> 6) & 0x3F));
    add(0x80 | (code & 0x3F));
  }
}

// JSON's escapes ("\/", "\u0061" and surrogate pairs) and C's ("\x61", "\n").
Reading backslash_unescaped(const Reading& in) {
  Reading out;
  const std::string& bytes = in.bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\\' || i + 1 == bytes.size()) {
      out.add(bytes[i], in.from[i]);
      continue;
    }
    const char kind = bytes[i + 1];
    if (kind == 'u') {
      long code = hex_number(bytes, i + 2, 4);
      std::size_t length = 6;
      if (code >= 0xD800 && code < 0xDC00 && i + 7 < bytes.size() && bytes[i + 6] == '\\' &&
          bytes[i + 7] == 'u') {
        const long low = hex_number(bytes, i + 8, 4);
        if (low >= 0xDC00 && low < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          length = 12;
        }
      }
      if (code >= 0) {
        add_utf8(out, std::uint32_t(code), in.span(i, length));
        i += length - 1;
        continue;
      }
    } else if (kind == 'x') {
      const long byte = hex_number(bytes, i + 2, 2);
      if (byte >= 0) {
        out.add(char(byte), in.span(i, 4));
        i += 3;
        continue;
      }
    } else {
      static constexpr std::string_view kFrom = "/\\\"'nrtbf";
      static constexpr std::string_view kTo = "/\\\"'\n\r\t\b\f";
      const auto at = kFrom.find(kind);
      if (at != std::string_view::npos) {
        out.add(kTo[at], in.span(i, 2));
        ++i;
        continue;
      }
    }
    out.add(bytes[i], in.from[i]);
  }
  return out;
}

bool token_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool base64_character(char c) { return token_character(c) || c == '+' || c == '/'; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Calls `each` with the start and length of every maximal run of
// characters for which `in_run` holds.
template <typename Predicate, typename Each>
void for_each_run(std::string_view bytes, Predicate in_run, Each each) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!in_run(bytes[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < bytes.size() && in_run(bytes[end])) ++end;
    each(i, end - i);
    i = end;
  }
}

// Hexadecimal runs decoded from their first or their second digit.
std::vector<Reading> hex_decoded(const Reading& in) {
  std::vector<Reading> readings(2);
  for_each_run(
      in.bytes, [](char c) { return hex_value(c) >= 0; },
      [&](std::size_t start, std::size_t length) {
        if (length < kShortestEncoded) return;
        for (std::size_t skip = 0; skip < 2; ++skip) {
          Reading& out = readings[skip];
          for (std::size_t at = start + skip; at + 2 <= start + length; at += 2) {
            out.add(char(hex_number(in.bytes, at, 2)), in.span(at, 2));
          }
          out.cut();
        }
      });
  return readings;
}

// Base64 and base64url runs decoded from each of their first four
// characters, so that a secret encoded inside a longer run, or after a "/"
// that belongs to the text, is read at its own alignment. Each byte comes
// from the characters that carry its bits; the last one also takes the
// run's padding.
std::vector<Reading> base64_decoded(const Reading& in) {
  std::vector<Reading> readings(4);
  for_each_run(in.bytes, base64_character, [&](std::size_t start, std::size_t length) {
    std::size_t padding = 0;
    while (padding < 2 && start + length + padding < in.bytes.size() &&
           in.bytes[start + length + padding] == '=') {
      ++padding;
    }
    for (std::size_t skip = 0; skip < 4 && length >= skip + kShortestEncoded; ++skip) {
      Reading& out = readings[skip];
      const std::size_t first = start + skip;
      const std::size_t bytes = (length - skip) * 6 / 8;
      std::uint32_t bits = 0;
      int held = 0;
      std::size_t made = 0;
      for (std::size_t at = first; made < bytes; ++at) {
        bits = (bits << 6) | std::uint32_t(base64_value(in.bytes[at]));
        held += 6;
        if (held < 8) continue;
        held -= 8;
        const std::size_t from = first + made * 8 / 6;
        Span span = in.span(from, at - from + 1);
        if (++made == bytes && padding > 0) span.end = in.from[start + length + padding - 1].end;
        out.add(char((bits >> held) & 0xff), span);
      }
      out.cut();
    }
  });
  return readings;
}

// What one reading shows of the secrets, as stretches of the text.
void find_secrets(const Reading& reading, const Secrets& secrets, bool with_tokens,
                  std::vector<Span>& found) {
  for (const std::string& secret : secrets.texts) {
    for (std::size_t at = reading.bytes.find(secret); at != std::string::npos;
         at = reading.bytes.find(secret, at + 1)) {
      found.push_back(reading.span(at, secret.size()));
    }
  }
  if (secrets.digests.empty() && !with_tokens) return;
  for_each_run(reading.bytes, token_character, [&](std::size_t start, std::size_t length) {
    const std::string_view run = std::string_view(reading.bytes).substr(start, length);
    const bool hashed = length >= kShortestHashedToken && length <= kLongestHashedToken &&
                        secrets.digests.count(sha256_hex(run)) > 0;
    const Span span = reading.span(start, length);
    // A token that stands as written is the later token rule's.
    const bool decoded = span.end - span.begin != length;
    if (hashed || (with_tokens && decoded && unknown_token(run))) {
      found.push_back(span);
    }
  });
}

}  // namespace

bool unknown_token(std::string_view run) {
  return run.size() >= kTokenRun &&
         std::any_of(run.begin(), run.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         std::any_of(run.begin(), run.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string without_unknown_tokens(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for_each_run(text, token_character, [&](std::size_t start, std::size_t length) {
    if (!unknown_token(text.substr(start, length))) return;
    out.append(text.substr(at, start - at));
    out += kMarker;
    at = start + length;
  });
  out.append(text.substr(at));
  return out;
}

std::string without_secret_forms(std::string_view text, const Secrets& secrets) {
  std::vector<Span> found;
  const Reading as_written = plain(text);
  std::vector<Reading> bases;
  bases.push_back(as_written);
  if (text.find_first_of("\r\n") != std::string_view::npos) bases.push_back(unwrapped(as_written));
  for (const Reading& base : bases) {
    // Plain text's long tokens are the later token rule's; a line break
    // joins words that were never one token.
    find_secrets(base, secrets, false, found);
    if (base.bytes.find('%') != std::string::npos) {
      find_secrets(percent_unescaped(base), secrets, true, found);
    }
    if (base.bytes.find('\\') != std::string::npos) {
      find_secrets(backslash_unescaped(base), secrets, true, found);
    }
    for (const Reading& decoded : hex_decoded(base)) find_secrets(decoded, secrets, false, found);
    for (const Reading& decoded : base64_decoded(base)) {
      find_secrets(decoded, secrets, false, found);
    }
  }
  if (found.empty()) return std::string(text);
  std::sort(found.begin(), found.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < found.size();) {
    Span merged = found[i];
    while (++i < found.size() && found[i].begin <= merged.end) {
      merged.end = std::max(merged.end, found[i].end);
    }
    out.append(text.substr(at, merged.begin - at));
    out += kMarker;
    at = merged.end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace zivora::support
