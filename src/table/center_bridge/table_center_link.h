#pragma once
// The table's side of its link with a venue Center: the table's Ed25519
// device key and RSA TLS identity in the data folder's "center-link", the
// one-use mapping codes that the administrator issues with an install code
// and the mapping permissions they turn into when a Center pairs with them,
// the table descriptor a permitted Center binds the table with, and the two
// proofs the table signs for the central platform's binding.
//
// The installation's device identity signs only inside those proofs, each
// for a grant holding a live mapping permission; the link offers no general
// signing operation.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "contract/identity/protect.h"
#include "contract/transmission_contract/device_key.h"
#include "contract/transmission_contract/device_tls.h"
#include "platform/mutex.h"

namespace zivora::store {
class StoreCore;
}

namespace zivora::authority {
class CentralClient;
class MediaAuthority;
}  // namespace zivora::authority
namespace zivora::contract {
class PowerWatch;
}

namespace zivora::transmission_bridge {
class TableBridge;
}  // namespace zivora::transmission_bridge
namespace zivora::center_bridge {

// The one refusal the binding routes answer for every failure of the link.
inline constexpr const char* kBindingRefusal =
    "La mesa no autorizó el vínculo central; revisa el permiso local y el desafío firmado";
inline constexpr const char* kLocalApprovalRequired =
    "Genera en la mesa un código con permiso explícito para vincularla con el Centro";

class TableCenterLink {
 public:
  // Unix seconds, possibly with a fraction.
  using Clock = std::function<double()>;

  // Makes "center-link" in the Store's data folder, opens or creates
  // "device.json" and "tls.json" there with their private parts sealed by
  // `protector`, and creates the two mapping tables. Errors pass on
  // unchanged (a key file that no longer matches its sealed key among them):
  // the table server does not start then. Empty protector: the Center's
  // sealing; empty clock: the wall clock.
  TableCenterLink(store::StoreCore& store, json::Value profile, identity::Protector protector = {},
                  Clock clock = {});
  ~TableCenterLink();
  TableCenterLink(const TableCenterLink&) = delete;
  TableCenterLink& operator=(const TableCenterLink&) = delete;

  // Records a mapping invite for a just issued install code, valid 180 s;
  // nothing when `allowed` is false. The code is hashed exactly as issued.
  void invite(const std::string& code, bool allowed);
  // Turns the invite of `code` (blanks and dashes removed) into a mapping
  // permission of the grant `gid` when it has not expired; the invite is
  // used up either way. An unknown, used or expired code changes nothing
  // else and is no error.
  void paired(const std::string& code, const std::string& gid);
  // The grant's live mapping permission {"expires", "challenge"}; Fault 403
  // "LOCAL_APPROVAL_REQUIRED" when it has none or it expired.
  json::Value permitted(const json::Value& grant) const;
  // The table descriptor for a permitted grant; Fault 503 "TLS_NOT_READY"
  // while no secure listener has published an address and a certificate.
  json::Value descriptor(const json::Value& grant) const;
  // Checks the central authority's signed mapping challenge for this table
  // and answers {"rsaProof", "edProof"} over the mapping record's exact
  // bytes. Every refusal throws; nothing is stored.
  json::Value mapping_proof(const json::Value& grant, const json::Value& challenge) const;
  // Checks a table-binding request body against this table and answers the
  // three headers the Center sends it with. Every refusal throws.
  json::Value registration_proof(const json::Value& grant, const json::Value& body,
                                 const json::Value& challenge) const;
  // The table side of the media bridge, built on the first call from the
  // profile's central authority settings and the link's keys, then the same
  // object for the life of the link. Fault 403 "CAPABILITY_UNAVAILABLE"
  // while the profile does not enable the bridge; a failed build leaves
  // nothing behind and the next call tries again.
  transmission_bridge::TableBridge& media_bridge() EXCLUDES(bridge_lock_);

  const json::Value& profile() const { return profile_; }
  const contract::DeviceKey& key() const { return *key_; }
  contract::DeviceTLS& tls() const { return *tls_; }
  // "mini-" and the first 32 hex digits of the SHA-256 of the raw public key.
  const std::string& device() const { return device_; }
  // True only when the profile's `nativeMediaBridge` is the boolean true.
  bool bridge_enabled() const { return bridge_enabled_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  store::StoreCore& store_;
  const json::Value profile_;
  const Clock clock_;
  const std::filesystem::path folder_;
  std::shared_ptr<contract::DeviceKey> key_;
  std::unique_ptr<contract::DeviceTLS> tls_;
  std::string device_;
  bool bridge_enabled_ = false;

  // The media bridge and what it rests on, built together under the lock;
  // declared so that the watch goes first and the central client last.
  platform::Mutex bridge_lock_;
  std::unique_ptr<authority::CentralClient> bridge_client_ GUARDED_BY(bridge_lock_);
  std::unique_ptr<authority::MediaAuthority> bridge_authority_ GUARDED_BY(bridge_lock_);
  std::unique_ptr<transmission_bridge::TableBridge> bridge_ GUARDED_BY(bridge_lock_);
  std::unique_ptr<contract::PowerWatch> bridge_watch_ GUARDED_BY(bridge_lock_);
};

// Whether the Store builds a link for this built-in profile: present and
// not of the field pilot, whose binding brings its own profile.
bool builds_link(const json::Value& profile);

}  // namespace zivora::center_bridge
