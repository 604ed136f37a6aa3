/*
 * Tests the table's decision on whether a Center may read its media, with CenterDriver signing the
 * Center's documents and TableSide registering the table. A checkpoint anchors the clock and the
 * table's binding, a challenge opens a nonce, authorize checks grants, micro grant and proof
 * against them, and the guard it returns repeats the check during delivery. The MediaAuthority and
 * its CentralClient share the trusted clock and the snapshot, so a change taken by either reaches
 * both. Tests move time through skip_, and raise snapshot_revision whenever they change a snapshot
 * already taken.
 */
#include "contract/transmission_media_authority/media_authority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "contract/transmission_contract/encoding.h"
#include "transmission/authority/center_driver.h"
#include "transmission/authority/central_fixture.h"

namespace zivora::authority {
namespace {

using json::Value;
using testing::CentralStandIn;

// A live playlist, refused on a channel whose action is media.replay. Tests that use it as a valid
// target need the default media.live channel.
const std::string kLive = "/api/v1/obs-local/live/live.m3u8";
const std::string kState = "/api/v1/obs-local/state";

// Member order matters: table_ keeps a reference to standin_, and authority_ is built on *client_.
// Declared in this order, they are destroyed in reverse, so nothing outlives what it refers to. No
// checkpoint is made here, and a test that needs trust makes its own.
class MediaAuthorityTest : public ::testing::Test {
 protected:
  MediaAuthorityTest() {
    // The binding and both grants are listed as current before the client exists, so a first
    // checkpoint finds them.
    table_.make_current();
    client_ = table_.client();
    // The authority's time runs `skip_` seconds ahead of the machine's, so
    // that a test can let documents expire without waiting for them.
    const auto skip = skip_;
    // Wall time and monotonic time are moved by the same amount, so they stay consistent with each
    // other. The lambdas hold their own shared pointer to the offset, which keeps it alive as long
    // as the clock.
    authority_ = std::make_unique<MediaAuthority>(
        *client_, test_scope(), table_.installation, table_.key->public_record(), table_.tls_pin,
        std::make_shared<contract::Clock>([skip] { return unix_now() + *skip; },
                                          [skip] { return monotonic_now() + *skip; }));
  }

  Value reference() const { return table_.reference(); }

  // "accepted", or the fault of one media request over a fresh challenge
  // for a GET of `target`, sent as `method` with `body`.
  std::string attempt(const CenterDriver& center, const Value& micro, const Value& channel,
                      const std::string& target, const std::string& method = "GET",
                      const std::optional<Value>& body = std::nullopt,
                      const std::optional<std::string>& private_resource = "manifest") {
    // The challenge is opened outside fault_of: if it were refused, the exception would fail the
    // test instead of being returned as the outcome of the media request.
    const Value answer = authority_->challenge(center.challenge_request(channel, target));
    return fault_of([&] {
      authority_->authorize(center.parent, center.access, micro,
                            center.proof(channel, answer, target), method, target, body, {},
                            channel, private_resource);
    });
  }

  // Authorizes a GET of `target` over a fresh challenge.
  MediaAuthority::Guard read(const CenterDriver& center, const Value& channel,
                             const std::string& target, const http::Headers& headers = {}) {
    // Faults are not caught here, so callers that expect one wrap this in fault_of.
    const Value answer = authority_->challenge(center.challenge_request(channel, target));
    return authority_->authorize(center.parent, center.access, center.micro(channel),
                                 center.proof(channel, answer, target), "GET", target, std::nullopt,
                                 headers, channel, "manifest");
  }

  CentralStandIn standin_;
  TableSide table_{standin_, test_scope()};
  // Seconds added to both clocks of authority_. Setting it back to 0 undoes the jump.
  std::shared_ptr<std::atomic<double>> skip_ = std::make_shared<std::atomic<double>>(0);
  std::unique_ptr<CentralClient> client_;
  std::unique_ptr<MediaAuthority> authority_;
};

// Follows one outage: trust is gained, the authority stops, the binding lasts as long as the
// snapshot, and a checkpoint without preserving then ends it.
TEST_F(MediaAuthorityTest, AnUnreachableAuthorityIsRiddenOutUntilTheSnapshotEnds) {
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "503 CLOCK_UNTRUSTED V checkpoint required");
  // The argument true asks to keep the earlier trust if the authority cannot be reached. Here it
  // can be, so this is an ordinary first checkpoint.
  authority_->checkpoint(true);
  EXPECT_EQ(authority_->binding_current(), reference());
  // The clock object itself is remembered: riding out the outage has to keep this one, both in the
  // authority and in its client, rather than put a new one in place.
  const auto anchored = authority_->clock();
  const double expires_at = client_->trust().security_snapshot->at("expires_at").get<double>();

