#pragma once
// The central authority stand-in run as a child process for one test, with
// the fixtures the build generated and a line to its control port.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.h"
#include "contract/transmission_contract/envelope.h"
#include "support/standin_child.h"

namespace zivora::testing {

class CentralStandIn {
 public:
  // The account platform beside the authority and its field service.
  struct Platform {
    std::uint16_t port = 0;  // any free port when 0
    // Only counts what arrives after a handshake with the stranger leaf.
    bool stranger_leaf = false;
  };

  // Any free port when `port` is 0.
  explicit CentralStandIn(std::uint16_t port = 0);
  CentralStandIn(std::uint16_t port, Platform platform);

  static std::filesystem::path fixtures();
  static json::Value anchors();
  static std::filesystem::path ca_file() { return fixtures() / "central-test-ca.pem"; }
  static std::string pin() { return anchors().at("tlsSpkiSha256DER").get<std::string>(); }
  static json::Value authority_public() { return anchors().at("authorityPublicKey"); }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string stranger_origin() const {
    return "https://127.0.0.1:" + std::to_string(stranger_port_);
  }
  std::uint16_t port() const { return port_; }
  std::string platform_origin() const {
    return "https://127.0.0.1:" + std::to_string(platform_port_);
  }

  // POST `body` to the control route `path`; the answer's JSON.
  json::Value control(const std::string& path,
                      const json::Value& body = json::Value::object()) const;
  // Registers a device with its key, optionally with the extra members of
  // `record` ("audience", "scope", "binding").
  void register_device(const std::string& device_id, const contract::Key& key,
                       json::Value record = json::Value::object()) const;
  // `payload` signed with the authority's key.
  json::Value sign(const json::Value& payload) const { return control("/sign", payload); }
  // The requests received on the HTTPS port, oldest first.
  json::Value requests() const { return control("/requests"); }
  std::size_t stranger_bytes() const;
  // What reached the platform's port after a stranger-leaf handshake.
  std::size_t platform_stranger_bytes() const;

  void stop();

 private:
  StandInChild child_;
  std::uint16_t port_ = 0;
  std::uint16_t stranger_port_ = 0;
  std::uint16_t platform_port_ = 0;
};

}  // namespace zivora::testing
