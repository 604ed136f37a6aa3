/*
 * Holds the one update profile in force and judges update addresses against it. The first read
 * fills the slot from the build constants, use_update_profile may replace it, and both take
 * profile_mutex. pilot_enabled is the gate that updates_blocked and update_edition build on.
 * valid_url takes an address apart by hand and either returns its parts or throws, so a caller
 * never gets a refused address back.
 */
#include "shared/updates/update_profile.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "base/program/build_constants.h"
#include "common/sha256.h"
#include "contract/identity/base64.h"
#include "platform/mutex.h"
#include "shared/updates/update_files.h"

namespace zivora::updates {

namespace {

// The public half of the publisher's pilot key; the private half is the
// publisher's alone.
constexpr const char* kDeliveredKey = "gmzt3ztAVc6Voj5MA4FMbQ+JeYDP9vxDuyMi23tVRhY=";

// Without a host the key and manifest maps stay empty, so pilot_enabled is false although `pilot`
// defaults to true. The edition is then "commercial", and a laboratory build counts as blocked.
UpdateProfile delivered_profile() {
  const std::string host = ZIVORA_UPDATE_HOST;
  if (host.empty()) {
    // No update source: no approved address and no publisher to trust.
    UpdateProfile profile;
    profile.laboratory_build = program::LABORATORY_BUILD;
    profile.commercial_build = program::COMMERCIAL_BUILD;
    return profile;
  }
  UpdateProfile profile = pilot_profile(host, kDeliveredKey);
  profile.laboratory_build = program::LABORATORY_BUILD;
  profile.commercial_build = program::COMMERCIAL_BUILD;
  return profile;
}

platform::Mutex profile_mutex;
// Hands out the pointer itself, by reference, so that use_update_profile can assign to it; hence
// the lock is needed for reads as well.
std::shared_ptr<const UpdateProfile>& profile_slot() REQUIRES(profile_mutex) {
  static std::shared_ptr<const UpdateProfile> slot =
      std::make_shared<const UpdateProfile>(delivered_profile());
  return slot;
}

std::string lower(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A host can pass as a scheme: in "host:8443/x" the scheme becomes "host", no "//" follows, and
// valid_url refuses the address for its empty host.
bool valid_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string manifest_path(const std::string& product) {
  if (product == kTableProduct)
    return "/updates/v1/z9q/windows-x64/field-pilot/preview/manifest.json";
  if (product == kCenterProduct)
    return "/updates/v1/center/windows-x64/field-pilot/preview/manifest.json";
  return {};
}

UpdateProfile pilot_profile(const std::string& host, const std::string& public_key) {
  UpdateProfile profile;
  profile.host = host;
  for (const char* product : {kTableProduct, kCenterProduct})
    profile.manifest_urls[product] = "https://" + host + manifest_path(product);
  profile.public_keys[kPilotKeyId] = public_key;
  // The digest covers the decoded bytes, not the base64 text. A key that does not decode leaves it
  // empty, and pilot_enabled then turns the profile down.
  if (const auto raw = identity::decode_strict_base64(public_key))
    profile.public_key_sha256 = sha256_hex(*raw);
  return profile;
}

// The reference is used after the lock is released. A caller that obtained it before a replacement
// goes on reading the old profile.
const UpdateProfile& build_profile() {
  platform::LockGuard guard(profile_mutex);
  return *profile_slot();
}

void use_update_profile(UpdateProfile profile) {
  platform::LockGuard guard(profile_mutex);
  // The one replaced is kept: a reader may still hold it.
  static std::vector<std::shared_ptr<const UpdateProfile>> retired;
  // Must come before the assignment: it takes a second share of the old profile, without which the
  // assignment would destroy it under its readers.
  retired.push_back(profile_slot());
  profile_slot() = std::make_shared<const UpdateProfile>(std::move(profile));
}

// Needs a pilot key of exactly 32 raw bytes whose digest matches the recorded one. Size 2 plus
// both names means the manifest map holds these two products and no other.
bool pilot_enabled(const UpdateProfile& profile) {
  if (!profile.pilot) return false;
  const auto key = profile.public_keys.find(kPilotKeyId);
  if (key == profile.public_keys.end()) return false;
  const auto raw = identity::decode_strict_base64(key->second);
  if (!raw || raw->size() != 32) return false;
  if (sha256_hex(*raw) != profile.public_key_sha256) return false;
  return profile.manifest_urls.size() == 2 && profile.manifest_urls.contains(kTableProduct) &&
         profile.manifest_urls.contains(kCenterProduct);
}

bool updates_blocked(const UpdateProfile& profile) {
  return profile.laboratory_build && !pilot_enabled(profile);
}

std::string update_edition(const UpdateProfile& profile) {
  return pilot_enabled(profile) ? "pilot-lan" : "commercial";
}

std::string program_version(const UpdateProfile& profile) {
  return profile.version.empty() ? std::string(program::VERSION) : profile.version;
}

std::string artifact_base(const UpdateProfile& profile) {
  return "https://" + profile.host + "/updates/artifacts/";
}

std::string approved_manifest(const std::string& product, const UpdateProfile& profile) {
  const auto found = profile.manifest_urls.find(product);
  return found == profile.manifest_urls.end() ? std::string() : found->second;
}

SplitUrl valid_url(const json::Value& value, const UpdateProfile& profile) {
  if (!value.is_string()) throw UpdateError("Dirección de actualización inválida");
  const std::string& text = value.get_ref<const std::string&>();
  // The limit counts bytes. Comparing as unsigned refuses spaces and control characters but lets
  // the bytes of non-ASCII letters through.
  if (text.size() > 4096 || std::any_of(text.begin(), text.end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 33; }))
    throw UpdateError("Dirección de actualización inválida");

  SplitUrl split;
  std::string rest = text;
  std::string fragment;
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (const auto colon = rest.find(':');
      colon != std::string::npos && valid_scheme(std::string_view(rest).substr(0, colon))) {
    split.scheme = lower(rest.substr(0, colon));
    rest.erase(0, colon + 1);
  }
  std::string netloc;
  if (rest.starts_with("//")) {
    // The search starts after the two slashes. When nothing follows the host, the path ends up
    // empty.
    const auto end = rest.find_first_of("/?", 2);
    netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  }
  if (const auto question = rest.find('?'); question != std::string::npos) {
    split.query = rest.substr(question + 1);
    rest.resize(question);
  }
  split.path = rest;

  const bool open_bracket = netloc.find('[') != std::string::npos;
  const bool close_bracket = netloc.find(']') != std::string::npos;
  if (open_bracket != close_bracket) throw InvalidValue("Invalid IPv6 URL");
  std::string user_info;
  bool has_user_info = false;
  std::string host_info = netloc;
  // The last '@' divides, so "a@b@h" has the host "h" and the user info "a@b".
  if (const auto at = netloc.rfind('@'); at != std::string::npos) {
    has_user_info = true;
    user_info = netloc.substr(0, at);
    host_info = netloc.substr(at + 1);
  }
  std::string port_text;
  bool has_port = false;
  if (const auto open = host_info.find('['); open != std::string::npos) {
    const auto close = host_info.find(']', open);
    if (close == std::string::npos) throw InvalidValue("Invalid IPv6 URL");
    split.host = lower(host_info.substr(open + 1, close - open - 1));
    in6_addr v6{};
    if (inet_pton(AF_INET6, split.host.c_str(), &v6) != 1) throw InvalidValue("Invalid IPv6 URL");
    const std::string after = host_info.substr(close + 1);
    if (const auto colon = after.find(':'); colon != std::string::npos) {
      has_port = true;
      port_text = after.substr(colon + 1);
    }
  } else {
    const auto colon = host_info.find(':');
    split.host = lower(host_info.substr(0, colon));
    if (colon != std::string::npos) {
      has_port = true;
      port_text = host_info.substr(colon + 1);
    }
  }
  if (has_port && !port_text.empty()) {
    int number = 0;
    for (const char c : port_text) {
      if (c < '0' || c > '9') throw UpdateError("Puerto inválido");
      // Capping at 65536 keeps a long run of digits from overflowing: the largest intermediate
      // value is 655369, and once reached the cap holds until the range check refuses it.
      number = std::min(number * 10 + (c - '0'), 65536);
    }
    if (number > 65535) throw UpdateError("Puerto inválido");
    split.port = number;
  }
  const std::string user = user_info.substr(0, user_info.find(':'));
  const std::string password = user_info.find(':') == std::string::npos
                                   ? std::string()
                                   : user_info.substr(user_info.find(':') + 1);
  if (split.host.empty() || (has_user_info && (!user.empty() || !password.empty())) ||
      !fragment.empty())
    throw UpdateError("Usa una dirección HTTPS sin credenciales ni fragmentos");
  if (split.scheme == "https") return split;
  // Plain HTTP needs all three conditions. commercial_build defaults to true, so setting
  // allow_loopback_http alone is not enough.
  if (split.scheme == "http" && profile.allow_loopback_http && !profile.commercial_build &&
      loopback(split.host))
    return split;
  throw UpdateError("Las actualizaciones requieren HTTPS");
}

}  // namespace zivora::updates
