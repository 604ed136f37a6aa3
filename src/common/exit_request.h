#pragma once
// A service that ends the process early throws this; it travels back through
// the service's entry function to the entry point, which ends the process,
// so every end passes through the error report.
#include <optional>
#include <stdexcept>
#include <string>

namespace zivora {

class ExitRequest : public std::exception {
 public:
  static ExitRequest with_status(int status) { return ExitRequest(status, std::nullopt); }
  static ExitRequest with_message(std::string message) {
    return ExitRequest(std::nullopt, std::move(message));
  }

  const std::optional<int>& status() const { return status_; }
  const std::optional<std::string>& message() const { return message_; }
  // A request without a status or with status 0, and without a message, is a normal end.
  bool normal() const { return !message_ && status_.value_or(0) == 0; }
  int exit_status() const { return status_.value_or(normal() ? 0 : 1); }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ExitRequest(std::optional<int> status, std::optional<std::string> message)
      : status_(status),
        message_(std::move(message)),
        text_(message_ ? *message_ : std::to_string(status_.value_or(0))) {}

  std::optional<int> status_;
  std::optional<std::string> message_;
  std::string text_;
};

}  // namespace zivora
