// Known secrets in every form a log can hold them. Each form is a reading of
// the text: its decoded bytes, each with the stretch of the text it came
// from, so that what a reading finds is cut out of the text itself.
#include "shared/support/secret_forms.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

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

void add_utf8(Reading& out, std::uint32_t code, Span span);

// A secret broken by a line break, as a wrapped log line holds it.
Reading unwrapped(const Reading& in) {
  Reading out;
  for (std::size_t i = 0; i < in.bytes.size(); ++i) {
    if (in.bytes[i] != '\r' && in.bytes[i] != '\n') out.add(in.bytes[i], in.from[i]);
  }
  return out;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// How long the log prefix at the start of `line` is, 0 when it has none:
// the problem log's time and context ("2025-03-01T18:04:09.250000Z
// captura: "), a time alone, or ffmpeg's "[rtsp @ 0x55d0] ".
std::size_t log_prefix(std::string_view line) {
  constexpr std::size_t kLongestField = 64;
  if (line.starts_with('[')) {
    const std::size_t close = line.substr(0, kLongestField).find("] ");
    return close == std::string_view::npos ? 0 : close + 2;
  }
  if (line.empty() || line.front() < '0' || line.front() > '9') return 0;
  const std::size_t time_end = line.substr(0, kLongestField).find_first_of(" \t");
  if (time_end == std::string_view::npos) return 0;
  std::size_t end = time_end + 1;
  const std::string_view rest = line.substr(end, kLongestField);
  const std::size_t context = rest.find(": ");
  if (context != std::string_view::npos &&
      std::none_of(rest.begin(), rest.begin() + context, blank)) {
    end += context + 2;
  }
  return end;
}

// A secret broken by a line break whose next line begins with a log
// prefix, as a log that writes each line with its time holds it.
Reading unwrapped_past_prefixes(const Reading& in) {
  Reading out;
  const std::string_view bytes = in.bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\r' && bytes[i] != '\n') {
      out.add(bytes[i], in.from[i]);
      continue;
    }
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    i += log_prefix(bytes.substr(i + 1));
  }
  return out;
}

// Text written as UTF-16LE (Windows' own tools write so), at either byte
// alignment, as UTF-8. Only a text that holds NUL bytes is read so: the
// UTF-16 of any Latin text has them.
std::vector<Reading> utf16_decoded(const Reading& in) {
  std::vector<Reading> readings(2);
  const std::string& bytes = in.bytes;
  const auto unit = [&](std::size_t at) {
    return std::uint32_t(static_cast<unsigned char>(bytes[at])) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  for (std::size_t skip = 0; skip < 2; ++skip) {
    Reading& out = readings[skip];
    for (std::size_t at = skip; at + 2 <= bytes.size(); at += 2) {
      std::uint32_t code = unit(at);
      std::size_t length = 2;
      if (code >= 0xD800 && code < 0xDC00 && at + 4 <= bytes.size()) {
        const std::uint32_t low = unit(at + 2);
        if (low >= 0xDC00 && low < 0xE000) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          length = 4;
        }
      }
      add_utf8(out, code, in.span(at, length));
      at += length - 2;
    }
  }
  return readings;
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

// HTML's character references, as a refusal page of ours writes a text
// ("&#x27;", "&amp;") and a log may quote the page: decimal, hexadecimal
// and the five named ones.
Reading html_unescaped(const Reading& in) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  constexpr std::size_t kLongestReference = 12;  // "&#x10FFFF;" and room
  Reading out;
  const std::string_view bytes = in.bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t end =
        bytes[i] == '&' ? bytes.substr(i, kLongestReference).find(';') : std::string_view::npos;
    if (end == std::string_view::npos) {
      out.add(bytes[i], in.from[i]);
      continue;
    }
    const std::string_view reference = bytes.substr(i, end + 1);
    std::optional<std::uint32_t> code;
    for (const auto& [name, character] : kNamed) {
      if (reference == name) code = std::uint32_t(static_cast<unsigned char>(character));
    }
    if (!code && reference.size() > 3 && reference[1] == '#') {
      const bool hex = reference[2] == 'x' || reference[2] == 'X';
      const std::string_view digits =
          reference.substr(hex ? 3 : 2, reference.size() - (hex ? 4 : 3));
      std::uint32_t value = 0;
      bool valid = !digits.empty();
      for (const char c : digits) {
        const int digit = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        valid = valid && digit >= 0 && value <= 0x10FFFF;
        value = value * (hex ? 16 : 10) + std::uint32_t(std::max(digit, 0));
      }
      if (valid && value <= 0x10FFFF) code = value;
    }
    if (!code) {
      out.add(bytes[i], in.from[i]);
      continue;
    }
    add_utf8(out, *code, in.span(i, reference.size()));
    i += reference.size() - 1;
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
  // Each reading the others start from, and whether it decoded something.
  std::vector<std::pair<Reading, bool>> bases;
  bases.emplace_back(as_written, false);
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    bases.emplace_back(unwrapped(as_written), false);
    bases.emplace_back(unwrapped_past_prefixes(as_written), false);
  }
  if (text.find('\0') != std::string_view::npos) {
    for (Reading& decoded : utf16_decoded(as_written)) bases.emplace_back(std::move(decoded), true);
  }
  for (const auto& [base, decoded_base] : bases) {
    // Plain text's long tokens are the later token rule's; a line break
    // joins words that were never one token.
    find_secrets(base, secrets, decoded_base, found);
    if (base.bytes.find('%') != std::string::npos) {
      const Reading once = percent_unescaped(base);
      find_secrets(once, secrets, true, found);
      // An address encoded again when it went into another one's query.
      if (once.bytes.find('%') != std::string::npos) {
        find_secrets(percent_unescaped(once), secrets, true, found);
      }
    }
    if (base.bytes.find('\\') != std::string::npos) {
      find_secrets(backslash_unescaped(base), secrets, true, found);
    }
    if (base.bytes.find('&') != std::string::npos) {
      find_secrets(html_unescaped(base), secrets, true, found);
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
