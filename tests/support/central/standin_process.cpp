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

namespace {

std::vector<std::string> command(std::uint16_t port, const CentralStandIn::Platform& platform) {
  std::vector<std::string> line = {
      ZIVORA_CENTRAL_STANDIN, "--fixtures",      CentralStandIn::fixtures().string(), "--port",
      std::to_string(port),   "--platform-port", std::to_string(platform.port)};
  if (platform.stranger_leaf) {
    line.push_back("--platform-leaf");
    line.push_back("stranger");
  }
  return line;
}

}  // namespace

CentralStandIn::CentralStandIn(std::uint16_t port, Platform platform)
    : child_(command(port, platform)) {
  port_ = child_.ports().at("port").get<std::uint16_t>();
  stranger_port_ = child_.ports().at("strangerPort").get<std::uint16_t>();
  platform_port_ = child_.ports().at("platformPort").get<std::uint16_t>();
}

std::size_t CentralStandIn::platform_stranger_bytes() const {
  return control("/stranger").at("platformReceived").get<std::size_t>();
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
