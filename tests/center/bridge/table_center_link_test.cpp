/*
 * Checks how a table proves itself to a Center that is to be mapped to it. A link keeps a sealed
 * device key and TLS key in the store's data folder; a code issued locally and then paired gives
 * one grant a short permission, and under that permission the link describes itself, signs the
 * authority's mapping record and signs its registration. The fixture plays the authority and the
 * Center, with a key whose public half is in the profile and a clock the tests set by hand. A test
 * has to make a link before it asks for a permitted grant or builds a message, since these read
 * the current link. The media bridge built from the same profile is checked here too.
 */
#include "table/center_bridge/table_center_link.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "contract/identity/base64.h"
#include "contract/identity/installation_identity.h"
#include "contract/identity/verify.h"
#include "contract/transmission_bridge/transmission_bridge.h"
#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "identity/fake_key_store.h"
#include "platform/errors.h"
#include "platform/sealer.h"
#include "sessions/store_fixture.h"

namespace zivora::transmission_bridge {
namespace {

namespace fs = std::filesystem;
using contract::Fault;
using json::Value;

// A whole second, so converting the clock to an integer loses nothing and limits can be hit
// exactly.
constexpr double kStart = 1'800'000'000;

// The Fault a call raises: its status and code; "" when it raised another
// error, "ok" when it returned.
template <typename Fn>
std::string outcome(Fn&& fn) {
  try {
    fn();
    return "ok";
  } catch (const Fault& fault) {
    // The message is part of the result. Tests that need only status and code cut it at 27
    // characters, the length of "403 LOCAL_APPROVAL_REQUIRED".
    return std::to_string(fault.status()) + " " + fault.code() + " " + fault.message();
  } catch (const std::exception&) {
    return "";
  }
}

// Holds what outlives a single link: the store, the machine identity, the sealer and the clock.
// Making another link over them acts as a restart of the table.
class LinkTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    make_store(testing::StandIn::Idle);
    keys_ = std::make_shared<testing::FakeKeys>();
    // Puts an identity over the fake keys in the store before any link exists, because the link's
    // device data and signatures depend on it.
    store->installation_identity = std::make_unique<identity::InstallationIdentity>(
        store->data, identity::InstallationIdentity::Options{testing::fake_binding(keys_)});
    store->installation_identity->identity().create("windows");
    // Written before the sealer is made, since the sealer is given this path to work from.
    testing::write_file(temp / "machine-id", "0123456789abcdef0123456789abcdef\n");
    sealer_ = std::make_unique<platform::Sealer>(temp / "seal", temp / "machine-id");
  }

  Value profile(Value changes = Value::object()) const {
    Value record = {
        {"profileId", "QA-LOOPBACK-CENTER"},
        {"fieldPilot", false},
        {"authorityOrigin", "https://127.0.0.1:18943"},
        {"authorityPublicKey", authority_.public_record()},
        {"scope",
         {{"business_id", "qa-negocio"}, {"branch_id", "qa-sucursal"}, {"center_id", "qa-centro"}}},
        {"tableIds", Value::array({"qa-mesa-1", "qa-mesa-2"})},
        {"nativeMediaBridge", false}};
    // Members are replaced whole, not merged. Passing a scope with only business_id leaves a scope
    // without branch and center.
    record.update(changes);
    return record;
  }

  // The new link is built while the old one still exists and then takes its place, so a reference
  // from an earlier call is no longer valid. If building throws, link_ keeps the old link.
  center_bridge::TableCenterLink& make_link(Value record) {
    link_ = std::make_unique<center_bridge::TableCenterLink>(
        *store, std::move(record),
        [this](std::string_view value, bool decode) {
          // Both callbacks reach the fixture through this: the link seals with the current sealer_
          // and sees a change of now at its next reading.
          return identity::protect(*sealer_, value, decode);
        },
        [this] { return now; });
    return *link_;
  }
  center_bridge::TableCenterLink& make_link() { return make_link(profile()); }

  // A grant that paired with a code issued with mapping allowed.
  Value permitted_grant(const std::string& gid = "grant-1") {
    // Issuing and pairing both happen at the current now, so the permission has its full 180
    // seconds ahead of it.
    link_->invite("12345678", true);
    link_->paired("12345678", gid);
    return {{"id", gid}};
  }

  std::string installation() const { return store->installation_identity->installation_id(); }
  Value machine() const { return store->installation_identity->identity().describe(); }