  standin_.stop();
  authority_->checkpoint(true);
  EXPECT_EQ(authority_->binding_current(), reference());
  EXPECT_EQ(authority_->clock(), anchored);
  EXPECT_EQ(client_->trust().clock, anchored);

  // Up to the last moment of the snapshot, and not at it.
  *skip_ = expires_at - anchored->now() - 2;
  // With a snapshot ending at 1000 and the clock at 700, the offset is 298 and the time reads 998,
  // still inside. Two more seconds give 1000, where the snapshot has ended: the end is not part of
  // it.
  EXPECT_EQ(authority_->binding_current(), reference());
  *skip_ = *skip_ + 2;
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "401 GRANT_EXPIRED V security snapshot expired");

  // Without preserving, the outage ends the binding.
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(); }),
            "503 CENTRAL_UNAVAILABLE No se puede conectar con la autoridad aprobada");
  // The fault is no longer the expiry seen above but a demand for a new checkpoint, because the
  // failed one has dropped the binding and the clock.
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "503 CLOCK_UNTRUSTED V checkpoint required");
  EXPECT_FALSE(authority_->clock()->ready());
}

TEST_F(MediaAuthorityTest, NothingIsRiddenOutWithoutEarlierTrustOrAcrossAPowerNotice) {
  const std::string unavailable =
      "503 CENTRAL_UNAVAILABLE No se puede conectar con la autoridad aprobada";
  // The script is used up by one request, so the checkpoint after this failed one reaches the
  // authority normally.
  standin_.control("/script", {{"drop", true}});
  // Asking to preserve does not help here, since there is no earlier trust to fall back on.
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(true); }), unavailable);

  authority_->checkpoint(true);
  // The authority drops the line while the table suspends.
  standin_.control("/script", {{"drop", true}, {"delay_ms", 1000}});
  // The dropped answer is held back for 1000 ms and the notice comes after 200 ms, so invalidate
  // runs while the checkpoint is waiting. The checkpoint must then not bring back the trust it
  // found when it started.
  std::thread notice([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    authority_->invalidate();
  });
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(true); }), unavailable);
  // A std::thread that is destroyed without being joined ends the whole program.
  notice.join();
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "503 CLOCK_UNTRUSTED V checkpoint required");
  EXPECT_FALSE(authority_->clock()->ready());
}

TEST_F(MediaAuthorityTest, RetiredOrForeignBindingsAreRefused) {
  authority_->checkpoint();
  // The tombstone names the Center of the table's scope, which retires the binding. Preserving
  // does not soften this, because the authority was reached and its answer is a refusal.
  standin_.control("/state", {{"snapshot_revision", 2},
                              {"tombstones", Value::array({{{"target_id", "center-1"}}})}});
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(true); }), "403 GRANT_REVOKED V binding retired");
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "503 CLOCK_UNTRUSTED V checkpoint required");

  // Clearing the tombstones makes sure the refusals below come from the bindings themselves.
  standin_.control("/state", {{"snapshot_revision", 3}, {"tombstones", Value::array()}});
  // Each change alters one thing that ties the binding to this table: its installation, its TLS
  // key or its audience. All three are signed by the authority, so the signature is not what
  // fails.
  for (const auto& changes : {Value{{"installation_id", "installation-2"}},
                              Value{{"tls_spki_sha256", std::string(64, 'd')}},
                              Value{{"audience", Value::array({"zivora-mini:other"})}}}) {
    table_.register_binding(table_.binding(changes));
    EXPECT_EQ(fault_of([&] { authority_->checkpoint(); }),
              "403 SCOPE_MISMATCH Checkpoint belongs to another installation")
        << changes.dump();
  }
  // A binding at revision 2 fits this table but is not the revision the snapshot lists.
  table_.register_binding(table_.binding({{"revision", 2}}));
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(); }), "403 GRANT_REVOKED V binding retired");

  // The device key is compared on construction, so this is refused before any checkpoint.
  const auto other_key = std::make_shared<contract::Key>("device-other");
  EXPECT_EQ(fault_of([&] {
              MediaAuthority(*client_, test_scope(), table_.installation,
                             other_key->public_record(), table_.tls_pin);
            }),
            "403 SCOPE_MISMATCH Wrong V audience or key");
}

