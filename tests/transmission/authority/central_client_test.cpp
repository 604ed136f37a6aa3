#include <gtest/gtest.h>

#include <algorithm>

#include "common/http_headers.h"
#include "contract/transmission_contract/constants.h"
#include "contract/transmission_contract/encoding.h"
#include "transmission/authority/central_fixture.h"

namespace zivora::authority {
namespace {

using json::Value;
using testing::CentralStandIn;

// A std::string, so that it can be joined to literals with +. Logged request targets carry this
// prefix, while the target inside a proof does not.
const std::string kPrefix(contract::PREFIX);

// The constructor judges its arguments without connecting, so neither the hosts nor "ca.pem" need
// to exist. A trust file that cannot be used shows up at the first request, as TransportRefusals
// checks.
TEST(CentralClientConstruction, RefusesOriginsPinsAndTrustModes) {
  const auto key = std::make_shared<contract::Key>("device-k");
  const std::string pin(64, 'a');
  const auto make = [&](const std::string& origin, const std::string& with_pin,
                        std::optional<std::filesystem::path> ca, bool system_tls) {
    return fault_of([&] {
      CentralClient(origin, ca, with_pin, Value::object(), "d", key, std::nullopt, system_tls);
    });
  };
  // One refusal serves all the bad origins: a scheme other than https, a path, a query, a
  // fragment, user information and an empty host.
  const std::string origin_refused = "422 INVALID_ORIGIN Origen HTTPS requerido";
  for (const char* origin :
       {"http://a.example", "https://a.example/x", "https://a.example/?q=1", "https://a.example/#f",
        "https://u:p@a.example", "https://", "ftp://a.example"}) {
    EXPECT_EQ(make(origin, pin, "ca.pem", false), origin_refused) << origin;
  }
  // 63 and 65 characters lie on either side of the 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(make("https://a.example", std::string(63, 'a'), "ca.pem", false),
            "422 INVALID_PIN Pin aprobado requerido");
  EXPECT_EQ(make("https://a.example", std::string(65, 'a'), "ca.pem", false),
            "422 INVALID_PIN Pin aprobado requerido");
  // Exactly one source of trust has to be chosen. A CA file together with the system store is
  // refused, and so is neither of them.
  EXPECT_EQ(make("https://a.example", pin, "ca.pem", true),
            "422 INVALID_TLS_MODE Confianza HTTPS explícita requerida");
  EXPECT_EQ(make("https://a.example", pin, std::nullopt, false),
            "422 INVALID_TLS_MODE Confianza HTTPS explícita requerida");

  // The origin keeps its spelling and loses just the trailing slash, while the host is lowercased.
  // Without a port in the text the port is 443.
  const CentralClient plain("HTTPS://A.Example/", std::nullopt, pin, Value::object(), "d", key,
                            std::nullopt, true);
  EXPECT_EQ(plain.origin(), "HTTPS://A.Example");
  EXPECT_EQ(plain.host(), "a.example");
  EXPECT_EQ(plain.port(), 443);
  // An explicit port 0 counts as no port and gives 443 too; 8443 is kept.
  EXPECT_EQ(CentralClient("https://a.example:0", "ca.pem", pin, Value::object(), "d", key).port(),
            443);
  EXPECT_EQ(
      CentralClient("https://a.example:8443", "ca.pem", pin, Value::object(), "d", key).port(),
      8443);
}

// Adds nothing to the fixture but a suite name. googletest builds a new fixture object for each
// test, so the client starts without held trust every time.
class CentralClientTest : public CentralTest {};

// One checkpoint makes two requests: the first asks for a challenge, the second carries the body
// together with a proof over that challenge.
TEST_F(CentralClientTest, CheckpointSendsExactlyTheProvenRequest) {
  checkpoint(*client_);
  const Value requests = standin_.requests();
  // ASSERT rather than EXPECT, because the code below indexes both entries.
  ASSERT_EQ(requests.size(), 2u);

  const Value& challenge = requests[0];
  EXPECT_EQ(challenge.at("target"), kPrefix + "/challenges");
  const Value challenge_body = contract::parse(challenge.at("body").get<std::string>());
  std::vector<std::string> members;
  for (const auto& [name, value] : challenge_body.items()) members.push_back(name);
  // Sorting makes this a check of the set of members, not of their order. A ninth member would
  // fail it as surely as an absent one.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members,
            (std::vector<std::string>{"body_sha256", "grant_id", "instance_id", "method",
                                      "operation_id", "requester_key_id", "session_id", "target"}));
  // The challenge request goes out unproven: the nonce a proof needs comes with its answer.
  for (const auto& header : challenge.at("headers")) EXPECT_NE(header[0], "X-Zivora-Proof");

