/*
 * Runs a Center's bridge against a real table bridge served over loopback HTTP, and checks when
 * channels are opened, reused, renewed or refused. A test's call first asks the Center's bridge
 * for headers, which may fetch a challenge and open a channel on the server, and then sends the
 * request itself with those headers. The handler records what arrives and can alter an
 * acknowledgment before it goes back. Tests steer the outcome by changing the grants, the table
 * row, the tampering or the clock between calls.
 */
#include "services/center/center_media_bridge/center_bridge.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "center/bridge/bridge_fixture.h"
#include "common/http_server.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"

namespace zivora::transmission_bridge {
namespace {

using authority::fault_of;
using json::Value;

// A path served under the media.replay action, unlike state, buffer and the live playlist, which
// use media.live.
const std::string kClip = "clip/0b6f3c1a-5d7e-4f3a-9c2b-1e8d7a6f5c4b.webm";

// A bridge route's status and JSON body.
struct BridgeReply {
  int status = 0;
  Value body;
};

// A Center's bridge against a table whose obs-local bridge routes are
// served on loopback by the fixture's table bridge. The viewer grant is
// the bearer token itself.
class CenterBridgeTest : public BridgeTest {
 protected:
  // The server starts before row_ is filled in, because the row's address carries the server's
  // port.
  CenterBridgeTest() {
    server_ = std::make_unique<http::Server>(
        http::ServerOptions{},
        [this](http::Request& request, http::Response& response) { serve(request, response); });
    server_->start();
    parent_ = center_.parent;
    access_ = center_.access;
    row_ = {{"id", "row-1"},
            {"address", "http://127.0.0.1:" + std::to_string(server_->port())},
            {"centralDeviceId", table_.device_id},
            {"centralDeviceKey", table_.key->public_record()},
            {"centralBinding", {{"payload", authority_->binding()}}},
            {"centralTableId", "table-1"},
            {"centralInstallationId", table_.installation}};
    // The grants are handed over as callbacks, so a test that assigns parent_ or access_ changes
    // what the bridge sees on its next look. The clock is the authority's own, so advance moves
    // the Center and the table together.
    center_bridge_ = std::make_unique<center::CenterBridge>(
        center::CenterBridge::Native{[this] { return parent_; }, [this] { return access_; },
                                     authority_->clock(), center_.device_id, center_.control_key,
                                     authority::test_scope()},
        [this](const Value&, double timeout) {
          // The row passed in is ignored: every connection goes to the loopback server, whatever
          // address a test puts in the row.
          return center_link::TableConnection::plain("127.0.0.1", server_->port(), timeout);
        });
  }

  // Plays the table's HTTP side on the server's threads, which is why the recorded requests need
  // seen_lock_. Challenges and opens go to their own calls, and any other path must pass authorize
  // as a request on an open channel.
  void serve(http::Request& request, http::Response& response) {
    const std::string& path = request.path();
    {
      // Recorded before anything can fail, so refused requests and challenges are listed too.
      std::lock_guard hold(seen_lock_);
      seen_.push_back(request.method() + " " + path);
    }
    try {
      // Skips the seven characters of "Bearer ", so "Bearer viewer-1" gives the grant id viewer-1.
      // substr throws on a shorter value, so requests have to carry the header.
      const Value viewer = {{"id", request.header("Authorization").substr(7)}};
      std::optional<Value> body;
      if (request.method() == "POST")
        body = request.body().empty() ? Value::object() : contract::parse(request.body());
      Value answer;
      if (path == std::string(BASE) + "central-challenge") {
        bridge_->ready();
        answer = authority_->challenge(*body);
      } else if (path == std::string(BASE) + "central-channel") {
        {
          // Noted before the bridge decides, so opens_ counts attempts and not just channels that
          // were accepted.
          std::lock_guard hold(seen_lock_);
          opens_.push_back(*body);
        }
        answer = bridge_->open(viewer, *body, request.headers());
        // Tampering comes after the open succeeded, so the table holds a channel even when the
        // Center rejects the answer.
        if (tamper_) tamper_(answer);
      } else {
        // authorize throws a Fault on refusal; otherwise it returns a guard, whose result is
        // reported as delivered.
        const auto guard =
            bridge_->authorize(viewer, request.method(), path, body, request.headers());
        answer = {{"served", path}, {"delivered", guard()}};
      }
      response.send(200, {{"Content-Type", "application/json"}}, json::answer_text(answer));
    } catch (const contract::Fault& fault) {
      // Only the status and message travel back; the fault's code is dropped, so replies are
      // compared without it.
      response.send(fault.status(), {{"Content-Type", "application/json"}},
                    json::answer_text({{"error", fault.message()}}));
    }
  }