TEST_F(MediaAuthorityTest, ChallengesServeExactlyOneMatchingRequest) {
  authority_->checkpoint();
  const CenterDriver center(standin_, test_scope(), table_.audience, reference());
  const Value channel = test_channel();

  // This one answer serves five attempts. The first three are refused and leave it open, the
  // fourth is accepted and uses it up, and the fifth is refused for that reason alone.
  const Value answer = authority_->challenge(center.challenge_request(channel, kLive));
  std::vector<std::string> members;
  for (const auto& [name, value] : answer.items()) members.push_back(name);
  // The members are compared in the order they are given, without sorting.
  EXPECT_EQ(members, (std::vector<std::string>{"contract_version", "server_time", "challenge_id",
                                               "nonce", "expires_in_seconds"}));
  EXPECT_EQ(answer.at("contract_version"), "0.3.1");
  EXPECT_TRUE(answer.at("server_time").is_number_integer());
  EXPECT_EQ(answer.at("expires_in_seconds"), 60);
  EXPECT_EQ(answer.at("nonce").get<std::string>().size(), 43u);

  // Makes a new micro grant for each attempt, so the attempts differ just in target, proof and
  // headers.
  const auto authorize = [&](const std::string& target, const Value& proof,
                             const http::Headers& headers = {}) {
    return fault_of([&] {
      authority_->authorize(center.parent, center.access, center.micro(channel), proof, "GET",
                            target, std::nullopt, headers, channel, "manifest");
    });
  };
  // Another target than the challenge's leaves the challenge for the real request.
  EXPECT_EQ(authorize(kState, center.proof(channel, answer, kState)),
            "401 UNAUTHENTICATED Challenge changed");
  // Header names ignore case in HTTP, so these are two values for one signed header. That is
  // refused even though the values are equal, and before the challenge is spent.
  EXPECT_EQ(authorize(kLive, center.proof(channel, answer, kLive, {{"range", "bytes=0-1"}}),
                      {{"Range", "bytes=0-1"}, {"range", "bytes=0-1"}}),
            "401 UNAUTHENTICATED Ambiguous signed header");
  // The audience is changed before signing, so the proof's signature holds and its context is what
  // is refused.
  EXPECT_EQ(authorize(kLive, center.proof(channel, answer, kLive, Value::object(),
                                          {{"audience", "zivora-mini:x"}})),
            "401 UNAUTHENTICATED Request proof context changed");
  EXPECT_EQ(authorize(kLive, center.proof(channel, answer, kLive)), "accepted");
  EXPECT_EQ(authorize(kLive, center.proof(channel, answer, kLive)),
            "401 UNAUTHENTICATED Nonce expired or consumed");

  for (const auto& [target, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/obs-local/live/live.m3u8?x=1", "403 FORBIDDEN Private media target rejected"},
           {"/api/v1/obs-local/../state", "403 FORBIDDEN Private media target rejected"}}) {
    // A challenge is handed out for these targets as well; the path is judged in authorize. The
    // first has a query the live route does not take, the second a step up in the path.
    const Value open = authority_->challenge(center.challenge_request(channel, target));
    EXPECT_EQ(authorize(target, center.proof(channel, open, target)), expected) << target;
  }
  const Value replay = test_channel("media.replay");
  EXPECT_EQ(fault_of([&] { read(center, replay, kLive); }),
            "403 FORBIDDEN Live HLS requires a live channel");
  // A micro grant written for an earlier state of the channel.
  Value moved = channel;
  // The challenge and the proof both describe revision 2, so the micro grant for the earlier
  // channel is the one document that does not fit.
  moved["revision"] = 2;
  const Value open = authority_->challenge(center.challenge_request(moved, kLive));
  EXPECT_EQ(fault_of([&] {
              authority_->authorize(center.parent, center.access, center.micro(channel),
                                    center.proof(moved, open, kLive), "GET", kLive, std::nullopt,
                                    {}, moved, "manifest");
            }),
            "409 EPOCH_CONFLICT Channel execution retired");
}

