#include "contract/field_owner/field_binding.h"

#include <gtest/gtest.h>

#include "common/random.h"
#include "contract/field_owner/demo_owner_session.h"
#include "contract/field_owner/field_owner_session.h"
#include "contract/identity/identity_errors.h"
#include "field/owner/field_test_build.h"

namespace zivora::field_owner {
namespace {

using json::Value;
using testing::build_profile;
using testing::kOwner;
using testing::kPassword;
using testing::shared_stand_in;

constexpr const char* kBindingRefused = "Se rechazó la vinculación de prueba del negocio";
constexpr const char* kBindingUnverified =
    "No se pudo verificar la vinculación de prueba del negocio";

// One installation: its identity folder, identifier and device key in a
// home of its own (or a home shared with another installation).
struct Installation {
  // Each installation draws its own identifier, while the key store and protector come from the
  // home. Two installations in one home can therefore open each other's seals but remain different
  // machines.
  explicit Installation(const testing::FieldHome& home, std::string name = "identity")
      : directory(home.path() / name),
        binding(directory, build_profile(), uuid4(), directory,
                FieldBinding::Options{home.key_store(), home.protector(), {}}) {}
  // `identity()` hands out a const reference, and the cast lets the test create the key through
  // it. This has to run before `obtain`, which reads the key identifier from `describe()`.
  void create_key() {
    const_cast<identity::WindowsIdentity&>(binding.identity()).create("windows");
  }

  // Declared before `binding`, whose constructor arguments read it; members are initialized in
  // declaration order.
  std::filesystem::path directory;
  FieldBinding binding;
};

// What `accept` needs from one exchange, plus the pilot record to compare with. Document and
// device request belong together, since the document repeats the request's nonce.
struct Obtained {
  Value document;
  Value device;
  std::string actor_id;
  Value pilot;
};

// Signs the owner in, authorizes this installation for the pilot at
// `pilot_index` and asks the field service for its binding.
Obtained obtain(FieldOwnerSession& session, const Installation& installation,
                std::size_t pilot_index = 1,
                std::function<Value(const std::string& pilot, const Value& record)> request = {}) {
  // The steps build on each other: the login opens the session, the owner context supplies the
  // pilot, and the pilot is authorized for this installation and key before the device request is
  // posted.
  const Value actor = session.login(kOwner, kPassword);
  const Value pilot = session.owner_context().at(pilot_index);
  const std::string pilot_id = pilot.at("pilotId").get<std::string>();
  session.authorize_field(
      pilot_id, installation.binding.installation_id(),
      installation.binding.identity().describe().at("keyId").get<std::string>());
  // Without a callback the session makes a first-version request. The callback lets a test use the
  // five-argument `device_request` to name a table and a purpose.
  const Value device =
      request ? request(pilot_id, pilot)
              : session.device_request(pilot_id, installation.binding.installation_id(),
                                       installation.binding.identity());
  // Only the field token is passed; the two empty strings stand where the account cookie and CSRF
  // token would go. `field()` is dereferenced unchecked, so a field session must exist by now.
  const Value document =
      session._post("field", "bootstrap", device, {"", "", session.field()->at("token")}).body;
  return {document, device, actor.at("id").get<std::string>(), pilot};
}

// Returns the message of a BootstrapError, or "" when the call succeeds. Other types, such as the
// InvalidValue of a damaged file, pass through, so tests that expect those catch them on their
// own.
std::string bootstrap_refusal(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const BootstrapError& error) {
    return error.what();
  }
}

class FieldBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_stand_in().control(
        "/state", {{"bootstrap_changes", Value::object()}, {"bootstrap_stranger_key", false}});
  }
  testing::FieldHome home_;
};

TEST_F(FieldBindingTest, WithoutAFileTheProfileHasNoOwner) {
  // No device key is created here: an installation without a binding can still be asked for its
  // profile, which then has empty or null owner fields.
  Installation installation(home_);
  EXPECT_FALSE(installation.binding.load());
  const Value bound = installation.binding.bound_profile();
  EXPECT_EQ(bound.at("scope"), Value::object());
  EXPECT_EQ(bound.at("tableIds"), Value::array());
  EXPECT_TRUE(bound.at("ownerId").is_null());
  EXPECT_EQ(bound.at("accountEmail"), "");
  EXPECT_TRUE(bound.at("tlsLeafExpiresAt").is_null());
  EXPECT_EQ(bound.at("profileId"), build_profile().at("profileId"));
}

