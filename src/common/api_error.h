#pragma once
// A refusal of the table server's components: an HTTP status and a Spanish
// message, answered as {"error": message} with that status.
#include <stdexcept>
#include <string>

#include "common/refusal.h"

namespace zivora {

class ApiError : public std::runtime_error, public Refusal {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }
  std::string message() const { return what(); }

 private:
  int status_;
};

}  // namespace zivora
