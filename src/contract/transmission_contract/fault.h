#pragma once
// The error of the transmission contract: an HTTP status, an upper-case code
// and an English message for the machine reading the answer.
#include <stdexcept>
#include <string>
#include <utility>

#include "common/json.h"

namespace zivora::contract {

class Fault : public std::runtime_error {
 public:
  Fault(int status, std::string code, std::string message,
        json::Value details = json::Value::object())
      : std::runtime_error(code + ": " + message),
        status_(status),
        code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}

  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const json::Value& details() const { return details_; }

 private:
  int status_;
  std::string code_;
  std::string message_;
  json::Value details_;
};

inline void require(bool condition, int status, const std::string& code,
                    const std::string& message) {
  if (!condition) throw Fault(status, code, message);
}

}  // namespace zivora::contract
