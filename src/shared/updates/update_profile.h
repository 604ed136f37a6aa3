#pragma once
// Which publisher the table trusts, where it may fetch updates and which
// edition of updates it takes: fixed when the program is built. The
// delivered profile comes from the build (the approved host is the CMake
// setting ZIVORA_UPDATE_HOST; without one the table has no update source
// and trusts no publisher); a tests-only flavour installs its own before
// anything reads it. Readers take the profile as an argument that defaults
// to the build's.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

namespace zivora::updates {

inline constexpr const char* kPilotKeyId = "bfumcj-iwmjbt-mrgdm-g3";
inline constexpr const char* kTableProduct = "KorvaneZivoraZ9Q";
inline constexpr const char* kCenterProduct = "KorvaneZivoraCenter";

struct UpdateProfile {
  // update_profile
  bool pilot = true;
  std::string public_key_sha256;
  std::map<std::string, std::string> manifest_urls;
  std::string target_profile = "FIELD-PILOT-MARZOLETA-ORIVENTO-20261104";
  // The approved host (host[:port]) of the manifests and the artifacts.
  std::string host;
  // update_trust
  std::map<std::string, std::string> public_keys;
  bool allow_loopback_http = false;
  bool laboratory_build = false;
  bool commercial_build = true;
  // The only certificate authority of the update client (PEM); none: the
  // system's trust store.
  std::optional<std::string> trust_pem;
  // The version this program reports and updates from; empty: the build's.
  std::string version;
};

// The approved manifest path of each product.
std::string manifest_path(const std::string& product);
// The profile of an approved host with one publisher key (standard base64
// of the raw Ed25519 public key): the pilot of this build.
UpdateProfile pilot_profile(const std::string& host, const std::string& public_key);

// The profile in force: the build's, or the one installed before.
const UpdateProfile& build_profile();
// Replaces the profile in force; only before any update code runs.
void use_update_profile(UpdateProfile profile);

bool pilot_enabled(const UpdateProfile& profile = build_profile());
bool updates_blocked(const UpdateProfile& profile = build_profile());
std::string update_edition(const UpdateProfile& profile = build_profile());
// The running program's version: the profile's, else the build's.
std::string program_version(const UpdateProfile& profile = build_profile());
// "https://<host>/updates/artifacts/".
std::string artifact_base(const UpdateProfile& profile = build_profile());
// The approved manifest address of a product; empty when it has none.
std::string approved_manifest(const std::string& product,
                              const UpdateProfile& profile = build_profile());

struct SplitUrl {
  std::string scheme;
  std::string host;  // lower case; an IPv6 literal without brackets
  std::optional<int> port;
  std::string path;
  std::string query;
};

// The parts of an acceptable update address. UpdateError "Dirección de
// actualización inválida", "Puerto inválido", "Usa una dirección HTTPS sin
// credenciales ni fragmentos" or "Las actualizaciones requieren HTTPS";
// InvalidValue without those messages for a bracketed host that is no IPv6
// literal.
SplitUrl valid_url(const json::Value& value, const UpdateProfile& profile = build_profile());

}  // namespace zivora::updates
