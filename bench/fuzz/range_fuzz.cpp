// The Range header of a file request, against files of several sizes.
// Input: byte 0 chooses the file size, the rest is the header's value.
//
// Besides the sanitizers' findings, a run fails when a refusal is anything
// but a 416 with one of its two messages, when a header outside the form
// "bytes=<first>-[<last>]" is accepted, when the range given back lies
// outside the file or is not the one asked for, or when a well-formed ask
// for bytes that the file has is refused.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/api_error.h"
#include "common/http_responses.h"
#include "fuzz_check.h"

namespace {

using zivora::fuzz::fail;

// A number of decimal digits, saturated; nothing for any other text.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::numeric_limits<std::uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::uint64_t kSizes[] = {0,
                                             1,
                                             2,
                                             100,
                                             65536,
                                             1ull << 40,
                                             std::numeric_limits<std::uint64_t>::max() - 1,
                                             std::numeric_limits<std::uint64_t>::max()};
  const std::uint64_t file_size = kSizes[data[0] % 8];
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);

  // What the header asks, read independently of the code under test.
  std::optional<std::uint64_t> first, last;
  bool well_formed = false;
  if (header.starts_with("bytes=")) {
    const std::string_view spec = header.substr(6);
    const auto dash = spec.find('-');
    if (dash != std::string_view::npos) {
      first = digits(spec.substr(0, dash));
      last = digits(spec.substr(dash + 1));
      well_formed = first && (dash + 1 == spec.size() || last);
    }
  }

  std::optional<zivora::http::ByteRange> range;
  try {
    range = zivora::http::requested_range(header, file_size);
  } catch (const zivora::ApiError& error) {
    const std::string_view message = error.what();
    if (error.status() != 416 ||
        (message != "Rango no soportado" && message != "Rango fuera del archivo"))
      fail("refusal other than 416");
    if (well_formed && *first < file_size && (!last || *last >= *first))
      fail("refuses a range the file has");
    return 0;
  }
  if (header.empty()) {
    if (range) fail("a range without a header");
    return 0;
  }
  if (!range) fail("a header read as no range");
  if (!well_formed) fail("accepts a header outside the form");
  if (range->first != *first) fail("range starts elsewhere than asked");
  if (range->last < range->first || range->last >= file_size) fail("range outside the file");
  if (range->last != (last ? std::min(*last, file_size - 1) : file_size - 1))
    fail("range ends elsewhere than asked");
  return 0;
}
