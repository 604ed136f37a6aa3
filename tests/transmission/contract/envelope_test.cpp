/*
 * Signs JSON payloads with Key and checks that verify returns the payload or refuses with the
 * expected fault. The refusal table starts from one good envelope and gives verify altered copies
 * of it, other keys' envelopes or altered key records. A helper turns each outcome into one
 * string, so status, code and message are compared together. Other tests cover repeated signing,
 * rebuilding a key from its private bytes, payloads that sign rejects, and the independence of the
 * payload copies.
 */
#include "contract/transmission_contract/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "platform/errors.h"

namespace zivora::contract {
namespace {

using json::Value;

// A key from known private bytes, as a key kept on disk is made.
class StoredKey : public Key {
 public:
  // The using declaration below makes raw_private public here, so a test can read the bytes back
  // and build a second key from them.
  StoredKey(std::string kid, std::string_view raw) : Key(std::move(kid), raw) {}
  using Key::raw_private;
};

// These values have more than one JSON spelling: a fraction, an escaped letter, and nested members
// out of alphabetical order. The test that rewrites the payload's text depends on this.
const Value kPayload = json::parse_strict(
    R"({"kind": "zivora.possession.v1", "issuer": "mini-1", "n": [1, 2.5, "\u00e9"], "nested": {"b": 1, "a": null}})");

// Catches Fault alone, so an error of another type leaves the function and fails the test instead
// of passing for a refusal.
std::string refusal(const Value& document, const Value& public_record, const std::string& kind) {
  try {
    verify(document, public_record, kind);
    return "accepted";
  } catch (const Fault& fault) {
    return std::to_string(fault.status()) + " " + fault.what();
  }
}

// The envelope with its protected header replaced by `header`, written as is.
Value with_header(Value document, const std::string& header_text) {
  // The signature stays the one made for the old header. Such an envelope must be refused at the
  // header, or its answer would be the signature's.
  document["protected"] = b64(header_text);
  return document;
}

TEST(KeyTest, SignsDeterministicallyAnEnvelopeThatVerifies) {
  const Key key("device-1");
  const Value document = key.sign(kPayload);
  EXPECT_EQ(document, key.sign(kPayload));
  EXPECT_EQ(document.size(), 3u);
  // The kid comes from the key and the typ from the payload's kind. The text is compared exactly,
  // so member order and the absence of spaces count.
  EXPECT_EQ(unb64(document["protected"].get<std::string>()),
            R"({"alg":"EdDSA","kid":"device-1","typ":"zivora.possession.v1"})");
  // An Ed25519 signature has 64 bytes, or 512 bits; at 6 bits a character that takes 86 characters
  // without padding.
  EXPECT_EQ(document["signature"].get<std::string>().size(), 86u);
  EXPECT_EQ(verify(document, key.public_record(), "zivora.possession.v1"), kPayload);

  const Value record = key.public_record();
  EXPECT_EQ(record["key_id"], "device-1");
  EXPECT_EQ(record["alg"], "Ed25519");
  EXPECT_EQ(unb64(record["public_key"].get<std::string>()).size(), 32u);
  // A key made from a kid alone gets new bytes each time, so the same name gives another public
  // key.
  EXPECT_NE(Key("device-1").public_record(), record);
}

TEST(KeyTest, KeepsItsKeyAcrossItsRawPrivateBytes) {
  const Key fresh("device-1");
  const StoredKey first("device-1", std::string(32, '\x07'));
  const StoredKey again("device-1", first.raw_private());
  EXPECT_EQ(again.raw_private(), std::string(32, '\x07'));
  EXPECT_EQ(again.public_record(), first.public_record());
  EXPECT_EQ(again.sign(kPayload), first.sign(kPayload));
  EXPECT_THROW(StoredKey("device-1", std::string(31, '\x07')), InvalidValue);
}

TEST(KeyTest, RefusesPayloadsItCannotSign) {
  const Key key("device-1");
  // In order: not an object, no kind, a kind that is not a string, and the integer 2^53, one above
  // the largest integer whose neighbours a double still tells apart.
  const Value refused[] = {
      Value::array(),
      Value::object({{"issuer", "x"}}),
      Value::object({{"kind", 1}}),
      Value::object({{"kind", "k"}, {"n", std::int64_t{9007199254740992}}}),
  };
  for (const auto& payload : refused)
    EXPECT_THROW(key.sign(payload), InvalidValue) << payload.dump();
}

TEST(KeyTest, EnvelopeAndPayloadAreIndependentCopies) {
  const Key key("device-1");
  Value payload = kPayload;
  Value document = key.sign(payload);
  // The envelope must hold its own payload. If it shared this one, verify would meet the new
  // issuer and reject the signature.
  payload["issuer"] = "someone else";
  EXPECT_EQ(verify(document, key.public_record(), "zivora.possession.v1")["issuer"], "mini-1");
  Value returned = verify(document, key.public_record(), "zivora.possession.v1");
  returned["issuer"] = "changed";
  EXPECT_EQ(document["payload"]["issuer"], "mini-1");
}

TEST(VerifyTest, AcceptsAReserializedPayload) {
  const Key key("center-1");
  const Value document = key.sign(kPayload);
  // The text differs in spaces, member order and spelling (1.0 for 1, 25e-1 for 2.5, a plain
  // letter for its escape), but parses to equal values. It is accepted because the signature
  // covers the values' canonical form, not the text received.
  const std::string text =
      R"({"signature": ")" + document["signature"].get<std::string>() +
      R"(", "payload": {"nested": {"a": null, "b": 1.0}, "n": [1, 25e-1, "é"],)" +
      R"( "issuer": "mini\u002d1", "kind": "zivora.possession.v1"}, "protected": ")" +
      document["protected"].get<std::string>() + R"("})";
  EXPECT_EQ(refusal(parse(text), key.public_record(), "zivora.possession.v1"), "accepted");
}

