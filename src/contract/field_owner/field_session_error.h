#pragma once
// The error of the owner's account exchange and sessions: a Spanish message
// for the user and the status 409 that every instance carries.
#include <string>

#include "platform/errors.h"

namespace zivora::field_owner {

// A kind of invalid value, so a general handler of bad values takes it too;
// whoever translates bad values lets this one pass first.
class FieldSessionError : public InvalidValue {
 public:
  explicit FieldSessionError(const std::string& message) : InvalidValue(message) {}
  int status() const { return 409; }
  std::string message() const { return what(); }
};

}  // namespace zivora::field_owner
