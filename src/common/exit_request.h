#pragma once
// A service that ends the process early throws this; it travels back through
// the service's entry function to the entry point, which ends the process,
// so every end passes through the error report. A usage error (one line on
// standard error, status 2) and a refusal the service handled (one line on
// standard error, status 1) are no abnormal end: they leave no report.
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
  static ExitRequest refusal(std::string message) {
    ExitRequest request(std::nullopt, std::move(message));
    request.handled_ = true;
    return request;
  }
  static ExitRequest usage_error(std::string message) {
    ExitRequest request(2, std::move(message));
    request.handled_ = true;
    return request;
  }

  const std::optional<int>& status() const { return status_; }
  const std::optional<std::string>& message() const { return message_; }
  // A request without a status or with status 0, and without a message, is a normal end.
  bool normal() const { return !message_ && status_.value_or(0) == 0; }
  int exit_status() const { return status_.value_or(normal() ? 0 : 1); }
  // Whether the end is abnormal and leaves an error report.
  bool reported() const { return !normal() && !handled_ && exit_status() != 2; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ExitRequest(std::optional<int> status, std::optional<std::string> message)
      : status_(status),
        message_(std::move(message)),
        text_(message_ ? *message_ : std::to_string(status_.value_or(0))) {}

  std::optional<int> status_;
  std::optional<std::string> message_;
  std::string text_;
  bool handled_ = false;
};

}  // namespace zivora
