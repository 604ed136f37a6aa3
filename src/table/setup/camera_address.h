#pragma once
// The parts of an RTSP camera address that the setup looks at.
#include <optional>
#include <string>
#include <string_view>

namespace zivora::setup {

struct SplitAddress {
  std::string scheme;  // lower case
  std::string host;    // lower case, without user, password, port or brackets; may be empty
};

// Nothing when the text cannot be split as an address at all.
std::optional<SplitAddress> split_address(std::string_view text);

// The host of an address, nothing when it has none.
std::optional<std::string> rtsp_host(std::string_view source);

}  // namespace zivora::setup
