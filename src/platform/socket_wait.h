#pragma once
// Bounded waits on a non-blocking socket, for a thread that makes its own
// socket calls and must not wait on the peer forever.
#include <chrono>
#include <cstddef>
#include <system_error>

namespace zivora::platform {

enum class SocketReadiness { kReadable, kWritable };

// Waits until the socket `handle` is ready for `what`, or has failed (its
// next call then says why). False when `limit` passed first.
bool wait_for_socket(int handle, SocketReadiness what, std::chrono::milliseconds limit);

// Connects the non-blocking socket `handle` to the address `address` of
// `length` bytes (a sockaddr), waiting at most `limit`: the system's
// ETIMEDOUT when it passed, else the connection's own error, if any.
std::error_code connect_socket(int handle, const void* address, std::size_t length,
                               std::chrono::milliseconds limit);

}  // namespace zivora::platform