  const Value& request = requests[1];
  EXPECT_EQ(request.at("method"), "POST");
  EXPECT_EQ(request.at("target"), kPrefix + "/boot-checkpoints");
  std::vector<std::string> names;
  http::Headers headers;
  // The names are kept in a vector to compare the order on the wire; the Headers object is for
  // looking values up by name.
  for (const auto& header : request.at("headers")) {
    names.push_back(header[0].get<std::string>());
    headers.add(header[0], header[1]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Content-Type", "X-Zivora-Proof",
                                             "X-Zivora-Device-Id", "Content-Length"}));
  EXPECT_EQ(headers.value("Content-Type"), "application/json");
  EXPECT_EQ(headers.value("X-Zivora-Device-Id"), device_id_);

  const std::string body = request.at("body");
  const Value sent = contract::parse(body);
  // Parsing and canonicalising again gives the same bytes, so the body was sent in canonical form.
  // The proof's body digest is taken over exactly these bytes.
  EXPECT_EQ(contract::canonical(sent), body);
  EXPECT_EQ(contract::canonical(sent.at("scope")), contract::canonical(test_scope()));
  EXPECT_EQ(sent.at("request_nonce").get<std::string>().size(), 43u);
  // This client holds no snapshot yet, so it reports epoch 0. SnapshotsNeverMoveBackward shows the
  // held epoch being sent instead.
  EXPECT_EQ(sent.at("previous_security_epoch"), 0);
  // The count catches an additional member that the checks by name would let pass.
  EXPECT_EQ(sent.size(), 4u);

  // The header value is a base64 text of the JSON envelope, so it is decoded, parsed and then
  // opened.
  const Value proof = payload_of(contract::parse(contract::unb64(headers.value("X-Zivora-Proof"))));
  EXPECT_EQ(proof.at("audience"), "korvane-platform");
  EXPECT_EQ(proof.at("target"), "/boot-checkpoints");
  EXPECT_EQ(proof.at("body_sha256"), contract::digest(body));
  // Of the five headers sent, the digest covers just the content type, under its lowercase name.
  EXPECT_EQ(proof.at("headers_sha256"),
            contract::digest(contract::canonical(Value{{"content-type", "application/json"}})));
  // A checkpoint is made without a grant, and the proof says so with an explicit null.
  EXPECT_TRUE(proof.at("grant_id").is_null());
  EXPECT_TRUE(client_->trust().clock->ready());
}

