#pragma once
// The entry of the service "center": the venue Center on this laptop.
#include <cstdint>
#include <string>

namespace zivora::center {

// Reads its options from the process command line; returns once the Center
// has stopped (the quit route, an interrupt, the end of a health check).
void main();

// "http://127.0.0.1:<port>/#<token>": the control page with its token in
// the fragment, which never reaches a listener.
std::string display_url(std::uint16_t port, const std::string& token);

}  // namespace zivora::center