TEST_F(MediaAuthorityTest, ChallengeCapacityIsSixHundredOpen) {
  authority_->checkpoint();
  const CenterDriver center(standin_, test_scope(), table_.audience, reference());
  const Value request = center.challenge_request(test_channel(), kLive);
  // Repeating the same request opens a further challenge each time instead of returning the
  // earlier one. None is used, so all 600 stay open and the next is refused.
  for (int i = 0; i < 600; ++i) authority_->challenge(request);
  EXPECT_EQ(fault_of([&] { authority_->challenge(request); }),
            "429 RATE_LIMITED V challenge capacity reached");
  // The table of challenges is still full here, so the answer 422 instead of 429 shows that the
  // shape of a request is checked before capacity.
  EXPECT_EQ(fault_of([&] {
              authority_->challenge(Value{{"method", "GET"}});
            }),
            "422 INVALID_ARGUMENT Message does not match challenge_req");
}

// The steps share one guard, which is refused and accepted in turn. It judges the state at the
// moment it is called and does not remember an earlier refusal.
TEST_F(MediaAuthorityTest, TheGuardStopsDeliveryWhenAnythingChanges) {
  authority_->checkpoint();
  const CenterDriver center(standin_, test_scope(), table_.audience, reference());
  const Value channel = test_channel();
  const auto guard = read(center, channel, kLive);
  guard(channel);
  // Unlike a challenge, a guard can be used again, as a delivery in several blocks needs.
  guard(channel);
  // The change is made to a copy, so that the unchanged channel can be given to the guard again
  // below.
  Value changed = channel;
  changed["local_deny_revision"] = 1;
  EXPECT_EQ(fault_of([&] { guard(changed); }),
            "409 EPOCH_CONFLICT Channel retired during delivery");
  // The micro grant's end stops a long delivery.
  *skip_ = 30;
  // A micro grant may live 30 s at most, so 30 s ahead is past its end whatever part of its life
  // is already gone.
  EXPECT_EQ(fault_of([&] { guard(channel); }), "401 GRANT_EXPIRED Micro expired");
  *skip_ = 0;
  EXPECT_EQ(fault_of([&] { guard(channel); }), "accepted");

  // A grant dropped from the snapshot ends the delivery at the next block.
  standin_.control("/state", {{"snapshot_revision", 2},
                              {"active_grant_revisions",
                               Value::array({{{"grant_id", "grant-center"}, {"revision", 1}}})}});
  // The new snapshot lists grant-center alone, so the access grant grant-output is no longer
  // current.
  authority_->checkpoint();
  EXPECT_EQ(fault_of([&] { guard(channel); }),
            "403 GRANT_REVOKED Grant missing/stale in C snapshot");

  // This driver creates its own control key, so its signatures differ from center's although the
  // scope, audience and binding are the same.
  const CenterDriver stranger(standin_, test_scope(), table_.audience, reference());
  standin_.control("/state", {{"snapshot_revision", 3},
                              {"active_grant_revisions",
                               Value::array({{{"grant_id", "grant-center"}, {"revision", 1}},
                                             {{"grant_id", "grant-output"}, {"revision", 1}}})}});
  authority_->checkpoint();
  // With both grants listed again the same guard passes, so its verdict follows the current
  // snapshot.
  guard(channel);
  // A micro grant signed by a key the parent grant does not name.
  const Value answer = authority_->challenge(center.challenge_request(channel, kLive));
  // The grants and the proof come from center and just the micro grant from stranger, so the
  // rejected signature is the micro grant's.
  EXPECT_EQ(fault_of([&] {
              authority_->authorize(center.parent, center.access, stranger.micro(channel),
                                    center.proof(channel, answer, kLive), "GET", kLive,
                                    std::nullopt, {}, channel, "manifest");
            }),
            "401 UNAUTHENTICATED Signature rejected");
}