  // The message a Center relays: the authority's signed challenge and the
  // mapping record it wants signed, as the stand-in authority makes them.
  struct Mapping {
    Value payload;  // the challenge payload
    Value record;   // the mapping record
    std::string bytes;
  };
  // Builds two accounts of one challenge that agree in their shared values. A test that changes
  // both tries a rule about the value; one that changes a single side tries the comparison between
  // them.
  Mapping mapping(double issued_at) const {
    // The times must be integers in the message, while the test clock is a double.
    const auto issued = static_cast<std::int64_t>(issued_at);
    Mapping m;
    m.payload = {{"kind", "zivora.center.mapping-challenge.v1"},
                 {"issuer", "korvane-platform"},
                 {"scope", link_->profile().at("scope")},
                 {"audience", Value::array({"zivora-mini:" + installation()})},
                 {"issued_at", issued},
                 {"expires_at", issued + 60},
                 {"installation_id", installation()},
                 {"machine_key_id", machine().at("keyId")},
                 {"device_id", link_->device()},
                 {"device_key", link_->key().public_record()},
                 {"table_id", "qa-mesa-1"},
                 {"challenge_id", "challenge-7"},
                 {"nonce", "nonce-7"}};
    // Says the same as the payload under its own member names. This record is what the table
    // signs, so it may not differ from what the authority asked for.
    m.record = {{"kind", "zivora.center.mapping-proof.v1"},
                {"audience", "korvane-private-commercial"},
                {"installationId", installation()},
                {"machineKeyId", m.payload["machine_key_id"]},
                {"deviceId", link_->device()},
                {"deviceKey", m.payload["device_key"]},
                {"tableId", "qa-mesa-1"},
                {"challengeId", "challenge-7"},
                {"issuedAt", issued},
                {"expiresAt", issued + 60},
                {"nonce", "nonce-7"},
                {"scope", m.payload["scope"]}};
    return m;
  }
  // The digest is taken from the record as it stands now and signed last, so changes made to the
  // mapping beforehand are covered by a valid signature.
  Value message(Mapping m) const {
    m.bytes = contract::canonical(m.record);
    m.payload["mapping_sha256"] = contract::digest(m.bytes);
    return message_of(m.payload, m.record, m.bytes);
  }
  // Takes the bytes apart from the record, which lets a case send bytes that are not the record's
  // canonical form.
  Value message_of(const Value& payload, const Value& record, const std::string& bytes) const {
    return {{"authorityProof", authority_.sign(payload)},
            {"canonicalBase64", identity::base64_encode(bytes)},
            {"payload", record}};
  }

