/*
 * Checks how bootstrap documents are judged, with a fixed clock and real Ed25519 signatures made
 * on the spot. A fixture holds the approved values, the installation's request and the signer; it
 * builds a payload that answers the request, signs it and turns the verifier's outcome into a
 * string. Tests alter either the payload before signing, to reach a single rule, or the finished
 * document, to reach the envelope and signature checks. The later tests add the floor, which is
 * the binding already held, and the second payload schema with its table list.
 */
#include "contract/field_owner/bootstrap_verification.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>

#include "common/openssl_ptr.h"
#include "common/random.h"
#include "contract/identity/base64.h"
#include "contract/identity/verify.h"

namespace zivora::field_owner {
namespace {

using json::Value;

// The two messages are asserted separately. A well-formed document that breaks a rule is refused,
// while an unknown key, a signature that does not match or an identifier that cannot be parsed
// gives the unverified text.
constexpr const char* kRefused = "Se rechazó la vinculación de prueba del negocio";
constexpr const char* kUnverified = "No se pudo verificar la vinculación de prueba del negocio";
// Issue time in seconds. The verifier receives `now` as an argument, so results do not depend on
// the machine's clock.
constexpr std::int64_t kIssued = 1800000000;

// Holds one random Ed25519 private key as its 32 raw bytes. Each fixture therefore has its own key
// pair, and its documents verify only against its own `approved` value.
class Signer {
 public:
  Signer() : raw_(random_bytes(32)) {}
  std::string public_base64() const {
    std::string public_key(32, '\0');
    // OpenSSL reads `size` as the capacity of the buffer and writes the key length back, so it
    // must start at 32, the length of a raw Ed25519 public key.
    std::size_t size = 32;
    EVP_PKEY_get_raw_public_key(key().get(), reinterpret_cast<unsigned char*>(public_key.data()),
                                &size);
    return identity::base64_encode(public_key);
  }
  std::string sign(const Value& payload) const {
    // The canonical form is signed, not the text a document is sent in. This lets the reordered
    // payload further down keep its signature.
    const std::string message = identity::canonical(payload);
    auto pkey = key();
    OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    std::string signature(64, '\0');
    std::size_t size = 64;
    // The digest argument must stay null: Ed25519 hashes internally, and OpenSSL refuses a
    // separate digest for it. It also has no update step, so the whole message goes into one
    // EVP_DigestSign call.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get());
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return identity::base64_encode(signature);
  }

 private:
  // Builds a new key object from the raw bytes on each call; the returned pointer owns it and
  // frees it. In `public_base64` the temporary lives until the end of the full expression, long
  // enough for the call that uses it.
  OpensslPtr<EVP_PKEY, EVP_PKEY_free> key() const {
    return OpensslPtr<EVP_PKEY, EVP_PKEY_free>(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_.data()), 32));
  }
  std::string raw_;
};

// Everything one verification needs. Member order matters: `approved` calls `signer` and
// `payload()` reads `approved`, `request` and `actor`, so `signer` has to be declared before
// `approved`.
struct Fixture {
  Signer signer;
  // Must equal the key name under `commercialPublicKeys`; otherwise every document names an
  // unknown key and fails as unverified.
  std::string key_id = "0123456789abcdef";
  std::string actor = uuid4();
  Value approved = {
      {"profile", "FIELD-PILOT-LOOPBACK-PRUEBA"},
      {"commercialPublicKeys", {{"0123456789abcdef", signer.public_base64()}}},
      {"origins",
       {{"commercial", "https://campo.example"}, {"authority", "https://campo.example"}}},
      {"authorityPublicKey", {{"alg", "Ed25519"}, {"key_id", "tx-1"}}}};
  Value request = {{"requestId", uuid4()},
                   {"requestNonce", hex(random_bytes(32))},
                   {"installationId", uuid4()},
                   {"machineKeyId", hex(random_bytes(32))},
                   {"pilotSelection", {{"businessId", uuid4()}, {"branchId", uuid4()}}}};

