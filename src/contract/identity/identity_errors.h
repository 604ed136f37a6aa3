#pragma once
// The two failures of device identity and protected storage. Both are kinds
// of invalid value, so every handler of bad values also takes them; the table
// server answers them first, each in its own way.
#include <string>

#include "platform/errors.h"

namespace zivora::identity {

// A failure of the device identity or a lock file not obtained in time; its
// text is the Spanish message shown to the user.
class IdentityError : public InvalidValue {
 public:
  explicit IdentityError(const std::string& message) : InvalidValue(message) {}
};

// A refused signature or strict base64 text; its message is the short
// lower-case machine code.
class VerificationError : public InvalidValue {
 public:
  explicit VerificationError(const std::string& code) : InvalidValue(code), code_(code) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

}  // namespace zivora::identity
