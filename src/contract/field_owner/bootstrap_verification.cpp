/*
 * Judges a signed owner binding and returns its payload only when the rules hold. Both public
 * functions run one shared routine and hand it what differs: the schema number, the table rule and
 * the members a renewal must keep. The document's form and size come first, then key and
 * signature, and only then are the payload's values compared. A broken rule throws BootstrapError
 * through check(), while other exceptions become the unverifiable message at the end of the
 * routine.
 */
#include "contract/field_owner/bootstrap_verification.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/openssl_ptr.h"
#include "contract/identity/base64.h"
#include "contract/identity/verify.h"
#include "contract/transmission_contract/schema_check.h"

namespace zivora::field_owner {
using contract::json_equal;

namespace {

using json::Value;

constexpr const char* kRefused = "Se rechazó la vinculación de prueba del negocio";
constexpr const char* kUnverified = "No se pudo verificar la vinculación de prueba del negocio";
constexpr std::size_t kMaxDocument = 65536;
// Up to this value a double holds each whole number exactly, so the times lose nothing when they
// are compared with the double `now`.
constexpr std::int64_t kMaxBounded = 9007199254740991;  // 2^53 - 1
constexpr const char* kKind = "zivora.field-pilot.bootstrap.v1";

// Anything but a rule's refusal ends the check with kUnverified.
struct Unverifiable : std::runtime_error {
  // Not a BootstrapError, so the handler in verify that rethrows refusals does not catch it and
  // the general one does.
  Unverifiable() : std::runtime_error(kUnverified) {}
};

void check(bool holds) {
  if (!holds) throw BootstrapError(kRefused);
}

// Members exactly equal as JSON values: members in any order, 1 equal to 1.0.

const Value& verifiable_member(const Value& object, const char* name) {
  // Used for the request, the approved values and the held floor, not for the payload. A gap in
  // the caller's own data is therefore reported as unverifiable and not as a refused document.
  if (!object.is_object() || !object.contains(name)) throw Unverifiable();
  return object.at(name);
}

// Whether `value` is an identifier; text that holds no UUID at all cannot be
// judged and ends the check as unverifiable.
bool identifier(const Value& value) {
  if (!value.is_string()) return false;
  std::string text = value.get<std::string>();
  std::string digits = text;
  // This loose reading only decides whether the text holds a UUID at all. "abc" throws, while a
  // UUID in braces, in upper case or after "urn:uuid:" passes here and is then refused for its
  // spelling.
  for (const char* prefix : {"urn:", "uuid:"}) {
    for (std::size_t at; (at = digits.find(prefix)) != std::string::npos;) {
      digits.erase(at, std::string(prefix).size());
    }
  }
  std::erase(digits, '-');
  if (!digits.empty() && digits.front() == '{') digits.erase(0, 1);
  if (!digits.empty() && digits.back() == '}') digits.pop_back();
  if (digits.size() != 32 || !std::all_of(digits.begin(), digits.end(),
                                          [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    throw Unverifiable();
  }
  std::string canonical;
  for (std::size_t i = 0; i < 32; ++i) {
    // Dashes go before digits 8, 12, 16 and 20, counted from zero, which gives the 8-4-4-4-12
    // grouping.
    if (i == 8 || i == 12 || i == 16 || i == 20) canonical.push_back('-');
    canonical.push_back(char(std::tolower(static_cast<unsigned char>(digits[i]))));
  }
  // Only the lower-case, dashed spelling equals its canonical form. One UUID thus has one accepted
  // text, and identifiers can be compared as plain strings elsewhere.
  return text == canonical;
}

bool verifiable_hex64(const Value& value) {
  if (!value.is_string()) throw Unverifiable();
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The number's type counts: 5 passes but 5.0 does not. Unsigned values are tested first because
// the library also reports them as integers, and one beyond the signed range would be misread as
// int64_t. A value that passes can be fetched as int64_t without loss.
bool bounded(const Value& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() >= 1 &&
           value.get<std::uint64_t>() <= std::uint64_t(kMaxBounded);
  if (value.is_number_integer()) {
    return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= kMaxBounded;
  }
  return false;
}

// Only undecodable text is unverifiable. The caller tests the decoded length with check(), so a
// wrong length is a refusal.
std::string strict_base64(const Value& value) {
  if (!value.is_string()) throw Unverifiable();
  const auto bytes = identity::decode_strict_base64(value.get<std::string>());
  if (!bytes) throw Unverifiable();
  return *bytes;
}

bool ed25519_verifies(const std::string& key, const std::string& signature,
                      const std::string& message) {
  OpensslPtr<EVP_PKEY, EVP_PKEY_free> public_key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null digest argument, and it needs the whole
  // message in one call. False covers a key that cannot be loaded as well as a signature that does
  // not match.
  if (!public_key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// A null pointer, a JSON null and an empty object all mean that no binding is held, so the renewal
// rules are skipped.
bool has_floor(const BootstrapCheck& given) {
  return given.floor != nullptr && !given.floor->is_null() && !given.floor->empty();
}

// The table rule of the first version: exactly one identifier.
void single_table(const Value& payload, const BootstrapCheck&) {
  const Value& tables = payload.at("tableIds");
  check(tables.is_array() && tables.size() == 1 && identifier(tables.at(0)));
}

// The table rule of the second version: the tables of the request's purpose.
void table_list(const Value& payload, const BootstrapCheck& given) {
  // FIELDS() does not list these four, so their presence is tested here. Without the test, at()
  // would throw and a missing member would be reported as unverifiable instead of refused.
  for (const char* name : {"tables", "pilotId", "purpose", "selectedTableId"}) {
    check(payload.contains(name));
  }
  const Value& tables = payload.at("tables");
  check(tables.is_array() && !tables.empty());
  std::set<std::string> seen;
  Value ids = Value::array();
  for (const Value& table : tables) {
    check(table.is_object() && table.contains("tableId") && identifier(table.at("tableId")));
    // insert() reports false for an identifier already seen, so a repeated table is refused.
    check(seen.insert(table.at("tableId").get<std::string>()).second);
    ids.push_back(table.at("tableId"));
  }
  check(json_equal(payload.at("tableIds"), ids));
  const Value& purpose = verifiable_member(given.request, "purpose");
  const Value& selected = verifiable_member(given.request, "selectedTableId");
  check(json_equal(payload.at("pilotId"), verifiable_member(given.request, "pilotId")) &&
        json_equal(payload.at("purpose"), purpose) &&
        json_equal(payload.at("selectedTableId"), selected));
  check(purpose == "table" || purpose == "center");
  // A "center" request may bind several tables; a "table" request binds one, the selected one.
  if (purpose == "table") check(ids.size() == 1 && json_equal(ids.at(0), selected));
}

using TableRule = void (*)(const Value&, const BootstrapCheck&);

Value verify(const Value& document, const BootstrapCheck& given, int schema, TableRule tables,
             const std::vector<const char*>& floor_members) {
  try {
    // The signature covers the payload alone, so exactly three members are allowed and no unsigned
    // extras can travel beside it.
    check(document.is_object() && document.size() == 3 && document.contains("payload") &&
          document.contains("keyId") && document.contains("signature"));
    // The size is that of the rewritten text, not of the bytes received. Non-ASCII characters are
    // escaped, so one "é" counts as six bytes.
    check(json::write(document, json::kSpacedAscii).size() <= kMaxDocument);
    const Value& keys = verifiable_member(given.approved, "commercialPublicKeys");
    const Value& key_id = document.at("keyId");
    if (!key_id.is_string() || !keys.is_object() || !keys.contains(key_id.get<std::string>())) {
      throw Unverifiable();
    }
    const Value& payload = document.at("payload");
    check(payload.is_object());
    // From here on at() cannot fail for these names, and the table rules rely on that for
    // "tableIds".
    for (const std::string& name : FIELDS()) check(payload.contains(name));
    const std::string signature = strict_base64(document.at("signature"));
    check(signature.size() == 64);
    const std::string key = strict_base64(keys.at(key_id.get<std::string>()));
    check(key.size() == 32);
    // The signature is checked over the canonical form of the payload, so the signer must have
    // signed exactly that form.
    if (!ed25519_verifies(key, signature, identity::canonical(payload))) throw Unverifiable();

    const Value& version = payload.at("schema");
    // The signed schema must match the version the caller asked for, so a validly signed document
    // of the other version is still refused.
    check((version.is_number_integer() || version.is_number_unsigned()) &&
          version.get<std::int64_t>() == schema && payload.at("kind") == kKind);
    check(payload.at("audience") == "korvane-zivora-field-installer" &&
          payload.at("product") == "korvane.rur" &&
          json_equal(payload.at("profile"), verifiable_member(given.approved, "profile")));
    for (const char* name : {"bootstrapId", "requestId", "installationId", "actorId", "ownerId"}) {
      check(identifier(payload.at(name)));
    }
    // These ties bind the document to one pending request: a document signed for another nonce or
    // machine key is refused.
    for (const char* name : {"requestId", "requestNonce", "installationId", "machineKeyId"}) {
      check(json_equal(payload.at(name), verifiable_member(given.request, name)));
    }
    check(verifiable_hex64(payload.at("requestNonce")) &&
          verifiable_hex64(payload.at("machineKeyId")));
    check(payload.at("actorId") == Value(given.actor_id) &&
          payload.at("ownerId") == Value(given.actor_id));
    const Value& scope = payload.at("scope");
    check(scope.is_object() && scope.size() == 3 && scope.contains("business_id") &&
          scope.contains("branch_id") && scope.contains("center_id"));
    // All three must be identifiers, but only business and branch are compared with the request's
    // selection. The center's identifier comes from the document itself.
    for (const auto& [name, value] : scope.items()) check(identifier(value));
    const Value& selection = verifiable_member(given.request, "pilotSelection");
    check(selection.is_object() && selection.contains("businessId") &&
          selection.contains("branchId"));
    check(json_equal(scope.at("business_id"), selection.at("businessId")) &&
          json_equal(scope.at("branch_id"), selection.at("branchId")));
    tables(payload, given);
    check(json_equal(payload.at("origins"), verifiable_member(given.approved, "origins")) &&
          json_equal(payload.at("authorityPublicKey"),
                     verifiable_member(given.approved, "authorityPublicKey")));
    // Must precede the int64_t reads below, which count on integers from 1 to 2^53 - 1.
    for (const char* name : {"revision", "epoch", "issuedAt", "expiresAt"}) {
      check(bounded(payload.at(name)));
    }
    const auto issued = payload.at("issuedAt").get<std::int64_t>();
    const auto expires = payload.at("expiresAt").get<std::int64_t>();
    // The start is inclusive and the end exclusive. Issued at 1000 and expiring at 1300, a
    // document passes from 1000 until just before 1300; with an expiry of 1301 it fails at any
    // time, as it spans more than 300.
    check(double(issued) <= given.now && given.now < double(expires) && expires - issued > 0 &&
          expires - issued <= 300);
    // A renewal may repeat the held revision and epoch but not lower them: with revision 7 held, 7
    // and 8 pass and 6 is refused. The signing key must stay the same too.
    if (has_floor(given)) {
      const Value& floor = *given.floor;
      check(json_equal(key_id, verifiable_member(floor, "keyId")) &&
            payload.at("revision").get<std::int64_t>() >=
                verifiable_member(floor, "revision").get<std::int64_t>() &&
            payload.at("epoch").get<std::int64_t>() >=
                verifiable_member(floor, "epoch").get<std::int64_t>());
      for (const char* name : floor_members)
        check(json_equal(payload.at(name), verifiable_member(floor, name)));
    }
    return payload;
  } catch (const BootstrapError&) {
    throw;
  } catch (const std::exception&) {
    // Also catches the JSON library's type errors, so such failures leave as BootstrapError too.
    throw BootstrapError(kUnverified);
  }
}

}  // namespace

const std::set<std::string>& FIELDS() {
  static const std::set<std::string> fields = {
      "schema",         "kind",         "audience",  "product",
      "profile",        "bootstrapId",  "requestId", "requestNonce",
      "installationId", "machineKeyId", "actorId",   "ownerId",
      "scope",          "tableIds",     "origins",   "authorityPublicKey",
      "revision",       "epoch",        "issuedAt",  "expiresAt"};
  return fields;
}

Value verify_bootstrap(const Value& document, const BootstrapCheck& check) {
  return verify(document, check, 1, single_table, {"ownerId", "scope", "tableIds"});
}

// "tableIds" is not among the members kept, so a second-version renewal may change its tables.
Value verify_bootstrap_v2(const Value& document, const BootstrapCheck& check) {
  return verify(document, check, 2, table_list, {"ownerId", "scope"});
}

}  // namespace zivora::field_owner
