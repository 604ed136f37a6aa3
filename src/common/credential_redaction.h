#pragma once
// Hiding the user part of addresses in text that is written out. A camera's
// address carries its user and password ("rtsp://user:password@host/x"),
// and ffmpeg and error messages repeat it, whole or in fragments, so every
// log line, error report and problem line that may hold one passes here.
#include <string>
#include <string_view>
#include <vector>

namespace zivora {

// Every "scheme://" whose run of text (up to the next blank, quote or angle
// bracket) holds an "@" loses everything up to the last "@" of the run:
// "rtsp://u:p@h/x" gives "rtsp://***@h/x". A user part with "/", "#" or "?"
// in it cannot be told from a path, so the cut errs towards hiding.
std::string redact_credentials(std::string_view text);

// Also hides the user and password of known addresses wherever they occur,
// with or without the rest of the address, as written, percent-decoded and
// percent-encoded; those of fewer than three characters only inside an
// address.
class CredentialRedactor {
 public:
  CredentialRedactor() = default;
  // Any of `texts` that is an address with a user part ("scheme://" and an
  // "@" after it) gives its secrets; the others add nothing. The user part
  // runs to the last "@", the password from its first ":".
  explicit CredentialRedactor(const std::vector<std::string>& texts);

  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first, so none hides half of another
};

}  // namespace zivora
