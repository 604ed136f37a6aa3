/*
 * Drives the table's media bridge as a Center would: two parent grants and a signed proof open a
 * channel, the channel admits single reads and controls, and an admitted request yields a guard
 * that is called again as blocks are delivered. The fixture's helpers ask for a challenge, sign a
 * proof bound to the request, and hand both in. Results are compared as fault text, with
 * "accepted" for a call that raised nothing, so an expected string also fixes which check answers
 * first when several could. Tests move the authority's time with skip_ and advance to reach the
 * exact second at which something ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "center/bridge/bridge_fixture.h"
#include "contract/transmission_bridge/transmission_bridge.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"

namespace zivora::transmission_bridge {
namespace {

using authority::fault_of;
using json::Value;

const std::string kPrepare = "/api/v1/obs-local/prepare";

// Keeps the members in the order the object holds them, so a comparison with a list checks that no
// member is added, lost or moved.
std::vector<std::string> names(const Value& object) {
  std::vector<std::string> found;
  for (const auto& [name, value] : object.items()) found.push_back(name);
  return found;
}

// The pattern has to cover the whole path. A part number takes 10 to 14 digits: 0000000001 and
// 12345678901234 sit on the two limits.
TEST(ReadPaths, OnlyTheMediaFormsMatchWhole) {
  for (const std::string path :
       {"state", "buffer", "frame.jpg", "buffer/0123456789abcdef01234567.webm",
        "clip/0b6f3c1a-5d7e-4f3a-9c2b-1e8d7a6f5c4b.webm", "live/live.m3u8",
        "live/part-0000000001.ts", "live/part-12345678901234.ts"})
    EXPECT_TRUE(std::regex_match(path, READ)) << path;
  // Most of these sit one step outside an accepted form: upper-case hex, a last UUID group of 11
  // digits, part numbers of 9 and 15 digits, and a newline or slash added to state.
  for (const std::string path :
       {"control", "tls-info", "prepare", "buffer/0123456789ABCDEF01234567.webm",
        "clip/0b6f3c1a-5d7e-4f3a-9c2b-1e8d7a6f5c4.webm", "live/part-123456789.ts",
        "live/part-123456789012345.ts", "state\n", "/state", "state/", "buffer/../state"})
    EXPECT_FALSE(std::regex_match(path, READ)) << path;
}

// Consuming compares the proof with the received request before it retires the challenge. That
// order lets one honest proof run through several refusals and still be accepted once.
TEST_F(BridgeTest, AProofServesOneExactRequestOverItsOwnChallenge) {
  const Value body = {{"operation_id", "op-1"}, {"value", 3}};
  const Value context = {{"instance_id", "execution-1"}, {"session_id", "session-1"}};
  const http::Headers sent = {{"Content-Type", "application/json"}, {"Origin", "https://c"}};
  // These are the headers as the proof signs them, with lower-case names. The request sends
  // Content-Type and Origin, so the match must not depend on the case of a name.
  const Value bound = {{"content-type", "application/json"}, {"origin", "https://c"}};
  // The bridge's steps run under the authority's lock; asking for a
  // challenge takes it itself.
  const Value root = [&] {
    // The lambda releases the lock as soon as the root is read. Holding it through the test would
    // collide with the later calls that take it again.
    platform::LockGuard hold(authority_->lock());
    return bridge_->parents(center_.parent, center_.access).root();
  }();
  // Presents a proof with a request that may differ from the signed one in body, headers or
  // target. The defaults give the honest headers and target, so a call names just what it changes.
  const auto check = [&](const std::string& proof, const std::optional<Value>& received,
                         const http::Headers& headers = {{"Content-Type", "application/json"},
                                                         {"Origin", "https://c"}},
                         const std::string& target = kPrepare) {
    return fault_of([&] {
      platform::LockGuard hold(authority_->lock());
      consume(*authority_, root, contract::parse(contract::unb64(proof)), "POST", target, received,
              headers, context);
    });
  };

  // A corrected proof may still use the challenge a refused one left open.
  const std::string honest = prove("POST", kPrepare, body, context, bound);
  // Only value changes, from 3 to 4; the operation_id stays the same. The refusal therefore comes
  // from the digest of the body.
  const Value wrong_body = {{"operation_id", "op-1"}, {"value", 4}};
  EXPECT_EQ(check(honest, wrong_body), "401 UNAUTHENTICATED Bridge proof mismatch");
  EXPECT_EQ(check(honest, body, sent, "/api/v1/obs-local/release"),
            "401 UNAUTHENTICATED Bridge proof mismatch");
  // The proof binds an Origin that this request does not carry, so leaving out a signed header is
  // refused like changing one.
  EXPECT_EQ(check(honest, body, {{"Content-Type", "application/json"}}),
            "401 UNAUTHENTICATED Bridge proof mismatch");
  // Two spellings of one header have no single value to compare. This is refused as ambiguous even
  // though both carry the same value.
  EXPECT_EQ(check(honest, body,
                  {{"Content-Type", "application/json"},
                   {"content-type", "application/json"},
                   {"Origin", "https://c"}}),
            "401 UNAUTHENTICATED Ambiguous header");
  EXPECT_EQ(check(honest, body), "accepted");
  // Success retires the nonce, so the identical request cannot be served a second time.
  EXPECT_EQ(check(honest, body), "401 UNAUTHENTICATED Bridge nonce retired");

  // Without a body the proof binds empty input and no operation; with {}
  // the two bytes "{}" and still no operation.
  EXPECT_EQ(check(prove("POST", kPrepare, std::nullopt, context, bound), std::nullopt), "accepted");
  EXPECT_EQ(check(prove("POST", kPrepare, Value::object(), context, bound), Value::object()),
            "accepted");
  // Here the signer hashed the two bytes of {} and the request has no bytes at all. Treating an
  // empty object as no body would let this pass.
  EXPECT_EQ(check(prove("POST", kPrepare, Value::object(), context, bound), std::nullopt),
            "401 UNAUTHENTICATED Bridge proof mismatch");
  EXPECT_EQ(check(prove("POST", kPrepare, std::nullopt, context), std::nullopt, {}), "accepted");

  // A proof that matches the request but whose challenge was asked for
  // another target.
  EXPECT_EQ(check(prove("POST", "/api/v1/obs-local/release", body, context, bound,
                        {{"target", kPrepare}}),
                  body),
            "401 UNAUTHENTICATED Bridge challenge mismatch");

  // Altered, re-signed or foreign envelopes.
  const Value envelope =
      contract::parse(contract::unb64(prove("POST", kPrepare, body, context, bound)));
  // Has the key id of the Center's control key but a key pair of its own. It passes the check by
  // name and fails at the signature.
  const contract::Key same_name(center_.control_key->kid());
  // Differs in its key id as well, so it is refused by name before the signature matters.
  const contract::Key stranger("center-stranger");
  // Each change starts from a copy of the same valid envelope, so no case inherits the damage of
  // an earlier one.
  const auto altered = [&](const std::function<void(Value&)>& change) {
    Value copy = envelope;
    change(copy);
    return contract::b64(contract::canonical(copy));
  };
  // The expected texts show the order of the checks: the envelope's members, then the key id and
  // type, then the signature, then the payload's members.
  for (const auto& [proof, expected] : std::vector<std::pair<std::string, std::string>>{
           {altered([](Value& e) { e["payload"]["nonce"] = "AAAA"; }),
            "401 UNAUTHENTICATED Signature rejected"},
           {altered([](Value& e) { e["signature"] = contract::b64(std::string(64, 'x')); }),
            "401 UNAUTHENTICATED Signature rejected"},
           {altered([&](Value& e) { e = same_name.sign(e.at("payload")); }),
            "401 UNAUTHENTICATED Signature rejected"},
           {altered([&](Value& e) { e = stranger.sign(e.at("payload")); }),
            "401 UNAUTHENTICATED Wrong signing authority/type"},
           {altered([](Value& e) { e.erase("signature"); }),
            "422 INVALID_ARGUMENT Message does not match envelope"},
           {altered([&](Value& e) {
              // The control key signs the extended payload itself, so the signature holds and only
              // the fixed member list of a proof can refuse it.
              Value payload = e.at("payload");
              payload["extra"] = 1;
              e = center_.control_key->sign(payload);
            }),
            "422 INVALID_ARGUMENT Message does not match proof"},
       })
    EXPECT_EQ(check(proof, body), expected);
  EXPECT_EQ(fault_of([] { contract::parse(contract::unb64("")); }),
            "422 INVALID_ARGUMENT Invalid JSON");
  // Re-encoding the untouched envelope works. This shows that the refusals above came from the
  // changes and that none of them used up the challenge.
  EXPECT_EQ(check(contract::b64(contract::canonical(envelope)), body), "accepted");

  // A challenge lasts 60 seconds.
  const std::string late = prove("POST", kPrepare, body, context, bound);
  *skip_ = 60;
  // Exactly 60 seconds later is already too late: the last moment of the lifetime is not part of
  // it.
  EXPECT_EQ(check(late, body), "401 UNAUTHENTICATED Bridge nonce retired");
}

// A request with bad fields must be answered for its fields, even when its grants are bad too. The
// headers are empty, so no proof takes part in these answers.
TEST_F(BridgeTest, AnOpenRequestIsCheckedWholeBeforeAnyGrant) {
  const Value good = open_body();
  // The parent is emptied first and the named member set afterwards. An answer that names the
  // field therefore shows that the field was judged before the grant.
  const auto with = [&](const std::string& name, const Value& value) {
    Value body = good;
    body["parent"] = Value::object();  // would fail the grant check
    body[name] = value;
    return body;
  };
  // Has a member too few, where the seventh case has one too many. The set of members must match
  // exactly.
  Value without = with("parent", Value::object());
  without.erase("session_id");
  // An operation id takes 3 to 128 characters: ab with 2 and the string of 129 are refused here,
  // while abc and the string of 128 pass further down. It may not start with a dot or a dash, and
  // a trailing newline counts as a character.
  for (const auto& [body, expected] : std::vector<std::pair<Value, std::string>>{
           {with("seventh", 7), "Bridge open fields"},
           {without, "Bridge open fields"},
           {Value::object(), "Bridge open fields"},
           {with("operation_id", "ab"), "Bridge operation"},
           {with("operation_id", std::string(129, 'a')), "Bridge operation"},
           {with("operation_id", ".abc"), "Bridge operation"},
           {with("operation_id", "-abc"), "Bridge operation"},
           {with("operation_id", "ab c"), "Bridge operation"},
           {with("operation_id", "abc\n"), "Bridge operation"},
           {with("operation_id", 123), "Bridge operation"},
           {with("action", ""), "Bridge action"},
           {with("action", "media.other"), "Bridge action"},
           {with("instance_id", "x"), "Bridge context"},
           {with("session_id", Value()), "Bridge context"},
       })
    EXPECT_EQ(fault_of([&] { bridge_->open(viewer(), body, {}); }),
              "422 INVALID_ARGUMENT " + expected)
        << body.dump();

  // Grants of any other shape are refused as documents.
  for (const Value& document : {Value("x"), Value(1), Value::array({1}), Value::object()}) {
    // The parent stays valid and the proof is made for this very body, so the access document is
    // the one thing wrong. Only the status is compared, since the message varies with the shape.
    Value body = open_body();
    body["access"] = document;
    EXPECT_EQ(fault_of([&] { bridge_->open(viewer(), body, open_headers(body)); }).substr(0, 4),
              "422 ")
        << document.dump();
  }

  // The forms that pass reach the grants.
  for (const auto& [name, value] : std::vector<std::pair<std::string, Value>>{
           {"operation_id", "abc"},
           {"operation_id", std::string(128, 'a')},
           {"instance_id", "execution-0b6f3c1a-5d7e-4f3a-9c2b-1e8d7a6f5c4b"}})
    EXPECT_EQ(fault_of([&] { bridge_->open(viewer(), with(name, value), {}); }).substr(0, 4),
              "422 ")
        << name;
}

// The Center relies on this acknowledgment to know which channel it holds, for which request and
// until when. Each of these is traced back to the body, the proof or the grants.
TEST_F(BridgeTest, TheAcknowledgmentIsSignedForTheCenterAndNamesTheChannel) {
  const Value body = open_body();
  // The headers are made before the open so that the proof inside them can be decoded and its
  // challenge members compared with those the acknowledgment repeats.
  const http::Headers headers = open_headers(body);
  const Value proof = contract::parse(contract::unb64(headers.value("X-Zivora-Proof")));
  // Read before the open, and read again after it, to enclose the moment at which the channel got
  // its expiry.
  const double before = authority_->clock()->now();
  const Value envelope = bridge_->open(viewer(), body, headers).at("ack");
  const Value ack =
      contract::verify(envelope, table_.key->public_record(), "zivora.private-channel-ack.v1");

  // The list is exact, order included, so a new member in the acknowledgment has to be added here
  // too.
  EXPECT_EQ(names(ack), (std::vector<std::string>{
                            "kind", "issuer", "audience", "scope", "operation_id", "request_sha256",
                            "challenge_id", "nonce", "request_id", "issued_at", "expires_at",
                            "binding_sha256", "context", "binding", "parent", "access"}));
  EXPECT_EQ(ack.at("issuer"), table_.device_id);
  EXPECT_EQ(ack.at("audience"), center_.device_id);
  EXPECT_EQ(ack.at("scope"), authority::test_scope());
  EXPECT_EQ(ack.at("operation_id"), body.at("operation_id"));
  // Ties the acknowledgment to one request: the digest is taken over the canonical form of the
  // whole body, not over the text that was sent.
  EXPECT_EQ(ack.at("request_sha256"), contract::digest(contract::canonical(body)));
  for (const char* member : {"challenge_id", "nonce", "request_id"})
    EXPECT_EQ(ack.at(member), proof.at("payload").at(member)) << member;
  EXPECT_EQ(ack.at("binding_sha256"), contract::digest(contract::canonical(authority_->binding())));
  EXPECT_EQ(ack.at("binding"), table_.reference());
  EXPECT_EQ(ack.at("parent").at("sha256"), contract::digest(contract::canonical(center_.parent)));
  EXPECT_EQ(ack.at("access").at("grant_id"), "grant-output");
  // The channel lasts 30 seconds, whole seconds in the acknowledgment.
  const auto expires_at = ack.at("expires_at").get<std::int64_t>();
  // The expiry is rounded down to a whole second. A channel opened at 100.9 ends at 130.9 and is
  // announced as 130, so both limits are rounded down as well.
  EXPECT_GE(expires_at, std::int64_t(std::floor(before + 30)));
  EXPECT_LE(expires_at, std::int64_t(std::floor(authority_->clock()->now() + 30)));
  const Value& context = ack.at("context");
  EXPECT_EQ(names(context),
            (std::vector<std::string>{"channel_id", "instance_id", "session_id", "revision",
                                      "local_deny_revision", "output_id", "action"}));
  EXPECT_EQ(context.at("channel_id").get<std::string>().size(), 8u + 36u);
  EXPECT_EQ(context.at("instance_id"), body.at("instance_id"));
  EXPECT_EQ(context.at("output_id"), "output-1");
  EXPECT_EQ(context.at("revision"), 1);
  EXPECT_EQ(context.at("local_deny_revision"), 0);

  // Altered acknowledgments fail the Center's check.
  const auto verify_altered = [&](const std::function<void(Value&)>& change, const Value& key) {
    // Changes a copy, so each case starts from the envelope as the table signed it.
    Value copy = envelope;
    change(copy);
    return fault_of([&] { contract::verify(copy, key, "zivora.private-channel-ack.v1"); });
  };
  const Value table_key = table_.key->public_record();
  EXPECT_EQ(verify_altered([](Value& e) { e["payload"]["expires_at"] = 1; }, table_key),
            "401 UNAUTHENTICATED Signature rejected");
  EXPECT_EQ(verify_altered([](Value& e) { e["payload"]["context"]["action"] = "media.replay"; },
                           table_key),
            "401 UNAUTHENTICATED Signature rejected");
  // Nothing is changed here. The message is merely checked against the Center's key, whose id
  // differs from the one the envelope names.
  EXPECT_EQ(verify_altered([](Value&) {}, center_.control_key->public_record()),
            "401 UNAUTHENTICATED Wrong signing authority/type");
  // Signature and key are right, but another message type is asked for. A signed acknowledgment
  // must not pass as a possession proof.
  EXPECT_EQ(fault_of([&] { contract::verify(envelope, table_key, "zivora.possession.v1"); }),
            "401 UNAUTHENTICATED Wrong signing authority/type");
}

// The operation id makes opening repeatable: a Center that lost the answer asks again and gets the
// same channel instead of a second one.
TEST_F(BridgeTest, ARepeatedOperationGetsItsChannelAgainUntilItIsReplaced) {
  const Value body = open_body();
  const Value first = open(viewer(), body);
  const Value again = open(viewer(), body);
  // The channel's own data stays as it was, including the expiry, so repeating an operation does
  // not lengthen a channel.
  for (const char* member : {"context", "expires_at", "parent", "access", "binding"})
    EXPECT_EQ(again.at(member), first.at(member)) << member;
  // Each attempt still needs a fresh challenge; only the operation is repeated, not the proof.
  EXPECT_NE(again.at("nonce"), first.at("nonce"));
  EXPECT_NE(again.at("challenge_id"), first.at("challenge_id"));

  Value other = body;
  // The operation id stays and the action changes. Returning the old channel would answer a
  // question that was not asked, so this is a conflict.
  other["action"] = "media.replay";
  EXPECT_EQ(fault_of([&] { open(viewer(), other); }),
            "409 OPERATION_CONFLICT Bridge operation changed");
  // The operation also belongs to the grant that started it: another viewer with the same body
  // does not receive its channel.
  EXPECT_EQ(fault_of([&] { open(viewer("viewer-2"), body); }),
            "409 OPERATION_CONFLICT Bridge operation changed");

  // A new live channel of the grant replaces the first one, and the first
  // operation no longer answers.
  open(viewer(), open_body());
  // Repeating the replaced operation must not bring its channel back, or two retrying Centers
  // could keep pushing each other out.
  EXPECT_EQ(fault_of([&] { open(viewer(), body); }), "403 GRANT_REVOKED Bridge channel retired");
}

TEST_F(BridgeTest, ChannelsLastThirtySecondsAndSixtyFourAtMost) {
  std::vector<Value> acks;
  // Each viewer has a grant of its own, since a second live open under one grant would replace the
  // first and the count would stay at 1.
  for (int i = 0; i < 64; ++i)
    acks.push_back(open(viewer("viewer-" + std::to_string(i)), open_body()));
  EXPECT_EQ(fault_of([&] { open(viewer("viewer-64"), open_body()); }),
            "429 RATE_LIMITED Bridge channel capacity");
  // A grant's new channel replaces its own, so it never counts twice.
  open(viewer("viewer-0"), open_body());
  // A channel is refused at 30 seconds, and expired ones make room.
  const Value& live = acks[1];
  // The second channel is used because viewer-0's first one has just been replaced. The call
  // passes simply by raising nothing.
  bridge_->current(live.at("context").at("channel_id").get<std::string>(), viewer("viewer-1"));
  advance(30);
  EXPECT_EQ(fault_of([&] {
              bridge_->current(live.at("context").at("channel_id").get<std::string>(),
                               viewer("viewer-1"));
            }),
            "403 GRANT_REVOKED Bridge channel retired");
  // The open that was refused at 64 channels now succeeds without anyone closing one, because the
  // expired ones no longer count.
  open(viewer("viewer-64"), open_body());
}

TEST_F(BridgeTest, ParentsMustBeThisCentersAgentAndOutputForThisTable) {
  // Both documents are valid in themselves but sit in each other's place, so the refusal names
  // their purpose and not their scope.
  Value swapped = open_body();
  std::swap(swapped["parent"], swapped["access"]);
  EXPECT_EQ(fault_of([&] { open(viewer(), swapped); }),
            "403 FORBIDDEN Bridge parent purposes rejected");
  const auto with_access = [&](const Value& changes) {
    Value body = open_body();
    body["access"] = center_.grant("output", changes);
    return body;
  };
  // Each grant changes one top-level member: the delegation, the bound table, the permissions or
  // the audience. These four opens and the swapped one ask for five challenges, the number counted
  // at the end.
  for (const Value& changes :
       {Value{{"delegation",
               {{"center_key_id", "center-other"},
                {"allowed_audiences", Value::array({table_.audience})}}}},
        Value{{"table_bindings", Value::array({{{"table_id", "table-2"},
                                                {"installation_id", table_.installation},
                                                {"device_id", table_.device_id},
                                                {"binding_revision", 1}}})}},
        Value{{"permissions", Value::array({"broadcast.view"})}},
        Value{{"audience", Value::array({"zivora-center:center-1"})}}})
    EXPECT_EQ(fault_of([&] { open(viewer(), with_access(changes)); }),
              "403 SCOPE_MISMATCH Bridge parent scope rejected")
        << changes.dump();
  // Refused before the proof: every challenge is still open.
  EXPECT_EQ(authority_->nonces().size(), 5u);
}

// A read needs a live channel of the same grant, a permitted path and documents made for that one
// request.
TEST_F(BridgeTest, MediaReadsAreAdmittedOnlyOnTheirChannelWithFreshDocuments) {
  const Value live = open(viewer(), open_body());
  const Value replay = open(viewer(), open_body("media.replay"));
  const auto authorize = [&](const std::string& method, const std::string& relative,
                             const http::Headers& headers,
                             const std::optional<Value>& body = std::nullopt) {
    return fault_of(
        [&] { bridge_->authorize(viewer(), method, std::string(BASE) + relative, body, headers); });
  };

  EXPECT_EQ(authorize("GET", "state", {}), "403 GRANT_REVOKED Bridge channel retired");
  EXPECT_EQ(fault_of([&] {
              // The headers are good for the channel's own viewer. Another grant gets the same
              // answer as for a channel that has ended.
              bridge_->authorize(viewer("viewer-2"), "GET", std::string(BASE) + "state",
                                 std::nullopt, read_headers(live, "state"));
            }),
            "403 GRANT_REVOKED Bridge channel retired");

  // Kept and sent twice: the first read consumes its nonce, so the second is refused although
  // nothing in it changed.
  const http::Headers state = read_headers(live, "state");
  EXPECT_EQ(authorize("GET", "state", state), "accepted");
  EXPECT_EQ(authorize("GET", "state", state), "401 UNAUTHENTICATED Nonce expired or consumed");
  for (const std::string relative :
       {"buffer", "frame.jpg", "live/live.m3u8", "live/part-0000000001.ts",
        "buffer/0123456789abcdef01234567.webm"})
    EXPECT_EQ(authorize("GET", relative, read_headers(live, relative)), "accepted") << relative;
  const std::string clip = "clip/0b6f3c1a-5d7e-4f3a-9c2b-1e8d7a6f5c4b.webm";
  // A stored clip may be read on both kinds of channel, while the live playlist is kept from the
  // replay channel.
  EXPECT_EQ(authorize("GET", clip, read_headers(replay, clip)), "accepted");
  EXPECT_EQ(authorize("GET", clip, read_headers(live, clip)), "accepted");
  EXPECT_EQ(authorize("GET", "live/live.m3u8", read_headers(replay, "live/live.m3u8")),
            "403 FORBIDDEN Live HLS requires a live channel");

  // The headers are made for state, a permitted path, so it is the path asked for that causes the
  // refusal.
  for (const std::string relative :
       {"control", "tls-info", "buffer/0123456789ABCDEF01234567.webm",
        "clip/0b6f3c1a-5d7e-4f3a-9c2b-1e8d7a6f5c4.webm", "live/part-123456789.ts", "state\n"})
    EXPECT_EQ(authorize("GET", relative, read_headers(live, "state")),
              "403 FORBIDDEN Bridge control rejected")
        << relative;
  // Reading state is allowed with GET, yet a POST to it is refused: the paths for reads and for
  // controls are separate lists.
  for (const std::string relative : {"control", "state"})
    EXPECT_EQ(authorize("POST", relative, control_headers(live, relative, Value::object()),
                        Value::object()),
              "403 FORBIDDEN Bridge control rejected")
        << relative;

  // An absent header is read as empty text and fails as JSON, so it gets a 422 and not a
  // permission error.
  http::Headers no_micro = read_headers(live, "state");
  no_micro.remove("X-Zivora-Micro");
  EXPECT_EQ(authorize("GET", "state", no_micro), "422 INVALID_ARGUMENT Invalid JSON");
  // The encoding is unpadded, and an added equals sign is refused rather than ignored. One proof
  // thus has a single written form.
  http::Headers padded = read_headers(live, "state");
  padded.set("X-Zivora-Proof", padded.value("X-Zivora-Proof") + "=");
  EXPECT_EQ(authorize("GET", "state", padded), "401 UNAUTHENTICATED Invalid encoding");
  // Both Range headers carry the same value and are still refused, because names are compared
  // without case and a signed header may occur once.
  http::Headers twice = read_headers(live, "state");
  twice.add("Range", "bytes=0-1").add("range", "bytes=0-1");
  EXPECT_EQ(authorize("GET", "state", twice), "401 UNAUTHENTICATED Ambiguous signed header");
}

TEST_F(BridgeTest, ControlsNeedTheRecordingPermissionAndAFreshProof) {
  const Value plain = open(viewer(), open_body());
  // Counted before the refused control to show afterwards whether that control used up its
  // challenge.
  const std::size_t open_challenges = authority_->nonces().size();
  // The missing permission is noticed before the proof is consumed, so the challenge made for this
  // request stays open and the count grows by 1.
  EXPECT_EQ(fault_of([&] {
              bridge_->authorize(viewer(), "POST", kPrepare, Value::object(),
                                 control_headers(plain, "prepare", Value::object()));
            }),
            "403 FORBIDDEN Recording permission required");
  EXPECT_EQ(authority_->nonces().size(), open_challenges + 1);

  // The permission for controls comes from the grant, not from the action: the channel opened with
  // it below is an ordinary live one.
  const Value control = center_.grant(
      "center", {{"permissions", Value::array({"broadcast.view", "broadcast.output.read",
                                               "broadcast.replay.control"})}});
  const Value ack = open(viewer(), open_body("media.live", control));
  const http::Headers headers = control_headers(ack, "prepare", Value::object());
  // The returned guard is what the caller asks again while it carries out the request; it holds as
  // long as the channel and its grants do.
  const auto guard = bridge_->authorize(viewer(), "POST", kPrepare, Value::object(), headers);
  EXPECT_TRUE(guard());
  EXPECT_EQ(
      fault_of([&] { bridge_->authorize(viewer(), "POST", kPrepare, Value::object(), headers); }),
      "401 UNAUTHENTICATED Bridge nonce retired");
  // The challenge is already used, yet the answer is a mismatch: the target is compared first, and
  // the proof names prepare, not release.
  EXPECT_EQ(fault_of([&] {
              bridge_->authorize(viewer(), "POST", std::string(BASE) + "release", Value::object(),
                                 headers);
            }),
            "401 UNAUTHENTICATED Bridge proof mismatch");
}

// Authorizing once is not enough for a long delivery, so the guard looks at the channel again on
// each call.
TEST_F(BridgeTest, ASecondLiveOpenEndsTheFirstChannelsDelivery) {
  const Value first = open(viewer(), open_body());
  const Value replay = open(viewer(), open_body("media.replay"));
  const auto live_guard = bridge_->authorize(viewer(), "GET", std::string(BASE) + "live/live.m3u8",
                                             std::nullopt, read_headers(first, "live/live.m3u8"));
  const std::string clip = "clip/0b6f3c1a-5d7e-4f3a-9c2b-1e8d7a6f5c4b.webm";
  const auto clip_guard = bridge_->authorize(viewer(), "GET", std::string(BASE) + clip,
                                             std::nullopt, read_headers(replay, clip));
  EXPECT_TRUE(live_guard());

  // Another grant's channel leaves this one alone.
  open(viewer("viewer-2"), open_body());
  EXPECT_TRUE(live_guard());

  open(viewer(), open_body());
  // The delivery was admitted properly and still stops, because its channel was replaced after the
  // guard was made.
  EXPECT_EQ(fault_of([&] { live_guard(); }), "403 GRANT_REVOKED Bridge channel retired");
  // Replacement concerns one grant and one action: the replay channel of the same viewer is
  // untouched by the new live one.
  EXPECT_TRUE(clip_guard());

  // A read's micro grant ends before its channel, and the channel's end
  // stops every delivery on it.
  advance(26);
  // At 26 seconds the read's own grant is over while the channel, with its 30, is not.
  EXPECT_EQ(fault_of([&] { clip_guard(); }), "401 GRANT_EXPIRED Micro expired");
  // Now 31 seconds have passed and both have ended. The answer names the channel, so the guard
  // checks that before the micro grant.
  advance(5);
  EXPECT_EQ(fault_of([&] { clip_guard(); }), "403 GRANT_REVOKED Bridge channel retired");
}

TEST_F(BridgeTest, CentersOpenAndReadAtOnceWithoutBlockingEachOther) {
  // Sized before the threads start, so each one writes to its own element without a lock. They are
  // joined before the texts are read.
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> centers;
  for (int i = 0; i < 4; ++i) {
    centers.emplace_back([&, i] {
      outcomes[i] = fault_of([&] {
        // Separate grants are needed here: with a shared one, each open would retire a channel
        // that another thread is still reading from.
        const Value grant = viewer("viewer-" + std::to_string(i));
        for (int round = 0; round < 5; ++round) {
          // Each round replaces the thread's own channel of the round before, so the guard is
          // taken and used within the same round.
          const Value ack = open(grant, open_body());
          const auto guard = bridge_->authorize(grant, "GET", std::string(BASE) + "state",
                                                std::nullopt, read_headers(ack, "state"));
          for (int block = 0; block < 5; ++block) guard();
        }
      });
    });
  }
  for (auto& center : centers) center.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(4, "accepted"));
}

}  // namespace
}  // namespace zivora::transmission_bridge
