/*
 * Exercises the whole life of a machine identity: creating it, describing it, signing with it, and
 * refusing damaged, mismatched or unsuitable ones. Creation makes a key in the key storage and
 * then records it in machine.json; describing and signing start from that file and reopen the key
 * by its name. LocalKeys supplies a real store on disk, for signatures that verify_machine must
 * accept, while FakeKeys injects failures and counts what was opened, released and deleted. Errors
 * are reduced to text by identity_error, so tests compare complete messages.
 */
#include "contract/identity/windows_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/base64.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/identity_errors.h"
#include "contract/identity/verify.h"
#include "identity/fake_key_store.h"
#include "identity/forked_child.h"
#include "platform/errors.h"
#include "support/temp_dir.h"

namespace zivora::identity {
namespace {

using json::Value;
using testing::FakeKeys;
using testing::TempDir;

// These are the expected texts themselves, so a change of wording in the identity code has to be
// repeated here.
constexpr char kExportable[] = "La clave del servidor permite exportación";
constexpr char kNoHardware[] = "El proveedor no usa almacenamiento de hardware TPM";
constexpr char kBadBlob[] = "Clave pública CNG inválida";
constexpr char kMismatch[] = "La clave no coincide con la identidad guardada";
constexpr char kOtherIdentity[] = "Ya existe otra identidad; no se sustituirá automáticamente";
constexpr char kBadProtection[] = "Protección del equipo inválida";

// The IdentityError text of a call, or a marker when it raised none.
std::string identity_error(const std::function<void()>& call) {
  // An OsError or another type is not caught and fails the calling test, so a match also proves
  // the exception type.
  try {
    call();
  } catch (const IdentityError& error) {
    return error.what();
  }
  return "<no IdentityError>";
}

// Takes the sentence from a folder without machine.json instead of spelling it out. Tests that
// compare with it thus also demand that a missing record and a damaged one read the same.
std::string damaged_message() {
  TempDir empty;
  return identity_error([&] { WindowsIdentity(empty.path())._metadata(); });
}

// This machine's key storage, kept in a temporary home.
class LocalKeys {
 public:
  LocalKeys() { testing::write_file(home_ / "machine-id", "00112233445566778899aabbccddeeff\n"); }
  WindowsIdentity::Binding binding() const {
    // The closure holds its own copy of the path, not a reference to this object, but it still
    // needs the folder to exist. Each call builds a new store over the same folders, so several
    // WindowsIdentity objects, even in different processes, see the same keys.
    std::filesystem::path home = home_.path();
    return [home] {
      return std::make_unique<platform::DeviceKeyStore>(
          home / "keys", platform::Sealer(home / "seal", home / "machine-id"));
    };
  }
  std::size_t key_count() const {
    // directory_iterator throws on a folder that does not exist, and before the first key is made
    // there may be none.
    if (!std::filesystem::exists(home_ / "keys")) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "keys")) {
      // The comparison adds 0 or 1, so files with another extension in that folder are not
      // counted.
      count += entry.path().extension() == ".key";
    }
    return count;
  }

 private:
  TempDir home_;
};

// Returns an empty string when the signature is accepted, else the refusal's code.
std::string verify_code(const Value& binding, std::string_view message,
                        std::string_view signature) {
  try {
    verify_machine(binding, message, signature);
    return "";
  } catch (const VerificationError& error) {
    return error.code();
  }
}

