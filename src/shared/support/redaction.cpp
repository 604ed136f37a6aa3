// Redaction of report content: what a support report says passes here first.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>

#include "common/percent_encoding.h"
#include "common/sha256.h"
#include "shared/support/support_diagnostics.h"

namespace zivora::support {

namespace {

constexpr int32_t kMaxRedacted = 262144;
constexpr std::size_t kMaxEntries = 200;
constexpr int32_t kMaxKey = 80;
constexpr int kMaxDepth = 8;
// A run of these, this long, with both letter cases, is taken for a token.
constexpr int32_t kTokenRun = 32;

struct Rule {
  std::unique_ptr<icu::RegexPattern> pattern;
  icu::UnicodeString replacement;
};

std::unique_ptr<icu::RegexPattern> compile(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parse, status));
  if (U_FAILURE(status)) throw std::logic_error(std::string("redaction pattern: ") + pattern);
  return compiled;
}

// Compiled once, shared by every call (a RegexPattern is safe to share; each
// call makes its own matcher).
const std::vector<Rule>& rules() {
  static const std::vector<Rule> compiled = [] {
    std::vector<Rule> list;
    const auto add = [&list](const char* pattern, const char* replacement) {
      list.push_back({compile(pattern), icu::UnicodeString::fromUTF8(replacement)});
    };
    add(R"(-----BEGIN [^-]*PRIVATE KEY-----[\s\S]*?-----END [^-]*PRIVATE KEY-----)",
        "[PRIVATE KEY REMOVED]");
    add(R"((?i)(?:https?|rtsps?)://[^\s<>"']+)", "[URL REMOVED]");
    // The whole credential of any scheme: "Basic <user:password>" says no
    // less than a bearer token.
    add(R"((?i)(?<![\w.-])((?:proxy-)?authorization["']?\s*+[:=]\s*+)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\r\n]*))",
        "$1[REDACTED]");
    add(R"((?i)bearer\s+[^\s"',;}]+)", "Bearer [REDACTED]");
    // SENSITIVE_ASSIGNMENT: the key part stays. A match can only begin
    // where a run of key characters begins, and only where the run is
    // followed by the assignment: saying so first keeps a long run of word
    // characters from costing a scan per position.
    add(R"((?i)(?<![\w.-])(?=[\w.-]*+["']?\s*+[:=])([\w.-]*(?:password|passwd|pwd|secret|token|credential|authorization|cookie|apikey|api_key|signature)[\w.-]*["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s,;}]+))",
        "$1[REDACTED]");
    // The first segment is bounded so that a long run of header-like words
    // without dots cannot cost a scan per word.
    add(R"(\beyJ[A-Za-z0-9_-]{0,8192}+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\b)", "[JWT REMOVED]");
    add(R"((?i)(?<![A-Z0-9._%+-])[A-Z0-9._%+-]++@[A-Z0-9.-]+\.[A-Z]{2,})", "[EMAIL REMOVED]");
    add(R"((?i)[A-Z]:[\\/]Users[\\/][^\\/\s]+)", "[USER PROFILE]");
    add(R"(/home/[^/\s]+)", "[USER PROFILE]");
    return list;
  }();
  return compiled;
}

const icu::RegexPattern& secret_key() {
  static const std::unique_ptr<icu::RegexPattern> pattern = compile(
      "(?i)password|passwd|pwd|secret|token|credential|authorization|cookie|private|signature|"
      "verifier|salt");
  return *pattern;
}

bool token_character(char16_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Tokens that no earlier rule knew: long runs of URL-safe characters mixing
// upper and lower case (hex digests and identifiers use one case).
icu::UnicodeString without_tokens(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  const int32_t length = text.length();
  int32_t i = 0;
  while (i < length) {
    if (!token_character(text[i])) {
      out.append(text[i++]);
      continue;
    }
    int32_t end = i;
    bool upper = false, lower = false;
    while (end < length && token_character(text[end])) {
      upper = upper || (text[end] >= 'A' && text[end] <= 'Z');
      lower = lower || (text[end] >= 'a' && text[end] <= 'z');
      ++end;
    }
    if (end - i >= kTokenRun && upper && lower) {
      out.append(icu::UnicodeString::fromUTF8("[REDACTED]"));
    } else {
      out.append(text, i, end - i);
    }
    i = end;
  }
  return out;
}

// The known secrets of one call: texts, and tokens known only by the
// SHA-256 hex digest stored for them.
struct Secrets {
  std::vector<std::string> texts;
  std::set<std::string> digests;
};

constexpr std::size_t kShortestSecret = 4;
// Tokens stored as their digest are this long; shorter or longer runs are
// not hashed.
constexpr std::size_t kShortestHashedToken = 16;
constexpr std::size_t kLongestHashedToken = 256;
// Shorter runs are not read as base64: they cannot hold a secret's form.
constexpr std::size_t kShortestEncoded = 8;
const std::string kMarker = "[REDACTED]";

bool ascii_token_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

bool base64_character(char c) { return ascii_token_character(c) || c == '+' || c == '/'; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Standard or URL-safe base64, padded or not; trailing bits are dropped.
std::string base64_decoded(std::string_view run) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : run) {
    const int value = base64_value(c);
    if (value < 0) break;
    bits = (bits << 6) | std::uint32_t(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += char((bits >> held) & 0xff);
    }
  }
  return out;
}

bool holds_hashed_token(std::string_view text, const Secrets& secrets) {
  if (secrets.digests.empty()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!ascii_token_character(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && ascii_token_character(text[end])) ++end;
    const std::size_t length = end - i;
    if (length >= kShortestHashedToken && length <= kLongestHashedToken &&
        secrets.digests.count(sha256_hex(text.substr(i, length))) > 0) {
      return true;
    }
    i = end;
  }
  return false;
}

bool holds_secret(std::string_view text, const Secrets& secrets) {
  for (const std::string& secret : secrets.texts) {
    if (text.find(secret) != std::string_view::npos) return true;
  }
  return holds_hashed_token(text, secrets);
}

bool blank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
         c == '>';
}

// The base64 runs of one word, each replaced when it is, or decodes to, a
// form of a known secret.
void append_base64_runs(std::string_view word, const Secrets& secrets, std::string& out) {
  std::size_t i = 0;
  while (i < word.size()) {
    if (!base64_character(word[i])) {
      out += word[i++];
      continue;
    }
    std::size_t end = i;
    while (end < word.size() && base64_character(word[end])) ++end;
    std::size_t padded = end;
    while (padded < word.size() && padded < end + 2 && word[padded] == '=') ++padded;
    const std::string_view run = word.substr(i, padded - i);
    const bool secret = holds_hashed_token(run, secrets) ||
                        (end - i >= kShortestEncoded && holds_secret(base64_decoded(run), secrets));
    out += secret ? std::string_view(kMarker) : run;
    i = padded;
  }
}

// Every form of a known secret that the literal replacement cannot see: a
// token known by its digest as it stands, and any secret percent-encoded
// (the whole word goes), base64 or base64url (the run goes). Only ASCII is
// replaced, so the UTF-8 around it is left as it came.
std::string without_encoded_secrets(std::string_view text, const Secrets& secrets) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (blank(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    bool escaped = false;
    while (end < text.size() && !blank(text[end])) {
      escaped = escaped || percent_escape_at(text, end);
      ++end;
    }
    const std::string_view word = text.substr(i, end - i);
    if (escaped && (holds_secret(percent_decoded(word, false), secrets) ||
                    holds_secret(percent_decoded(word, true), secrets))) {
      out += kMarker;
    } else {
      append_base64_runs(word, secrets, out);
    }
    i = end;
  }
  return out;
}

Secrets secrets_of(const std::vector<json::Value>& known) {
  Secrets secrets;
  for (const json::Value& secret : known) {
    if (secret.is_string()) {
      const std::string& text = secret.get_ref<const std::string&>();
      if (text.size() >= kShortestSecret) secrets.texts.push_back(text);
    } else if (secret.is_object() && secret.contains("sha256") && secret["sha256"].is_string()) {
      secrets.digests.insert(secret["sha256"].get<std::string>());
    }
  }
  return secrets;
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string redact_text(std::string_view value, const std::vector<json::Value>& known) {
  const std::string unencoded = without_encoded_secrets(value, secrets_of(known));
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(unencoded.data(), static_cast<int32_t>(unencoded.size())));
  std::vector<icu::UnicodeString> secrets;
  for (const json::Value& secret : known) {
    if (!secret.is_string()) continue;
    icu::UnicodeString candidate =
        icu::UnicodeString::fromUTF8(secret.get_ref<const std::string&>());
    if (candidate.countChar32() >= 4) secrets.push_back(std::move(candidate));
  }
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const auto& a, const auto& b) { return a.countChar32() > b.countChar32(); });
  const icu::UnicodeString marker = icu::UnicodeString::fromUTF8("[REDACTED]");
  for (const auto& secret : secrets) text.findAndReplace(secret, marker);
  for (const Rule& rule : rules()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(text, status));
    if (U_FAILURE(status)) throw std::runtime_error("redaction matcher");
    icu::UnicodeString replaced = matcher->replaceAll(rule.replacement, status);
    if (U_FAILURE(status)) throw std::runtime_error("redaction replace");
    text = std::move(replaced);
  }
  text = without_tokens(text);
  if (text.countChar32() > kMaxRedacted) {
    text.truncate(text.moveIndex32(0, kMaxRedacted));
  }
  return utf8(text);
}

