#include "contract/identity/protect.h"

#include <optional>

#include "common/utf8.h"
#include "contract/identity/base64.h"
#include "platform/errors.h"

namespace zivora::identity {
namespace {

// The same sentence for both directions and every cause: which one it was
// (another account, another machine, damaged data) is not told apart.
constexpr char kSealFailure[] = "El sistema no pudo proteger la solicitud.";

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
