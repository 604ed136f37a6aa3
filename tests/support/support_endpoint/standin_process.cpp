#include "support/support_endpoint/standin_process.h"

#include <array>
#include <chrono>
#include <stdexcept>

#include "common/file_bytes.h"
#include "common/http_client.h"

namespace zivora::testing {

std::filesystem::path SupportStandIn::fixtures() { return ZIVORA_SUPPORT_FIXTURES_DIR; }

std::string SupportStandIn::ca_pem() { return read_file_bytes(fixtures() / "support-test-ca.pem"); }

json::Value SupportStandIn::profile() const {
  return {{"baseUrl", origin()}, {"allowedOrigins", json::Value::array({origin()})}};
}

SupportStandIn::SupportStandIn(std::uint16_t port) {
  platform::SpawnOptions options;
  options.out = platform::Redirect::pipe();
  process_ = platform::Process::spawn(
      {ZIVORA_SUPPORT_STANDIN, "--fixtures", fixtures().string(), "--port", std::to_string(port)},
      options);
  std::string line;
  std::array<char, 256> buffer{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The line may come in several reads of up to 256 bytes; they are joined until a newline is
  // there, and only the text before it is parsed.
  while (line.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("stand-in did not start");
    }
    const auto count = process_.read_stdout(buffer, std::chrono::milliseconds(500));
    if (count && *count == 0) throw std::runtime_error("stand-in ended at start");
    if (count) line.append(buffer.data(), *count);
  }
  const json::Value ports = json::Value::parse(line.substr(0, line.find('\n')));
  port_ = ports.at("port").get<std::uint16_t>();
  control_port_ = ports.at("controlPort").get<std::uint16_t>();
}

SupportStandIn::~SupportStandIn() { stop(); }

void SupportStandIn::stop() {
  if (process_.pid() <= 0 || !process_.running()) return;
  process_.terminate();
  // The child has 10 s to end by itself; kill() follows only when that wait fails, and the last
  // wait allows up to 10 s more.
  if (!process_.wait_for(std::chrono::seconds(10))) process_.kill();
  process_.wait_for(std::chrono::seconds(10));
}

json::Value SupportStandIn::control(const std::string& path, const json::Value& body) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  request.headers.add("Content-Type", "application/json");
  request.body = body.dump();
  request.timeout = std::chrono::seconds(30);
  const http::ClientResponse answer = http::fetch(request);
  if (answer.status != 200) {
    throw std::runtime_error("stand-in control " + path + ": " + answer.body);
  }
  return json::Value::parse(answer.body);
}

void SupportStandIn::register_key(const std::string& installation_id,
                                  const json::Value& binding) const {
  control("/keys", {{"installationId", installation_id}, {"binding", binding}});
}

}  // namespace zivora::testing
