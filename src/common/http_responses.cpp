/*
 * Answers a request with a file, whole or as one byte range, read in blocks so that memory use
 * does not grow with the file. The range is settled against the file's size before the answer
 * starts, so a refusal can still go out as an error of its own. Once the headers are sent, a read
 * failure or a lost validity can only cut the body short, while a client that left ends in
 * `ClientGone`.
 */
#include "common/http_responses.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/api_error.h"

namespace zivora::http {
namespace {

constexpr std::size_t kFileBlock = 65536;

// Decimal digits of any length; offsets beyond any file saturate, which
// keeps their meaning ("after the end", "up to the end").
std::optional<std::uint64_t> offset_digits(std::string_view digits) {
  // Refusing empty text also refuses suffix ranges: in "bytes=-500" nothing stands before the
  // dash.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = std::uint64_t(c - '0');
    // Tested before multiplying, since the product could wrap. Once saturated, the value stays at
    // the maximum for further digits, but a later non-digit still rejects the text.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

// Without a header the result is empty and the whole file is meant. Several ranges, as in
// "bytes=0-1,5-6", are refused, because the text after the first dash must be digits alone.
std::optional<ByteRange> requested_range(std::string_view header, std::uint64_t size) {
  if (header.empty()) return std::nullopt;
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) throw ApiError(416, "Rango no soportado");
  std::string_view spec = header.substr(kUnit.size());
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) throw ApiError(416, "Rango no soportado");
  auto first = offset_digits(spec.substr(0, dash));
  std::string_view last_text = spec.substr(dash + 1);
  auto last = last_text.empty() ? std::optional<std::uint64_t>() : offset_digits(last_text);
  if (!first || (!last_text.empty() && !last)) throw ApiError(416, "Rango no soportado");
  // Must come before the next line, where `size - 1` would wrap around for an empty file.
  if (size == 0) throw ApiError(416, "Rango fuera del archivo");
  // An open or too distant end becomes the last byte: with 1000 bytes, "bytes=900-" and
  // "bytes=900-2000" both give 900 to 999.
  std::uint64_t end = std::min(last.value_or(size - 1), size - 1);
  // Catches a start beyond the file as well as a reversed range such as "bytes=5-2".
  if (*first > end) throw ApiError(416, "Rango fuera del archivo");
  return ByteRange{*first, end};
}

void file(http::Request& request, http::Response& response, const std::filesystem::path& path,
          std::string_view mime, std::string_view method, std::string_view download,
          const StillValid& valid, const Headers& extra) {
  // Opened before the answer begins so that a missing file fails while an
  // error answer can still be sent.
  std::optional<platform::RegularFile> opened;
  // Whatever the reason opening failed, the caller sees the one `filesystem_error` thrown below.
  try {
    opened = platform::RegularFile::open(path, platform::Links::follow);
  } catch (const std::exception&) {
  }
  if (!opened) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::make_error_code(std::errc::io_error));
  }
  file(request, response, *opened, mime, method, download, valid, extra);
}

void file(http::Request& request, http::Response& response, const platform::RegularFile& opened,
          std::string_view mime, std::string_view method, std::string_view download,
          const StillValid& valid, const Headers& extra) {
  // Taken once, so the range, Content-Length and Content-Range agree even if the file changes
  // later.
  const std::uint64_t size = opened.size();
  auto range = requested_range(request.header("Range"), size);
  std::uint64_t first = range ? range->first : 0;
  // Both ends are inclusive, hence the one added: 900 to 999 is 100 bytes.
  std::uint64_t length = range ? range->last - first + 1 : size;

  http::Headers headers;
  headers.add("Content-Type", std::string(mime));
  headers.add("Content-Length", std::to_string(length));
  headers.add("Accept-Ranges", "bytes");
  headers.add("Cache-Control", "no-store");
  headers.add("X-Content-Type-Options", "nosniff");
  headers.add("Referrer-Policy", "no-referrer");
  if (!download.empty()) {
    headers.add("Content-Disposition", "attachment; filename=\"" + std::string(download) + "\"");
  }
  if (range) {
    headers.add("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                     std::to_string(range->last) + "/" + std::to_string(size));
  }
  // Appended, not replaced: an extra field named like one above is sent as a second field.
  for (const auto& [name, value] : extra) headers.add(name, value);
  if (!response.start(range ? 206 : 200, headers)) throw ClientGone();
  // HEAD gets the same headers, the length included, but no body.
  if (method == "HEAD") return;

  std::vector<char> block(kFileBlock);
  std::uint64_t offset = first;
  std::uint64_t remaining = length;
  while (remaining > 0) {
    // An empty `valid` means no check. It is asked before the read and again after it, so a block
    // read while validity ended is not sent.
    if (valid && !valid()) return;
    const std::size_t want = std::size_t(std::min<std::uint64_t>(remaining, kFileBlock));
    // Reads at an explicit offset and leaves the descriptor's own position alone, so `opened` may
    // have been read before.
    const ssize_t got = ::pread(opened.descriptor(), block.data(), want, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    // The announced length has already gone out, so the client gets fewer bytes than
    // Content-Length says.
    if (got <= 0) return;  // the file shrank or failed: send what there was
    if (valid && !valid()) return;
    if (!response.write(std::string_view(block.data(), std::size_t(got)))) throw ClientGone();
    // Advances by what was read, not by what was asked, so a short read just continues from there.
    offset += std::uint64_t(got);
    remaining -= std::uint64_t(got);
  }
}

}  // namespace zivora::http