TEST(WindowsIdentityTest, ConstructorTouchesNothing) {
  TempDir dir;
  WindowsIdentity identity(dir / "missing");
  EXPECT_EQ(identity.path(), dir / "missing" / "machine.json");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(WindowsIdentityTest, EveryNonZeroStatusBecomesTheKeyStorageMessage) {
  EXPECT_NO_THROW(WindowsIdentity::_ok(0));
  // The status is shown as its 32 bits in eight lower-case hex digits. For example, -2146893802
  // plus 2^32 is 2148073494, which is 80090016. The row with 1 shows that positive values are
  // failures too, not only negative ones.
  const std::vector<std::pair<platform::KeyStatus, std::string>> cases = {
      {1, "[CNG-00000001]"}, {-2146893802, "[CNG-80090016]"}, {-1, "[CNG-ffffffff]"}};
  for (const auto& [status, ending] : cases) {
    const std::string message = identity_error([&] { WindowsIdentity::_ok(status); });
    EXPECT_TRUE(message.starts_with("No se pudo preparar la clave de seguridad de esta PC."))
        << message;
    EXPECT_TRUE(message.ends_with(" " + ending)) << message;
  }
}

TEST(WindowsIdentityTest, MetadataAcceptsOnlyASoundRecord) {
  const std::string damaged = damaged_message();
  // These fragments have no braces, so each row can splice one provider into its record and pair
  // it with either kind.
  const std::string windows = R"("provider":"Microsoft Software Key Storage Provider")";
  const std::string tpm = R"("provider":"Microsoft Platform Crypto Provider")";
  struct Case {
    const char* name;
    std::string content;
    bool accepted;
  };
  // keyName needs only its prefix, publicKey may be absent and unknown members are tolerated. The
  // version must be the number 1, not a text, and kind and provider must belong together: each is
  // valid alone in the row that swaps them. A byte-order mark or a byte that is not UTF-8 makes
  // the whole record unsound.
  const std::vector<Case> cases = {
      {"sound",
       R"({"keyName":"KorvaneRUR-00","kind":"cng-windows",)" + windows +
           R"(,"publicKey":"AAAA","version":1})",
       true},
      {"bare prefix, no publicKey, extra member",
       R"({"keyName":"KorvaneRUR-","kind":"cng-tpm",)" + tpm + R"(,"version":1,"extra":[1]})",
       true},
      {"empty", "", false},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"keyName":"KorvaneRUR-","kind":"cng-tpm",)" +
           tpm + R"(,"version":1})",
       false},
      {"array", "[]", false},
      {"not JSON", "machine", false},
      {"not UTF-8",
       R"({"keyName":"KorvaneRUR-)"
       "\xFF"
       R"(","kind":"cng-tpm",)" +
           tpm + R"(,"version":1})",
       false},
      {"no keyName", R"({"kind":"cng-tpm",)" + tpm + R"(,"version":1})", false},
      {"keyName a number", R"({"keyName":7,"kind":"cng-tpm",)" + tpm + R"(,"version":1})", false},
      {"keyName without prefix",
       R"({"keyName":"Other-1","kind":"cng-tpm",)" + tpm + R"(,"version":1})", false},
      {"version 2", R"({"keyName":"KorvaneRUR-","kind":"cng-tpm",)" + tpm + R"(,"version":2})",
       false},
      {"version text", R"({"keyName":"KorvaneRUR-","kind":"cng-tpm",)" + tpm + R"(,"version":"1"})",
       false},
      {"kind paired with the other provider",
       R"({"keyName":"KorvaneRUR-","kind":"cng-tpm",)" + windows + R"(,"version":1})", false},
      {"kind tpm", R"({"keyName":"KorvaneRUR-","kind":"tpm",)" + tpm + R"(,"version":1})", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_file(dir / "machine.json", c.content);
    WindowsIdentity identity(dir.path());
    if (c.accepted) {
      // The complete record is compared, so the extra member has to survive the reading rather
      // than be dropped.
      EXPECT_EQ(identity._metadata(), json::parse_strict(c.content)) << c.name;
    } else {
      // Every refusal gives one and the same sentence, whichever rule was broken.
      EXPECT_EQ(identity_error([&] { identity._metadata(); }), damaged) << c.name;
    }
  }
}