TEST(VerifyTest, AnswersEachRefusalWithItsFault) {
  const Key key("center-1");
  // Same kid but another key pair, so the signature is what tells the two apart.
  const Key impostor("center-1");
  const Value record = key.public_record();
  const Value document = key.sign(kPayload);
  const std::string kind = "zivora.possession.v1";
  const auto changed = [&](const std::function<void(Value&)>& change) {
    Value copy = document;
    change(copy);
    return copy;
  };
  // Used below with the signature "==", which cannot be decoded. The expected answer is "Signature
  // rejected" and not "Invalid encoding", so the key must fail before the signature is decoded.
  Value short_key = record;
  short_key["public_key"] = b64(std::string(31, 'k'));
  Value other_alg = record;
  other_alg["alg"] = "RSA";

  // The expected answers fix the order of the checks: envelope shape, header encoding and JSON,
  // header shape, kid and typ, payload kind, then key and signature. A payload kind changed after
  // signing shows it: the signature no longer fits either, yet the answer is "Wrong document
  // kind".
  const struct {
    const char* what;
    Value document;
    Value record;
    std::string kind;
    std::string answer;
  } cases[] = {
      {"no signature", changed([](Value& d) { d.erase("signature"); }), record, kind,
       "422 INVALID_ARGUMENT: Message does not match envelope"},
      {"a fourth envelope member", changed([](Value& d) { d["extra"] = 1; }), record, kind,
       "422 INVALID_ARGUMENT: Message does not match envelope"},
      {"padded protected",
       changed([](Value& d) { d["protected"] = d["protected"].get<std::string>() + "="; }), record,
       kind, "401 UNAUTHENTICATED: Invalid encoding"},
      {"protected not JSON", with_header(document, "{\"alg\":"), record, kind,
       "422 INVALID_ARGUMENT: Invalid JSON"},
      {"a fourth header member",
       with_header(document,
                   R"({"alg":"EdDSA","kid":"center-1","typ":"zivora.possession.v1","x":1})"),
       record, kind, "422 INVALID_ARGUMENT: Message does not match signed_header"},
      {"another kid", document,
       Value::object({{"key_id", "center-2"}, {"public_key", record["public_key"]}}), kind,
       "401 UNAUTHENTICATED: Wrong signing authority/type"},
      {"another kind in header and payload",
       key.sign(Value::object({{"kind", "zivora.micro-access.v1"}})), record, kind,
       "401 UNAUTHENTICATED: Wrong signing authority/type"},
      {"another kind in the payload only",
       changed([](Value& d) { d["payload"]["kind"] = "zivora.micro-access.v1"; }), record, kind,
       "401 UNAUTHENTICATED: Wrong document kind"},
      {"another key under the same kid", impostor.sign(kPayload), record, kind,
       "401 UNAUTHENTICATED: Signature rejected"},
      {"a changed payload", changed([](Value& d) { d["payload"]["issuer"] = "mini-2"; }), record,
       kind, "401 UNAUTHENTICATED: Signature rejected"},
      {"padded signature",
       changed([](Value& d) { d["signature"] = d["signature"].get<std::string>() + "=="; }), record,
       kind, "401 UNAUTHENTICATED: Invalid encoding"},
      {"31-byte key and a malformed signature", changed([](Value& d) { d["signature"] = "=="; }),
       short_key, kind, "401 UNAUTHENTICATED: Signature rejected"},
      {"key text not base64url", document,
       Value::object({{"key_id", "center-1"}, {"public_key", "a+b"}}), kind,
       "401 UNAUTHENTICATED: Invalid encoding"},
      {"no key text", document, Value::object({{"key_id", "center-1"}}), kind,
       "401 UNAUTHENTICATED: Signature rejected"},
      {"payload outside RFC 8785",
       changed([](Value& d) { d["payload"]["n"] = std::int64_t{9007199254740993}; }), record, kind,
       "401 UNAUTHENTICATED: Signature rejected"},
      {"the record's alg is not examined", document, other_alg, kind, "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.document, c.record, c.kind), c.answer) << c.what;
}

}  // namespace
}  // namespace zivora::contract
