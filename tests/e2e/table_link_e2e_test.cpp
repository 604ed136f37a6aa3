// A table of the Center's QA flavour (KorvaneZivoraZ9Q-qa run as the service
// "recorder"), whose built-in Center profile keeps the table's HTTPS on
// 127.0.0.1: its Center link's files, its secure listener and what it tells
// a Center about itself, across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "common/http_client.h"
#include "common/json.h"
#include "contract/identity/installation_identity.h"
#include "e2e/table_process.h"
#include "support/temp_dir.h"
#include "table/center_bridge/table_center_link.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::Reply;
using zivora::testing::TableProcess;
using zivora::testing::unused_port;

std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class TableLinkE2E : public ::testing::Test {
 protected:
  explicit TableLinkE2E(const char* program = ZIVORA_QA_CENTER_PROGRAM)
      : table_{Value{{"transmissionTlsPort", tls_port_}}, program} {}

  Reply center(const std::string& method, const std::string& route, const std::string& token,
               const Value& body = Value::object()) const {
    zivora::http::Headers headers;
    if (!token.empty()) headers.add("Authorization", "Bearer " + token);
    if (method == "POST") headers.add("X-Zivora-Center", "1");
    return table_.table(method, "/api/v1/obs-local/" + route, std::move(headers),
                        method == "POST" ? body.dump() : "");
  }
  // A call over the table's HTTPS that trusts only `certificate`.
  Reply secure(const std::string& route, const std::string& certificate,
               const std::string& method = "GET", zivora::http::Headers headers = {},
               const std::string& body = {}) const {
    zivora::http::ClientRequest request;
    request.method = method;
    request.url = "https://127.0.0.1:" + std::to_string(tls_port_) + "/api/v1/obs-local/" + route;
    request.ca_pem = certificate;
    request.headers = std::move(headers);
    request.body = body;
    request.timeout = std::chrono::seconds(30);
    try {
      auto response = zivora::http::fetch(request);
      return {response.status, std::move(response.headers), std::move(response.body)};
    } catch (const zivora::http::TransportError&) {
      return {};
    }
  }
  // The grant of a Center paired with a code issued with `mapping`.
  Value paired(const Value& mapping) {
    Value body = {{"hours", 1}, {"centerRecording", true}};
    if (!mapping.is_null()) body["centralMapping"] = mapping;
    const Reply issued = table_.admin("POST", "/api/v1/desktop/obs-codes", body);
    EXPECT_EQ(issued.status, 200) << issued.body;
    const Value server_id = table_.table("GET", "/api/v1/obs-local/info").json().at("serverId");
    const Reply pair =
        center("POST", "pair", {},
               {{"code", issued.json().at("code")}, {"serverId", server_id}, {"name", "Centro"}});
    EXPECT_EQ(pair.status, 200) << pair.body;
    return pair.json();
  }

  // The installation's device key lives in a key folder of the test's own,
  // which the table inherits.
  zivora::testing::TempDir keys_;
  zivora::testing::ScopedEnv key_folder_{"XDG_DATA_HOME", keys_.path().string()};
  const std::uint16_t tls_port_ = unused_port();
  TableProcess table_;
};

// A table of the bridge flavour, whose link enables the native media bridge.
class TableBridgeE2E : public TableLinkE2E {
 protected:
  TableBridgeE2E() : TableLinkE2E(ZIVORA_QA_BRIDGE_PROGRAM) {}
};

