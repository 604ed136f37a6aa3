/*
 * Binds a table's bridge to a media authority and builds the signed requests that a Center sends
 * to it. A test makes a body with open_body, passes it to open, and hands the returned payload to
 * read_headers or control_headers for requests on that channel. These header builders and
 * open_headers all go through prove, which takes a new challenge on every call, so a set of
 * headers fits one method, target and body.
 */
#include "center/bridge/bridge_fixture.h"

#include "common/clock.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"

namespace zivora::transmission_bridge {

using json::Value;

BridgeTest::BridgeTest() {
  table_.make_current();
  client_ = table_.client();
  // The clock's lambdas share ownership of the offset instead of capturing this, so a later
  // advance reaches both the wall and the monotonic reading.
  const auto skip = skip_;
  authority_ = std::make_unique<authority::MediaAuthority>(
      *client_, authority::test_scope(), table_.installation, table_.key->public_record(),
      table_.tls_pin,
      std::make_shared<contract::Clock>([skip] { return unix_now() + *skip; },
                                        [skip] { return monotonic_now() + *skip; }));
  bridge_ = std::make_unique<TableBridge>(*authority_);
  bridge_->ready();
}

void BridgeTest::advance(double seconds) {
  *skip_ = *skip_ + seconds;
  standin_.control("/state", {{"time_offset", skip_->load()}});
}

Value BridgeTest::open_body(const std::string& action, const std::optional<Value>& parent) const {
  return {{"parent", parent.value_or(center_.parent)},
          {"access", center_.access},
          {"instance_id", "execution-" + contract::uid()},
          {"session_id", "session-" + contract::uid()},
          {"action", action},
          {"operation_id", contract::uid()}};
}

std::string BridgeTest::prove(const std::string& method, const std::string& target,
                              const std::optional<Value>& body, const Value& context,
                              const Value& bound, const Value& changes) {
  Value request = center_.challenge_request(context, target);
  request["method"] = method;
  request["body_sha256"] = contract::digest(body ? contract::canonical(*body) : "");
  // A GET, or a body without the member, asks for its challenge with a null operation_id.
  request["operation_id"] =
      body && body->contains("operation_id") ? body->at("operation_id") : Value();
  const Value answer = authority_->challenge(request);
  Value fields = {{"method", method},
                  {"body_sha256", request.at("body_sha256")},
                  {"operation_id", request.at("operation_id")}};
  // Applied last, so an entry here replaces what the challenge was requested for, and the signed
  // proof then disagrees with that challenge.
  for (const auto& [name, value] : changes.items()) fields[name] = value;
  return contract::b64(contract::canonical(center_.proof(context, answer, target, bound, fields)));
}

// No channel exists yet, so the body doubles as the proof's context; later requests take theirs
// from the acknowledgment.
http::Headers BridgeTest::open_headers(const Value& body) {
  return {{"Content-Type", "application/json"},
          {"X-Zivora-Center", "1"},
          {"X-Zivora-Proof",
           prove("POST", kChannelRoute, body, body, {{"content-type", "application/json"}})}};
}

Value BridgeTest::open(const Value& grant, const Value& body) {
  const Value answer = bridge_->open(grant, body, open_headers(body));
  return contract::verify(answer.at("ack"), table_.key->public_record(),
                          "zivora.private-channel-ack.v1");
}

http::Headers BridgeTest::read_headers(const Value& ack, const std::string& relative) {
  const Value& context = ack.at("context");
  const std::string target = std::string(BASE) + relative;
  return {{"X-Zivora-Center", "1"},
          {"X-Zivora-Channel", context.at("channel_id")},
          {"X-Zivora-Micro", contract::b64(contract::canonical(center_.micro(context)))},
          {"X-Zivora-Proof", prove("GET", target, std::nullopt, context)}};
}

http::Headers BridgeTest::control_headers(const Value& ack, const std::string& relative,
                                          const Value& body) {
  const Value& context = ack.at("context");
  const std::string target = std::string(BASE) + relative;
  return {{"Content-Type", "application/json"},
          {"X-Zivora-Channel", context.at("channel_id")},
          {"X-Zivora-Proof",
           prove("POST", target, body, context, {{"content-type", "application/json"}})}};
}

}  // namespace zivora::transmission_bridge
