#pragma once
// The Center's sealing of its local secrets (its tokens in center.json) for
// the current user account on this computer.
#include <string>
#include <string_view>

#include "platform/sealer.h"

namespace zivora::center_protect {

// The one message of every failure of the sealing itself, both ways.
inline constexpr const char* kProtectFailure = "El sistema no pudo proteger el acceso del centro";

// decode false: seals the text and returns standard base64 of the sealed
// bytes. decode true: unseals such a text; ASCII characters outside the
// base64 alphabet (line breaks, blanks) are skipped first.
// Throws OsError kProtectFailure when sealing or unsealing fails, and
// InvalidValue for text that is not base64 (a non-ASCII character, a wrong
// padding) or unsealed bytes that are not UTF-8.
std::string protect(std::string_view value, bool decode = false);
std::string protect(const platform::Sealer& sealer, std::string_view value, bool decode = false);

}  // namespace zivora::center_protect
