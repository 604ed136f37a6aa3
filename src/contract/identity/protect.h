#pragma once
// Sealing of short texts for the current user account, for the sealed files
// that other subsystems keep. Only a process of the same account on the same
// machine can unseal; there is no secret of the program's own in the seal.
#include <functional>
#include <string>
#include <string_view>

#include "platform/sealer.h"

namespace zivora::identity {

// The operation that components keeping sealed files receive as `protector`:
// the same arguments and result as protect().
using Protector = std::function<std::string(std::string_view value, bool decode)>;

// decode false: seals the UTF-8 text value and returns standard base64.
// decode true: takes such a text, read as strict base64, and returns the text
// that was sealed.
// Throws zivora::InvalidValue for a text that is not strict base64 (nothing
// is unsealed then) and for bytes that are not UTF-8, and zivora::OsError
// with one fixed sentence for every failure of the sealing itself.
std::string protect(std::string_view value, bool decode = false);

// The same with a given sealer in place of the current user's.
std::string protect(const platform::Sealer& sealer, std::string_view value, bool decode = false);

}  // namespace zivora::identity