TEST(WindowsIdentityTest, PolicyRefusesExportableKeysAndTpmKeysOutsideHardware) {
  struct Case {
    std::uint32_t export_policy;
    std::uint32_t impl_type;
    bool tpm;
    std::string refusal;
  };
  // An export policy of 1 is refused for both kinds, even when a TPM key is in hardware. The
  // implementation type decides only for TPM keys: 0x2 is refused and 0x11 accepted, while a
  // software key passes even with 0.
  const std::vector<Case> cases = {
      {1, platform::kImplSoftware, false, kExportable},
      {1, platform::kImplHardware, true, kExportable},
      {0, platform::kImplSoftware, false, ""},
      {0, 0, false, ""},
      {0, 0x2, true, kNoHardware},
      {0, 0x11, true, ""},
  };
  for (const auto& c : cases) {
    auto keys = std::make_shared<FakeKeys>();
    keys->export_policy = c.export_policy;
    keys->impl_type = c.impl_type;
    testing::FakeKeyStore store(keys);
    std::unique_ptr<platform::KeyStorageProvider> provider;
    std::unique_ptr<platform::StoredKey> key;
    // The software provider serves the TPM rows as well, because the last argument of _policy
    // alone selects the stricter rule and the fake supplies the properties.
    ASSERT_EQ(store.open_provider(platform::kSoftwareProvider, provider), 0);
    ASSERT_EQ(provider->create_key("RSA", "KorvaneRUR-x", key), 0);
    const std::string outcome =
        identity_error([&] { WindowsIdentity::_policy(*key, *provider, c.tpm); });
    // Rows write "no refusal" as an empty text, while identity_error returns its marker in that
    // case, so one is translated to the other.
    EXPECT_EQ(outcome, c.refusal.empty() ? "<no IdentityError>" : c.refusal)
        << c.export_policy << " " << c.impl_type << " " << c.tpm;
  }
  // The implementation type is read for both kinds.
  auto keys = std::make_shared<FakeKeys>();
  keys->fail_at = "get:Impl Type";
  testing::FakeKeyStore store(keys);
  std::unique_ptr<platform::KeyStorageProvider> provider;
  std::unique_ptr<platform::StoredKey> key;
  store.open_provider(platform::kSoftwareProvider, provider);
  provider->create_key("RSA", "KorvaneRUR-x", key);
  EXPECT_TRUE(identity_error([&] {
                WindowsIdentity::_policy(*key, *provider, false);
              }).ends_with("[CNG-80090020]"));
}

TEST(WindowsIdentityTest, PublicKeyExportRefusesMalformedBlobs) {
  using testing::rsa_public_blob;
  constexpr std::uint32_t kMagic = platform::kRsaPublicMagic;
  // Removing the last byte leaves the header intact, so the lengths it states now reach one byte
  // past the end.
  std::vector<std::uint8_t> cut = rsa_public_blob(kMagic, 2048, 0, 0);
  cut.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::size_t text_length;  // 0: refused
  };
  // The accepted lengths follow from the encoded key: 294 bytes for 2048 bits make 98 groups of
  // three and so 392 characters; 422 bytes for 3072 bits need 141 groups and so 564. A blob that
  // states a length for either prime is refused, since a public key carries none.
  const std::vector<Case> cases = {
      {"2048 bits", rsa_public_blob(kMagic, 2048, 0, 0), 392},
      {"3072 bits", rsa_public_blob(kMagic, 3072, 0, 0, 3072), 564},
      {"other magic", rsa_public_blob(0x32415352, 2048, 0, 0), 0},
      {"2047 bits stated", rsa_public_blob(kMagic, 2047, 0, 0), 0},
      {"first prime", rsa_public_blob(kMagic, 2048, 1, 0), 0},
      {"second prime", rsa_public_blob(kMagic, 2048, 0, 128), 0},
      {"shorter than its header", std::vector<std::uint8_t>(20, 0), 0},
      {"numbers past the end", cut, 0},
  };
  for (const auto& c : cases) {
    auto keys = std::make_shared<FakeKeys>();
    keys->blob = c.blob;
    testing::FakeKeyStore store(keys);
    std::unique_ptr<platform::KeyStorageProvider> provider;
    std::unique_ptr<platform::StoredKey> key;
    store.open_provider(platform::kSoftwareProvider, provider);
    provider->create_key("RSA", "KorvaneRUR-x", key);
    if (c.text_length == 0) {
      EXPECT_EQ(identity_error([&] { WindowsIdentity::_public(*key); }), kBadBlob) << c.name;
    } else {
      // The result is called outside identity_error, so a refusal of a valid blob ends the test as
      // an uncaught exception.
      const std::string text = WindowsIdentity::_public(*key);
      EXPECT_EQ(text.size(), c.text_length) << c.name;
      EXPECT_TRUE(decode_strict_base64(text).has_value()) << c.name;
    }
  }
}

