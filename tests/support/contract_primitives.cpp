// Test stand-in for the contract primitives declared in
// transmission/contract/primitives.h, enough to exercise the device's keys,
// clock and power watch: the schema check accepts every value and the
// canonical form is the compact sorted one.
#include <openssl/evp.h>

#include <memory>

#include "common/errors.h"
#include "common/openssl_ptr.h"
#include "common/random.h"
#include "identity/base64.h"
#include "transmission/contract/primitives.h"

namespace zivora::contract {
namespace {

using Pkey = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using MdContext = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string canonical(const json::Value& value) { return json::compact_canonical(value); }

std::string signing_input(const std::string& protected_header, const json::Value& payload) {
  return protected_header + "." + b64(canonical(payload));
}

[[noreturn]] void invalid_encoding() { throw Fault(401, "UNAUTHENTICATED", "Invalid encoding"); }

}  // namespace

std::string b64(std::string_view bytes) {
  std::string text = identity::base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string unb64(std::string_view text) {
  if (text.size() > 131072) invalid_encoding();
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=') invalid_encoding();
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  const auto decoded = identity::decode_strict_base64(standard);
  if (!decoded || b64(*decoded) != text) invalid_encoding();
  return *decoded;
}

std::string uid() { return uuid4(); }

json::Value parse(std::string_view data) {
  try {
    return json::parse_strict(data);
  } catch (const InvalidValue&) {
    throw Fault(422, "INVALID_ARGUMENT", "Invalid JSON");
  }
}

void validate(std::string_view, const json::Value&) {}

Key::Key(std::string kid) : Key(std::move(kid), random_bytes(32)) {}

Key::Key(std::string kid, std::string_view raw_private) : kid_(std::move(kid)) {
  key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw_private),
                                      raw_private.size());
  if (!key_) throw InvalidValue("Clave Ed25519 no válida");
}

Key::~Key() { EVP_PKEY_free(key_); }

std::string Key::raw_private() const {
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_private_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
  return raw;
}

json::Value Key::public_record() const {
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &size);
  return {{"key_id", kid_}, {"alg", "Ed25519"}, {"public_key", b64(raw)}};
}

json::Value Key::sign(const json::Value& payload) const {
  const json::Value header = {{"alg", "EdDSA"}, {"kid", kid_}, {"typ", payload.at("kind")}};
  const std::string protected_header = b64(canonical(header));
  const std::string input = signing_input(protected_header, payload);
  MdContext context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     bytes_of(input), input.size()) != 1) {
    throw OsError("Ed25519 signing failed");
  }
  return {{"protected", protected_header}, {"payload", payload}, {"signature", b64(signature)}};
}

json::Value verify(const json::Value& document, const json::Value& public_record,
                   std::string_view kind) {
  try {
    const json::Value header = parse(unb64(document.at("protected").get<std::string>()));
    const json::Value expected = {
        {"alg", "EdDSA"}, {"kid", public_record.at("key_id")}, {"typ", kind}};
    require(nlohmann::json(header) == nlohmann::json(expected), 401, "UNAUTHENTICATED",
            "Wrong signing authority/type");
    require(document.at("payload").at("kind") == std::string(kind), 401, "UNAUTHENTICATED",
            "Wrong document kind");
    const std::string raw = unb64(public_record.at("public_key").get<std::string>());
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(raw), raw.size()));
    const std::string signature = unb64(document.at("signature").get<std::string>());
    const std::string input =
        signing_input(document.at("protected").get<std::string>(), document.at("payload"));
    MdContext context(EVP_MD_CTX_new());
    const bool valid =
        key && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), bytes_of(signature), signature.size(), bytes_of(input),
                         input.size()) == 1;
    require(valid, 401, "UNAUTHENTICATED", "Signature rejected");
    return document.at("payload");
  } catch (const Fault&) {
    throw;
  } catch (const std::exception&) {
    throw Fault(401, "UNAUTHENTICATED", "Signature rejected");
  }
}

}  // namespace zivora::contract
