// A datagram that reaches the LAN discovery port from anyone on the
// network, as either side decodes it. Input: the datagram.
//
// Besides the sanitizers' findings, a run fails when the decoder throws
// anything but InvalidPacket, accepts more than a packet may hold or a
// value other than an object, or when an accepted packet does not encode
// to ASCII that decodes to it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "shared/lan_discovery/lan_discovery.h"

using zivora::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  zivora::json::Value packet;
  try {
    packet = zivora::lan_discovery::decode(raw);
  } catch (const zivora::lan_discovery::InvalidPacket&) {
    return 0;
  }
  if (raw.size() > 2048) fail("accepts a packet over 2048 bytes");
  if (!packet.is_object()) fail("accepts a value other than an object");

  std::string encoded;
  try {
    encoded = zivora::lan_discovery::encode(packet);
  } catch (const std::exception& error) {
    fail(std::string("an accepted packet cannot be encoded: ") + error.what());
  }
  for (const char c : encoded)
    if (static_cast<unsigned char>(c) >= 0x80) fail("encoded packet not ASCII");
  // Escaping may grow a packet past the limit; below it, it must read back.
  if (encoded.size() <= 2048) {
    try {
      if (zivora::lan_discovery::decode(encoded) != packet)
        fail("encoded packet decodes differently");
    } catch (const zivora::lan_discovery::InvalidPacket& error) {
      fail(std::string("encoded packet refused: ") + error.what());
    }
  }
  return 0;
}
