/*
 * Gives the authority tests a registered device, a client that speaks for it, signed grants to
 * alter, and faults as comparable text. The constructor registers the device before any request
 * can be made; trust comes later, when a test calls checkpoint.
 */
#include "transmission/authority/central_fixture.h"

#include "base/program/program_paths.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"

namespace zivora::authority {

namespace {
// Every test of this binary reads the contract schema of the source tree, as
// a development run of the program does.
const bool settled = (program::settle_program("", false), true);
}  // namespace

// A contract refusal reads like "404 NOT_FOUND x", and any other standard exception starts with
// "error ", so a test cannot take one for the other. An exception not derived from std::exception
// passes through.
std::string fault_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const contract::Fault& fault) {
    return std::to_string(fault.status()) + " " + fault.code() + " " + fault.message();
  } catch (const std::exception& error) {
    return std::string("error ") + error.what();
  }
  return "accepted";
}

json::Value payload_of(const json::Value& envelope) { return envelope.at("payload"); }

// The client is built with the same key and device id that are registered here, so its proofs can
// be matched to the registration.
CentralTest::CentralTest() : key_(std::make_shared<contract::Key>("device-test-key")) {
  standin_.register_device(device_id_, *key_, {{"scope", test_scope()}});
  client_ = make_client(standin_.origin());
}

std::unique_ptr<CentralClient> CentralTest::make_client(const std::string& origin,
                                                        std::optional<std::string> audience,
                                                        std::string pin) const {
  return std::make_unique<CentralClient>(origin, testing::CentralStandIn::ca_file(), std::move(pin),
                                         testing::CentralStandIn::authority_public(), device_id_,
                                         key_, std::move(audience));
}

json::Value CentralTest::grant(std::int64_t revision, json::Value changes) const {
  const double now = contract::Clock().wall()();
  json::Value payload = {
      {"kind", "zivora.central-access.v1"},
      {"grant_id", "grant-1"},
      {"revision", revision},
      {"scope", test_scope()},
      {"issued_at", std::int64_t(now) - 10},
      {"not_before", std::int64_t(now) - 10},
      {"expires_at", std::int64_t(now) + 600},
      {"security_epoch", 1},
      {"center_epoch", 1},
      {"subject",
       {{"principal_type", "center_agent"},
        {"device_id", device_id_},
        {"key", key_->public_record()}}},
      {"purpose", "center"},
      {"output_id", nullptr},
      {"audience", json::Value::array({"zivora-center:center-1"})},
      {"permissions", json::Value::array({"broadcast.view"})},
      {"table_bindings", json::Value::array()},
      {"delegation",
       {{"center_key_id", key_->kid()}, {"allowed_audiences", json::Value::array()}}}};
  // Changes replace whole top-level members and are not merged into them: a changed "subject" has
  // to bring all its fields. They are applied before signing, so an altered grant still has a
  // valid signature and is refused for its contents.
  for (const auto& [name, value] : changes.items()) payload[name] = value;
  return standin_.sign(payload);
}

// A new clock each time keeps a failed checkpoint from unsettling a clock the test already holds.
json::Value CentralTest::checkpoint(CentralClient& client) {
  return client.checkpoint(test_scope(), std::make_shared<contract::Clock>());
}

}  // namespace zivora::authority
