#pragma once
// The text of the refusal an action throws, for tests that compare the
// messages the camera functions give.
#include <functional>
#include <string>

namespace zivora::testing {

// The what() of the `Error` that `action` throws, or "(no error)" when it
// returns; any other exception passes through.
template <typename Error>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace zivora::testing