  // A body the table accepts as it is, with ten members. It needs a permitted grant-1, because it
  // reads that grant's challenge and fails if there is none.
  Value binding_body() const {
    return {{"scope", link_->profile().at("scope")},
            {"installation_id", installation()},
            {"device_id", link_->device()},
            {"device_key", link_->key().public_record()},
            {"tls_spki_sha256", link_->tls().pin()},
            {"mini_challenge_id", link_->permitted({{"id", "grant-1"}}).at("challenge")},
            {"table_id", "qa-mesa-2"},
            {"expected_revision", 0},
            {"operation_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
            {"issued_at", static_cast<std::int64_t>(now)}};
  }

  // Stands still until a test moves it, so an answer cannot change because a test runs slowly.
  double now = kStart;
  // Signs the challenges; the profile carries its public record, which is how the link recognises
  // them.
  contract::Key authority_{"authority-test"};
  std::shared_ptr<testing::FakeKeys> keys_;
  std::unique_ptr<platform::Sealer> sealer_;
  // Declared last and so destroyed first, while the sealer and the clock its callbacks use still
  // exist.
  std::unique_ptr<center_bridge::TableCenterLink> link_;
};

TEST_F(LinkTest, KeepsSealedKeysAndOneDeviceAcrossStarts) {
  center_bridge::TableCenterLink& link = make_link();
  const fs::path folder = store->data / "center-link";
  EXPECT_EQ(link.folder(), folder);
  for (const char* name : {"device.json", "tls.json", "device.lock", "tls.lock"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;

  const Value device = json::parse_strict(testing::read_file(folder / "device.json"));
  std::vector<std::string> names;
  for (const auto& [name, value] : device.items()) names.push_back(name);
  // Sorted so that the check concerns which members are stored and not their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"key_id", "private", "public"}));
  const Value tls = json::parse_strict(testing::read_file(folder / "tls.json"));
  EXPECT_TRUE(tls.contains("private") && tls.contains("certificates"));
  // The private parts open only through the sealing: no PEM or raw key text.
  EXPECT_EQ(testing::read_file(folder / "tls.json").find("PRIVATE KEY"), std::string::npos);
  // Opens the stored private part again to get the real key bytes, then shows that these do not
  // occur in the file.
  const std::string raw =
      identity::protect(*sealer_, device.at("private").get<std::string>(), true);
  EXPECT_EQ(testing::read_file(folder / "device.json").find(raw), std::string::npos);

  const std::string first = link.device();
  // Five characters for "mini-" and 32 hex digits make 37. The length is asserted first because
  // the checks after it rely on it.
  ASSERT_EQ(first.size(), 37u);
  EXPECT_TRUE(first.starts_with("mini-"));
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // A second link over the same folder reads the stored key and is the same device. From here on
  // the first reference is no longer used.
  EXPECT_EQ(make_link().device(), first);
  const std::string pin = link_->tls().pin();

  // Without its key file the table becomes a new device, but the TLS pin stays: the two keys are
  // stored and replaced independently.
  fs::remove(folder / "device.json");
  EXPECT_NE(make_link().device(), first);
  EXPECT_EQ(link_->tls().pin(), pin);

  const auto tables = store->db([](sqlite::Connection& connection) {
    return connection.query(
        "SELECT name FROM sqlite_master WHERE name LIKE 'center_mapping_%' ORDER BY name");
  });
  // Asserted before the rows are indexed, so a different count stops the test instead of reading
  // past the end.
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].get<std::string>(0), "center_mapping_invites");
  EXPECT_EQ(tables[1].get<std::string>(0), "center_mapping_permissions");
}

TEST_F(LinkTest, AStoredKeyThatNoLongerMatchesStopsTheLink) {
  make_link();
  const fs::path path = store->data / "center-link" / "device.json";
  Value device = json::parse_strict(testing::read_file(path));
  // Has the 32 bytes of an Ed25519 public key, so the refusal comes from comparing it with the
  // private half and not from its length.
  device["public"]["public_key"] = contract::b64(std::string(32, 'x'));
  testing::write_file(path, device.dump());
  // The link refuses to start rather than make a new key, which would silently turn the table into
  // another device.
  EXPECT_EQ(outcome([&] { make_link(); }), "503 RECOVERY_REQUIRED Device key metadata mismatch");
}

TEST_F(LinkTest, OnlyTheBooleanTrueEnablesTheBridge) {
  // The number 1 and the text "true" count as off. Only the JSON boolean switches the bridge on.
  const std::vector<std::pair<Value, bool>> cases = {
      {true, true}, {false, false}, {1, false}, {"true", false}, {nullptr, false}};
  for (const auto& [flag, enabled] : cases) {
    EXPECT_EQ(make_link(profile({{"nativeMediaBridge", flag}})).bridge_enabled(), enabled)
        << flag.dump();
  }
  Value without = profile();
  without.erase("nativeMediaBridge");
  EXPECT_FALSE(make_link(without).bridge_enabled());
  // Asking for the bridge is refused by the link itself, so a caller that did not look at
  // bridge_enabled still gets none.
  EXPECT_EQ(outcome([&] { link_->media_bridge(); }),
            "403 CAPABILITY_UNAVAILABLE Native media bridge disabled");
}

// The central authority's settings that the media bridge is built from.
Value bridge_settings(Value changes = Value::object()) {
  // The pin has the required form of 64 characters, and the CA is a bare file name to be found
  // relative to the program.
  Value settings = {{"nativeMediaBridge", true},
                    {"tlsSpkiSha256DER", std::string(64, 'a')},
                    {"tlsCaFile", "central-ca.pem"}};
  settings.update(changes);
  return settings;
}

TEST_F(LinkTest, BuildsOneMediaBridgeOnFirstUseForThisInstallationAndKey) {
  make_link(profile(bridge_settings()));
  // One slot per thread, filled without a lock and read after the joins.
  std::vector<TableBridge*> built(4, nullptr);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < built.size(); ++i) {
    // The index is captured by value, since the loop changes i while the threads are running.
    callers.emplace_back([&, i] { built[i] = &link_->media_bridge(); });
  }
  for (std::thread& caller : callers) caller.join();
  // The addresses are compared, not the contents: four callers that arrive together must share one
  // bridge, or each would have channels the others do not know.
  for (TableBridge* bridge : built) EXPECT_EQ(bridge, built[0]);
  EXPECT_EQ(&link_->media_bridge(), built[0]);