// A passed check is kept for the guard of its delivery and for the next
// requests of its channel, and must end with anything it read: each case
// passes a read, changes one thing the check depends on, and expects the
// guard and a new check of the grants to give exactly the fault the full
// check gives. The micro grant outlives every change but the first.
TEST_F(MediaAuthorityTest, AKeptCheckEndsWithWhatItStoodOn) {
  // The normal state, restored before each row. One row below uses its first entry alone to drop
  // the access grant.
  const Value listed = Value::array({{{"grant_id", "grant-center"}, {"revision", 1}},
                                     {{"grant_id", "grant-output"}, {"revision", 1}}});
  // state, binding, parent and micro shape the row before its first check; change runs after that
  // check has passed.
  struct Case {
    std::string name;
    Value state;    // laid over the authority's before the first checkpoint
    Value binding;  // changes to the table binding
    Value parent;   // changes to the parent grant
    Value micro;    // changes to the micro grant
    std::function<void(std::int64_t revision)> change;  // given a snapshot revision not used yet
    std::string expected;
  };
  // What lapses does so 15 s after the row starts, and the time then moves
  // past it; the micro grant lives 30 s unless the row says otherwise.
  const double life = 15;
  // Moves the time 16 s on: with a start at 1000 the document lapses at 1015 and the time reads
  // 1016, while a normal micro grant lasts until 1029. The lapse is therefore the one thing that
  // can be at fault.
  const auto lapsed = [this, life](std::int64_t) { *skip_ = life + 1; };
  // Any fault of this checkpoint is swallowed on purpose: in the row with the retired binding the
  // checkpoint itself refuses, and what counts is what the guard and the grant check say
  // afterwards.
  const auto snapshot = [this](Value state) {
    return [this, state](std::int64_t revision) {
      Value next = state;
      next["snapshot_revision"] = revision;
      standin_.control("/state", next);
      fault_of([&] { authority_->checkpoint(); });
    };
  };
  // Rows are built from a given time, because the lapses have to count from the start of the row
  // and not from the start of the test.
  const auto cases_at = [&](double now) {
    const Value none = Value::object();
    // The row with the lapsing parent gives the micro grant the same end, since a micro grant that
    // outlived its parent would be refused at the first check.
    const Value lapsing = {{"expires_at", std::int64_t(now + life)}};
    return std::vector<Case>{
        {"time moves on inside every window", none, none, none, none,
         [this](std::int64_t) { *skip_ = 5; }, "accepted"},
        {"the parent grant lapses", none, none, lapsing, lapsing, lapsed,
         "401 GRANT_EXPIRED Authority expired"},
        {"the security snapshot lapses",
         {{"window", life}},
         none,
         none,
         none,
         lapsed,
         "401 GRANT_EXPIRED V security snapshot expired"},
        {"the table binding lapses", none, lapsing, none, none, lapsed,
         "403 GRANT_REVOKED V binding retired"},
        {"a new snapshot revokes the parent grant", none, none, none, none,
         snapshot({{"tombstones", Value::array({{{"target_id", "grant-center"}}})}}),
         "403 GRANT_REVOKED C tombstone applies"},
        {"the central client alone takes a snapshot that revokes it", none, none, none, none,
         [this](std::int64_t revision) {
           standin_.control("/state",
                            {{"snapshot_revision", revision},
                             {"tombstones", Value::array({{{"target_id", "grant-center"}}})}});
           // This goes past the MediaAuthority: the client alone takes the snapshot, on the clock
           // they share. A kept check that watched just the authority's own checkpoints would
           // overlook it.
           client_->checkpoint(test_scope(), authority_->clock());
         },
         "403 GRANT_REVOKED C tombstone applies"},
        {"a new snapshot no longer lists the access grant", none, none, none, none,
         snapshot({{"active_grant_revisions", Value::array({listed[0]})}}),
         "403 GRANT_REVOKED Grant missing/stale in C snapshot"},
        {"a checkpoint finds the binding retired", none, none, none, none,
         snapshot({{"binding_revisions",
                    Value::array({{{"binding_id", "binding-1"}, {"revision", 2}}})}}),
         "503 CLOCK_UNTRUSTED V checkpoint required"},
        {"a power notice", none, none, none, none,
         [this](std::int64_t) { authority_->invalidate(); },
         "503 CLOCK_UNTRUSTED SAFE: central checkpoint required"},
    };
  };
  // Counts upward through the whole table, since a snapshot may not move backward. The first row
  // starts at 2 and its change may use 3; the second row gets 4 and 5.
  std::int64_t revision = 1;
  // The rows built for time 0 serve just to count them. The row that runs is built again below
  // from the current time.
  for (std::size_t row = 0; row < cases_at(0).size(); ++row) {
    *skip_ = 0;
    const double now = unix_now();
    const Case c = cases_at(now)[row];
    // States every value that a row may have changed, so that nothing of the row before is left
    // over.
    Value state = {
        {"window", 300},
        {"snapshot_revision", ++revision},
        {"tombstones", Value::array()},
        {"active_grant_revisions", listed},
        {"binding_revisions", Value::array({{{"binding_id", "binding-1"}, {"revision", 1}}})}};
    for (const auto& [name, value] : c.state.items()) state[name] = value;
    standin_.control("/state", state);
    table_.register_binding(table_.binding(c.binding));
    // Also restores trust after a row that ended it by a power notice or a refused checkpoint.
    authority_->checkpoint();
    CenterDriver center(standin_, test_scope(), table_.audience, reference());
    if (!c.parent.empty()) center.parent = center.grant("center", c.parent);
    // From one second ago to 29 s ahead makes exactly the 30 s a micro grant may live.
    Value micro = {{"issued_at", now - 1}, {"not_before", now - 1}, {"expires_at", now + 29}};
    for (const auto& [name, value] : c.micro.items()) micro[name] = value;
    const Value channel = test_channel();
    const Value answer = authority_->challenge(center.challenge_request(channel, kLive));
    const auto guard = authority_->authorize(
        center.parent, center.access, center.micro(channel, micro),
        center.proof(channel, answer, kLive), "GET", kLive, std::nullopt, {}, channel, "manifest");
    // Made once per row, so that the checks before and after the change look at the same
    // documents.
    const GrantDocuments grants(center.parent, center.access);
    const auto check = [&] {
      return fault_of([&] {
        // check_grants is called with the authority's own lock held. The guard object releases it
        // when a fault is thrown too, so the next call does not block.
        platform::LockGuard hold(authority_->lock());
        authority_->check_grants(grants);
      });
    };
    // Both have to pass first, or there would be no kept result for the change to end. ASSERT
    // stops here because the comparisons below would prove nothing.
    ASSERT_EQ(fault_of([&] { guard(channel); }), "accepted") << c.name;
    ASSERT_EQ(check(), "accepted") << c.name;

    c.change(++revision);
    // The guard and the grant check must name the same fault: neither may go on living from a
    // result that the other has given up.
    EXPECT_EQ(fault_of([&] { guard(channel); }), c.expected) << c.name;
    EXPECT_EQ(check(), c.expected) << c.name;
  }
}