TEST_F(CentralClientTest, TransportRefusals) {
  // A server whose chain verifies but whose key is not the pinned one gets
  // nothing of the request.
  EXPECT_EQ(fault_of([&] { make_client(standin_.stranger_origin())->raw("GET", "/x"); }),
            "401 UNAUTHENTICATED Pin TLS rechazado");
  EXPECT_EQ(standin_.stranger_bytes(), 0u);
  // The capitals leave the length at 64, so construction accepts the pin. The comparison with the
  // server's key is by exact text and fails on the connection instead.
  std::string upper = CentralStandIn::pin();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(
      fault_of([&] { make_client(standin_.origin(), std::nullopt, upper)->raw("GET", "/x"); }),
      "401 UNAUTHENTICATED Pin TLS rechazado");

  // 1048577 is one byte over 1 MiB, and the size limit outranks the status: the 500 answer is
  // reported as too large, not as a rejection. An error object with text members passes through as
  // it is. If "error" is not an object, both code and message are replaced; if just the code is
  // not text, as with 7, the message "m" is kept.
  const std::vector<std::pair<Value, std::string>> scripted = {
      {{{"status", 302}, {"location", "https://127.0.0.1:1/"}},
       "502 REDIRECT_REJECTED No se permiten redirecciones"},
      {{{"status", 200}, {"raw_size", 1048577}},
       "502 RESPONSE_TOO_LARGE Respuesta demasiado grande"},
      {{{"status", 500}, {"raw_size", 1048577}},
       "502 RESPONSE_TOO_LARGE Respuesta demasiado grande"},
      {{{"status", 404}, {"body", {{"error", {{"code", "NOT_FOUND"}, {"message", "x"}}}}}},
       "404 NOT_FOUND x"},
      {{{"status", 404}, {"body", {{"error", "text"}}}},
       "404 CENTRAL_REJECTED La autoridad rechazó la solicitud"},
      {{{"status", 409}, {"body", {{"error", {{"code", 7}, {"message", "m"}}}}}},
       "409 CENTRAL_REJECTED m"},
      {{{"status", 200}, {"body", Value::array()}}, "502 INVALID_RESPONSE Respuesta inválida"},
      {{{"status", 200}, {"drop", true}},
       "503 CENTRAL_UNAVAILABLE No se puede conectar con la autoridad aprobada"},
      // An interim status that ends the answer is a status below 200, not
      // an authority out of reach.
      {{{"status", 103}, {"raw", ""}}, "502 REDIRECT_REJECTED No se permiten redirecciones"},
      {{{"status", 199}, {"raw", ""}}, "502 REDIRECT_REJECTED No se permiten redirecciones"},
  };
  for (const auto& [script, expected] : scripted) {
    standin_.control("/script", script);
    EXPECT_EQ(fault_of([&] { client_->raw("GET", "/anything"); }), expected) << script.dump();
  }
  // Exactly 1 MiB is still read in full. It then fails as JSON, which shows that the limit itself
  // is allowed.
  standin_.control("/script", {{"status", 200}, {"raw_size", 1048576}});
  EXPECT_EQ(fault_of([&] { client_->raw("GET", "/anything"); }),
            "422 INVALID_ARGUMENT Invalid JSON");

  // Refused before anything is sent, also when only the HTTP library can
  // tell: never an outage of the authority.
  for (const char* target : {"//evil", "x", "/a\r\nX: y", "/a b", "/a\tb", "/a\x01"}) {
    // Two leading slashes would read as another host in a URL, and a line break would start a new
    // header. The fault has to be the same whichever layer notices.
    EXPECT_EQ(fault_of([&] { client_->request("GET", target); }),
              "422 INVALID_TARGET Ruta inválida");
  }

  // The system's trust store does not know the stand-in's CA.
  const CentralClient system_store(standin_.origin(), std::nullopt, CentralStandIn::pin(),
                                   CentralStandIn::authority_public(), device_id_, key_,
                                   std::nullopt, true);
  // The pin given here is the right one, so the refusal comes from the certificate chain alone.
  EXPECT_EQ(fault_of([&] { system_store.raw("GET", "/x"); }),
            "503 CENTRAL_UNAVAILABLE No se puede conectar con la autoridad aprobada");

  // An unusable trust file is no answer of the authority.
  const CentralClient untrusting(standin_.origin(), "/nonexistent/ca.pem", CentralStandIn::pin(),
                                 CentralStandIn::authority_public(), device_id_, key_);
  // "error " is the mark fault_of sets for an exception that is not a contract Fault. The text
  // after it comes from elsewhere and is not pinned down.
  EXPECT_EQ(fault_of([&] { untrusting.raw("GET", "/x"); }).substr(0, 6), "error ");

  // The address is kept so that a new client can be aimed at a server that has gone.
  const auto origin = standin_.origin();
  standin_.stop();
  EXPECT_EQ(fault_of([&] { make_client(origin)->raw("GET", "/x"); }),
            "503 CENTRAL_UNAVAILABLE No se puede conectar con la autoridad aprobada");
}

