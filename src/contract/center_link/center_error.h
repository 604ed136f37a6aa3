#pragma once
// The Center's refusal toward its pages and callers: an HTTP status, the
// Spanish message shown to the user and an optional machine code, answered
// as {"error": message, "code": code}. A kind of invalid value, so every
// handler of bad values takes it too.
#include <optional>
#include <string>

#include "common/refusal.h"
#include "platform/errors.h"

namespace zivora::center_link {

class CenterError : public InvalidValue, public Refusal {
 public:
  CenterError(int status, const std::string& message,
              std::optional<std::string> code = std::nullopt)
      : InvalidValue(message), status(status), message(message), code(std::move(code)) {}

  int status;
  std::string message;
  std::optional<std::string> code;
};

}  // namespace zivora::center_link
