#pragma once
// Whether something accepts TCP connections on a loopback port.
#include <chrono>
#include <cstdint>

namespace zivora::platform {

// True when a connection to 127.0.0.1:`port` succeeds within `timeout`;
// refusals, time-outs and every other failure count as free.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zivora::platform
