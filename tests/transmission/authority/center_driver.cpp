#include "transmission/authority/center_driver.h"

#include "contract/transmission_contract/clock.h"
#include "contract/transmission_contract/encoding.h"

namespace zivora::authority {

using json::Value;

namespace {

// wall() returns a callable, hence the second call. The result keeps its fraction: bindings and
// grants cut it to whole seconds, while micro() uses it as it is.
double wall_now() { return contract::Clock().wall()(); }

// The digest covers the canonical form of the whole signed document, not only its payload. Two
// documents with the same grant_id and revision but different contents therefore give different
// references.
Value reference(const Value& document) {
  const Value payload = document.at("payload");
  return {{"grant_id", payload.at("grant_id")},
          {"revision", payload.at("revision")},
          {"sha256", contract::digest(contract::canonical(document))}};
}

}  // namespace

TableSide::TableSide(const testing::CentralStandIn& standin, Value scope_record)
    : authority(standin), scope(std::move(scope_record)) {}

Value TableSide::binding(Value changes) const {
  // Cut to whole seconds: at 1000.7 this is 1000, so the binding is valid from 940 to 4600. The
  // minute in the past leaves room for clocks that differ a little.
  const auto now = std::int64_t(wall_now());
  Value payload = {{"kind", "zivora.table-binding.v1"},
                   {"binding_id", "binding-1"},
                   {"revision", 1},
                   {"status", "active"},
                   {"scope", scope},
                   {"audience", Value::array({audience})},
                   {"table_id", "table-1"},
                   {"installation_id", installation},
                   {"device_id", device_id},
                   {"device_key", key->public_record()},
                   {"tls_spki_sha256", tls_pin},
                   {"not_before", now - 60},
                   {"expires_at", now + 3600}};
  // Replaces whole top-level fields: a changed scope is not merged with the default one, and a
  // name not yet present is added.
  for (const auto& [name, value] : changes.items()) payload[name] = value;
  return authority.sign(payload);
}

// Sends the binding just as it is given, so a test can register one that it has altered.
void TableSide::register_binding(const Value& binding_document) const {
  authority.register_device(
      device_id, *key, {{"audience", audience}, {"scope", scope}, {"binding", binding_document}});
}

void TableSide::make_current() const {
  // The ids and revisions must match those that binding() and CenterDriver::grant() write. The
  // grants are built elsewhere, so nothing here checks that they agree.
  authority.control("/state", {{"binding_revisions",
                                Value::array({{{"binding_id", "binding-1"}, {"revision", 1}}})},
                               {"active_grant_revisions",
                                Value::array({{{"grant_id", "grant-center"}, {"revision", 1}},
                                              {{"grant_id", "grant-output"}, {"revision", 1}}})}});
  register_binding(binding());
}

// Unlike the file's reference(document), which this member hides inside the class, it carries no
// digest. Its binding_revision has to be kept equal to the revision in binding() by hand.
Value TableSide::reference() const {
  return {{"table_id", "table-1"},
          {"installation_id", installation},
          {"device_id", device_id},
          {"binding_revision", 1}};
}

// Uses the same device_id, key and audience that register_binding sends, so the client speaks as
// the registered device. The caller owns the result.
std::unique_ptr<CentralClient> TableSide::client() const {
  return std::make_unique<CentralClient>(
      authority.origin(), testing::CentralStandIn::ca_file(), testing::CentralStandIn::pin(),
      testing::CentralStandIn::authority_public(), device_id, key, audience);
}

// An unsigned description of one channel. micro() copies most of its fields, while
// challenge_request() and proof() take only the instance and the session, so passing the same
// value to all three keeps them consistent.
Value test_channel(const std::string& action) {
  return {{"channel_id", "channel-0b6f3c1a-5d7e-4f3a-9c2b-1e8d7a6f5c4b"},
          {"instance_id", "execution-1"},
          {"session_id", "session-1"},
          {"revision", 1},
          {"local_deny_revision", 0},
          {"output_id", "output-1"},
          {"action", action}};
}

CenterDriver::CenterDriver(const testing::CentralStandIn& standin, Value scope_record,
                           std::string audience, Value binding)
    : authority(standin),
      scope(std::move(scope_record)),
      table_audience(std::move(audience)),
      binding_reference(std::move(binding)) {
  // Built in the body because grant() reads the scope, the audience and the binding reference,
  // which the initializer list must have set first.
  parent = grant("center");
  access = grant("output");
}

Value CenterDriver::grant(const std::string& purpose, Value changes) const {
  // Any purpose other than "center" gets the output grant's id, principal and key, while the
  // payload keeps the purpose as it was passed.
  const bool center = purpose == "center";
  const auto now = std::int64_t(wall_now());
  // A center_id of "c1" gives "zivora-center:c1". micro() builds the same text as its issuer, so
  // the two have to change together.
  const std::string center_audience = "zivora-center:" + scope.at("center_id").get<std::string>();
  // Both grants name the control key in their delegation, even the output grant, whose subject
  // holds the output key. That is the key with which micro() signs.
  Value payload = {{"kind", "zivora.central-access.v1"},
                   {"grant_id", center ? "grant-center" : "grant-output"},
                   {"revision", 1},
                   {"scope", scope},
                   {"issued_at", now - 60},
                   {"not_before", now - 60},
                   {"expires_at", now + 3600},
                   {"security_epoch", 1},
                   {"center_epoch", 1},
                   {"subject",
                    {{"principal_type", center ? "center_agent" : "output_agent"},
                     {"device_id", device_id},
                     {"key", (center ? control_key : output_key)->public_record()}}},
                   {"purpose", purpose},
                   {"output_id", center ? Value() : Value("output-1")},
                   {"audience", Value::array({center_audience, table_audience})},
                   {"permissions", Value::array({"broadcast.view", "broadcast.output.read"})},
                   {"table_bindings", Value::array({binding_reference})},
                   {"delegation",
                    {{"center_key_id", control_key->kid()},
                     {"allowed_audiences", Value::array({table_audience})}}}};
  for (const auto& [name, value] : changes.items()) payload[name] = value;
  return authority.sign(payload);
}

Value CenterDriver::micro(const Value& channel, Value changes) const {
  // Not cut to whole seconds: at 1000.5 the micro is valid from 999.5 to 1024.5, a window of 25
  // seconds against the grants' hour.
  const double now = wall_now();
  // The two references are computed at each call from the current parent and access, so they
  // follow a grant that has been replaced. micro_id is new each time, so two micros for one
  // channel differ.
  Value payload = {{"contract_version", "0.3.1"},
                   {"product", "korvane.rur"},
                   {"kind", "zivora.micro-access.v1"},
                   {"micro_id", contract::uid()},
                   {"issuer", "zivora-center:" + scope.at("center_id").get<std::string>()},
                   {"audience", Value::array({table_audience})},
                   {"scope", scope},
                   {"issued_at", now - 1},
                   {"not_before", now - 1},
                   {"expires_at", now + 24},
                   {"center_epoch", 1},
                   {"channel_id", channel.at("channel_id")},
                   {"instance_id", channel.at("instance_id")},
                   {"session_id", channel.at("session_id")},
                   {"revision", channel.at("revision")},
                   {"local_deny_revision", channel.at("local_deny_revision")},
                   {"output_id", channel.at("output_id")},
                   {"parent", reference(parent)},
                   {"access", reference(access)},
                   {"holder_key_id", control_key->kid()},
                   {"table_binding", binding_reference},
                   {"permissions", Value::array({"broadcast.output.read"})},
                   {"actions", Value::array({channel.at("action")})}};
  for (const auto& [name, value] : changes.items()) payload[name] = value;
  // Signed by the key that holder_key_id names, and not by the authority.
  return control_key->sign(payload);
}

// Describes the request that the proof will later cover. The method, target, body digest, grant,
// instance and session must be the same in both; the digest is that of an empty body, as the
// request is a GET.
Value CenterDriver::challenge_request(const Value& channel, const std::string& target) const {
  return {{"requester_key_id", control_key->kid()},
          {"grant_id", parent.at("payload").at("grant_id")},
          {"method", "GET"},
          {"target", target},
          {"body_sha256", contract::digest("")},
          {"operation_id", nullptr},
          {"instance_id", channel.at("instance_id")},
          {"session_id", channel.at("session_id")}};
}

Value CenterDriver::proof(const Value& channel, const Value& challenge, const std::string& target,
                          const Value& signed_headers, Value changes) const {
  // Ties one request to one challenge: the challenge's id and nonce, the request's target and a
  // digest of the headers' canonical form are signed together. signed_headers must therefore hold
  // the values that are really sent.
  Value payload = {{"kind", "zivora.possession.v1"},
                   {"issuer", device_id},
                   {"audience", table_audience},
                   {"key_id", control_key->kid()},
                   {"grant_id", parent.at("payload").at("grant_id")},
                   {"grant_revision", parent.at("payload").at("revision")},
                   {"instance_id", channel.at("instance_id")},
                   {"session_id", channel.at("session_id")},
                   {"operation_id", nullptr},
                   {"challenge_id", challenge.at("challenge_id")},
                   {"nonce", challenge.at("nonce")},
                   {"request_id", contract::uid()},
                   {"method", "GET"},
                   {"target", target},
                   {"body_sha256", contract::digest("")},
                   {"headers_sha256", contract::digest(contract::canonical(signed_headers))}};
  // Applied last, so a test can spoil one field, such as the nonce, and still get a proof whose
  // signature matches its contents.
  for (const auto& [name, value] : changes.items()) payload[name] = value;
  return control_key->sign(payload);
}

}  // namespace zivora::authority
