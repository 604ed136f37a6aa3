#pragma once
// The byte form that device keys sign, and the check of such a signature.
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::identity {

// The smallest RSA key a device key may be.
inline constexpr int kMinimumKeyBits = 2048;

// The compact canonical JSON of value as ASCII bytes (sorted keys by code
// point, "," and ":", every non-ASCII character escaped, integers and
// floating-point numbers kept apart). Throws zivora::TypeError or
// zivora::InvalidValue (NaN, infinities).
std::string canonical(const json::Value& value);

// Checks a device signature (standard base64 of RSASSA-PKCS1-v1_5 SHA-256)
// over the exact message bytes against a key binding record {"kind",
// "publicKey", "keyId"}. Returns normally only for a valid signature;
// otherwise throws VerificationError "invalid_server_key" (the key is not
// RSA of at least 2048 bits, or kind or keyId are wrong) or
// "server_key_mismatch" (everything else).
void verify_machine(const json::Value& binding, std::string_view message,
                    std::string_view signature);

}  // namespace zivora::identity
