#pragma once
#include <cstdint>

namespace zivora::testing {

// A TCP port on 127.0.0.1 where nothing listens, for a listener a test (or
// the program it runs) opens later, perhaps more than once. It lies outside
// the kernel's range for outgoing connections, which a parallel test could
// otherwise take in between, and stays this process's own until it ends.
std::uint16_t unused_port();

}  // namespace zivora::testing
