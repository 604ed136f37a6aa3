/*
 * Runs the update source as a child process and wraps its control port in C++ calls for the tests.
 * The constructor starts the child and takes the bound ports from what it reports; the publish and
 * script methods then turn their arguments into JSON commands, and the static methods read the
 * fixtures folder without needing a child.
 */
#include "support/updates/standin_process.h"

#include "common/file_bytes.h"

namespace zivora::testing {

std::filesystem::path UpdateStandIn::fixtures() { return ZIVORA_UPDATE_FIXTURES_DIR; }

json::Value UpdateStandIn::anchors() {
  return json::Value::parse(read_file_bytes(fixtures() / "test-update-anchors.json"));
}

std::uint16_t UpdateStandIn::anchored_port() { return anchors().at("port").get<std::uint16_t>(); }

updates::UpdateProfile UpdateStandIn::profile(std::uint16_t port) {
  updates::UpdateProfile profile = updates::pilot_profile(
      "127.0.0.1:" + std::to_string(port), anchors().at("publicKey").get<std::string>());
  profile.trust_pem = read_file_bytes(fixtures() / "update-test-ca.pem");
  return profile;
}

UpdateStandIn::UpdateStandIn(std::uint16_t port)
    : child_({ZIVORA_UPDATE_STANDIN, "--fixtures", fixtures().string(), "--port",
              std::to_string(port)}) {
  // Read from the child's report rather than the argument, so the URLs below name the port it
  // really bound.
  port_ = child_.ports().at("port").get<std::uint16_t>();
  untrusted_port_ = child_.ports().at("untrustedPort").get<std::uint16_t>();
}

std::string UpdateStandIn::manifest_url() const {
  return "https://127.0.0.1:" + std::to_string(port_) +
         updates::manifest_path(updates::kTableProduct);
}

std::string UpdateStandIn::center_manifest_url() const {
  return "https://127.0.0.1:" + std::to_string(port_) +
         updates::manifest_path(updates::kCenterProduct);
}

json::Value UpdateStandIn::publish_center(const std::filesystem::path& file,
                                          const std::string& version, json::Value extra) const {
  // Set after the caller's fields, so a "product" in extra cannot override it.
  extra["product"] = updates::kCenterProduct;
  return publish(file, version, std::move(extra));
}

// Fields in extra such as "sequence", "signer" or "payload" pass through to the command, but
// "file" and "version" are overwritten by the arguments.
json::Value UpdateStandIn::publish(const std::filesystem::path& file, const std::string& version,
                                   json::Value extra) const {
  extra["file"] = file.string();
  extra["version"] = version;
  return child_.control("/publish", extra);
}

json::Value UpdateStandIn::publish_program(const std::filesystem::path& program,
                                           const std::string& version,
                                           const std::string& stamp_version) const {
  return child_.control(
      "/publish",
      {{"program", program.string()}, {"version", version}, {"stampVersion", stamp_version}});
}

// Adds to the answers already queued for the path. Fields an answer leaves out take their
// defaults, so {"status": 503} alone sends the path's own body with that status.
void UpdateStandIn::script(const std::string& path, const json::Value& answers) const {
  child_.control("/script", {{"path", path}, {"answers", answers}});
}

}  // namespace zivora::testing