  authority::MediaAuthority& authority = built[0]->authority();
  const authority::CentralClient& client = authority.client();
  EXPECT_EQ(client.audience(), "zivora-mini:" + installation());
  EXPECT_EQ(authority.audience(), "zivora-mini:" + installation());
  EXPECT_EQ(client.device_id(), link_->device());
  EXPECT_EQ(client.key().public_record(), link_->key().public_record());
  EXPECT_EQ(client.origin(), "https://127.0.0.1:18943");
  EXPECT_FALSE(client.system_tls());
  // The name from the profile is resolved against the program folder, so it does not depend on the
  // directory the process was started in.
  EXPECT_EQ(client.ca(), store->options().program_folder / "central-ca.pem");
  EXPECT_EQ(authority.scope(), link_->profile().at("scope"));
}

TEST_F(LinkTest, TrustsTheSystemStoreOnlyForAFieldPilotProfileAndRefusesBadSettings) {
  // Asks for the system's trust and names no CA file. Whether that is enough depends on fieldPilot
  // alone.
  Value without_ca = bridge_settings({{"tlsMode", "system"}});
  without_ca.erase("tlsCaFile");
  // The settings are taken by value, so each case adds its changes to a copy.
  const auto with = [](Value settings, const Value& changes) {
    settings.update(changes);
    return settings;
  };
  // "" for a missing setting, which is no Fault; the scope's refusal is
  // told by its status and code.
  const std::vector<std::pair<Value, std::string>> cases = {
      {without_ca, ""},
      {with(without_ca, {{"fieldPilot", 1}}), ""},
      {with(without_ca, {{"fieldPilot", true}}), "ok"},
      {bridge_settings({{"fieldPilot", true}, {"tlsMode", "system"}}), "ok"},
      {bridge_settings({{"authorityOrigin", "http://127.0.0.1:18943"}}),
       "422 INVALID_ORIGIN Origen HTTPS requerido"},
      {bridge_settings({{"tlsSpkiSha256DER", "abc"}}), "422 INVALID_PIN Pin aprobado requerido"},
      {bridge_settings({{"scope", {{"business_id", 7}}}}), "422 INVALID_ARGUMENT"},
  };
  for (const auto& [settings, expected] : cases) {
    // Making the link succeeds even with these settings, because they are read only when the
    // bridge is asked for. That is why this call stands outside outcome.
    make_link(with(profile(), settings));
    const std::string got = outcome([&] { link_->media_bridge(); });
    // The message of the scope's refusal is left out of the comparison, so the text is compared by
    // its beginning only.
    if (expected.starts_with("422 INVALID_ARGUMENT")) {
      EXPECT_TRUE(got.starts_with(expected)) << settings.dump() << " " << got;
    } else {
      EXPECT_EQ(got, expected) << settings.dump();
    }
    if (expected == "ok") {
      // The second call returns the bridge just built. Where system trust applies no CA is kept,
      // even in the case whose settings name one.
      const authority::CentralClient& client = link_->media_bridge().authority().client();
      EXPECT_TRUE(client.system_tls());
      EXPECT_FALSE(client.ca());
    }
  }
}

TEST_F(LinkTest, BuildsOnlyForAProfileOutsideTheFieldPilot) {
  // An empty profile builds nothing, and neither does one with fieldPilot true. The number 1 is
  // not the boolean, so that profile still gets a link.
  EXPECT_FALSE(center_bridge::builds_link(Value::object()));
  EXPECT_TRUE(center_bridge::builds_link(profile()));
  EXPECT_TRUE(center_bridge::builds_link(profile({{"fieldPilot", 1}})));
  EXPECT_FALSE(center_bridge::builds_link(profile({{"fieldPilot", true}})));
  // The Store builds one from the profile it is given.
  sessions::StoreOptions options = testing::quick_options();
  options.center_profile = profile();
  // The second store gets a data folder of its own. In the fixture's folder it would meet the
  // files of the first store.
  Value config = config_for(testing::write_recorder(temp / "second", testing::StandIn::Idle));
  config["dataDir"] = (temp / "second-data").string();
  const sessions::Store second(config, options);
  ASSERT_NE(second.table_center_link, nullptr);
  EXPECT_TRUE(fs::exists(second.data / "center-link" / "device.json"));
}

