#pragma once
// The forms a known secret can take in a log or a description, and their
// removal: the secret as written, split over two lines, percent-encoded,
// backslash-escaped (JSON's "\/" and "\u0061", C's "\x61"), hexadecimal, or
// base64 and base64url at any alignment inside a longer run.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zivora::support {

// The known secrets of one redaction: texts, and tokens known only by the
// SHA-256 hex digest stored for them.
struct Secrets {
  std::vector<std::string> texts;
  std::set<std::string> digests;
};

// A token that no rule knows by name: a long run of URL-safe characters
// mixing upper and lower case (hex digests and identifiers use one case).
bool unknown_token(std::string_view run);
// `text` with every such token replaced by "[REDACTED]".
std::string without_unknown_tokens(std::string_view text);

// `text` with every stretch that is, or decodes to, a form of a known secret
// replaced by "[REDACTED]"; in the readings that decode something, long
// mixed-case tokens go too, since the rule that finds them in plain text
// cannot see them there.
std::string without_secret_forms(std::string_view text, const Secrets& secrets);

}  // namespace zivora::support