  // Sends one request the way the Center's callers do, through the bridge.
  BridgeReply call(const std::string& relative, const std::optional<Value>& body = std::nullopt) {
    // Failures show up in two ways. A fault while the Center prepares headers, including a failed
    // open, is thrown out of this method, whereas a refusal of the final request comes back as a
    // BridgeReply with its status.
    http::Headers headers = {{"Authorization", "Bearer viewer-1"}, {"X-Zivora-Center", "1"}};
    if (body) headers.add("Content-Type", "application/json");
    const http::Headers bridged = center_bridge_->headers(row_, relative, body, headers);
    const auto connection = center_link::TableConnection::plain("127.0.0.1", server_->port(), 6);
    const auto answer = connection->exchange(
        body ? "POST" : "GET", std::string(BASE) + relative, bridged,
        body ? std::optional<std::string>(contract::canonical(*body)) : std::nullopt, 65536);
    return {answer.status, contract::parse(answer.body)};
  }

  // Returns a copy taken under the lock, so a test can index it without holding seen_lock_.
  std::vector<Value> opens() {
    std::lock_guard hold(seen_lock_);
    return opens_;
  }

  // A tampering that changes the acknowledgment's payload and signs it
  // again with the table's key.
  std::function<void(Value&)> resigned(const std::function<void(Value&)>& change) {
    // With a valid signature over the changed payload, the Center's signature check passes and the
    // refusal has to come from its checks of the fields.
    return [this, change](Value& answer) {
      Value payload = answer.at("ack").at("payload");
      change(payload);
      answer["ack"] = table_.key->sign(payload);
    };
  }