TEST_F(LinkTest, AMappingCodeBecomesOnePermissionUntilItsInviteEnds) {
  center_bridge::TableCenterLink& link = make_link();
  const Value grant = {{"id", "g"}};
  const std::string refused =
      std::string("403 LOCAL_APPROVAL_REQUIRED ") + center_bridge::kLocalApprovalRequired;

  // The code pairs but was issued without leave to map, so the grant has nothing to show for it.
  link.invite("11112222", false);
  link.paired("11112222", "g");
  EXPECT_EQ(outcome([&] { link.permitted(grant); }), refused);

  // Typed with blanks and dashes, redeemed 170 s after issue: 10 s left.
  link.invite("11112222", true);
  // The permission keeps the end set when the code was issued: start + 180, although pairing came
  // at start + 170. Pairing late does not buy more time.
  now += 170;
  link.paired(" 1111-2222 ", "g");
  const Value permission = link.permitted(grant);
  EXPECT_EQ(permission.at("expires").get<double>(), kStart + 180);
  // The length of a UUID in its usual text form.
  EXPECT_EQ(permission.at("challenge").get<std::string>().size(), 36u);
  // Reading the permission must not use it up, because the descriptor, the mapping proof and the
  // registration each ask for it in turn.
  EXPECT_EQ(link.permitted(grant), permission);  // shown again, not consumed
  EXPECT_EQ(outcome([&] { link.permitted({{"id", "another-center"}}); }), refused);
  // The code is used up.
  link.paired("11112222", "other");
  EXPECT_EQ(outcome([&] { link.permitted({{"id", "other"}}); }), refused);
  // At the second of its expiry the permission is already over, the same rule as for the code
  // below.
  now = kStart + 180;
  EXPECT_EQ(outcome([&] { link.permitted(grant); }), refused);

  // A code presented exactly at its expiry is consumed without effect.
  link.invite("33334444", true);
  // Issued at start + 180, this code ends at start + 360, which is exactly the time now.
  now += 180;
  link.paired("33334444", "late");
  EXPECT_EQ(outcome([&] { link.permitted({{"id", "late"}}); }), refused);
  // The table of invites is empty whether a code gave a permission, gave none or came too late:
  // presenting it removes it in each case.
  const auto left = store->db([](sqlite::Connection& connection) {
    return connection.query("SELECT code_hash FROM center_mapping_invites");
  });
  EXPECT_TRUE(left.empty());
}

TEST_F(LinkTest, DescribesItselfOnlyToAPermittedGrantOnceHttpsRuns) {
  center_bridge::TableCenterLink& link = make_link();
  // The permission is checked before the state of HTTPS, so an unknown grant does not learn
  // whether the table is ready.
  EXPECT_EQ(outcome([&] {
              link.descriptor({{"id", "grant-1"}});
            }).substr(0, 27),
            "403 LOCAL_APPROVAL_REQUIRED");
  const Value grant = permitted_grant();
  // Now the grant is permitted and the answer changes to the table's own state: no address has
  // been published yet.
  EXPECT_EQ(outcome([&] { link.descriptor(grant); }),
            "503 TLS_NOT_READY La señal HTTPS de la mesa aún no está lista");

  // The identity the HTTPS server would present. It is kept to show below that the described
  // certificate is part of the chain really served.
  const http::TlsIdentity served = link.tls().context("127.0.0.1");
  // Publishing the address is what makes the descriptor available.
  store->transmission_address.set("https://127.0.0.1:18867");
  const Value descriptor = link.descriptor(grant);
  std::vector<std::string> names;
  for (const auto& [name, value] : descriptor.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"profileId", "installationId", "deviceId", "deviceKey",
                                             "machineKeyId", "tlsSpkiSha256", "tlsCertificate",
                                             "address", "miniChallengeId"}));
  EXPECT_EQ(descriptor["profileId"], "QA-LOOPBACK-CENTER");
  EXPECT_EQ(descriptor["installationId"], installation());
  EXPECT_EQ(descriptor["deviceId"], link.device());
  EXPECT_EQ(descriptor["deviceKey"], link.key().public_record());
  EXPECT_EQ(descriptor["machineKeyId"], machine().at("keyId"));
  EXPECT_EQ(descriptor["tlsSpkiSha256"], link.tls().pin());
  EXPECT_EQ(descriptor["tlsCertificate"], *link.tls().public_certificate());
  EXPECT_NE(served.certificate_chain_pem.find(descriptor["tlsCertificate"].get<std::string>()),
            std::string::npos);
  EXPECT_EQ(descriptor["address"], "https://127.0.0.1:18867");
  // The same challenge id appears here and in the permission. The registration body must bring it
  // back, which ties the two steps together.
  EXPECT_EQ(descriptor["miniChallengeId"], link.permitted(grant).at("challenge"));
}

