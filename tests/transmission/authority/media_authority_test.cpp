#include "transmission/authority/media_authority.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "transmission/authority/center_driver.h"
#include "transmission/authority/central_fixture.h"
#include "transmission/contract/encoding.h"

namespace zivora::authority {
namespace {

using json::Value;
using testing::CentralStandIn;

const std::string kLive = "/api/v1/obs-local/live/live.m3u8";
const std::string kState = "/api/v1/obs-local/state";

class MediaAuthorityTest : public ::testing::Test {
 protected:
  MediaAuthorityTest() {
    table_.make_current();
    client_ = table_.client();
    // The authority's time runs `skip_` seconds ahead of the machine's, so
    // that a test can let documents expire without waiting for them.
    const auto skip = skip_;
    authority_ = std::make_unique<MediaAuthority>(
        *client_, test_scope(), table_.installation, table_.key->public_record(), table_.tls_pin,
        std::make_shared<contract::Clock>([skip] { return unix_now() + *skip; },
                                          [skip] { return monotonic_now() + *skip; }));
  }

  Value reference() const { return table_.reference(); }

  // Authorizes a GET of `target` over a fresh challenge.
  MediaAuthority::Guard read(const CenterDriver& center, const Value& channel,
                             const std::string& target, const http::Headers& headers = {}) {
    const Value answer = authority_->challenge(center.challenge_request(channel, target));
    return authority_->authorize(center.parent, center.access, center.micro(channel),
                                 center.proof(channel, answer, target), "GET", target, std::nullopt,
                                 headers, channel, "manifest");
  }

  CentralStandIn standin_;
  TableSide table_{standin_, test_scope()};
  std::shared_ptr<std::atomic<double>> skip_ = std::make_shared<std::atomic<double>>(0);
  std::unique_ptr<CentralClient> client_;
  std::unique_ptr<MediaAuthority> authority_;
};

TEST_F(MediaAuthorityTest, AnUnreachableAuthorityIsRiddenOutUntilTheSnapshotEnds) {
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "503 CLOCK_UNTRUSTED V checkpoint required");
  authority_->checkpoint(true);
  EXPECT_EQ(authority_->binding_current(), reference());
  const auto anchored = authority_->clock();
  const double expires_at = client_->trust().security_snapshot->at("expires_at").get<double>();

  standin_.stop();
  authority_->checkpoint(true);
  EXPECT_EQ(authority_->binding_current(), reference());
  EXPECT_EQ(authority_->clock(), anchored);
  EXPECT_EQ(client_->trust().clock, anchored);

  // Up to the last moment of the snapshot, and not at it.
  *skip_ = expires_at - anchored->now() - 2;
  EXPECT_EQ(authority_->binding_current(), reference());
  *skip_ = *skip_ + 2;
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "401 GRANT_EXPIRED V security snapshot expired");

  // Without preserving, the outage ends the binding.
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(); }),
            "503 CENTRAL_UNAVAILABLE No se puede conectar con la autoridad aprobada");
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "503 CLOCK_UNTRUSTED V checkpoint required");
  EXPECT_FALSE(authority_->clock()->ready());
}

TEST_F(MediaAuthorityTest, NothingIsRiddenOutWithoutEarlierTrustOrAcrossAPowerNotice) {
  const std::string unavailable =
      "503 CENTRAL_UNAVAILABLE No se puede conectar con la autoridad aprobada";
  standin_.control("/script", {{"drop", true}});
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(true); }), unavailable);

  authority_->checkpoint(true);
  // The authority drops the line while the table suspends.
  standin_.control("/script", {{"drop", true}, {"delay_ms", 1000}});
  std::thread notice([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    authority_->invalidate();
  });
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(true); }), unavailable);
  notice.join();
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "503 CLOCK_UNTRUSTED V checkpoint required");
  EXPECT_FALSE(authority_->clock()->ready());
}

