/*
 * Writes one-line problem reports to standard error and prepares the text for them.
 * log_current_exception fetches the message of the exception in flight and hands it to
 * log_problem, which adds the time and redacts credentials in the detail; the context goes out as
 * given. Replacing long token-like runs is a separate step that the caller takes before logging.
 */
#include "common/problem_log.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>

#include "common/credential_redaction.h"

namespace zivora {
namespace {

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now - std::chrono::system_clock::from_time_t(seconds))
                          .count();
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[48];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // Appended where strftime stopped and padded to six digits, so that 1500 microseconds read
  // ".001500Z".
  std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(micros));
  return text;
}

}  // namespace

void log_problem(std::string_view context, std::string_view detail) {
  // One write per line, so that lines of several threads do not mix.
  std::cerr << utc_now() + " " + std::string(context) + ": " + redact_credentials(detail) + "\n"
            << std::flush;
}

std::string without_tokens(std::string_view text) {
  constexpr std::size_t kTokenLength = 20;
  const auto token_character = [](char c) {
    // std::isalnum is undefined for a negative char, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  };
  std::string shown;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && token_character(text[end])) ++end;
    // Without this step a separator would leave `at` in place and the loop would never end.
    if (end == at) {
      shown += text[at++];
      continue;
    }
    shown += end - at >= kTokenLength ? "[…]" : std::string(text.substr(at, end - at));
    at = end;
  }
  return shown;
}

std::string current_exception_message() {
  try {
    // Rethrowing is how the type is learned; with no exception being handled it would end the
    // process through std::terminate.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "error desconocido";
  }
}

void log_current_exception(std::string_view context) {
  log_problem(context, current_exception_message());
}

}  // namespace zivora
