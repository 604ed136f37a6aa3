#include "support/central/standin_process.h"


#include "common/file_bytes.h"

namespace zivora::testing {

std::filesystem::path CentralStandIn::fixtures() { return ZIVORA_CENTRAL_FIXTURES_DIR; }

json::Value CentralStandIn::anchors() {
  return json::Value::parse(read_file_bytes(fixtures() / "test-anchors.json"));
}

CentralStandIn::CentralStandIn(std::uint16_t port)
    : child_({ZIVORA_CENTRAL_STANDIN, "--fixtures", fixtures().string(), "--port",
              std::to_string(port)}) {
  port_ = child_.ports().at("port").get<std::uint16_t>();
  stranger_port_ = child_.ports().at("strangerPort").get<std::uint16_t>();
}

void CentralStandIn::stop() { child_.stop(); }

json::Value CentralStandIn::control(const std::string& path, const json::Value& body) const {
  return child_.control(path, body);
}

void CentralStandIn::register_device(const std::string& device_id, const contract::Key& key,
                                     json::Value record) const {
  record["device_id"] = device_id;
  record["public"] = key.public_record();
  control("/register", record);
}

std::size_t CentralStandIn::stranger_bytes() const {
  return control("/stranger").at("received").get<std::size_t>();
}

}  // namespace zivora::testing
