#include "common/credential_redaction.h"

#include <algorithm>

#include "common/percent_encoding.h"
#include "platform/ascii_text.h"

namespace zivora {
namespace {

constexpr std::string_view kHidden = "***";
constexpr std::string_view kSchemeEnd = "://";
// Shorter secrets would hide ordinary words all over a log; inside an
// address the pattern still hides them.
constexpr std::size_t kShortestSecret = 3;

// Where an address written inside other text ends.
bool ends_address(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '`' || c == '<' ||
         c == '>' || c == 0x7f;
}

// Replaces every occurrence, going on after each replacement so that a
// secret that contains the mark cannot loop.
void hide(std::string& text, std::string_view secret) {
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kHidden.size())) {
    text.replace(at, secret.size(), kHidden);
  }
}

}  // namespace

std::string redact_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t mark = text.find(kSchemeEnd); mark != std::string_view::npos;
       mark = text.find(kSchemeEnd, done)) {
    std::size_t scheme = mark;
    while (scheme > done && scheme_char(text[scheme - 1])) --scheme;
    while (scheme < mark && !ascii_letter(text[scheme])) ++scheme;  // a scheme begins with a letter
    const std::size_t user = mark + kSchemeEnd.size();
    std::size_t end = user;
    while (end < text.size() && !ends_address(text[end])) ++end;
    const std::size_t at = text.substr(user, end - user).rfind('@');
    out.append(text.substr(done, user - done));
    if (scheme < mark && at != std::string_view::npos) {
      out.append(kHidden);
      done = user + at;
    } else {
      done = user;
    }
  }
  out.append(text.substr(done));
  return out;
}

CredentialRedactor::CredentialRedactor(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    const std::size_t mark = text.find(kSchemeEnd);
    if (mark == std::string::npos) continue;
    const std::size_t user = mark + kSchemeEnd.size();
    const std::size_t at = text.rfind('@');
    if (at == std::string::npos || at < user) continue;
    const std::string_view user_part = std::string_view(text).substr(user, at - user);
    const std::size_t colon = user_part.find(':');
    std::vector<std::string_view> parts{user_part.substr(0, colon)};
    if (colon != std::string_view::npos) parts.push_back(user_part.substr(colon + 1));
    for (std::string_view part : parts) {
      for (std::string form : {std::string(part), percent_decoded(part), percent_encoded(part)}) {
        if (form.size() >= kShortestSecret) secrets_.push_back(std::move(form));
      }
    }
  }
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string CredentialRedactor::operator()(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) hide(out, secret);
  return redact_credentials(out);
}

}  // namespace zivora