TEST(WindowsIdentityTest, CapabilitiesReportTheProvidersWithoutTouchingKeys) {
  TempDir dir;
  LocalKeys local;
  WindowsIdentity identity(dir.path(), local.binding());
  const Capabilities found = identity.capabilities();
  EXPECT_EQ(found.tpm_available, false);
  EXPECT_EQ(found.windows_available, true);
  EXPECT_EQ(found.to_json().dump(), R"({"tpmAvailable":false,"windowsAvailable":true})");
  EXPECT_EQ(local.key_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(identity.path()));

  // This binding throws when it is called, and the constructor must therefore not call it. Null
  // means that the storage could not be asked, which differs from false, the answer for a provider
  // that is not there.
  WindowsIdentity unloadable(
      dir.path(), []() -> std::unique_ptr<platform::KeyStore> { throw OsError("no key storage"); });
  EXPECT_EQ(unloadable.capabilities().to_json().dump(),
            R"({"tpmAvailable":null,"windowsAvailable":null})");

  auto keys = std::make_shared<FakeKeys>();
  WindowsIdentity counted(dir.path(), testing::fake_binding(keys));
  counted.capabilities();
  // Equality is enough here: it holds however many providers were tried, as long as each opened
  // one was released.
  EXPECT_EQ(keys->providers_opened, keys->providers_released);
}

TEST(WindowsIdentityTest, CreatedIdentityDescribesAndSignsForVerifyMachine) {
  TempDir dir;
  LocalKeys local;
  // The folder does not exist yet, so create has to make it before it can write machine.json.
  WindowsIdentity identity(dir / "identity", local.binding());
  const Value record = identity.create("windows");

  const Value metadata = json::parse_strict(testing::read_file(identity.path()));
  EXPECT_TRUE(std::regex_match(metadata["keyName"].get<std::string>(),
                               std::regex("KorvaneRUR-[0-9a-f]{32}")));
  EXPECT_EQ(metadata["kind"], "cng-windows");
  EXPECT_EQ(metadata["provider"], "Microsoft Software Key Storage Provider");
  EXPECT_EQ(metadata["version"], 1);
  EXPECT_EQ(metadata["publicKey"], record["publicKey"]);
  // The file is compact JSON that begins with keyName, without a byte-order mark, which _metadata
  // would refuse.
  EXPECT_TRUE(testing::read_file(identity.path()).starts_with(R"({"keyName":")"));

  // describe works from the file and the stored key, create from the key it has just made.
  // Comparing the dumps demands the same members with the same values from both paths.
  EXPECT_EQ(record.dump(), identity.describe().dump());
  EXPECT_EQ(record["kind"], "cng-windows");
  const std::string public_key = record["publicKey"].get<std::string>();
  EXPECT_EQ(public_key.size(), 392u);
  // The identifier is the digest of the decoded key bytes, not of their Base64 text.
  EXPECT_EQ(record["keyId"], sha256_hex(decode(public_key)));
  EXPECT_EQ(local.key_count(), 1u);

  const std::string message = canonical(Value{{"installationId", "x"}, {"kind", "test"}});
  const std::string signature = identity.sign(message);
  // A 2048-bit signature has 256 bytes, which is 85 groups of three and one byte over: 86 times 4
  // characters, the last two of them padding.
  EXPECT_EQ(signature.size(), 344u);
  EXPECT_TRUE(signature.ends_with("=="));
  // Signing is deterministic, so the same message gives the same text again.
  EXPECT_EQ(identity.sign(message), signature);
  EXPECT_EQ(verify_code(record, message, signature), "");
  EXPECT_EQ(verify_code(record, "", identity.sign("")), "");

  // Each tampered part gives its own code.
  Value other_id = record;
  other_id["keyId"] = sha256_hex("another key");
  Value other_kind = record;
  other_kind["kind"] = "cng-hsm";
  std::string altered = signature;
  // The replacement depends on the present character so that the text surely changes. It remains
  // valid Base64, which leaves the signature check as the step that must refuse it.
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify_code(record, message + " ", signature), "server_key_mismatch");
  EXPECT_EQ(verify_code(other_id, message, signature), "invalid_server_key");
  EXPECT_EQ(verify_code(other_kind, message, signature), "invalid_server_key");
  EXPECT_EQ(verify_code(record, message, altered), "server_key_mismatch");
}

