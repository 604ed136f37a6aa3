#include "support/central/standin_process.h"

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/http_client.h"

namespace zivora::testing {

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::filesystem::path CentralStandIn::fixtures() { return ZIVORA_CENTRAL_FIXTURES_DIR; }

json::Value CentralStandIn::anchors() {
  return json::Value::parse(read_text(fixtures() / "test-anchors.json"));
}

CentralStandIn::CentralStandIn(std::uint16_t port) {
  platform::SpawnOptions options;
  options.out = platform::Redirect::pipe();
  process_ = platform::Process::spawn(
      {ZIVORA_CENTRAL_STANDIN, "--fixtures", fixtures().string(), "--port", std::to_string(port)},
      options);
  std::string line;
  std::array<char, 256> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("stand-in did not start");
    const auto count = process_.read_stdout(buffer, std::chrono::milliseconds(500));
    if (count && *count == 0) throw std::runtime_error("stand-in ended at start");
    if (count) line.append(buffer.data(), *count);
  }
  const json::Value ports = json::Value::parse(line.substr(0, line.find('\n')));
  port_ = ports.at("port").get<std::uint16_t>();
  stranger_port_ = ports.at("strangerPort").get<std::uint16_t>();
  control_port_ = ports.at("controlPort").get<std::uint16_t>();
}

CentralStandIn::~CentralStandIn() { stop(); }

void CentralStandIn::stop() {
  if (process_.pid() <= 0 || !process_.running()) return;
  process_.terminate();
  if (!process_.wait_for(std::chrono::seconds(10))) process_.kill();
  process_.wait_for(std::chrono::seconds(10));
}

json::Value CentralStandIn::control(const std::string& path, const json::Value& body) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  request.headers.add("Content-Type", "application/json");
  request.body = body.dump();
  const http::ClientResponse answer = http::fetch(request);
  if (answer.status != 200)
    throw std::runtime_error("stand-in control " + path + ": " + answer.body);
  return json::Value::parse(answer.body);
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