TEST_F(LinkTest, SignsTheMappingRecordBytesWithBothKeys) {
  make_link();
  const Value grant = permitted_grant();
  Mapping m = mapping(now);
  // A member the table does not examine is signed with the rest.
  m.record["note"] = "venue";
  const Value answer = link_->mapping_proof(grant, message(m));
  // Worked out again from the record, note included, so a signature over only the known members
  // would fail the two checks below.
  const std::string bytes = contract::canonical(m.record);

  // The check reports a bad signature by throwing, so returning is the proof.
  EXPECT_NO_THROW(
      identity::verify_machine(machine(), bytes, answer.at("rsaProof").get<std::string>()));
  const std::string ed = answer.at("edProof").get<std::string>();
  // An Ed25519 signature has 64 bytes, which leaves one byte over after 21 groups of three, so its
  // standard base64 ends in padding. The unpadded form used in envelopes would not.
  EXPECT_TRUE(ed.ends_with("="));
  const auto signature = identity::decode_strict_base64(ed);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(contract::ed25519_verifies(
      contract::unb64(link_->key().public_record().at("public_key").get<std::string>()), bytes,
      *signature));
  // The same message within its window gets an answer over the same bytes.
  EXPECT_EQ(link_->mapping_proof(grant, message(m)).at("edProof"), answer.at("edProof"));
}