TEST(WindowsIdentityTest, CreateReturnsThePresentIdentityAndNeverReplacesIt) {
  TempDir dir;
  LocalKeys local;
  WindowsIdentity identity(dir.path(), local.binding());
  const Value first = identity.create("windows");
  const std::string bytes = testing::read_file(identity.path());
  // The time is kept besides the bytes because a rewrite with identical content would go unnoticed
  // otherwise.
  const auto modified = std::filesystem::last_write_time(identity.path());

  EXPECT_EQ(identity.create("windows"), first);
  // A second object over the same folder must find the identity on disk, which shows that the
  // result does not come from memory held by the first.
  EXPECT_EQ(WindowsIdentity(dir.path(), local.binding()).create("windows"), first);
  EXPECT_EQ(identity_error([&] { identity.create("tpm"); }), kOtherIdentity);
  // Without an argument create asks for a TPM key, so it conflicts with the software identity in
  // the same way as the explicit "tpm".
  EXPECT_EQ(identity_error([&] { identity.create(); }), kOtherIdentity);
  EXPECT_EQ(testing::read_file(identity.path()), bytes);
  EXPECT_EQ(std::filesystem::last_write_time(identity.path()), modified);
  EXPECT_EQ(local.key_count(), 1u);

  // A TPM identity is not replaced by a software one either.
  auto keys = std::make_shared<FakeKeys>();
  // The fake must both open the TPM provider and report hardware storage; with either missing, the
  // creation would be refused.
  keys->tpm_opens = true;
  keys->impl_type = platform::kImplHardware;
  TempDir tpm_dir;
  WindowsIdentity tpm_identity(tpm_dir.path(), testing::fake_binding(keys));
  EXPECT_EQ(tpm_identity.create()["kind"], "cng-tpm");
  EXPECT_EQ(identity_error([&] { tpm_identity.create("windows"); }), kOtherIdentity);
  EXPECT_EQ(keys->persisted.size(), 1u);
}

TEST(WindowsIdentityTest, DamagedIdentityIsNeitherRepairedNorReplaced) {
  const std::string damaged = damaged_message();
  for (const std::string content : {"", "not json", "[]"}) {
    TempDir dir;
    LocalKeys local;
    testing::write_file(dir / "machine.json", content);
    WindowsIdentity identity(dir.path(), local.binding());
    // The record is read before any key is made: a damaged file stops the creation, keeps its
    // content and leaves no orphaned key in the storage.
    EXPECT_EQ(identity_error([&] { identity.create("windows"); }), damaged);
    EXPECT_EQ(testing::read_file(dir / "machine.json"), content);
    EXPECT_EQ(local.key_count(), 0u);
  }
}

TEST(WindowsIdentityTest, TpmOnAMachineWithoutTpmLeavesNothing) {
  TempDir dir;
  LocalKeys local;
  WindowsIdentity identity(dir.path(), local.binding());
  const std::string message = identity_error([&] { identity.create(); });
  EXPECT_TRUE(message.ends_with("[CNG-80090030]")) << message;
  EXPECT_FALSE(std::filesystem::exists(identity.path()));
  EXPECT_EQ(local.key_count(), 0u);
  // The failed TPM attempt must leave no trace that blocks a later software creation, such as a
  // half-written record.
  EXPECT_EQ(identity.create("windows")["kind"], "cng-windows");
}

