#pragma once
// The two sides of a private media request, as tests need them: the table
// as the stand-in authority knows it, and the Center with its two central
// grants (signed by the stand-in authority) and the micro grants and
// possession proofs it signs with its own control key.
#include <memory>
#include <string>

#include "common/json.h"
#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/envelope.h"
#include "support/central/standin_process.h"

namespace zivora::authority {

struct TableSide {
  TableSide(const testing::CentralStandIn& authority, json::Value scope);

  // The table's binding with `changes`, signed by the authority.
  json::Value binding(json::Value changes = json::Value::object()) const;
  // Registers the table's device, answered at its checkpoints with
  // `binding_document`.
  void register_binding(const json::Value& binding_document) const;
  // Registers the table with its binding and lists that binding and both
  // of the Center's grants as current.
  void make_current() const;
  json::Value reference() const;
  // The table's client of the authority.
  std::unique_ptr<CentralClient> client() const;

  const testing::CentralStandIn& authority;
  json::Value scope;
  std::shared_ptr<contract::Key> key = std::make_shared<contract::Key>("device-table");
  std::string device_id = "mini-0123456789abcdef0123456789abcdef";
  std::string installation = "installation-1";
  std::string audience = "zivora-mini:installation-1";
  std::string tls_pin = std::string(64, 'c');
};

struct CenterDriver {
  CenterDriver(const testing::CentralStandIn& authority, json::Value scope,
               std::string table_audience, json::Value binding_reference);

  // A central grant payload of `purpose` "center" or "output", signed.
  json::Value grant(const std::string& purpose, json::Value changes = json::Value::object()) const;
  // A micro grant for `channel` over the two grants, signed by the control key.
  json::Value micro(const json::Value& channel, json::Value changes = json::Value::object()) const;
  // The challenge request for a media read of `target` on `channel`.
  json::Value challenge_request(const json::Value& channel, const std::string& target) const;
  // The proof of a GET of `target` over the challenge answer, covering
  // `signed_headers` ({"range": ...}).
  json::Value proof(const json::Value& channel, const json::Value& challenge,
                    const std::string& target,
                    const json::Value& signed_headers = json::Value::object(),
                    json::Value changes = json::Value::object()) const;

  const testing::CentralStandIn& authority;
  json::Value scope;
  std::string table_audience;
  json::Value binding_reference;
  std::shared_ptr<contract::Key> control_key = std::make_shared<contract::Key>("center-control");
  std::shared_ptr<contract::Key> output_key = std::make_shared<contract::Key>("center-output");
  std::string device_id = "host-00000000-0000-4000-8000-00000000c0de";
  json::Value parent;
  json::Value access;
};

// A channel record as the table's media bridge keeps it.
json::Value test_channel(const std::string& action = "media.live");

}  // namespace zivora::authority
