#include "support/support_endpoint/standin_process.h"

#include "common/file_bytes.h"

namespace zivora::testing {

std::filesystem::path SupportStandIn::fixtures() { return ZIVORA_SUPPORT_FIXTURES_DIR; }

std::string SupportStandIn::ca_pem() { return read_file_bytes(fixtures() / "support-test-ca.pem"); }

json::Value SupportStandIn::profile() const {
  return {{"baseUrl", origin()}, {"allowedOrigins", json::Value::array({origin()})}};
}

SupportStandIn::SupportStandIn(std::uint16_t port)
    : child_({ZIVORA_SUPPORT_STANDIN, "--fixtures", fixtures().string(), "--port",
              std::to_string(port)}),
      port_(child_.ports().at("port").get<std::uint16_t>()) {}

json::Value SupportStandIn::control(const std::string& path, const json::Value& body) const {
  return child_.control(path, body);
}

void SupportStandIn::register_key(const std::string& installation_id,
                                  const json::Value& binding) const {
  control("/keys", {{"installationId", installation_id}, {"binding", binding}});
}

}  // namespace zivora::testing
