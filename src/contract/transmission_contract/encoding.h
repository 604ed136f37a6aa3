#pragma once
// The encodings every document of the transmission contract goes through.
// Bytes travel in std::string.
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::contract {

// RFC 8785 (JSON Canonicalization Scheme) bytes of a value: the form every
// contract signature and digest covers. Never the compact canonical form of
// the identity files. Throws InvalidValue (not a Fault) for a value outside
// the scheme's domain: an integer beyond ±(2^53 - 1), NaN or an infinity,
// invalid UTF-8 text, a binary value.
std::string canonical(const json::Value& value);

// base64url (RFC 4648 section 5) without padding.
std::string b64(std::string_view bytes);
// Exactly the b64 texts of at most 131072 characters; every other text is
// Fault 401 "UNAUTHENTICATED" "Invalid encoding".
std::string unb64(std::string_view text);

// Lowercase hex SHA-256 of the bytes.
std::string digest(std::string_view bytes);
// A fresh random version-4 UUID, lowercase with hyphens.
std::string uid();

// Strict reading of JSON bytes in UTF-8 (optionally after a byte-order mark),
// UTF-16 or UTF-32: one value, unique member names, no NaN or infinities,
// integers kept exact within 64 bits. Every refusal is Fault 422
// "INVALID_ARGUMENT" "Invalid JSON", without its reason.
json::Value parse(std::string_view data);

}  // namespace zivora::contract