json::Value sanitize(const json::Value& value, const std::vector<json::Value>& known, int depth) {
  if (depth > kMaxDepth) return "[DEPTH LIMIT]";
  if (value.is_object()) {
    json::Value out = json::Value::object();
    std::size_t taken = 0;
    for (const auto& [key, member] : value.items()) {
      if (taken++ == kMaxEntries) break;
      icu::UnicodeString full = icu::UnicodeString::fromUTF8(key);
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::RegexMatcher> matcher(secret_key().matcher(full, status));
      const bool secret = U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status);
      icu::UnicodeString cut = full;
      if (cut.countChar32() > kMaxKey) cut.truncate(cut.moveIndex32(0, kMaxKey));
      out[utf8(cut)] = secret ? json::Value("[REDACTED]") : sanitize(member, known, depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < value.size() && i < kMaxEntries; ++i) {
      out.push_back(sanitize(value[i], known, depth + 1));
    }
    return out;
  }
  if (value.is_string()) return redact_text(value.get_ref<const std::string&>(), known);
  if (value.is_boolean() || value.is_number_integer() || value.is_null()) return value;
  if (value.is_number_float()) {
    return std::isfinite(value.get<double>()) ? value : json::Value(nullptr);
  }
  return "[UNSUPPORTED]";
}

}  // namespace zivora::support