TEST_F(MediaAuthorityTest, RetiredOrForeignBindingsAreRefused) {
  authority_->checkpoint();
  standin_.control("/state", {{"snapshot_revision", 2},
                              {"tombstones", Value::array({{{"target_id", "center-1"}}})}});
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(true); }), "403 GRANT_REVOKED V binding retired");
  EXPECT_EQ(fault_of([&] { authority_->binding_current(); }),
            "503 CLOCK_UNTRUSTED V checkpoint required");

  standin_.control("/state", {{"snapshot_revision", 3}, {"tombstones", Value::array()}});
  for (const auto& changes : {Value{{"installation_id", "installation-2"}},
                              Value{{"tls_spki_sha256", std::string(64, 'd')}},
                              Value{{"audience", Value::array({"zivora-mini:other"})}}}) {
    table_.register_binding(table_.binding(changes));
    EXPECT_EQ(fault_of([&] { authority_->checkpoint(); }),
              "403 SCOPE_MISMATCH Checkpoint belongs to another installation")
        << changes.dump();
  }
  table_.register_binding(table_.binding({{"revision", 2}}));
  EXPECT_EQ(fault_of([&] { authority_->checkpoint(); }), "403 GRANT_REVOKED V binding retired");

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

  const Value answer = authority_->challenge(center.challenge_request(channel, kLive));
  std::vector<std::string> members;
  for (const auto& [name, value] : answer.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"contract_version", "server_time", "challenge_id",
                                               "nonce", "expires_in_seconds"}));
  EXPECT_EQ(answer.at("contract_version"), "0.3.1");
  EXPECT_TRUE(answer.at("server_time").is_number_integer());
  EXPECT_EQ(answer.at("expires_in_seconds"), 60);
  EXPECT_EQ(answer.at("nonce").get<std::string>().size(), 43u);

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
  EXPECT_EQ(authorize(kLive, center.proof(channel, answer, kLive, {{"range", "bytes=0-1"}}),
                      {{"Range", "bytes=0-1"}, {"range", "bytes=0-1"}}),
            "401 UNAUTHENTICATED Ambiguous signed header");
  EXPECT_EQ(authorize(kLive, center.proof(channel, answer, kLive, Value::object(),
                                          {{"audience", "zivora-mini:x"}})),
            "401 UNAUTHENTICATED Request proof context changed");
  EXPECT_EQ(authorize(kLive, center.proof(channel, answer, kLive)), "accepted");
  EXPECT_EQ(authorize(kLive, center.proof(channel, answer, kLive)),
            "401 UNAUTHENTICATED Nonce expired or consumed");

  for (const auto& [target, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/obs-local/live/live.m3u8?x=1", "403 FORBIDDEN Private media target rejected"},
           {"/api/v1/obs-local/../state", "403 FORBIDDEN Private media target rejected"}}) {
    const Value open = authority_->challenge(center.challenge_request(channel, target));
    EXPECT_EQ(authorize(target, center.proof(channel, open, target)), expected) << target;
  }
  const Value replay = test_channel("media.replay");
  EXPECT_EQ(fault_of([&] { read(center, replay, kLive); }),
            "403 FORBIDDEN Live HLS requires a live channel");
  // A micro grant written for an earlier state of the channel.
  Value moved = channel;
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
  for (int i = 0; i < 600; ++i) authority_->challenge(request);
  EXPECT_EQ(fault_of([&] { authority_->challenge(request); }),
            "429 RATE_LIMITED V challenge capacity reached");
  EXPECT_EQ(fault_of([&] {
              authority_->challenge(Value{{"method", "GET"}});
            }),
            "422 INVALID_ARGUMENT Message does not match challenge_req");
}

TEST_F(MediaAuthorityTest, TheGuardStopsDeliveryWhenAnythingChanges) {
  authority_->checkpoint();
  const CenterDriver center(standin_, test_scope(), table_.audience, reference());
  const Value channel = test_channel();
  const auto guard = read(center, channel, kLive);
  guard(channel);
  guard(channel);
  Value changed = channel;
  changed["local_deny_revision"] = 1;
  EXPECT_EQ(fault_of([&] { guard(changed); }),
            "409 EPOCH_CONFLICT Channel retired during delivery");
  // The micro grant's end stops a long delivery.
  *skip_ = 30;
  EXPECT_EQ(fault_of([&] { guard(channel); }), "401 GRANT_EXPIRED Micro expired");
  *skip_ = 0;
  EXPECT_EQ(fault_of([&] { guard(channel); }), "accepted");

  // A grant dropped from the snapshot ends the delivery at the next block.
  standin_.control("/state", {{"snapshot_revision", 2},
                              {"active_grant_revisions",
                               Value::array({{{"grant_id", "grant-center"}, {"revision", 1}}})}});
  authority_->checkpoint();
  EXPECT_EQ(fault_of([&] { guard(channel); }),
            "403 GRANT_REVOKED Grant missing/stale in C snapshot");

  const CenterDriver stranger(standin_, test_scope(), table_.audience, reference());
  standin_.control("/state", {{"snapshot_revision", 3},
                              {"active_grant_revisions",
                               Value::array({{{"grant_id", "grant-center"}, {"revision", 1}},
                                             {{"grant_id", "grant-output"}, {"revision", 1}}})}});
  authority_->checkpoint();
  guard(channel);
  // A micro grant signed by a key the parent grant does not name.
  const Value answer = authority_->challenge(center.challenge_request(channel, kLive));
  EXPECT_EQ(fault_of([&] {
              authority_->authorize(center.parent, center.access, stranger.micro(channel),
                                    center.proof(channel, answer, kLive), "GET", kLive,
                                    std::nullopt, {}, channel, "manifest");
            }).substr(0, 3),
            "401");
}

}  // namespace
}  // namespace zivora::authority
