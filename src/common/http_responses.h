#pragma once
// Answer writing that every server of the system shares: the ranged file
// answer needs only the request's headers and the response stream, so the
// table server, the replay service and the venue Center call it with their
// own requests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/http_server.h"
#include "common/refusal.h"
#include "platform/regular_file.h"

namespace zivora {

// The client closed the connection while its answer was being written;
// nothing more can be sent, and the request should end quietly.
class ClientGone : public std::runtime_error, public Refusal {
 public:
  ClientGone() : std::runtime_error("client closed the connection") {}
};

}  // namespace zivora

namespace zivora::http {

// Asked before each block of a file answer is read and again before it is
// written; false ends the transfer quietly (a lapsed credential).
using StillValid = std::function<bool()>;

// The byte range a Range header asks of a file of `size` bytes: the first and
// last byte, both included. Nothing for an empty header (the whole file).
// Throws ApiError 416 "Rango no soportado" for any other form than
// "bytes=<first>-[<last>]" and 416 "Rango fuera del archivo" when nothing of
// the file lies in it.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};
std::optional<ByteRange> requested_range(std::string_view range_header, std::uint64_t size);

// Streams a file in blocks of 65536 bytes: 200, or 206 for a single byte
// range, headers only for HEAD, as an attachment when `download` names one.
// Refusals of the range (ApiError 416) come before anything is written; a
// file that cannot be opened fails with std::filesystem::filesystem_error;
// a client gone mid-answer with ClientGone. `extra` headers follow the
// file's own.
void file(Request& request, Response& response, const std::filesystem::path& path,
          std::string_view mime, std::string_view method, std::string_view download = {},
          const StillValid& valid = {}, const Headers& extra = {});
// The same answer from a file the caller opened and checked: what is sent is
// that file, whatever its name points at by now.
void file(Request& request, Response& response, const platform::RegularFile& opened,
          std::string_view mime, std::string_view method, std::string_view download = {},
          const StillValid& valid = {}, const Headers& extra = {});

}  // namespace zivora::http
