#pragma once
// A stand-in authority and a registered Center device with its client.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/envelope.h"
#include "support/central/standin_process.h"

namespace zivora::authority {

inline json::Value test_scope(const std::string& center_id = "center-1") {
  return {{"business_id", "business-1"}, {"branch_id", "branch-1"}, {"center_id", center_id}};
}

// "<status> <code> <message>" of the Fault `call` raises, else "accepted" or
// the other error's text.
std::string fault_of(const std::function<void()>& call);

// The payload inside a signed envelope, unchecked.
json::Value payload_of(const json::Value& envelope);

class CentralTest : public ::testing::Test {
 protected:
  CentralTest();

  std::unique_ptr<CentralClient> make_client(
      const std::string& origin, std::optional<std::string> audience = std::nullopt,
      std::string pin = testing::CentralStandIn::pin()) const;
  // A central access grant for this client's device, signed by the authority.
  json::Value grant(std::int64_t revision, json::Value changes = json::Value::object()) const;
  json::Value checkpoint(CentralClient& client);

  testing::CentralStandIn standin_;
  std::shared_ptr<const contract::Key> key_;
  std::string device_id_ = "host-" + std::string("7b1f0c3e-0000-4000-8000-000000000001");
  std::unique_ptr<CentralClient> client_;
};

}  // namespace zivora::authority