TEST_F(CentralClientTest, ProofsCoverWhatIsSentAndAChallengeAnswerMustNameItsChallenge) {
  // Revision 3 differs from the 1 used for both epochs, so a mix-up would show in grant_revision
  // below.
  const Value grant_document = grant(3);
  const OwnerSession session{"tok", "csrf"};
  // prepare returns the headers of a request, so its proof can be read without sending that
  // request.
  const http::Headers owner = client_->prepare("POST", "/pairings", Value::object(), nullptr,
                                               client_->owner_headers(session));
  const Value proof = payload_of(contract::parse(contract::unb64(owner.value("X-Zivora-Proof"))));
  // An owner's proof covers the origin header as well as the content type. The session cookie is
  // sent but is not in this digest.
  EXPECT_EQ(proof.at("headers_sha256"),
            contract::digest(contract::canonical(
                Value{{"content-type", "application/json"}, {"origin", standin_.origin()}})));
  // An empty JSON object is hashed as the text "{}", while the GET without a body below is hashed
  // as the empty string. The two must not be confused.
  EXPECT_EQ(proof.at("body_sha256"), contract::digest("{}"));
  EXPECT_EQ(owner.value("Cookie"), "korvane_session=tok");

  const http::Headers with_grant =
      client_->prepare("GET", "/security-state", std::nullopt, &grant_document);
  const Value granted =
      payload_of(contract::parse(contract::unb64(with_grant.value("X-Zivora-Proof"))));
  EXPECT_EQ(granted.at("grant_id"), "grant-1");
  EXPECT_EQ(granted.at("grant_revision"), 3);
  EXPECT_EQ(granted.at("body_sha256"), contract::digest(""));
  // Without a body there is no content type to sign, so the digest is that of an empty object.
  EXPECT_EQ(granted.at("headers_sha256"), contract::digest("{}"));
  EXPECT_EQ(with_grant.value("X-Zivora-Grant-Id"), "grant-1");
  EXPECT_FALSE(with_grant.contains("Content-Type"));

  // Drops the requests made by the two prepare calls, so that the count below belongs to this call
  // alone.
  standin_.control("/clear");
  // The scripted answer meets the challenge request and holds nothing but an id. The call stops
  // there, so the log has one entry and the real request is not sent.
  standin_.control("/script", {{"status", 200}, {"body", {{"challenge_id", "c"}}}});
  EXPECT_EQ(fault_of([&] {
              client_->call("POST", "/x", Value{{"operation_id", "op"}});
            }),
            "502 INVALID_RESPONSE Respuesta inválida");
  const Value requests = standin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The caller's operation_id is taken from the body into the challenge request.
  EXPECT_EQ(contract::parse(requests[0].at("body").get<std::string>()).at("operation_id"), "op");
}

TEST_F(CentralClientTest, SnapshotsNeverMoveBackward) {
  // Starting at epoch 3 and revision 5 leaves room to go below both.
  standin_.control("/state",
                   {{"security_epoch", 3}, {"center_epoch", 3}, {"snapshot_revision", 5}});
  checkpoint(*client_);
  // A copy of the pair as held now, to compare with after the refusal.
  const auto before = client_->trust();

  // A refused snapshot leaves the clock it was meant to anchor untrusted and
  // the held pair as it was.
  standin_.control("/state", {{"security_epoch", 2}});
  // A clock of its own for the refused attempt shows that the failure touches this one and not the
  // held one.
  const auto refused = std::make_shared<contract::Clock>();
  EXPECT_EQ(fault_of([&] { client_->checkpoint(test_scope(), refused); }),
            "409 EPOCH_CONFLICT C authority moved backward");
  EXPECT_FALSE(refused->ready());
  EXPECT_EQ(client_->trust().clock, before.clock);
  EXPECT_EQ(client_->trust().security_snapshot, before.security_snapshot);

  // Epoch 3 is back and the revision is still 5, but the tombstones differ. One revision number
  // has to stand for one content.
  standin_.control(
      "/state", {{"security_epoch", 3}, {"tombstones", Value::array({{{"target_id", "other"}}})}});
  EXPECT_EQ(fault_of([&] { checkpoint(*client_); }),
            "409 REVISION_CONFLICT Conflicting snapshot contents");

  // Revision 4 is below the held 5, so this is refused although the epoch is unchanged.
  standin_.control("/state", {{"snapshot_revision", 4}, {"tombstones", Value::array()}});
  // Checking in again on the held clock leaves it untrusted on failure.
  EXPECT_EQ(fault_of([&] { client_->checkpoint(test_scope(), before.clock); }),
            "409 REVISION_CONFLICT Snapshot moved backward");
  // before.clock is the same object the client holds, so this failure takes away the client's own
  // trusted time as well.
  EXPECT_FALSE(before.clock->ready());

  // A held epoch is carried into the next request.
  standin_.control("/state", {{"snapshot_revision", 6}});
  standin_.control("/clear");
  checkpoint(*client_);
  // Entry 0 is the challenge and entry 1 the checkpoint itself.
  const Value sent = contract::parse(standin_.requests()[1].at("body").get<std::string>());
  EXPECT_EQ(sent.at("previous_security_epoch"), 3);
  // A client that holds trust for one scope cannot be moved to another, even with a new clock.
  EXPECT_EQ(fault_of([&] {
              client_->checkpoint(test_scope("center-2"), std::make_shared<contract::Clock>());
            }),
            "403 SCOPE_MISMATCH Checkpoint scope changed");
}

