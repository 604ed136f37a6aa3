#pragma once
// The update source stand-in run as a child process for one test, with the
// fixtures the build generated, and the update profile of the tests-only
// flavour that trusts it.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "shared/updates/update_profile.h"
#include "support/standin_child.h"

namespace zivora::testing {

class UpdateStandIn {
 public:
  // Any free port when `port` is 0; the flavour's anchors name
  // ZIVORA_TEST_UPDATE_PORT.
  explicit UpdateStandIn(std::uint16_t port = 0);

  static std::filesystem::path fixtures();
  static json::Value anchors();
  static std::uint16_t anchored_port();
  // The pilot profile of a host on 127.0.0.1 trusting the test publisher,
  // the test CA alone anchoring its TLS.
  static updates::UpdateProfile profile(std::uint16_t port);

  std::uint16_t port() const { return port_; }
  std::uint16_t untrusted_port() const { return untrusted_port_; }
  std::string manifest_url() const;
  // The approved address of the Center's manifest.
  std::string center_manifest_url() const;

  // POST "/publish": {"manifest", "sha256", "size", "url"}.
  json::Value publish(const std::filesystem::path& file, const std::string& version,
                      json::Value extra = json::Value::object()) const;
  // POST "/publish" of the Center's installer `file`.
  json::Value publish_center(const std::filesystem::path& file, const std::string& version,
                             json::Value extra = json::Value::object()) const;
  // POST "/publish" of a program folder packed as the installer and stamped
  // with `stamp_version`.
  json::Value publish_program(const std::filesystem::path& program, const std::string& version,
                              const std::string& stamp_version) const;
  // POST "/script": the next answers of `path`.
  void script(const std::string& path, const json::Value& answers) const;
  // GET "/requests": [{"method", "target", "headers"}], oldest first.
  json::Value requests() const { return child_.control("/requests"); }
  void stop() { child_.stop(); }

 private:
  StandInChild child_;
  std::uint16_t port_ = 0;
  std::uint16_t untrusted_port_ = 0;
};

}  // namespace zivora::testing
