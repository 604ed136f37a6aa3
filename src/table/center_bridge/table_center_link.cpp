#include "table/center_bridge/table_center_link.h"

#include "common/clock.h"
#include "common/random.h"
#include "common/sha256.h"
#include "contract/center_protect/center_protect.h"
#include "contract/identity/installation_identity.h"
#include "contract/transmission_bridge/transmission_bridge.h"
#include "contract/transmission_client/central_client.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/power_watch.h"
#include "contract/transmission_media_authority/media_authority.h"
#include "platform/temporary_files.h"
#include "table/store/store_core.h"

namespace zivora::center_bridge {
namespace fs = std::filesystem;
namespace {

// A mapping invite outlives neither the install code (300 s) nor a Center
// that takes its time.
constexpr double kInviteSeconds = 180;

identity::Protector center_protector(identity::Protector given) {
  if (given) return given;
  return [](std::string_view value, bool decode) { return center_protect::protect(value, decode); };
}

TableCenterLink::Clock wall_clock(TableCenterLink::Clock given) {
  if (given) return given;
  return [] { return unix_now(); };
}

fs::path link_folder(const store::StoreCore& store) {
  fs::path folder = store.data / "center-link";
  fs::create_directories(folder);
  // The link owns its folder: a first write of its key or TLS identity that
  // a kill cut short leaves its temporary (a sealed private key) here.
  platform::sweep_temporaries(folder);
  return folder;
}

// The code as a Center's operator may type it: blanks and dashes between
// the digits are no part of it.
std::string typed_code(const std::string& code) {
  std::string kept;
  for (const char c : code) {
    if (c != ' ' && c != '-') kept += c;
  }
  return kept;
}

}  // namespace

bool builds_link(const json::Value& profile) {
  if (!profile.is_object() || profile.empty()) return false;
  const auto pilot = profile.find("fieldPilot");
  return pilot == profile.end() || *pilot != true;
}

TableCenterLink::TableCenterLink(store::StoreCore& store, json::Value profile,
                                 identity::Protector protector, Clock clock)
    : store_(store),
      profile_(std::move(profile)),
      clock_(wall_clock(std::move(clock))),
      folder_(link_folder(store)) {
  const identity::Protector sealing = center_protector(std::move(protector));
  key_ = std::make_shared<contract::DeviceKey>(folder_ / "device.json", sealing);
  tls_ = std::make_unique<contract::DeviceTLS>(folder_ / "tls.json", sealing);
  const std::string raw_public =
      contract::unb64(key_->public_record().at("public_key").get<std::string>());
  device_ = "mini-" + contract::digest(raw_public).substr(0, 32);
  const auto flag = profile_.find("nativeMediaBridge");
  bridge_enabled_ = flag != profile_.end() && *flag == true;
  store_.db([](sqlite::Connection& connection) {
    connection.exec(
        "CREATE TABLE IF NOT EXISTS center_mapping_invites("
        "code_hash TEXT PRIMARY KEY, expires REAL NOT NULL);"
        "CREATE TABLE IF NOT EXISTS center_mapping_permissions("
        "grant_id TEXT PRIMARY KEY, expires REAL NOT NULL, challenge TEXT NOT NULL);");
  });
}

TableCenterLink::~TableCenterLink() = default;

void TableCenterLink::invite(const std::string& code, bool allowed) {
  if (!allowed) return;
  const double expires = clock_() + kInviteSeconds;
  store_.db([&](sqlite::Connection& connection) {
    connection.execute("INSERT OR REPLACE INTO center_mapping_invites VALUES(?,?)",
                       sha256_hex(code), expires);
  });
}

void TableCenterLink::paired(const std::string& code, const std::string& gid) {
  const std::string hash = sha256_hex(typed_code(code));
  store_.db(
      [&](sqlite::Connection& connection) {
        const auto invite = connection.query_one(
            "SELECT expires FROM center_mapping_invites WHERE code_hash=?", hash);
        connection.execute("DELETE FROM center_mapping_invites WHERE code_hash=?", hash);
        if (!invite) return;
        const double expires = invite->get<double>(0);
        if (!(expires > clock_())) return;
        connection.execute("INSERT INTO center_mapping_permissions VALUES(?,?,?)", gid, expires,
                           uuid4());
      },
      sqlite::Mode::Immediate);
}

json::Value TableCenterLink::permitted(const json::Value& grant) const {
  const std::string gid = grant.at("id").get<std::string>();
  const auto row = store_.db([&](sqlite::Connection& connection) {
    return connection.query_one(
        "SELECT expires, challenge FROM center_mapping_permissions WHERE grant_id=?", gid);
  });
  contract::require(row && row->get<double>(0) > clock_(), 403, "LOCAL_APPROVAL_REQUIRED",
                    kLocalApprovalRequired);
  return {{"expires", row->get<double>(0)}, {"challenge", row->get<std::string>(1)}};
}

json::Value TableCenterLink::descriptor(const json::Value& grant) const {
  const json::Value permission = permitted(grant);
  const std::string address = store_.transmission_address.get();
  const std::optional<std::string> certificate = tls_->public_certificate();
  contract::require(!address.empty() && certificate && !certificate->empty(), 503, "TLS_NOT_READY",
                    "La señal HTTPS de la mesa aún no está lista");
  const identity::InstallationIdentity& installation = *store_.installation_identity;
  return {{"profileId", profile_.at("profileId")},
          {"installationId", installation.installation_id()},
          {"deviceId", device_},
          {"deviceKey", key_->public_record()},
          {"machineKeyId", installation.identity().describe().at("keyId")},
          {"tlsSpkiSha256", tls_->pin()},
          {"tlsCertificate", *certificate},
          {"address", address},
          {"miniChallengeId", permission.at("challenge")}};
}

transmission_bridge::TableBridge& TableCenterLink::media_bridge() {
  contract::require(bridge_enabled_, 403, "CAPABILITY_UNAVAILABLE", "Native media bridge disabled");
  const platform::LockGuard hold(bridge_lock_);
  if (bridge_) return *bridge_;

  const bool system_tls = profile_.value("fieldPilot", json::Value()) == true &&
                          profile_.value("tlsMode", json::Value()) == "system";
  std::optional<fs::path> ca;
  if (!system_tls) {
    ca = store_.options().program_folder / profile_.at("tlsCaFile").get<std::string>();
  }
  const std::string installation = store_.installation_identity->installation_id();
  auto client = std::make_unique<authority::CentralClient>(
      profile_.at("authorityOrigin").get<std::string>(), ca,
      profile_.at("tlsSpkiSha256DER").get<std::string>(), profile_.at("authorityPublicKey"),
      device_, key_, "zivora-mini:" + installation, system_tls);
  auto authority = std::make_unique<authority::MediaAuthority>(
      *client, profile_.at("scope"), installation, key_->public_record(), tls_->pin());
  auto bridge = std::make_unique<transmission_bridge::TableBridge>(*authority);
  // The watch is made before anything is kept, so that no bridge ever
  // serves without its trusted time being dropped across a sleep.
  authority::MediaAuthority* invalidated = authority.get();
  auto watch = std::make_unique<contract::PowerWatch>([invalidated] { invalidated->invalidate(); });
  bridge_client_ = std::move(client);
  bridge_authority_ = std::move(authority);
  bridge_ = std::move(bridge);
  bridge_watch_ = std::move(watch);
  return *bridge_;
}

}  // namespace zivora::center_bridge