  // Answers `request` with values the verifier accepts. The bootstrap, center and table
  // identifiers are drawn anew on each call, so two payloads of one fixture differ in scope and
  // tables; a renewal has to copy those from the held one.
  Value payload() const {
    return Value{{"schema", 1},
                 {"kind", "zivora.field-pilot.bootstrap.v1"},
                 {"audience", "korvane-zivora-field-installer"},
                 {"product", "korvane.rur"},
                 {"profile", "FIELD-PILOT-LOOPBACK-PRUEBA"},
                 {"bootstrapId", uuid4()},
                 {"requestId", request.at("requestId")},
                 {"requestNonce", request.at("requestNonce")},
                 {"installationId", request.at("installationId")},
                 {"machineKeyId", request.at("machineKeyId")},
                 {"actorId", actor},
                 {"ownerId", actor},
                 {"scope",
                  {{"business_id", request.at("pilotSelection").at("businessId")},
                   {"branch_id", request.at("pilotSelection").at("branchId")},
                   {"center_id", uuid4()}}},
                 {"tableIds", Value::array({uuid4()})},
                 {"origins", approved.at("origins")},
                 {"authorityPublicKey", approved.at("authorityPublicKey")},
                 {"revision", 3},
                 {"epoch", 2},
                 {"issuedAt", kIssued},
                 {"expiresAt", kIssued + 120}};
  }
  // Signs the payload exactly as given. A payload changed beforehand still carries a matching
  // signature, so a refusal comes from the changed rule and not from the signature.
  Value document(const Value& payload) const {
    return Value{{"payload", payload}, {"keyId", key_id}, {"signature", signer.sign(payload)}};
  }
  // "" when accepted, else the message.
  std::string verdict(const Value& document, double now = kIssued + 1,
                      const Value* floor = nullptr) const {
    try {
      // An accepted payload must come back whole, unknown members included. Only BootstrapError
      // becomes a message; another exception type leaves the helper and fails the test.
      const Value result = verify_bootstrap(document, {approved, request, actor, now, floor});
      EXPECT_EQ(result, document.at("payload"));
      return "";
    } catch (const BootstrapError& error) {
      return error.what();
    }
  }
};

TEST(BootstrapVerificationTest, JudgesEachRuleOfTheSignedPayload) {
  const Fixture f;
  using Change = std::function<void(Value&)>;
  // The value is captured by copy because the change runs later, from the table. Only the pointer
  // to the name is kept, which is enough for string literals.
  auto set = [](const char* name, Value value) {
    return Change([name, value](Value& payload) { payload[name] = value; });
  };
  struct Case {
    const char* name;
    Change change;
    const char* expected;
  };
  // The rows sit on both sides of each limit. A lifetime of 300 s passes, while 301 s and 0 s are
  // refused; revision 9007199254740991 passes, while 0 and one more than the largest are refused.
  // `true` and 1.0 show that a schema equal to 1 in value but of another type does not count.
  const std::vector<Case> cases = {
      {"valid", [](Value&) {}, ""},
      {"extra member kept", set("note", "x"), ""},
      {"schema true", set("schema", true), kRefused},
      {"schema 1.0", set("schema", 1.0), kRefused},
      {"other kind", set("kind", "zivora.other"), kRefused},
      {"other profile", set("profile", "OTRO"), kRefused},
      {"upper-case id", set("bootstrapId", "0F8FAD5B-D9CB-469F-A165-70867728950E"), kRefused},
      {"id without hyphens", set("bootstrapId", "0f8fad5bd9cb469fa16570867728950e"), kRefused},
      {"id in braces", set("bootstrapId", "{0f8fad5b-d9cb-469f-a165-70867728950e}"), kRefused},
      {"id that is no UUID", set("bootstrapId", "abc"), kUnverified},
      {"another nonce", set("requestNonce", hex(random_bytes(32))), kRefused},
      {"another owner", set("ownerId", uuid4()), kRefused},
      {"fourth scope member", [](Value& p) { p["scope"]["x"] = uuid4(); }, kRefused},
      {"center no identifier",
       [](Value& p) { p["scope"]["center_id"] = "ABCDEF00-0000-4000-8000-000000000000"; },
       kRefused},
      {"other business", [](Value& p) { p["scope"]["business_id"] = uuid4(); }, kRefused},
      {"no table", set("tableIds", Value::array()), kRefused},
      {"two tables", set("tableIds", Value::array({uuid4(), uuid4()})), kRefused},
      {"other origins", set("origins", Value{{"commercial", "https://x"}}), kRefused},
      {"revision 0", set("revision", 0), kRefused},
      {"largest revision", set("revision", std::int64_t(9007199254740991)), ""},
      {"revision above", set("revision", std::int64_t(9007199254740992)), kRefused},
      {"lives 300 s", set("expiresAt", kIssued + 300), ""},
      {"lives 301 s", set("expiresAt", kIssued + 301), kRefused},
      {"expires at issue", set("expiresAt", kIssued), kRefused},
      {"missing field", [](Value& p) { p.erase("epoch"); }, kRefused},
  };
  for (const Case& c : cases) {
    // A fresh payload for each row keeps one change from leaking into the next.
    Value payload = f.payload();
    c.change(payload);
    EXPECT_EQ(f.verdict(f.document(payload)), c.expected) << c.name;
  }
}