TEST_F(LinkTest, RefusesMappingChallengesThatAreNotExactlyForThisTable) {
  make_link();
  const Value grant = permitted_grant();
  const std::string stale = "403 INVALID_PROOF Desafío vencido o fuera de ámbito";
  const std::string altered = "403 INVALID_PROOF El desafío fue alterado";
  const std::string foreign = "403 SCOPE_MISMATCH El desafío no corresponde a esta mesa";
  const std::string unfaithful = "403 INVALID_PROOF Los datos del vínculo no coinciden";

  // make receives a valid mapping issued at now, spoils one thing and returns the message to send.
  struct Case {
    const char* name;
    std::function<Value(Mapping&)> make;
    std::string expected;
  };
  // The first cases mark the time limits: a challenge may be issued 2 seconds ahead of the table's
  // clock but not 3, and one issued 60 seconds ago ends at this very second and is refused.
  const std::vector<Case> cases = {
      {"2 s ahead", [&](Mapping&) { return message(mapping(now + 2)); }, "ok"},
      {"3 s ahead", [&](Mapping&) { return message(mapping(now + 3)); }, stale},
      {"61 s life",
       [&](Mapping& m) {
         // Both sides get the longer life, so they still agree and the 60 second limit is what
         // refuses them.
         m.payload["expires_at"] = m.payload["issued_at"].get<std::int64_t>() + 61;
         m.record["expiresAt"] = m.payload["expires_at"];
         return message(m);
       },
       stale},
      {"expired at its second", [&](Mapping&) { return message(mapping(now - 60)); }, stale},
      {"time with a fraction",
       [&](Mapping& m) {
         // The value is a whole number but its type is double, and the times must be integers.
         // Both sides change together to keep the comparison out of it.
         m.payload["issued_at"] = now;
         m.record["issuedAt"] = now;
         return message(m);
       },
       stale},
      {"audience not a list",
       [&](Mapping& m) {
         // The right name as plain text. Accepting it would blur the rule that the audience is a
         // list.
         m.payload["audience"] = "zivora-mini:" + installation();
         return message(m);
       },
       stale},
      {"audience of two",
       [&](Mapping& m) {
         // This table is still in the list, but the challenge must be addressed to it alone.
         m.payload["audience"].push_back("zivora-mini:other");
         return message(m);
       },
       stale},
      {"another scope",
       [&](Mapping& m) {
         // The record follows the payload, so this tests the scope against the profile and not the
         // two against each other.
         m.payload["scope"]["center_id"] = "otro";
         m.record["scope"] = m.payload["scope"];
         return message(m);
       },
       stale},
      {"table outside the profile",
       [&](Mapping& m) {
         // Correctly signed and consistent, but the table is not among the profile's tableIds.
         m.payload["table_id"] = "qa-mesa-9";
         m.record["tableId"] = "qa-mesa-9";
         return message(m);
       },
       foreign},
      {"another device key",
       [&](Mapping& m) {
         // A well-formed key that belongs to someone else: signing this would vouch for a device
         // the table is not.
         m.payload["device_key"] = authority_.public_record();
         m.record["deviceKey"] = m.payload["device_key"];
         return message(m);
       },
       foreign},
      {"record with another nonce",
       [&](Mapping& m) {
         // The digest is taken after this change and so fits the record. Only comparing the record
         // with the signed payload shows the difference.
         m.record["nonce"] = "nonce-8";
         return message(m);
       },
       unfaithful},
      {"record without its kind",
       [&](Mapping& m) {
         m.record.erase("kind");
         return message(m);
       },
       unfaithful},
      {"bytes in another member order",
       [&](Mapping& m) {
         Value message_value = message(m);
         Value reordered = Value::object();
         for (auto it = m.record.rbegin(); it != m.record.rend(); ++it)
           reordered[it.key()] = it.value();
         // The digest is made from these same reordered bytes and signed, so it matches. What
         // refuses them is that they are not the canonical form of the record.
         const std::string bytes = json::write(reordered, json::kCompactAscii);
         m.payload["mapping_sha256"] = contract::digest(bytes);
         return message_of(m.payload, m.record, bytes);
       },
       altered},
      {"digest of other bytes",
       [&](Mapping& m) {
         // One blank is added before hashing. The bytes are canonical and the signature is valid,
         // but the signed digest belongs to other bytes.
         const std::string bytes = contract::canonical(m.record);
         m.payload["mapping_sha256"] = contract::digest(bytes + " ");
         return message_of(m.payload, m.record, bytes);
       },
       altered},
      {"a fourth envelope member",
       [&](Mapping& m) {
         // The signature covers the payload and the protected part, so it still holds. The
         // envelope is refused for its member list.
         Value value = message(m);
         value["authorityProof"]["extra"] = 1;
         return value;
       },
       "403 INVALID_PROOF Desafío inválido"},
      {"signed by another key",
       [&](Mapping& m) {
         Value value = message(m);
         // Same key id, different key pair, so the envelope looks right until its signature is
         // verified.
         const contract::Key other("authority-test");
         const Value resigned = other.sign(value["authorityProof"]["payload"]);
         value["authorityProof"]["signature"] = resigned["signature"];
         return value;
       },
       ""},
      {"canonicalBase64 in base64url",
       [&](Mapping& m) {
         Value value = message(m);
         std::string text = value["canonicalBase64"];
         // Moves the text to the URL alphabet, and the next line drops the padding. This field
         // takes standard base64 only.
         for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
         text.erase(text.find_last_not_of('=') + 1);
         value["canonicalBase64"] = text;
         return value;
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new mapping for each case, since the cases change it in place.
    Mapping m = mapping(now);
    // Built outside outcome, so an error while preparing the message is not taken for a refusal by
    // the link.
    const Value value = c.make(m);
    EXPECT_EQ(outcome([&] { link_->mapping_proof(grant, value); }), c.expected) << c.name;
  }
  // A grant without a live permission is refused before anything is read.
  EXPECT_EQ(outcome([&] {
              // The message is an empty object that no later check could accept, so this answer
              // shows the permission comes first.
              link_->mapping_proof({{"id", "other"}}, Value::object());
            }).substr(0, 27),
            "403 LOCAL_APPROVAL_REQUIRED");
}

TEST_F(LinkTest, SignsTheRegistrationOfItsOwnBindingBody) {
  make_link();
  const Value grant = permitted_grant();
  const Value body = binding_body();
  // A member the link does not need is let through in the challenge, unlike in the body, where the
  // members are fixed.
  const Value challenge = {{"challenge_id", "c-1"}, {"nonce", "n-1"}, {"other", true}};
  const Value headers = link_->registration_proof(grant, body, challenge);
  EXPECT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers.at("X-Zivora-Device-Id"), link_->device());

  const Value envelope =
      contract::parse(contract::unb64(headers.at("X-Zivora-Proof").get<std::string>()));
  const Value& proof = envelope.at("payload");
  EXPECT_EQ(proof.size(), 16u);
  // These describe a media request and do not apply to a registration. They must still be present
  // as null, since a proof has a fixed set of members.
  for (const char* name : {"grant_id", "grant_revision", "instance_id", "session_id"}) {
    ASSERT_TRUE(proof.contains(name)) << name;
    EXPECT_TRUE(proof[name].is_null()) << name;
  }
  EXPECT_EQ(proof["kind"], "zivora.possession.v1");
  EXPECT_EQ(proof["issuer"], link_->device());
  EXPECT_EQ(proof["audience"], "korvane-platform");
  EXPECT_EQ(proof["key_id"], link_->key().kid());
  EXPECT_EQ(proof["target"], "/table-bindings");
  EXPECT_EQ(proof["method"], "POST");
  EXPECT_EQ(proof["operation_id"], body["operation_id"]);
  EXPECT_EQ(proof["challenge_id"], "c-1");
  EXPECT_EQ(proof["nonce"], "n-1");
  // Together with method, target and headers this ties the proof to one request: a changed body no
  // longer fits it.
  EXPECT_EQ(proof["body_sha256"], contract::digest(contract::canonical(body)));
  // The origin is the one from the profile, and the names are lower case as in the bridge's own
  // proofs.
  EXPECT_EQ(proof["headers_sha256"],
            contract::digest(contract::canonical(
                {{"content-type", "application/json"}, {"origin", "https://127.0.0.1:18943"}})));
  EXPECT_EQ(
      contract::parse(contract::unb64(envelope.at("protected").get<std::string>())),
      (Value{{"alg", "EdDSA"}, {"kid", link_->key().kid()}, {"typ", "zivora.possession.v1"}}));
  // The signed input is the protected part as encoded text, a dot, and the encoded canonical
  // payload. Signing the bare JSON would leave algorithm and key id uncovered.
  EXPECT_TRUE(contract::ed25519_verifies(
      contract::unb64(link_->key().public_record().at("public_key").get<std::string>()),
      envelope.at("protected").get<std::string>() + "." + contract::b64(contract::canonical(proof)),
      contract::unb64(envelope.at("signature").get<std::string>())));

  // The second proof comes from the machine's RSA key and shows that device and installation
  // belong together for this body.
  Value installation_link = contract::parse(
      contract::unb64(headers.at("X-Zivora-Installation-Proof").get<std::string>()));
  EXPECT_EQ(installation_link.size(), 10u);
  EXPECT_EQ(installation_link["alg"], "RS256");
  EXPECT_EQ(installation_link["machine_key_id"], machine().at("keyId"));
  EXPECT_EQ(installation_link["body_sha256"], proof["body_sha256"]);
  // Copied out before the member is erased: the machine signs the document without its signature,
  // so verifying needs the remaining nine members.
  const std::string signature = installation_link["signature"];
  installation_link.erase("signature");
  EXPECT_NO_THROW(
      identity::verify_machine(machine(), contract::canonical(installation_link), signature));

  // A second proof of the same body has a request of its own.
  const Value again = contract::parse(contract::unb64(
      link_->registration_proof(grant, body, challenge).at("X-Zivora-Proof").get<std::string>()));
  // The challenge is the same in both calls, so the new request id is made by the link.
  EXPECT_NE(again["payload"]["request_id"], proof["request_id"]);
}

TEST_F(LinkTest, RefusesRegistrationBodiesOutsideThisTable) {
  make_link();
  const Value grant = permitted_grant();
  const Value challenge = {{"challenge_id", "c-1"}, {"nonce", "n-1"}};
  const std::string out = "403 SCOPE_MISMATCH Registro técnico fuera de ámbito";
  const auto now_whole = static_cast<std::int64_t>(now);
  // The issue time must lie less than 60 seconds from the clock in either direction: 59 passes and
  // 60 does not. The types count too, so a whole number stored as double or a boolean revision is
  // refused. A UUID without dashes and in upper case is accepted as an operation id.
  const std::vector<std::pair<Value, std::string>> changes = {
      {{{"issued_at", now_whole - 59}}, "ok"},
      {{{"issued_at", now_whole + 59}}, "ok"},
      {{{"issued_at", now_whole + 60}}, out},
      {{{"issued_at", now_whole - 60}}, out},
      {{{"issued_at", static_cast<double>(now_whole)}}, out},
      {{{"expected_revision", -1}}, out},
      {{{"expected_revision", 1.5}}, out},
      {{{"expected_revision", true}}, out},
      {{{"table_id", "qa-mesa-9"}}, out},
      {{{"tls_spki_sha256", std::string(64, '0')}}, out},
      {{{"mini_challenge_id", "another"}}, out},
      {{{"note", "eleventh"}}, out},
      {{{"operation_id", "0F8FAD5BD9CB469FA16570867728950E"}}, "ok"},
      {{{"operation_id", "not-a-uuid"}}, ""},
      {{{"operation_id", 7}}, ""},
  };
  for (const auto& [change, expected] : changes) {
    // Each case starts from a good body, so one changed member explains the result.
    Value body = binding_body();
    body.update(change);
    EXPECT_EQ(outcome([&] { link_->registration_proof(grant, body, challenge); }), expected)
        << change.dump();
  }
  Value without = binding_body();
  without.erase("table_id");
  EXPECT_EQ(outcome([&] { link_->registration_proof(grant, without, challenge); }), out);
  // A permission that expired between the mapping and the registration.
  const Value body = binding_body();
  // The permission ended at 180 seconds, one second ago. The body was made while it was live,
  // because building it reads the challenge. Its issue time is too old as well, but the permission
  // answers first.
  now += 181;
  EXPECT_EQ(outcome([&] { link_->registration_proof(grant, body, challenge); }).substr(0, 27),
            "403 LOCAL_APPROVAL_REQUIRED");
}

}  // namespace
}  // namespace zivora::transmission_bridge