TEST_F(FieldBindingTest, FirstVersionBindingIsSealedReloadedAndRenewedOnlyForward) {
  Installation installation(home_);
  installation.create_key();
  FieldOwnerSession session(build_profile());
  // The first document gets revision 2, which leaves 1 free as a lower revision for the refusal
  // below.
  shared_stand_in().control("/state", {{"bootstrap_changes", {{"revision", 2}}}});
  const Obtained first = obtain(session, installation);
  const Value payload = installation.binding.accept(first.document, first.device, first.actor_id);
  EXPECT_EQ(payload.at("scope").at("business_id"), first.pilot.at("businessId"));

  // The file holds nothing but the sealed text. Searching it for the actor identifier shows that
  // the payload is not stored in the clear.
  const Value file = json::parse_strict(testing::read_file(installation.binding.path()));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_TRUE(file.at("sealed").is_string());
  EXPECT_EQ(testing::read_file(installation.binding.path()).find(first.actor_id),
            std::string::npos);
  // Reading goes back through the seal and must give the very payload `accept` returned.
  EXPECT_EQ(*installation.binding.load(), payload);
  const Value bound = installation.binding.bound_profile();
  EXPECT_EQ(bound.at("scope"), payload.at("scope"));
  // A first-version binding covers the pilot's first table and leaves the wire version out of the
  // profile; the second version, tested below, sets it to 2.
  EXPECT_EQ(bound.at("tableIds"), Value::array({first.pilot.at("tables")[0].at("tableId")}));
  EXPECT_EQ(bound.at("ownerId"), first.actor_id);
  EXPECT_FALSE(bound.contains("demoWireVersion"));

  // The same document again passes while it is young; a lower revision
  // is refused and leaves the file as it was.
  installation.binding.accept(first.document, first.device, first.actor_id);
  // Taken after the repeated accept, so the comparison at the end covers only what the refused
  // document might have written.
  const std::string kept = testing::read_file(installation.binding.path());
  shared_stand_in().control("/state", {{"bootstrap_changes", {{"revision", 1}}}});
  const Obtained older = obtain(session, installation);
  EXPECT_EQ(bootstrap_refusal(
                [&] { installation.binding.accept(older.document, older.device, older.actor_id); }),
            kBindingRefused);
  EXPECT_EQ(testing::read_file(installation.binding.path()), kept);
}

TEST_F(FieldBindingTest, SecondVersionBindsTheChosenTableOrEveryTableForACenter) {
  // Both installations share the home but use separate folders, so their bindings do not overwrite
  // each other.
  Installation table_pc(home_, "table");
  table_pc.create_key();
  DemoOwnerSession session(build_profile());
  std::string chosen;
  const Obtained for_table =
      obtain(session, table_pc, 1, [&](const std::string& pilot, const Value& record) {
        // Picks the second table, because the first is what a first-version binding would give.
        // `chosen` is filled while `obtain` runs and is read only afterwards.
        chosen = record.at("tables")[1].at("tableId").get<std::string>();
        return session.device_request(pilot, table_pc.binding.installation_id(),
                                      table_pc.binding.identity(), chosen, "table");
      });
  table_pc.binding.accept(for_table.document, for_table.device, for_table.actor_id);
  const Value bound = table_pc.binding.bound_profile();
  EXPECT_EQ(bound.at("tableIds"), Value::array({chosen}));
  EXPECT_EQ(bound.at("demoWireVersion"), 2);

  Installation center(home_, "center");
  center.create_key();
  const Obtained for_center =
      obtain(session, center, 2, [&](const std::string& pilot, const Value&) {
        // A center names no table, hence the nullopt, and is bound to all tables of the pilot.
        return session.device_request(pilot, center.binding.installation_id(),
                                      center.binding.identity(), std::nullopt, "center");
      });
  center.binding.accept(for_center.document, for_center.device, for_center.actor_id);
  // Built in the order of the owner context; the arrays compare element by element, so the binding
  // has to keep that order too.
  Value all = Value::array();
  for (const Value& table : for_center.pilot.at("tables")) all.push_back(table.at("tableId"));
  EXPECT_EQ(center.binding.bound_profile().at("tableIds"), all);
}