  Value parent_;
  Value access_;
  Value row_;
  std::unique_ptr<center::CenterBridge> center_bridge_;
  // Empty means answers go out unchanged. The handler reads it without the lock, so set it only
  // between calls.
  std::function<void(Value&)> tamper_;
  std::mutex seen_lock_;
  std::vector<std::string> seen_;  // guarded by seen_lock_
  std::vector<Value> opens_;       // guarded by seen_lock_
  // Last: its handler uses the members above.
  std::unique_ptr<http::Server> server_;
};

TEST_F(CenterBridgeTest, ReadsAndControlsTravelOverOneChannelPerTableAndAction) {
  EXPECT_FALSE(center_bridge_->lease_valid(row_));

  const http::Headers caller = {
      {"Authorization", "Bearer viewer-1"}, {"X-Zivora-Center", "1"}, {"Range", "bytes=0-"}};
  // A copy to compare with afterwards: headers must return a new set and leave the caller's
  // untouched.
  const http::Headers kept = caller;
  const http::Headers read = center_bridge_->headers(row_, "frame.jpg", std::nullopt, caller);
  EXPECT_EQ(caller, kept);
  EXPECT_EQ(read.value("Range"), "bytes=0-");
  for (const char* name : {"X-Zivora-Channel", "X-Zivora-Micro", "X-Zivora-Proof"})
    EXPECT_TRUE(read.contains(name)) << name;
  EXPECT_TRUE(center_bridge_->lease_valid(row_));
  // Leases are kept per action, so the live channel says nothing about replay.
  EXPECT_FALSE(center_bridge_->lease_valid(row_, "media.replay"));

  for (const std::string relative : {"state", "buffer", "live/live.m3u8"}) {
    const BridgeReply reply = call(relative);
    EXPECT_EQ(reply.status, 200) << relative << reply.body.dump();
  }
  EXPECT_EQ(call(kClip).status, 200);
  EXPECT_TRUE(center_bridge_->lease_valid(row_, "media.replay"));
  // One open for the live action, one for the replay action.
  ASSERT_EQ(opens().size(), 2u);
  // The headers call above opened the live channel and the three reads reused it; only the clip
  // needed another.
  EXPECT_EQ(opens()[0].at("action"), "media.live");
  EXPECT_EQ(opens()[1].at("action"), "media.replay");
  EXPECT_EQ(opens()[0].at("instance_id"), center_bridge_->instance());

  // A control carries no micro grant, and needs the recording permission.
  const http::Headers control = center_bridge_->headers(row_, "prepare", Value::object(), caller);
  EXPECT_FALSE(control.contains("X-Zivora-Micro"));
  const BridgeReply refused = call("prepare", Value::object());
  // The live channel is reused here, and the table refuses the control itself, so this is a reply
  // and not a thrown fault.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, (Value{{"error", "Recording permission required"}}));

  // A renewed grant opens a new channel at once, with a new operation.
  parent_ = center_.grant("center",
                          {{"permissions", Value::array({"broadcast.view", "broadcast.output.read",
                                                         "broadcast.replay.control"})}});
  EXPECT_EQ(call("prepare", Value::object()).status, 200);
  ASSERT_EQ(opens().size(), 3u);
  EXPECT_NE(opens()[2].at("operation_id"), opens()[0].at("operation_id"));
}

TEST_F(CenterBridgeTest, TheSameOperationIsSentAgainAfterAFailedOpen) {
  // The table opens the channel but the Center cannot accept the answer.
  tamper_ = resigned([](Value& payload) { payload["extra"] = 1; });
  // fault_of gives status, code and message for a contract fault; other failures in these tests
  // read "error" followed by text.
  EXPECT_EQ(fault_of([&] { call("state"); }),
            "403 SCOPE_MISMATCH Bridge ack request/binding changed");
  tamper_ = nullptr;
  const BridgeReply reply = call("state");
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(opens().size(), 2u);
  // The whole body is equal, operation_id included, so the retry repeats the first operation
  // instead of starting a second one.
  EXPECT_EQ(opens()[0], opens()[1]);
  EXPECT_EQ(call("state").status, 200);
  EXPECT_EQ(opens().size(), 2u);
}

TEST_F(CenterBridgeTest, AcknowledgmentsThatDoNotFitAreRefused) {
  // Makes one call under the given tampering and clears it again, so cases don't affect each
  // other.
  const auto refused = [&](const std::function<void(Value&)>& tamper) {
    tamper_ = tamper;
    const std::string fault = fault_of([&] { call("state"); });
    tamper_ = nullptr;
    return fault;
  };
  // Shares the table key's kid, so its envelope gets past the key id check and fails at the
  // signature.
  const contract::Key stranger(table_.key->kid());
  // Each case is compared by prefix, so a bare "error" accepts any message after it.
  for (const auto& [tamper, expected] :
       std::vector<std::pair<std::function<void(Value&)>, std::string>>{
           {resigned([](Value& p) { p.erase("issued_at"); }),
            "403 SCOPE_MISMATCH Bridge ack request/binding changed"},
           {resigned([](Value& p) { p["nonce"] = "other"; }),
            "403 SCOPE_MISMATCH Bridge ack request/binding changed"},
           {resigned([](Value& p) { p["audience"] = "host-other"; }),
            "403 SCOPE_MISMATCH Bridge ack request/binding changed"},
           {resigned([](Value& p) { p["binding_sha256"] = std::string(64, '0'); }),
            "403 SCOPE_MISMATCH Bridge ack request/binding changed"},
           {resigned([](Value& p) { p["context"]["action"] = "media.replay"; }),
            "403 SCOPE_MISMATCH Bridge acknowledgment rejected"},
           {resigned([](Value& p) { p["binding"]["binding_revision"] = 2; }),
            "403 SCOPE_MISMATCH Bridge acknowledgment rejected"},
           {resigned([](Value& p) { p["parent"]["revision"] = 2; }),
            "403 SCOPE_MISMATCH Bridge parent acknowledgment changed"},
           {[&](Value& answer) {
              Value envelope = answer.at("ack");
              // Algorithm, kid and type are right and only a member is added. The old signature no
              // longer matches this header either, so the 401 shows that the header is checked
              // before the signature.
              envelope["protected"] =
                  contract::b64(contract::canonical(Value{{"alg", "EdDSA"},
                                                          {"kid", table_.key->kid()},
                                                          {"typ", "zivora.private-channel-ack.v1"},
                                                          {"extra", 1}}));
              answer["ack"] = envelope;
            },
            "401 UNAUTHENTICATED Bridge ack key/type rejected"},
           {[&](Value& answer) { answer["ack"] = stranger.sign(answer.at("ack").at("payload")); },
            "error Bridge acknowledgment signature does not verify"},
           {[](Value& answer) { answer["ack"]["payload"]["request_id"] = "x"; },
            "error Bridge acknowledgment signature does not verify"},
           {[](Value& answer) { answer["ack"].erase("signature"); },
            "422 INVALID_ARGUMENT Message does not match envelope"},
           {[](Value& answer) { answer.erase("ack"); }, "error"},
       })
    EXPECT_EQ(refused(tamper).substr(0, expected.size()), expected);
  // None of the refused acknowledgments may leave a usable channel behind.
  EXPECT_FALSE(center_bridge_->lease_valid(row_));

  // The window of the acknowledged expiry, against the Center's clock.
  const double now = authority_->clock()->now();
  // The two values lie on either side of what is accepted: one second in the past, and 60 seconds
  // ahead, which is too long for a channel.
  for (const auto& [expires_at, expected] : std::vector<std::pair<std::int64_t, std::string>>{
           {std::int64_t(now) - 1, "403 SCOPE_MISMATCH Bridge acknowledgment rejected"},
           {std::int64_t(now) + 60, "403 SCOPE_MISMATCH Bridge acknowledgment rejected"}})
    EXPECT_EQ(refused(resigned([&](Value& p) { p["expires_at"] = expires_at; })), expected);

  // A table's refusal, whatever it says.
  row_["centralTableId"] = "table-2";
  EXPECT_EQ(fault_of([&] { call("state"); }).substr(0, 6), "error ");
}

TEST_F(CenterBridgeTest, WithoutBothGrantsNothingIsSent) {
  access_ = nullptr;
  EXPECT_EQ(fault_of([&] { call("state"); }), "403 CENTRAL_SETUP_REQUIRED Bridge parents required");
  std::lock_guard hold(seen_lock_);
  // serve records challenges as well, so an empty list shows that not even a challenge was
  // requested. The lock is held to the end of the test, so no call may follow it.
  EXPECT_TRUE(seen_.empty());
}

TEST_F(CenterBridgeTest, ATableThatRefusesOrCannotBeReachedFailsTheCall) {
  // The table refuses an output grant without the read permission.
  access_ = center_.grant("output", {{"permissions", Value::array({"broadcast.view"})}});
  // The Center reports its own code and message here, not the text of the table's refusal.
  EXPECT_EQ(fault_of([&] { call("state"); }), "403 BRIDGE_REJECTED Table bridge rejected request");
  server_->stop();
  // Lets open connections finish before the next call, which then has no server to reach.
  server_->wait_for_connections(std::chrono::seconds(5));
  EXPECT_EQ(fault_of([&] { call("state"); }).substr(0, 6), "error ");
}

TEST_F(CenterBridgeTest, AMicroGrantNeverOutlivesTheChannelOrTheGrants) {
  // Builds headers without sending the read, then decodes the micro grant's payload; the signature
  // is not checked here.
  const auto micro_of = [&](const std::string& relative) {
    const http::Headers headers = center_bridge_->headers(row_, relative, std::nullopt,
                                                          {{"Authorization", "Bearer viewer-1"}});
    return contract::parse(contract::unb64(headers.value("X-Zivora-Micro"))).at("payload");
  };
  const Value full = micro_of("state");
  // With grants that last long enough, a micro grant runs for 25 s.
  EXPECT_EQ(full.at("expires_at").get<std::int64_t>() - full.at("issued_at").get<std::int64_t>(),
            25);
  EXPECT_EQ(full.at("audience"), Value::array({table_.audience}));
  EXPECT_EQ(full.at("actions"), Value::array({"media.live"}));

  // An output grant ending in 7 s ends the channel and the micro grant.
  const auto ends = std::int64_t(authority_->clock()->now()) + 7;
  access_ = center_.grant("output", {{"expires_at", ends}});
  const Value short_lived = micro_of("state");
  EXPECT_EQ(short_lived.at("expires_at"), ends);
  // The replaced grant forced a second open, although the first channel had not run out.
  EXPECT_EQ(opens().size(), 2u);
  // Fewer than 5 s left: the next call opens a new channel.
  advance(3);
  // Time is cut to whole seconds: at 100.6 the grant ends at 107, and after 3 s 3.4 s remain. The
  // lease still counts as valid, yet the next call renews it.
  EXPECT_TRUE(center_bridge_->lease_valid(row_));
  micro_of("state");
  EXPECT_EQ(opens().size(), 3u);
  advance(5);
  // Eight seconds have now been skipped in total, past the grant's end, so the renewed channel has
  // expired too.
  EXPECT_FALSE(center_bridge_->lease_valid(row_));
}

}  // namespace
}  // namespace zivora::transmission_bridge
