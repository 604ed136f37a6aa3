// Redaction of report content: what a support report says passes here first.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "shared/support/secret_forms.h"
#include "shared/support/support_diagnostics.h"

namespace zivora::support {

namespace {

constexpr int32_t kMaxRedacted = 262144;
constexpr std::size_t kMaxEntries = 200;
constexpr int32_t kMaxKey = 80;
constexpr int kMaxDepth = 8;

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

constexpr std::size_t kShortestSecret = 4;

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
  const std::string unencoded = without_secret_forms(value, secrets_of(known));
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
  text = icu::UnicodeString::fromUTF8(without_unknown_tokens(utf8(text)));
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