TEST(WindowsIdentityTest, InvalidProtectionIsRefusedBeforeAnyLock) {
  TempDir dir;
  LocalKeys local;
  WindowsIdentity identity(dir.path(), local.binding());
  // With an identity in place, a check made too late would answer with kOtherIdentity instead, so
  // the expected text also fixes the order.
  identity.create("windows");
  // Were the lock file taken first, this would wait 10 s and fail as busy.
  FileLockGuard held = file_lock(dir / "identity.lock");
  // The comparison is exact: upper case, a trailing space and the empty text are all refused
  // rather than normalized.
  for (const char* protection : {"TPM", "", "Windows", "tpm "}) {
    EXPECT_EQ(identity_error([&] { identity.create(protection); }), kBadProtection) << protection;
  }
}

TEST(WindowsIdentityTest, FailedCreationDeletesTheHalfMadeKey) {
  struct Case {
    const char* fail_at;
    std::string message_part;
    int deletions;
  };
  // The rows follow the steps of a creation. If create_key fails there is nothing to delete; from
  // "Length" on a key exists and must be deleted exactly once, whether or not it was finalized.
  // The last two rows do not depend on a failed status but on a bad property and a bad blob, so
  // they expect those messages instead of a code.
  const std::vector<Case> cases = {
      {"create_key", "[CNG-80090020]", 0},    {"Length", "[CNG-80090020]", 1},
      {"Export Policy", "[CNG-80090020]", 1}, {"Key Usage", "[CNG-80090020]", 1},
      {"finalize", "[CNG-80090020]", 1},      {"get:Export Policy", "[CNG-80090020]", 1},
      {"get:Impl Type", "[CNG-80090020]", 1}, {"export", "[CNG-80090020]", 1},
      {"exportable", kExportable, 1},         {"export-blob", kBadBlob, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto keys = std::make_shared<FakeKeys>();
    keys->fail_at = c.fail_at;
    // fail_at is a plain character pointer, so the literal is wrapped in a string to compare the
    // text and not the addresses.
    if (c.fail_at == std::string("exportable")) keys->export_policy = 1;
    // Thirty zero bytes carry no valid magic, so the export itself succeeds and the parsing of its
    // result fails.
    if (c.fail_at == std::string("export-blob")) keys->blob = std::vector<std::uint8_t>(30, 0);
    WindowsIdentity identity(dir.path(), testing::fake_binding(keys));
    const std::string message = identity_error([&] { identity.create("windows"); });
    // A status message holds the code inside a longer sentence, so only a part of the text is
    // searched for.
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.fail_at << ": " << message;
    EXPECT_EQ(keys->deletions, c.deletions) << c.fail_at;
    EXPECT_TRUE(keys->persisted.empty()) << c.fail_at;
    EXPECT_FALSE(std::filesystem::exists(identity.path())) << c.fail_at;
    // Exactly one opening and one release show that the cleanup ran on the provider already open,
    // and that the failure did not leak it.
    EXPECT_EQ(keys->providers_opened, 1) << c.fail_at;
    EXPECT_EQ(keys->providers_released, 1) << c.fail_at;
    EXPECT_EQ(keys->keys_released, keys->keys_opened) << c.fail_at;

    // The same fake is repaired and used again, so its counters and created_names carry over. If
    // the retry reused the name of the failed attempt, the set of names would be smaller than the
    // list.
    keys->fail_at.clear();
    keys->export_policy = 0;
    keys->blob.reset();
    const Value made = identity.create("windows");
    EXPECT_EQ(made["kind"], "cng-windows");
    EXPECT_EQ(std::set<std::string>(keys->created_names.begin(), keys->created_names.end()).size(),
              keys->created_names.size())
        << "a new creation draws a new key name";
  }

  // The metadata cannot be written: a folder has taken its name meanwhile.
  TempDir dir;
  auto keys = std::make_shared<FakeKeys>();
  // The hook runs during the export, after create has found no record and made its key. A folder
  // there earlier would be met while reading the record, and the deletion after a failed write
  // would not be tested.
  keys->on_export = [&] { std::filesystem::create_directories(dir / "machine.json" / "x"); };
  WindowsIdentity identity(dir.path(), testing::fake_binding(keys));
  // The failed write surfaces as OsError, not as IdentityError, but the key must be deleted on
  // this path too.
  EXPECT_THROW(identity.create("windows"), OsError);
  EXPECT_EQ(keys->deletions, 1);
  EXPECT_TRUE(keys->persisted.empty());
  EXPECT_TRUE(std::filesystem::is_directory(identity.path()));
}

TEST(WindowsIdentityTest, DescribeProvesTheKeyWhileSignOnlyUsesIt) {
  TempDir dir;
  TempDir other_dir;
  LocalKeys local;
  WindowsIdentity identity(dir.path(), local.binding());
  const Value record = identity.create("windows");
  // Both identities keep their keys in the same storage, each under its own name, so this one
  // supplies a genuine but wrong public key.
  const Value other = WindowsIdentity(other_dir.path(), local.binding()).create("windows");

  Value metadata = json::parse_strict(testing::read_file(identity.path()));
  metadata["publicKey"] = other["publicKey"];
  atomic_json(identity.path(), metadata);
  // describe exports the key again and compares it with the recorded one. sign opens the key by
  // name without that comparison, so its signature still verifies against the original record.
  EXPECT_EQ(identity_error([&] { identity.describe(); }), kMismatch);
  EXPECT_EQ(verify_code(record, "label", identity.sign("label")), "");

  metadata.erase("publicKey");
  atomic_json(identity.path(), metadata);
  // _metadata accepts a record without publicKey, so this refusal has to come from describe
  // itself, which has nothing to compare the key with.
  EXPECT_THROW(identity.describe(), IdentityError);
}

TEST(WindowsIdentityTest, PolicyIsCheckedBeforeAnyExportOrSignature) {
  TempDir dir;
  auto keys = std::make_shared<FakeKeys>();
  keys->tpm_opens = true;
  keys->impl_type = platform::kImplHardware;
  WindowsIdentity identity(dir.path(), testing::fake_binding(keys));
  identity.create("tpm");
  // Creation exports the public key itself, so the count is taken afterwards and must not grow
  // from here on.
  const int exports = keys->exports;

  // Changing the fake after the creation stands for a stored key whose properties no longer match,
  // which is why the policy is checked at every use and not only when the key is made.
  keys->impl_type = platform::kImplSoftware;
  EXPECT_EQ(identity_error([&] { identity.describe(); }), kNoHardware);
  EXPECT_EQ(identity_error([&] { identity.sign("m"); }), kNoHardware);
  keys->impl_type = platform::kImplHardware;
  keys->export_policy = 1;
  EXPECT_EQ(identity_error([&] { identity.describe(); }), kExportable);
  EXPECT_EQ(identity_error([&] { identity.sign("m"); }), kExportable);
  EXPECT_EQ(keys->exports, exports);
  // Creation signs nothing, so zero covers both refused calls to sign.
  EXPECT_EQ(keys->signatures, 0);
  EXPECT_EQ(keys->keys_released, keys->keys_opened);
  EXPECT_EQ(keys->providers_released, keys->providers_opened);
}

TEST(WindowsIdentityTest, MissingIdentityOrKeyFailsAndReleasesEverything) {
  TempDir dir;
  auto keys = std::make_shared<FakeKeys>();
  WindowsIdentity identity(dir.path(), testing::fake_binding(keys));
  const std::string damaged = damaged_message();
  EXPECT_EQ(identity_error([&] { identity.describe(); }), damaged);
  EXPECT_EQ(identity_error([&] { identity.sign("m"); }), damaged);
  // The record names the provider and the key, so it has to be read first; without it there is
  // nothing to open.
  EXPECT_EQ(keys->providers_opened, 0) << "no key storage call without metadata";

  identity.create("windows");
  // The record remains, so this time the failure comes from opening the key, after the provider
  // was opened, and that provider still has to be released.
  keys->persisted.clear();  // the key vanished from the storage
  const std::string message = identity_error([&] { identity.describe(); });
  EXPECT_TRUE(message.ends_with("[CNG-80090016]")) << message;
  EXPECT_EQ(keys->providers_released, keys->providers_opened);
}

TEST(WindowsIdentityTest, LargerKeysPassTheChecks) {
  TempDir dir;
  LocalKeys local;
  // The key is made by hand because create makes 2048-bit keys. The length has to be set between
  // create_key and finalize, while the key is still being configured.
  std::unique_ptr<platform::KeyStore> store = local.binding()();
  std::unique_ptr<platform::KeyStorageProvider> provider;
  std::unique_ptr<platform::StoredKey> key;
  ASSERT_EQ(store->open_provider(platform::kSoftwareProvider, provider), 0);
  ASSERT_EQ(provider->create_key("RSA", "KorvaneRUR-large", key), 0);
  ASSERT_EQ(key->set_property(platform::kLengthProperty, 3072), 0);
  ASSERT_EQ(key->finalize(), 0);
  // The hand-written record must meet all the rules of _metadata, and its publicKey must be that
  // of this very key, or describe would refuse it.
  atomic_json(dir / "machine.json", Value{{"version", 1},
                                          {"kind", "cng-windows"},
                                          {"provider", platform::kSoftwareProvider},
                                          {"keyName", "KorvaneRUR-large"},
                                          {"publicKey", WindowsIdentity::_public(*key)}});
  WindowsIdentity identity(dir.path(), local.binding());
  const Value record = identity.describe();
  const std::string signature = identity.sign("message");
  // 384 bytes divide evenly by three: 128 groups give 512 characters and no padding.
  EXPECT_EQ(signature.size(), 512u);
  EXPECT_EQ(verify_code(record, "message", signature), "");
}

TEST(WindowsIdentityTest, ConcurrentCreatorsShareOneIdentity) {
  TempDir dir;
  LocalKeys local;
  {
    WindowsIdentity shared(dir.path(), local.binding());
    // The vector gets its full size before the threads start, so each one writes its own element
    // without a lock and nothing is reallocated.
    std::vector<std::string> ids(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. The other captures
      // are references, which stay valid since the threads are joined inside this block.
      threads.emplace_back(
          [&, i] { ids[i] = shared.create("windows")["keyId"].get<std::string>(); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(local.key_count(), 1u);
  }

  // The children use a new folder, so they compete to create a second identity. Having joined the
  // threads before this point matters, because a fork copies only the calling thread and could
  // inherit locks held by others.
  TempDir other;
  std::vector<std::unique_ptr<testing::ForkedChild>> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(
        std::make_unique<testing::ForkedChild>([&](const testing::ChildChannel& channel) {
          // Each child builds its own WindowsIdentity, so only the files are shared and a lock
          // inside one process could not keep the creators apart.
          channel.report(WindowsIdentity(other.path(), local.binding())
                             .create("windows")["keyId"]
                             .get<std::string>());
          return 0;
        }));
  }
  std::set<std::string> ids;
  for (auto& child : children) ids.insert(child->read_line());
  EXPECT_EQ(ids.size(), 1u);
  // A digest has 64 hex digits. Without this check, children that all reported an empty line would
  // also count as one shared identity.
  EXPECT_EQ(ids.begin()->size(), 64u);
  // One key comes from the threads and one from the children; a creator that lost the race must
  // not leave another behind.
  EXPECT_EQ(local.key_count(), 2u);
}

}  // namespace
}  // namespace zivora::identity
