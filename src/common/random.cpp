/*
 * Draws bytes from OpenSSL's generator and spells them as tokens, digits or UUIDs. The random
 * forms all get their bytes from random_bytes, so its one check covers them and none continues
 * with bytes that were not drawn. hex draws nothing itself and only spells the bytes it is given.
 */
#include "common/random.h"

#include <openssl/rand.h>

#include <string_view>

#include "platform/errors.h"

namespace zivora {

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw OsError("no hay bytes aleatorios disponibles");
  }
  return bytes;
}

std::string random_token(std::size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string raw = random_bytes(bytes);
  std::string text;
  // The unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43.
  text.reserve((bytes * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(raw[k]); };
  for (; i + 3 <= raw.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: 255, 0, 0 gives 63, 48, 0, 0, which is
    // "_wAA".
    const unsigned value = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    text += kAlphabet[(value >> 18) & 63];
    text += kAlphabet[(value >> 12) & 63];
    text += kAlphabet[(value >> 6) & 63];
    text += kAlphabet[value & 63];
  }
  // One byte left over fills two characters and two bytes fill three, the missing low bits being
  // zero.
  if (raw.size() - i == 1) {
    const unsigned value = at(i) << 16;
    text += kAlphabet[(value >> 18) & 63];
    text += kAlphabet[(value >> 12) & 63];
  } else if (raw.size() - i == 2) {
    const unsigned value = (at(i) << 16) | (at(i + 1) << 8);
    text += kAlphabet[(value >> 18) & 63];
    text += kAlphabet[(value >> 12) & 63];
    text += kAlphabet[(value >> 6) & 63];
  }
  return text;
}

std::string random_digits(std::size_t count) {
  // Bytes of 250 and above are drawn again so that no digit is likelier
  // than another.
  std::string digits;
  // Refused bytes can leave a draw of 16 short, so it repeats; surplus bytes are dropped.
  while (digits.size() < count) {
    for (const char c : random_bytes(16)) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 250 && digits.size() < count) digits += char('0' + byte % 10);
    }
  }
  return digits;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

std::string uuid4_hex() {
  std::string bytes = random_bytes(16);
  // Sets the version in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xFF becomes 0x4F and 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
  return hex(bytes);
}

std::string uuid4() {
  const std::string digits = uuid4_hex();
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

}  // namespace zivora
