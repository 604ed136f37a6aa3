#pragma once
// The support endpoint stand-in run as a child process for one test, with
// the fixtures the build generated and a line to its control port.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "support/standin_child.h"

namespace zivora::testing {

class SupportStandIn {
 public:
  // Any free port when `port` is 0.
  explicit SupportStandIn(std::uint16_t port = 0);

  static std::filesystem::path fixtures();
  // The PEM of the CA that signed the stand-in's leaf.
  static std::string ca_pem();
  // The profile record for this stand-in's port.
  json::Value profile() const;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  // POST `body` to the control route `path`; the answer's JSON.
  json::Value control(const std::string& path,
                      const json::Value& body = json::Value::object()) const;
  // Accepts proofs of this installation made by the key of `binding`
  // ({"kind", "publicKey", "keyId"}, as describe() gives it).
  void register_key(const std::string& installation_id, const json::Value& binding) const;
  // The next answer of the HTTPS port: {"status", "body", "rawSize",
  // "location", "drip", "drop", "otherCa"}.
  void script(const json::Value& answer) const { control("/script", answer); }
  // The requests received on the HTTPS port, oldest first.
  json::Value requests() const { return control("/requests"); }

  void stop() { child_.stop(); }

 private:
  StandInChild child_;
  std::uint16_t port_ = 0;
};

}  // namespace zivora::testing
