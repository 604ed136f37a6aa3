#pragma once
// Problems the system absorbs and goes on: one line each on the process's
// error output, which the desktop host keeps in the service's log.
#include <string>
#include <string_view>

namespace zivora {

// "<UTC time> <context>: <detail>", the user part of any address in
// `detail` hidden.
void log_problem(std::string_view context, std::string_view detail);

// A request path or a failure's message as a log line may show it: each run
// of 20 or more letters, digits, "-" and "_", which may be a token or a
// link's secret (they are 43 such characters), becomes "[…]".
std::string without_tokens(std::string_view text);

// Must be called inside a catch block: the message of the exception being
// handled, or that it was of an unknown kind.
std::string current_exception_message();
// Must be called inside a catch block: logs that message under `context`.
// For the top of a thread that goes on, or ends quietly, after a failure.
void log_current_exception(std::string_view context);

}  // namespace zivora