TEST(BootstrapVerificationTest, ChecksTheEnvelopeSignatureAndTime) {
  const Fixture f;
  const Value good = f.document(f.payload());
  // The window includes the issue second and excludes the expiry: 1800000000 passes, 1800000120 is
  // already too late and 1799999999 too early.
  EXPECT_EQ(f.verdict(good, kIssued), "");
  EXPECT_EQ(f.verdict(good, kIssued + 120), kRefused);
  EXPECT_EQ(f.verdict(good, kIssued - 1), kRefused);

  // The signature covers only the payload and is still intact here, so the refusal comes from the
  // envelope having a fourth member.
  Value extra = good;
  extra["note"] = 1;
  EXPECT_EQ(f.verdict(extra), kRefused);
  Value unknown_key = good;
  unknown_key["keyId"] = "fedcba9876543210";
  EXPECT_EQ(f.verdict(unknown_key), kUnverified);
  // 64 signature bytes make 88 base64 characters ending in two padding signs. The strings are a
  // trailing space (89), the padding cut off (86) and a foreign character at the right length
  // (88); none may be decoded leniently.
  for (const std::string& signature : {good.at("signature").get<std::string>() + " ",
                                       good.at("signature").get<std::string>().substr(0, 86),
                                       std::string("*") + std::string(87, 'A')}) {
    Value broken = good;
    broken["signature"] = signature;
    EXPECT_EQ(f.verdict(broken), kUnverified) << signature;
  }
  Value short_signature = good;
  // Sound base64 of 63 bytes is refused for its length. The 64-byte value below has the right
  // length, reaches the signature check and fails there, hence the other message.
  short_signature["signature"] = identity::base64_encode(std::string(63, 'x'));
  EXPECT_EQ(f.verdict(short_signature), kRefused);
  Value wrong_signature = good;
  wrong_signature["signature"] = identity::base64_encode(std::string(64, 'x'));
  EXPECT_EQ(f.verdict(wrong_signature), kUnverified);

  // The signature covers the canonical form: order does not matter, any
  // changed value does, also outside the known fields.
  Value reordered = good;
  Value backwards = Value::object();
  const Value payload = good.at("payload");
  // Names are collected first and then inserted last to first, with the original signature left in
  // place.
  std::vector<std::string> names;
  for (const auto& [name, value] : payload.items()) names.push_back(name);
  for (auto name = names.rbegin(); name != names.rend(); ++name)
    backwards[*name] = payload.at(*name);
  reordered["payload"] = backwards;
  EXPECT_EQ(f.verdict(reordered), "");
  Value changed = good;
  // Revision 4 would be allowed in itself, the original being 3, so only the signature can reject
  // it.
  changed["payload"]["revision"] = 4;
  EXPECT_EQ(f.verdict(changed), kUnverified);

  // The size limit is measured in the default layout.
  Value padded_payload = f.payload();
  // The document is measured with an empty pad, and each ASCII `p` then adds one byte. The
  // signature keeps its 88 characters whatever it signs, so a base of 1500 bytes would need 64036
  // letters to reach 65536.
  padded_payload["pad"] = "";
  const std::size_t base = json::write(f.document(padded_payload), json::kSpacedAscii).size();
  padded_payload["pad"] = std::string(65536 - base, 'p');
  const Value at_limit = f.document(padded_payload);
  // Confirms the arithmetic first; without it the two verdicts could pass at sizes away from the
  // limit.
  ASSERT_EQ(json::write(at_limit, json::kSpacedAscii).size(), 65536u);
  EXPECT_EQ(f.verdict(at_limit), "");
  padded_payload["pad"] = std::string(65537 - base, 'p');
  EXPECT_EQ(f.verdict(f.document(padded_payload)), kRefused);
}

