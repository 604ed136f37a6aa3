// A WS-Discovery answer that reaches the camera search from anyone on the
// wired network. Input: byte 0 chooses the sender, the rest is the
// datagram.
//
// Besides the sanitizers' findings, a run fails when the reader throws,
// records any address but the sender's, or records anything for a datagram
// over 32768 bytes, one carrying a document type or entity declaration, or
// one without an XAddrs element.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "shared/camera/ethernet_camera.h"

using zivora::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kSenders[] = {"192.168.1.64", "10.0.0.1", "169.254.10.20",
                                                  "0.0.0.0"};
  const std::string_view peer = kSenders[data[0] % 4];
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto found = zivora::camera::parse_reply(reply, peer);
  for (const auto& address : found)
    if (address != peer) fail("records an address other than the sender's");
  if (found.empty()) return 0;
  if (reply.size() > 32768) fail("reads a datagram over 32768 bytes");
  std::string folded(reply);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (folded.find("<!doctype") != std::string::npos || folded.find("<!entity") != std::string::npos)
    fail("reads a declaration");
  // Element names cannot be written with character references.
  if (reply.find("XAddrs") == std::string_view::npos) fail("records a camera without XAddrs");
  return 0;
}