TEST_F(FieldBindingTest, RefusesForeignDocumentsAndRequestsWithoutWriting) {
  Installation installation(home_);
  installation.create_key();
  FieldOwnerSession session(build_profile());

  // With this switch on, the document fails as unverified rather than refused, the same text the
  // verifier gives for a signature that does not match.
  shared_stand_in().control("/state", {{"bootstrap_stranger_key", true}});
  const Obtained stranger = obtain(session, installation);
  EXPECT_EQ(bootstrap_refusal([&] {
              installation.binding.accept(stranger.document, stranger.device, stranger.actor_id);
            }),
            kBindingUnverified);
  // The stranger switch goes off in the same call; left on, the signature failure would hide the
  // nonce check. The new nonce is random and so differs from the one in the request.
  shared_stand_in().control("/state",
                            {{"bootstrap_stranger_key", false},
                             {"bootstrap_changes", {{"requestNonce", hex(random_bytes(32))}}}});
  const Obtained other_nonce = obtain(session, installation);
  EXPECT_EQ(bootstrap_refusal([&] {
              installation.binding.accept(other_nonce.document, other_nonce.device,
                                          other_nonce.actor_id);
            }),
            kBindingRefused);
  // Checked after both refusals: neither created a file.
  EXPECT_FALSE(std::filesystem::exists(installation.binding.path()));

  // A request another installation made does not bind this one.
  shared_stand_in().control("/state", {{"bootstrap_changes", Value::object()}});
  Installation other(home_, "other");
  other.create_key();
  // This document and its request match each other and are valid for `other`. Only the comparison
  // with the installation's own identity can refuse them, and it has a message of its own.
  const Obtained foreign = obtain(session, other);
  EXPECT_EQ(bootstrap_refusal([&] {
              installation.binding.accept(foreign.document, foreign.device, foreign.actor_id);
            }),
            "El equipo de la vinculación no coincide");
  EXPECT_FALSE(std::filesystem::exists(installation.binding.path()));
}

TEST_F(FieldBindingTest, ABindingCopiedToAnotherInstallationDoesNotLoad) {
  Installation installation(home_);
  installation.create_key();
  FieldOwnerSession session(build_profile());
  const Obtained obtained = obtain(session, installation);
  installation.binding.accept(obtained.document, obtained.device, obtained.actor_id);

  // The copy has a new installation identifier but the same key store and protector. The seal
  // therefore opens, and the refusal comes from the ownership check, not from decryption.
  Installation copy(home_, "copy");
  std::filesystem::create_directories(copy.directory);
  for (const char* name : {"machine.json", "field-binding.json"}) {
    std::filesystem::copy_file(installation.directory / name, copy.directory / name);
  }
  // The three calls give the same message. `accept` too judges the file already present, so a
  // copied binding cannot simply be bound over.
  const char* foreign = "La vinculación pertenece a otro equipo. Conserva su identidad.";
  EXPECT_EQ(bootstrap_refusal([&] { copy.binding.load(); }), foreign);
  EXPECT_EQ(bootstrap_refusal([&] { copy.binding.bound_profile(); }), foreign);
  EXPECT_EQ(bootstrap_refusal([&] {
              copy.binding.accept(obtained.document, obtained.device, obtained.actor_id);
            }),
            foreign);

  // Another account's seal does not open.
  testing::FieldHome stranger_home;
  // Folder and identifier are the original ones; only the protector comes from another home. The
  // test fixes no message or exact type for this failure.
  FieldBinding sealed_elsewhere(installation.directory, build_profile(),
                                installation.binding.installation_id(), installation.directory,
                                {home_.key_store(), stranger_home.protector(), {}});
  EXPECT_THROW(sealed_elsewhere.load(), std::exception);
}

TEST_F(FieldBindingTest, BoundsTheFileItReadsAndNeverReplacesADamagedOne) {
  Installation installation(home_);
  installation.create_key();
  std::filesystem::create_directories(installation.directory);
  const auto path = installation.binding.path();
  // One byte over the limit, so the size is rejected before the content matters.
  testing::write_file(path, std::string(kMaxBindingFile + 1, ' '));
  EXPECT_EQ(bootstrap_refusal([&] { installation.binding.load(); }),
            "Vinculación demasiado grande");
  // A file of exactly the limit is read: it fails on what it holds.
  testing::write_file(path, std::string(kMaxBindingFile - 2, ' ') + "{}");
  try {
    installation.binding.load();
    ADD_FAILURE() << "loaded a binding without a seal";
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), "Falta sealed en la vinculación guardada");
  }

  // Truncated JSON stands in for a damaged file. The document obtained next is good, so only the
  // existing file can make `accept` throw, and the file must keep its bytes.
  testing::write_file(path, "{\"sealed\": 5");
  FieldOwnerSession session(build_profile());
  const Obtained obtained = obtain(session, installation);
  EXPECT_THROW(installation.binding.accept(obtained.document, obtained.device, obtained.actor_id),
               InvalidValue);
  EXPECT_EQ(testing::read_file(path), "{\"sealed\": 5");
}

}  // namespace
}  // namespace zivora::field_owner