TEST(BootstrapVerificationTest, AcceptsOnlyARenewalOfTheHeldBinding) {
  const Fixture f;
  const Value held = f.payload();
  // The floor has the shape of a held payload plus the `keyId` of the key that signed it.
  Value floor = held;
  floor["keyId"] = f.key_id;
  // Starts from a new payload and copies the members a renewal must keep. The named member is set
  // last, so it can override a copied one, as the `tableIds` case does.
  auto renewal = [&](const char* name, const Value& value) {
    Value payload = f.payload();
    for (const char* kept : {"ownerId", "scope", "tableIds"}) payload[kept] = held.at(kept);
    payload[name] = value;
    return f.verdict(f.document(payload), kIssued + 1, &floor);
  };
  // The held binding has revision 3 and epoch 2. An equal or higher revision passes, 2 falls below
  // the floor, and epoch 1 is refused although the revision is equal.
  EXPECT_EQ(renewal("revision", 3), "");
  EXPECT_EQ(renewal("revision", 9), "");
  EXPECT_EQ(renewal("revision", 2), kRefused);
  EXPECT_EQ(renewal("epoch", 1), kRefused);
  EXPECT_EQ(renewal("tableIds", Value::array({uuid4()})), kRefused);
  // The held payload itself is presented again, so the differing key identifier is the only
  // possible cause.
  Value other_key = floor;
  other_key["keyId"] = "1111111111111111";
  EXPECT_EQ(f.verdict(f.document(held), kIssued + 1, &other_key), kRefused);
  // A floor that lacks a member fails as unverified; it is not treated as if nothing were held.
  Value no_epoch = floor;
  no_epoch.erase("epoch");
  EXPECT_EQ(f.verdict(f.document(held), kIssued + 1, &no_epoch), kUnverified);
  // An empty object does count as no floor: the payload has another center and table, yet it
  // passes.
  const Value empty = Value::object();
  EXPECT_EQ(f.verdict(f.document(f.payload()), kIssued + 1, &empty), "");
}

TEST(BootstrapVerificationTest, SecondVersionBindsTheRequestedTables) {
  Fixture f;
  const std::string table = uuid4();
  const std::string pilot = uuid4();
  f.request["pilotId"] = pilot;
  f.request["purpose"] = "table";
  f.request["selectedTableId"] = table;
  // Builds a schema 2 payload whose pilot, purpose and selected table repeat what was put in
  // `f.request`. `tables` and `ids` are separate arguments so that a case can make them disagree.
  auto second = [&](const Value& tables, const Value& ids) {
    Value payload = f.payload();
    payload["schema"] = 2;
    payload["tables"] = tables;
    payload["tableIds"] = ids;
    payload["pilotId"] = pilot;
    payload["purpose"] = "table";
    payload["selectedTableId"] = table;
    return payload;
  };
  // Reads `f.request` at each call, so later edits to the request take effect. The version
  // argument picks the verifier; its result is dropped because only acceptance or the message
  // matters.
  auto verdict = [&](const Value& payload, const char* version = "2") {
    try {
      const Value document = f.document(payload);
      std::string(version) == "2"
          ? verify_bootstrap_v2(document, {f.approved, f.request, f.actor, kIssued + 1})
          : verify_bootstrap(document, {f.approved, f.request, f.actor, kIssued + 1});
      return std::string();
    } catch (const BootstrapError& error) {
      return std::string(error.what());
    }
  };
  const Value one = Value::array({Value{{"tableId", table}, {"name", "Mesa 2"}}});
  EXPECT_EQ(verdict(second(one, Value::array({table}))), "");
  // The first-version verifier refuses the schema 2 document that the line above accepts.
  EXPECT_EQ(verdict(second(one, Value::array({table})), "1"), kRefused);
  // `tableIds` has to name the tables listed in `tables`. In the next case the two agree, but the
  // table is not the one the request selected.
  EXPECT_EQ(verdict(second(one, Value::array({uuid4()}))), kRefused);
  const std::string other = uuid4();
  EXPECT_EQ(verdict(second(Value::array({Value{{"tableId", other}}}), Value::array({other}))),
            kRefused);
  EXPECT_EQ(verdict(second(Value::array(), Value::array())), kRefused);
  Value center = second(Value::array({Value{{"tableId", table}}, Value{{"tableId", other}}}),
                        Value::array({table, other}));
  EXPECT_EQ(verdict(center), kRefused);  // a table computer gets one table
  // Request and payload must change together: a center selects no single table, so both carry a
  // null selection and the two tables are then accepted.
  f.request["purpose"] = "center";
  f.request["selectedTableId"] = nullptr;
  center["purpose"] = "center";
  center["selectedTableId"] = nullptr;
  EXPECT_EQ(verdict(center), "");
  // Both lists get the repeated identifier, so they still agree with each other and only the
  // duplicate is left to refuse.
  center["tables"][1]["tableId"] = table;
  center["tableIds"][1] = table;
  EXPECT_EQ(verdict(center), kRefused);  // the same table twice
}

}  // namespace
}  // namespace zivora::field_owner
