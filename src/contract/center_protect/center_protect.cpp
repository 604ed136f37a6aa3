/*
 * Seals a text and encodes it as base64, or goes the other way: filter, decode, unseal, then test
 * for UTF-8. A failing sealer raises OsError and text of the wrong form raises InvalidValue, so a
 * caller can tell the two apart.
 */
#include "contract/center_protect/center_protect.h"

#include <optional>

#include "common/utf8.h"
#include "contract/identity/base64.h"
#include "platform/errors.h"

namespace zivora::center_protect {
namespace {

bool base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// A sealed text that passed through a mail or a text box may carry line
// breaks or blanks; they are not part of it.
std::string sealed_bytes(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (static_cast<unsigned char>(c) > 0x7f)
      throw InvalidValue("El texto protegido no es base64 válido");
    // A line break inside "QUJD" is dropped and the four characters still decode together. The "="
    // sign is kept wherever it stands, which leaves the padding for the decoder to judge.
    if (base64_character(c)) kept += c;
  }
  std::optional<std::string> bytes = identity::decode_strict_base64(kept);
  if (!bytes) throw InvalidValue("El texto protegido no es base64 válido");
  return std::move(*bytes);
}

}  // namespace

std::string protect(std::string_view value, bool decode) {
  // The temporary Sealer lives until the whole return expression is done, so the reference stays
  // valid during the call.
  return protect(platform::Sealer(), value, decode);
}

std::string protect(const platform::Sealer& sealer, std::string_view value, bool decode) {
  if (!decode) {
    std::optional<std::string> sealed = sealer.seal(value);
    if (!sealed) throw OsError(kProtectFailure);
    return identity::base64_encode(*sealed);
  }
  std::optional<std::string> text = sealer.unseal(sealed_bytes(value));
  if (!text) throw OsError(kProtectFailure);
  if (!valid_utf8(*text)) throw InvalidValue("El texto protegido no es UTF-8 válido");
  return std::move(*text);
}

}  // namespace zivora::center_protect
