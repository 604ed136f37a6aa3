#include "identity/protect.h"

#include <optional>

#include "common/errors.h"
#include "identity/base64.h"

namespace zivora::identity {
namespace {

// The same sentence for both directions and every cause: which one it was
// (another account, another machine, damaged data) is not told apart.
constexpr char kSealFailure[] = "Windows no pudo proteger la solicitud.";

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t code;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      extra = 1;
      code = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      extra = 2;
      code = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      extra = 3;
      code = byte & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) ||
        (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string protect(std::string_view value, bool decode) {
  return protect(platform::Sealer(), value, decode);
}

std::string protect(const platform::Sealer& sealer, std::string_view value, bool decode) {
  if (!decode) {
    // A text that is not UTF-8 could be sealed but never read back.
    if (!valid_utf8(value)) throw InvalidValue("El texto a proteger no es UTF-8 válido");
    std::optional<std::string> sealed = sealer.seal(value);
    if (!sealed) throw OsError(kSealFailure);
    return base64_encode(*sealed);
  }
  std::optional<std::string> sealed = decode_strict_base64(value);
  if (!sealed) throw InvalidValue("El texto protegido no es base64 estricto");
  std::optional<std::string> text = sealer.unseal(*sealed);
  if (!text) throw OsError(kSealFailure);
  if (!valid_utf8(*text)) throw InvalidValue("El texto protegido no es UTF-8 válido");
  return std::move(*text);
}

}  // namespace zivora::identity