// The rules that tie the two central grants and the micro grant to this
// table, to the registered Center and to each other: each case changes one
// document of an otherwise valid request.
TEST_F(MediaAuthorityTest, TheMicroGrantsWindowDelegationAndReadOnlyOutputAreChecked) {
  authority_->checkpoint();
  const CenterDriver center(standin_, test_scope(), table_.audience, reference());
  const Value channel = test_channel();
  // All windows are counted from this one reading, so a row that runs later sits a little further
  // into its window than its numbers say.
  const double now = unix_now();
  const std::string center_audience = "zivora-center:center-1";
  // Names this table's own installation and device but binding revision 2, which is not the
  // current one.
  const Value other_binding = {{"table_id", "table-1"},
                               {"installation_id", table_.installation},
                               {"device_id", table_.device_id},
                               {"binding_revision", 2}};
  const auto window = [](double issued, double not_before, double expires) {
    return Value{{"issued_at", issued}, {"not_before", not_before}, {"expires_at", expires}};
  };
  // A change replaces the whole delegation, so key and audience are both given. Rows keep one of
  // them right and alter the other.
  const auto delegation = [&](const std::string& key_id, const std::string& audience) {
    return Value{{"delegation",
                  {{"center_key_id", key_id}, {"allowed_audiences", Value::array({audience})}}}};
  };
  // Several rows share one fault text, so the row's name is needed to tell which of them failed.
  const std::string exceeds = "403 FORBIDDEN Micro exceeds central permission";
  const std::string expired = "401 GRANT_EXPIRED Micro expired";
  const std::string foreign = "403 SCOPE_MISMATCH Micro belongs to another table";
  const std::string reference_changed = "401 UNAUTHENTICATED Micro parent reference changed";
  const std::string retired = "409 EPOCH_CONFLICT Channel execution retired";
  const std::string read_only = "403 FORBIDDEN Only read-only output media supported";
  const std::string unlisted = "422 INVALID_ARGUMENT Message does not match micro_grant";
  struct Case {
    std::string name;
    Value parent;  // changes to each document
    Value access;
    Value micro;
    std::string expected;
  };
  const Value none = Value::object();
  // The numbers sit on either side of each bound. From now - 1 to now + 29 is 30 s and passes;
  // ending at now + 29.5 makes 30.5 s and is refused. A start 0.5 s ahead is waited for, one 3 s
  // ahead is not. For a central grant 86400 s passes and 86401 s does not. Where an access grant's
  // output is changed, the micro grant is changed with it, so that the two agree and the output
  // itself is what is refused.
  const std::vector<Case> cases = {
      // The micro grant's own window: alive, at most 30 s long, begun.
      {"a life of exactly 30 s", none, none, window(now - 1, now - 1, now + 29), "accepted"},
      {"a life of 30.5 s", none, none, window(now - 1, now - 1, now + 29.5), expired},
      {"a life of 0 s", none, none, window(now - 1, now - 1, now - 1), expired},
      {"issued after its start", none, none, window(now - 1, now - 2, now + 20), expired},
      {"ended", none, none, window(now - 20, now - 20, now - 0.5), expired},
      {"starting in 0.5 s is waited for", none, none, window(now + 0.5, now + 0.5, now + 20),
       "accepted"},
      {"starting in 3 s", none, none, window(now + 3, now + 3, now + 20), expired},
      // ... inside the window of each central grant, which lives a day at most.
      {"starting before the parent's window", window(now - 5, now - 5, now + 3600), none,
       window(now - 10, now - 10, now + 15), exceeds},
      {"ending after the access grant's window", none, window(now - 60, now - 60, now + 10),
       window(now - 1, now - 1, now + 20), exceeds},
      {"a parent of exactly one day", window(now - 60, now - 60, now - 60 + 86400), none, none,
       "accepted"},
      {"a parent of a day and a second", window(now - 60, now - 60, now - 59 + 86400), none, none,
       exceeds},
      // Delegation: the registered Center, through grants that name this table.
      {"a parent delegating to another key", delegation(center.output_key->kid(), table_.audience),
       none, none, "403 FORBIDDEN Only the registered Center may delegate"},
      {"a parent held by an output",
       {{"subject",
         {{"principal_type", "output_agent"},
          {"device_id", center.device_id},
          {"key", center.control_key->public_record()}}}},
       none,
       none,
       "403 FORBIDDEN Only the registered Center may delegate"},
      {"a parent for other audiences",
       {{"audience", Value::array({center_audience})}},
       none,
       none,
       exceeds},
      {"an access grant delegating to another key", none,
       delegation(center.output_key->kid(), table_.audience), none, exceeds},
      {"an access grant not delegating to this table", none,
       delegation(center.control_key->kid(), "zivora-mini:installation-2"), none, exceeds},
      {"an access grant for another binding",
       none,
       {{"table_bindings", Value::array({other_binding})}},
       none,
       exceeds},
      {"an access grant without the read permission",
       none,
       {{"permissions", Value::array({"broadcast.view"})}},
       none,
       exceeds},
      {"a micro grant of another Center",
       none,
       none,
       {{"issuer", "zivora-center:center-2"}},
       foreign},
      {"a micro grant for another table",
       none,
       none,
       {{"audience", Value::array({"zivora-mini:installation-2"})}},
       foreign},
      {"a micro grant for an earlier binding",
       none,
       none,
       {{"table_binding", other_binding}},
       foreign},
      {"a micro grant naming an earlier parent",
       none,
       none,
       {{"parent",
         {{"grant_id", "grant-center"},
          {"revision", 0},
          {"sha256", contract::digest(contract::canonical(center.parent))}}}},
       reference_changed},
      {"a micro grant naming another access document",
       none,
       none,
       {{"access",
         {{"grant_id", "grant-output"},
          {"revision", 1},
          {"sha256", contract::digest(contract::canonical(center.parent))}}}},
       reference_changed},
      {"a micro grant held by another key",
       none,
       none,
       {{"holder_key_id", center.output_key->kid()}},
       retired},
      {"a micro grant of another Center epoch", none, none, {{"center_epoch", 2}}, retired},
      // Read-only output media only.
      {"an access grant for a Center",
       none,
       {{"purpose", "center"},
        {"subject",
         {{"principal_type", "center_agent"},
          {"device_id", center.device_id},
          {"key", center.output_key->public_record()}}}},
       none,
       read_only},
      {"an access grant of another output",
       none,
       {{"output_id", "output-2"}},
       {{"output_id", "output-2"}},
       read_only},
      {"a micro grant of another output", none, none, {{"output_id", "output-2"}}, read_only},
      // The contract's micro grant holds one audience and one permission:
      // more of either is refused by its definition before any rule above.
      {"a micro grant for this and another table",
       none,
       none,
       {{"audience", Value::array({table_.audience, "zivora-mini:installation-2"})}},
       unlisted},
      {"a micro grant with a second permission",
       none,
       {{"permissions", Value::array({"broadcast.view", "broadcast.output.read"})}},
       {{"permissions", Value::array({"broadcast.output.read", "broadcast.view"})}},
       unlisted},
  };
  for (const Case& c : cases) {
    // A copy, so the changes of one row do not reach the next. The copy shares center's keys, and
    // the signatures still match.
    CenterDriver driver = center;
    if (!c.parent.empty()) driver.parent = center.grant("center", c.parent);
    if (!c.access.empty()) driver.access = center.grant("output", c.access);
    // The micro grant is made after the grants were changed, so it refers to the changed documents
    // and the intended rule is the one that refuses. attempt opens a new challenge for each row.
    EXPECT_EQ(attempt(driver, driver.micro(channel, c.micro), channel, kLive), c.expected)
        << c.name;
  }
}