TEST_F(CentralClientTest, GrantsAreHonouredOnlyAsTheSnapshotLists) {
  // A valid signature is not enough: without a snapshot there is nothing to tell whether the grant
  // is still current.
  EXPECT_EQ(fault_of([&] { client_->assert_grant(grant(3)); }),
            "503 CLOCK_UNTRUSTED C checkpoint required");
  EXPECT_EQ(fault_of([&] { client_->renew(grant(3)); }),
            "503 CLOCK_UNTRUSTED C checkpoint required before renewal");

  standin_.control("/state", {{"active_grant_revisions",
                               Value::array({{{"grant_id", "grant-1"}, {"revision", 3}}})}});
  checkpoint(*client_);
  EXPECT_EQ(client_->assert_grant(grant(3)).at("revision"), 3);
  // The same scope with its members in another order.
  const Value reordered = {
      {"center_id", "center-1"}, {"branch_id", "branch-1"}, {"business_id", "business-1"}};
  EXPECT_EQ(client_->assert_grant(grant(3, {{"scope", reordered}})).at("revision"), 3);
  // Revision 2 is correctly signed too, but the snapshot lists grant-1 at revision 3.
  EXPECT_EQ(fault_of([&] { client_->assert_grant(grant(2)); }),
            "403 GRANT_REVOKED Grant missing/stale in C snapshot");
  EXPECT_EQ(fault_of([&] {
              client_->assert_grant(grant(3, {{"center_epoch", 2}}));
            }),
            "409 EPOCH_CONFLICT Grant epoch retired");
  EXPECT_EQ(fault_of([&] {
              client_->assert_grant(grant(3, {{"expires_at", 1}}));
            }),
            "401 GRANT_EXPIRED Authority expired");
  EXPECT_EQ(fault_of([&] {
              client_->assert_grant(grant(3, {{"scope", test_scope("center-2")}}));
            }),
            "403 SCOPE_MISMATCH Grant scope mismatch");

  // The tombstone names the device, not the grant, and still ends the grant held by it. The
  // snapshot revision rises with the contents, since the same number with other contents would be
  // refused.
  standin_.control("/state", {{"snapshot_revision", 2},
                              {"tombstones", Value::array({{{"target_id", device_id_}}})}});
  checkpoint(*client_);
  EXPECT_EQ(fault_of([&] { client_->assert_grant(grant(3)); }),
            "403 GRANT_REVOKED C tombstone applies");

  // A renewal has to move forward: an answer at the held revision 3 is refused, and one at
  // revision 4 is accepted.
  const Value held = grant(3);
  standin_.control("/state", {{"renewal", {{"grant", grant(3)}}}});
  EXPECT_EQ(fault_of([&] { client_->renew(held); }),
            "403 SCOPE_MISMATCH Renewal authority mismatch");
  standin_.control("/state", {{"renewal", {{"grant", grant(4)}}}});
  EXPECT_EQ(payload_of(client_->renew(held).at("grant")).at("revision"), 4);
}

TEST_F(CentralClientTest, RefreshFollowsTheHeldCursor) {
  EXPECT_EQ(fault_of([&] { client_->refresh_security(grant(1)); }),
            "503 CLOCK_UNTRUSTED C checkpoint required");
  checkpoint(*client_);
  standin_.control("/state", {{"snapshot_revision", 2}});
  standin_.control("/clear");
  client_->refresh_security(grant(1));
  // The cursor c1 comes from the snapshot of the checkpoint, and the center id from its scope.
  // Entry 0 is again the challenge.
  EXPECT_EQ(standin_.requests()[1].at("target"),
            kPrefix + "/security-state?center_id=center-1&cursor=c1");
  EXPECT_EQ(client_->trust().security_snapshot->at("snapshot_revision"), 2);
}

}  // namespace
}  // namespace zivora::authority
