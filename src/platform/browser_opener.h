#pragma once
// The user's default browser, opened on one address for the person at the
// computer (the venue Center's control page).
#include <string>

namespace zivora::platform {

// Starts the program named by $BROWSER when it is set and not empty, else
// xdg-open, directly (no shell) with the address as its one argument, in a
// session of its own so that it outlives us; returns without waiting for the
// browser. Throws OsError when the program cannot be started.
void open_in_browser(const std::string& url);

}  // namespace zivora::platform