// A Center reads only its own channel's media, by GET without a body, and a
// manifest in the channel's own mode.
TEST_F(MediaAuthorityTest, OnlyAGetOfTheChannelsOwnMediaPasses) {
  authority_->checkpoint();
  const CenterDriver center(standin_, test_scope(), table_.audience, reference());
  // The path uses the channel's own id; one row below names another channel and is refused.
  const std::string channel_path =
      "/media/channels/" + test_channel().at("channel_id").get<std::string>();
  const std::string rejected = "403 FORBIDDEN Media path or method rejected";
  // Without private_resource the target itself has to be a path of the channel. With it, the
  // target is one of the table's own routes, read as that resource.
  struct Case {
    std::string target;
    std::string action;
    std::string method;
    std::optional<Value> body;
    std::optional<std::string> private_resource;
    std::string expected;
  };
  // A mode in the query has to agree with the channel's action: mode=live passes on media.live and
  // is refused on media.replay, and the reverse. Leaving it out is accepted, but a further
  // parameter is not, nor is a mode on init. An empty object counts as a body, so a GET with {} is
  // refused.
  const std::vector<Case> cases = {
      {channel_path + "/manifest?mode=live", "media.live", "GET", std::nullopt, std::nullopt,
       "accepted"},
      {channel_path + "/manifest?mode=replay", "media.replay", "GET", std::nullopt, std::nullopt,
       "accepted"},
      {channel_path + "/manifest", "media.live", "GET", std::nullopt, std::nullopt, "accepted"},
      {channel_path + "/segments/seg-000001.m4s", "media.live", "GET", std::nullopt, std::nullopt,
       "accepted"},
      {channel_path + "/manifest?mode=replay", "media.live", "GET", std::nullopt, std::nullopt,
       rejected},
      {channel_path + "/manifest?mode=live", "media.replay", "GET", std::nullopt, std::nullopt,
       rejected},
      {channel_path + "/manifest?mode=live&x=1", "media.live", "GET", std::nullopt, std::nullopt,
       rejected},
      {channel_path + "/init?mode=live", "media.live", "GET", std::nullopt, std::nullopt, rejected},
      {channel_path + "/segments/..", "media.live", "GET", std::nullopt, std::nullopt, rejected},
      {channel_path + "/thumbnail", "media.live", "GET", std::nullopt, std::nullopt, rejected},
      {"/media/channels/channel-of-another-table/manifest", "media.live", "GET", std::nullopt,
       std::nullopt, rejected},
      {channel_path + "/manifest", "media.live", "POST", std::nullopt, std::nullopt, rejected},
      {channel_path + "/manifest", "media.live", "GET", Value::object(), std::nullopt, rejected},
      // The table's own routes, each read as one resource of the channel.
      {kState, "media.live", "GET", std::nullopt, "manifest", "accepted"},
      {"/api/v1/obs-local/buffer/0123456789abcdef01234567.webm", "media.replay", "GET",
       std::nullopt, "segments/chunk-1", "accepted"},
      {"/api/v1/obs-local/settings", "media.live", "GET", std::nullopt, "manifest",
       "403 FORBIDDEN Private media target rejected"},
      {kLive, "media.replay", "GET", std::nullopt, "manifest",
       "403 FORBIDDEN Live HLS requires a live channel"},
      {kState, "media.live", "POST", std::nullopt, "manifest", rejected},
  };
  for (const Case& c : cases) {
    // The channel id is the same for both actions, or the accepted replay row would not match
    // channel_path.
    const Value channel = test_channel(c.action);
    // The challenge and the proof are made for a GET in every row, and the POST rows change just
    // the method given to authorize.
    EXPECT_EQ(attempt(center, center.micro(channel), channel, c.target, c.method, c.body,
                      c.private_resource),
              c.expected)
        << c.method << " " << c.target << " on " << c.action;
  }
}

}  // namespace
}  // namespace zivora::authority