TEST_F(TableLinkE2E, ATableKeepsItsLinkAndDescribesItselfToAPermittedCenter) {
  // The owner binding makes the device identity the proofs sign with.
  zivora::identity::InstallationIdentity(table_.data()).identity().create("windows");
  const fs::path folder = table_.data() / "center-link";
  const Value device = Value::parse(zivora::testing::read_file(folder / "device.json"));
  std::vector<std::string> names = keys_of(device);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"key_id", "private", "public"}));
  const std::string tls_text = zivora::testing::read_file(folder / "tls.json");
  names = keys_of(Value::parse(tls_text));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"certificates", "private"}));
  EXPECT_EQ(tls_text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder / "device.lock"));
  EXPECT_TRUE(fs::exists(folder / "tls.lock"));
  const auto tables = table_.database().query(
      "SELECT name FROM sqlite_master WHERE name LIKE 'center_mapping_%' ORDER BY name");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(table_.admin("GET", "/api/v1/desktop/obs-central").json(),
            (Value{{"available", true}}));

  const Reply info = table_.table("GET", "/api/v1/obs-local/tls-info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(keys_of(info.json()), (std::vector<std::string>{"address", "certificate", "deviceId"}));
  EXPECT_EQ(info.json().at("address"), "https://127.0.0.1:" + std::to_string(tls_port_));
  EXPECT_TRUE(std::regex_match(info.json().at("deviceId").get<std::string>(),
                               std::regex("mini-[0-9a-f]{32}")));
  const std::string certificate = info.json().at("certificate").get<std::string>();
  // The secure port presents exactly that certificate: trusting it alone
  // is enough to reach the table over HTTPS.
  const Reply over_tls = secure("tls-info", certificate);
  ASSERT_EQ(over_tls.status, 200) << over_tls.body;
  EXPECT_EQ(over_tls.json(), info.json());

  const std::string token = paired(true).at("token").get<std::string>();
  const Reply identity = center("GET", "central-x/central-identity", token);
  ASSERT_EQ(identity.status, 200) << identity.body;
  EXPECT_EQ(keys_of(identity.json()),
            (std::vector<std::string>{"profileId", "installationId", "deviceId", "deviceKey",
                                      "machineKeyId", "tlsSpkiSha256", "tlsCertificate", "address",
                                      "miniChallengeId"}));
  EXPECT_EQ(identity.json().at("address"), info.json().at("address"));
  EXPECT_EQ(identity.json().at("deviceId"), info.json().at("deviceId"));
  EXPECT_EQ(identity.json().at("tlsCertificate"), certificate);
  EXPECT_TRUE(std::regex_match(
      identity.json().at("miniChallengeId").get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const Reply map_get = center("GET", "central-x/central-map-proof", token);
  EXPECT_EQ(map_get.status, 404);
  EXPECT_EQ(map_get.error(), "Operación de vínculo no disponible");
  // Whatever goes wrong in a proof, the Center hears only the one refusal.
  const Reply bad_proof = center("POST", "central-x/central-map-proof", token, {{"payload", 1}});
  EXPECT_EQ(bad_proof.status, 403);
  EXPECT_EQ(bad_proof.error(), zivora::center_bridge::kBindingRefusal);
  const Reply no_challenge =
      center("POST", "central-x/central-register-proof", token, {{"body", Value::object()}});
  EXPECT_EQ(no_challenge.status, 403);
  EXPECT_EQ(no_challenge.error(), zivora::center_bridge::kBindingRefusal);
  // Over HTTPS the listener's own origin is a same-origin call.
  const std::string origin = "https://127.0.0.1:" + std::to_string(tls_port_);
  const Reply same_origin = secure(
      "central-x/central-map-proof", certificate, "POST",
      {{"Authorization", "Bearer " + token}, {"X-Zivora-Center", "1"}, {"Origin", origin}}, "{}");
  EXPECT_EQ(same_origin.status, 403);
  EXPECT_EQ(same_origin.error(), zivora::center_bridge::kBindingRefusal);
  const Reply foreign = secure(
      "central-x/central-map-proof", certificate, "POST",
      {{"Authorization", "Bearer " + token}, {"X-Zivora-Center", "1"}, {"Origin", "https://otro"}},
      "{}");
  EXPECT_EQ(foreign.error(), "Origen no permitido");

  for (const Value& mapping : {Value(), Value(false), Value(1)}) {
    const std::string other = paired(mapping).at("token").get<std::string>();
    const Reply refused = center("GET", "central-x/central-identity", other);
    EXPECT_EQ(refused.status, 403) << mapping.dump();
    EXPECT_EQ(refused.error(), zivora::center_bridge::kBindingRefusal);
  }

  // An orderly stop closes the secure listener with the rest.
  const auto stopped = table_.service().stop_with(SIGTERM, std::chrono::seconds(30));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0) << table_.service().out() << table_.service().err();
  table_.start();
  const Reply again = table_.table("GET", "/api/v1/obs-local/tls-info");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json(), info.json());
  EXPECT_EQ(secure("tls-info", certificate).status, 200);
}

// No central authority listens here (the stand-in's port is locked for this
// test): the Center's bridged calls are refused over plain HTTP and wait in
// vain for the authority over HTTPS.
TEST_F(TableBridgeE2E, ServesTheCentersRoutesOnlyOverHttpsAndOnlyWithItsAuthority) {
  const std::string token = paired(nullptr).at("token").get<std::string>();
  const std::vector<std::pair<std::string, std::string>> calls = {{"POST", "central-challenge"},
                                                                  {"GET", "state"}};
  for (const auto& [method, route] : calls) {
    const Reply plain = center(method, route, token);
    EXPECT_EQ(plain.status, 403) << route;
    EXPECT_EQ(plain.json(), (Value{{"error", "La transmisión central requiere HTTPS"}})) << route;
  }
  const std::string certificate =
      table_.table("GET", "/api/v1/obs-local/tls-info").json().at("certificate");
  for (const auto& [method, route] : calls) {
    zivora::http::Headers headers;
    headers.add("Authorization", "Bearer " + token);
    if (method == "POST") {
      headers.add("X-Zivora-Center", "1");
      headers.add("Content-Type", "application/json");
    }
    const Reply secured =
        secure(route, certificate, method, std::move(headers), method == "POST" ? "{}" : "");
    EXPECT_EQ(secured.status, 503) << route << " " << secured.body;
    EXPECT_EQ(secured.json(), (Value{{"error", "No se puede conectar con la autoridad aprobada"}}))
        << route;
  }
}

// The table's device identity is made by its owner binding, with the
// owner's choice of key storage, and the central platform knows a machine
// key only from that binding: until then the descriptor has no machine key
// to name, and the Center hears the one refusal even though its permission
// and the table's HTTPS address are in place.
TEST_F(TableBridgeE2E, DescribesItselfOnlyOnceTheInstallationHasItsDeviceIdentity) {
  const Reply info = table_.table("GET", "/api/v1/obs-local/tls-info");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json().at("address"), "https://127.0.0.1:" + std::to_string(tls_port_));
  const Value grant = paired(true);
  const std::string token = grant.at("token").get<std::string>();
  EXPECT_TRUE(table_.database()
                  .query_one("SELECT 1 FROM center_mapping_permissions WHERE grant_id=?",
                             grant.at("id").get<std::string>())
                  .has_value());
  EXPECT_FALSE(fs::exists(table_.data() / "identity" / "machine.json"));
  const Reply refused = center("GET", "central-x/central-identity", token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), zivora::center_bridge::kBindingRefusal);

  const Value machine =
      zivora::identity::InstallationIdentity(table_.data()).identity().create("windows");
  const Reply identity = center("GET", "central-x/central-identity", token);
  ASSERT_EQ(identity.status, 200) << identity.body;
  EXPECT_EQ(identity.json().at("machineKeyId"), machine.at("keyId"));
  EXPECT_EQ(identity.json().at("address"), info.json().at("address"));
}

}  // namespace
