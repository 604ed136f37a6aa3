#pragma once
// The message of the `Error` a call throws, or "" when it returns; any
// other exception passes, so a test sees a wrong kind of failure as such.
#include <exception>
#include <functional>
#include <string>

namespace zivora::testing {

template <class Error = std::exception>
std::string message_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const Error& error) {
    return error.what();
  }
}

}  // namespace zivora::testing
