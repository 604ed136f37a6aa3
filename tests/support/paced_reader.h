#pragma once
// A client that reads an answer at its own pace, as OBS on a slow LAN does:
// through a small receive buffer, so that the server writes no faster than
// the client reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zivora::testing {

// The raw answer (head and body) to "GET `target`" on 127.0.0.1:`port`
// with the header lines `headers` ("Name: value\r\n" each), read at most
// `block` bytes every `pause` until the server ends the connection.
std::string paced_get(std::uint16_t port, const std::string& target, const std::string& headers,
                      std::size_t block, std::chrono::milliseconds pause);

// The number of body bytes of a raw answer; nothing without a whole head.
std::optional<std::size_t> body_size(const std::string& answer);

// A connected socket to 127.0.0.1:`port` (from `from` when named), whose
// receive buffer is small, so that what the client takes is what the
// server sees, and that gives up on a read after 30 s; `request` sent.
// -1 when it cannot connect.
int slow_client(std::uint16_t port, const std::string& request, const char* from = nullptr);

// Reads `size` bytes of an answer's body from `fd` at `rate` bytes a second
// for `slow_for`, then as fast as it comes; each byte must be the pattern's.
// The body read, whatever came before a cut.
std::size_t read_paced(int fd, std::size_t size, std::size_t rate,
                       std::chrono::milliseconds slow_for, const std::string& pattern,
                       bool& bytes_right);

// Slow clients (slow_client) of `request`, one per rate, all at once, each
// reading the body at its rate for `slow_for`, then as fast as it comes
// (read_paced), expecting `pattern`: what each reader that did not get it
// whole and right got, by its rate ("1024 B/s: 4096 bytes").
std::vector<std::string> slow_reader_failures(std::uint16_t port, const std::string& request,
                                              const std::vector<std::size_t>& rates,
                                              const std::string& pattern,
                                              std::chrono::milliseconds slow_for,
                                              const char* from = nullptr);

}  // namespace zivora::testing
