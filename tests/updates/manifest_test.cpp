// The signed manifest's judge, the address rule, the version comparison and
// the installer check, on documents signed here with a key of the test.
#include "shared/updates/manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <memory>

#include "common/sha256.h"
#include "contract/identity/base64.h"
#include "shared/updates/update_files.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

using updates::UpdateError;

// The judge's "now", one hour after the payload's issuedAt and 23 hours before its expiresAt. The
// base document is therefore in date whatever the machine's clock says.
constexpr double kAt = 1793786400;  // 2026-11-04T10:00:00Z
const std::string kHost = "127.0.0.1:18945";
// Has the form of a SHA-256 digest: 64 lower-case hexadecimal characters. It appears both in the
// installer's address and in its sha256 field, and the two must agree.
const std::string kDigest(64, 'a');

// Each instance generates its own Ed25519 key, so documents from two signers differ in nothing but
// the key that vouches for them. The refusal tests use this to play a stranger.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string public_key() const {
    std::string raw(32, '\0');
    // The length goes in as the room available and comes back as the bytes written; a raw Ed25519
    // public key is 32 bytes.
    std::size_t length = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
    return identity::base64_encode(raw);
  }
  json::Value sign(const json::Value& payload,
                   const std::string& key_id = updates::kPilotKeyId) const {
    // The signature covers the canonical text of the payload alone, not the surrounding document.
    // The judge has to rebuild exactly these bytes to check it, so signing a plain dump here would
    // break every test that expects acceptance.
    const std::string message = updates::canonical(payload);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = 64;
    // Ed25519 hashes internally, so no digest is named, and OpenSSL signs such keys only through
    // the one-shot EVP_DigestSign, never through piecewise updates.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // The 64 signature bytes become 88 Base64 characters, the last two of them "=" padding.
    return {
        {"payload", payload}, {"keyId", key_id}, {"signature", identity::base64_encode(signature)}};
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

// A payload that passes every rule at kAt. The version appears twice, in its own field and in the
// installer's address, and the parameter sets both; a case that edits only one of them leaves the
// two in disagreement.
json::Value pilot_payload(const std::string& version = "0.18.0") {
  return {{"schema", 1},
          {"product", updates::kTableProduct},
          {"platform", "windows-x64"},
          {"edition", "pilot-lan"},
          {"channel", "preview"},
          {"targetProfile", "FIELD-PILOT-MARZOLETA-ORIVENTO-20261104"},
          {"version", version},
          {"sequence", 7},
          {"issuedAt", "2026-11-04T09:00:00Z"},
          {"expiresAt", "2026-11-05T09:00:00+00:00"},
          {"installer",
           {{"url", "https://" + kHost + "/updates/artifacts/z9q/pilot-lan/" + version + "/" +
                        kDigest + ".exe"},
            {"size", 1000},
            {"sha256", kDigest}}}};
}

class ManifestTest : public ::testing::Test {
 protected:
  ManifestTest() : profile(updates::pilot_profile(kHost, signer.public_key())) {}

  // The message of the refusal, or "" when the document passes.
  std::string refusal(const json::Value& document, const json::Value& floor = nullptr,
                      const std::string& channel = "preview") {
    // Only UpdateError is turned into text. Another exception type leaves this function and fails
    // the test, so a malformed document must be refused in an orderly way too.
    try {
      // The installed version is fixed at 0.17.6, which is what minimumUpdater is measured
      // against.
      updates::verify_manifest(document, channel, floor, kAt, updates::kTableProduct, "0.17.6",
                               profile);
      return "";
    } catch (const UpdateError& error) {
      return error.what();
    }
  }

  // Must stay declared before profile: members are built in declaration order, and the profile
  // takes its public key from this signer.
  Signer signer;
  updates::UpdateProfile profile;
};

TEST_F(ManifestTest, AcceptsTheSignedPilotPublicationAndGivesItsFloor) {
  // A precondition for the rest: were the profile not recognised as a pilot, the document would be
  // judged by other rules.
  ASSERT_TRUE(updates::pilot_enabled(profile));
  const json::Value payload = pilot_payload();
  const auto verified = updates::verify_manifest(signer.sign(payload), "preview", nullptr, kAt,
                                                 updates::kTableProduct, "0.17.6", profile);
  EXPECT_EQ(verified.payload, payload);
  // The floor is what a later check gets back: the sequence and the SHA-256 of the canonical
  // payload. Comparing the whole value also shows that it holds nothing else.
  EXPECT_EQ(verified.floor, json::Value({{"fingerprint", sha256_hex(updates::canonical(payload))},
                                         {"sequence", 7}}));
  // The same publication again passes its own floor; whitespace and member
  // order of the received text do not matter.
  EXPECT_EQ(refusal(json::Value::parse(signer.sign(payload).dump(4)), verified.floor), "");
}

TEST_F(ManifestTest, RefusesEachBrokenRuleWithItsMessage) {
  Signer stranger;
  const std::string bad_signature = "La firma de la actualización no es válida";
  using Change = std::function<void(json::Value&)>;
  // A change receives a correctly signed document and either damages it directly, to break the
  // signature, or replaces it with a newly signed payload. Re-signing matters for the content
  // rules: without it the signature check would refuse first and hide the rule under test.
  struct Case {
    const char* name;
    Change change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"field changed after signing", [](json::Value& d) { d["payload"]["notes"] = "x"; },
       bad_signature},
      {"unknown key id", [](json::Value& d) { d["keyId"] = "otra"; }, bad_signature},
      {"url-safe signature",
       [](json::Value& d) {
         std::string s = d["signature"];
         // Swaps the two characters in which standard and URL-safe Base64 differ.
         for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
         // Dropping the padding makes the text differ even when the random signature contains no
         // "+" or "/", so the case does not depend on the key drawn.
         s.erase(s.find_last_not_of('=') + 1);
         d["signature"] = s;
       },
       bad_signature},
      {"a list", [](json::Value& d) { d = json::Value::array(); }, bad_signature},
      {"schema 2",
       [&](json::Value& d) {
         auto p = pilot_payload();
         p["schema"] = 2;
         d = signer.sign(p);
       },
       "El paquete no corresponde a este producto"},
      {"another channel",
       [&](json::Value& d) {
         auto p = pilot_payload();
         p["channel"] = "stable";
         d = signer.sign(p);
       },
       "El paquete pertenece a otra edición o canal"},
      {"another profile",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // The signature is good and the product right, yet a publication for one installation
         // profile must not reach another.
         p["targetProfile"] = "X";
         d = signer.sign(p);
       },
       "La actualización pertenece a otro perfil de instalación"},
      {"version with a suffix",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // The address still says 0.18.0, so the expected message also fixes the order: the
         // version is judged before the address.
         p["version"] = "1.2.3-rc.1";
         d = signer.sign(p);
       },
       "Versión inválida"},
      {"newer base installer needed",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // Compared as numbers, 10 is above 6 and 0.17.6 is too old. Compared as text, "0.17.10"
         // would sort before "0.17.6" and the case would pass.
         p["minimumUpdater"] = "0.17.10";
         d = signer.sign(p);
       },
       "Esta versión requiere actualizar primero el instalador base"},
      {"sequence 3.0",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // Equal to 3 in value but a floating-point number in JSON; the sequence must be a true
         // integer.
         p["sequence"] = 3.0;
         d = signer.sign(p);
       },
       "Secuencia de publicación inválida"},
      {"sequence true",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // A boolean converts easily to 1 in C++, so the type has to be checked before the value
         // is read.
         p["sequence"] = true;
         d = signer.sign(p);
       },
       "Secuencia de publicación inválida"},
      {"date without offset",
       [&](json::Value& d) {
         auto p = pilot_payload();
         p["issuedAt"] = "2026-11-04T09:00:00";
         d = signer.sign(p);
       },
       "Fechas de publicación inválidas"},
      {"issued 301 s ahead",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // Five minutes and one second after kAt, just past the tolerance for clocks that
         // disagree.
         p["issuedAt"] = "2026-11-04T10:05:01Z";
         d = signer.sign(p);
       },
       "La publicación venció o su fecha es inválida"},
      {"expired now",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // With its offset applied this is 10:00:00Z, exactly kAt, so a publication is already
         // expired at the very second of its expiry. Ignoring the offset would give 11:00 and
         // wrongly leave an hour of validity.
         p["expiresAt"] = "2026-11-04T11:00:00+01:00";
         d = signer.sign(p);
       },
       "La publicación venció o su fecha es inválida"},
      {"pilot validity over seven days",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // Issued on the 4th at 09:00:00, seven days end on the 11th at 09:00:00; this is one
         // second more.
         p["expiresAt"] = "2026-11-11T09:00:01Z";
         d = signer.sign(p);
       },
       "La publicación del piloto excede siete días"},
      {"installer elsewhere",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // Same host, path and digest, but the added query is enough to refuse it: the address
         // must match the approved one as a whole.
         p["installer"]["url"] = p["installer"]["url"].get<std::string>() + "?x=1";
         d = signer.sign(p);
       },
       "El archivo está fuera del canal aprobado para este producto"},
      {"plain http installer",
       [&](json::Value& d) {
         auto p = pilot_payload();
         p["installer"]["url"] = "http://127.0.0.1/a";
         d = signer.sign(p);
       },
       "Las actualizaciones requieren HTTPS"},
      {"size above the limit",
       [&](json::Value& d) {
         auto p = pilot_payload();
         // One byte over the largest size allowed.
         p["installer"]["size"] = updates::MAX_INSTALLER + 1;
         d = signer.sign(p);
       },
       "Tamaño de paquete inválido"},
      {"digest in upper case",
       [&](json::Value& d) {
         auto p = pilot_payload();
         p["installer"]["sha256"] = std::string(64, 'A');
         // The address is changed along with the digest so that both still agree; only the upper
         // case is left to refuse.
         p["installer"]["url"] = "https://" + kHost + "/updates/artifacts/z9q/pilot-lan/0.18.0/" +
                                 std::string(64, 'A') + ".exe";
         d = signer.sign(p);
       },
       "Huella de paquete inválida"},
      {"digest as a number",
       [&](json::Value& d) {
         auto p = pilot_payload();
         p["installer"]["sha256"] = 5;
         d = signer.sign(p);
       },
       "Datos del instalador inválidos"},
      {"notes of 8001 characters",
       [&](json::Value& d) {
         auto p = pilot_payload();
         p["notes"] = std::string(8001, 'n');
         d = signer.sign(p);
       },
       "Descripción demasiado larga"},
  };
  for (const Case& c : cases) {
    // Every case starts from a newly signed document, so no change leaks into the next one.
    json::Value document = signer.sign(pilot_payload());
    c.change(document);
    EXPECT_EQ(refusal(document), c.message) << c.name;
  }
  // The document carries the expected key id and a signature that is valid for the stranger's key,
  // but that key is not the one in the profile.
  EXPECT_EQ(refusal(stranger.sign(pilot_payload())), bad_signature);
  // In the pilot the channel asked for must be "preview" too.
  json::Value stable = pilot_payload();
  // Here the payload and the requested channel agree, unlike in the table's channel case, so only
  // the pilot's own rule can refuse.
  stable["channel"] = "stable";
  EXPECT_EQ(refusal(signer.sign(stable), nullptr, "stable"),
            "El piloto solo acepta su emisor y canal preview");
  // Notes of exactly 8000 characters, one of them not ASCII, pass.
  json::Value notes = pilot_payload();
  // In UTF-8 the last letter takes two bytes, so the text is 8000 bytes long.
  notes["notes"] = std::string(7998, 'n') + "ñ";
  EXPECT_EQ(refusal(signer.sign(notes)), "");
}

TEST_F(ManifestTest, TheFloorRefusesOlderAndReplacedPublications) {
  const json::Value payload = pilot_payload();
  const json::Value floor = {{"sequence", 7},
                             {"fingerprint", sha256_hex(updates::canonical(payload))}};
  const std::string replaced = "Se rechazó una publicación anterior o reemplazada";
  json::Value older = payload;
  // Three neighbours of the floor at 7: a lower sequence, the same sequence with other content,
  // and a higher sequence with other content. Only a higher sequence may bring new content; the
  // same sequence passes only with the same fingerprint.
  older["sequence"] = 6;
  json::Value other = payload;
  other["notes"] = "otra";
  json::Value newer = other;
  newer["sequence"] = 8;
  EXPECT_EQ(refusal(signer.sign(older), floor), replaced);
  EXPECT_EQ(refusal(signer.sign(other), floor), replaced);
  EXPECT_EQ(refusal(signer.sign(newer), floor), "");
  EXPECT_EQ(refusal(signer.sign(payload), floor), "");
}

TEST(UpdateAddressTest, AcceptsOnlyPlainHttpsAddresses) {
  const updates::UpdateProfile profile = updates::pilot_profile(kHost, Signer().public_key());
  // Accepted oddities are an upper-case scheme, a port left blank and a bare "#". Among the
  // refusals, 65536 is one past the largest port, "+1" is a number with a sign, and the long
  // address has 13 + 4090 = 4103 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://127.0.0.1:443/m.json?x=1", ""},
      {"https://host:/m.json#", ""},
      {"https://host/a b", "Dirección de actualización inválida"},
      {"https://host/" + std::string(4090, 'a'), "Dirección de actualización inválida"},
      {"https://host:65536/", "Puerto inválido"},
      {"https://host:+1/", "Puerto inválido"},
      {"https://user@host/", "Usa una dirección HTTPS sin credenciales ni fragmentos"},
      {"https://host/#frag", "Usa una dirección HTTPS sin credenciales ni fragmentos"},
      {"https:///path", "Usa una dirección HTTPS sin credenciales ni fragmentos"},
      {"http://127.0.0.1/", "Las actualizaciones requieren HTTPS"},
      {"ftp://host/", "Las actualizaciones requieren HTTPS"},
  };
  for (const auto& [address, message] : cases) {
    try {
      updates::valid_url(address, profile);
      // Reached only when the address is accepted, so an address that should have been refused
      // fails here by its expected message.
      EXPECT_EQ(message, "") << address;
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.what(), message) << address;
    }
  }
  // Kept out of the table because an unclosed IPv6 bracket is expected as InvalidValue, while the
  // table compares UpdateError messages.
  EXPECT_THROW(updates::valid_url("https://[::1/", profile), InvalidValue);
  EXPECT_THROW(updates::valid_url(json::Value(5), profile), UpdateError);
  updates::UpdateProfile laboratory = profile;
  laboratory.allow_loopback_http = true;
  laboratory.commercial_build = false;
  EXPECT_EQ(updates::valid_url("http://127.0.0.2:8080/m", laboratory).port, 8080);
  EXPECT_THROW(updates::valid_url("http://localhost/m", laboratory), UpdateError);
}

TEST(UpdateProfileTest, APilotNeedsItsKeyAndBothProducts) {
  const updates::UpdateProfile pilot = updates::pilot_profile(kHost, Signer().public_key());
  EXPECT_EQ(updates::update_edition(pilot), "pilot-lan");
  updates::UpdateProfile other_key = pilot;
  // The key id stays and only the key behind it changes, so having an entry under the right id is
  // not enough to be a pilot.
  other_key.public_keys[updates::kPilotKeyId] = Signer().public_key();
  updates::UpdateProfile third = pilot;
  // One product too many also ends the pilot, and the edition then reads as commercial.
  third.manifest_urls["Otro"] = "https://x/";
  updates::UpdateProfile laboratory = third;
  laboratory.laboratory_build = true;
  EXPECT_FALSE(updates::pilot_enabled(other_key));
  EXPECT_FALSE(updates::pilot_enabled(third));
  EXPECT_EQ(updates::update_edition(third), "commercial");
  EXPECT_TRUE(updates::updates_blocked(laboratory));
  EXPECT_FALSE(updates::updates_blocked(pilot));
}

TEST(VersionTest, ComparesThreeNumbers) {
  // Leading zeros are dropped because the parts become numbers, and for the same reason 0.9.9 is
  // below 0.10.0.
  EXPECT_EQ(updates::version_tuple("01.002.3"), (updates::VersionTuple{1, 2, 3}));
  EXPECT_LT(updates::version_tuple("0.9.9"), updates::version_tuple("0.10.0"));
  // Too few parts, too many, a part of six digits, a leading space, and two values that are not
  // text.
  for (const json::Value& bad :
       {json::Value("1.2"), json::Value("1.2.3.4"), json::Value("123456.0.0"),
        json::Value(" 1.2.3"), json::Value(1), json::Value()}) {
    EXPECT_THROW(updates::version_tuple(bad), UpdateError) << bad.dump();
  }
}

TEST(PackageTest, ChecksSizeAndDigest) {
  TempDir dir;
  const std::string bytes(5000, 'z');
  // No signature is needed here: the size and digest are taken straight from the payload.
  const json::Value payload = {{"installer", {{"size", 5000}, {"sha256", sha256_hex(bytes)}}}};
  const auto write = [&](const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the check opens the file.
    std::ofstream(dir.path() / "a.exe", std::ios::binary | std::ios::trunc) << content;
  };
  const auto refusal = [&]() -> std::string {
    try {
      updates::verify_package(dir.path() / "a.exe", payload);
      return "";
    } catch (const UpdateError& error) {
      return error.what();
    }
  };
  // Nothing has been written yet; a missing file gets the same message as one of the wrong size.
  EXPECT_EQ(refusal(), "El instalador está incompleto");
  write(bytes);
  EXPECT_EQ(refusal(), "");
  write(bytes + "z");
  EXPECT_EQ(refusal(), "El instalador está incompleto");
  // Still 5000 bytes with only the last one different, so the size passes and the digest alone
  // detects it.
  write(std::string(4999, 'z') + "y");
  EXPECT_EQ(refusal(), "El instalador fue modificado; vuelve a descargarlo");
}

TEST(UpdateFilesTest, FolderAndLenientReader) {
  // The folder lies beside the configuration file even though a data folder is given as well.
  EXPECT_EQ(updates::update_directory({{"_configPath", "/s/config.json"}, {"dataDir", "/d"}}),
            std::filesystem::path("/s/updates"));
  EXPECT_EQ(updates::update_directory({{"_configPath", ""}, {"dataDir", "/d"}}),
            std::filesystem::path("/d/updates"));
  TempDir dir;
  // A missing file gives the caller's fallback, or an empty object when none was passed.
  EXPECT_EQ(updates::read_json(dir.path() / "none.json", 5), json::Value(5));
  EXPECT_EQ(updates::read_json(dir.path() / "none.json"), json::Value::object());
  std::ofstream(dir.path() / "bom.json") << "\xEF\xBB\xBF{}";
  std::ofstream(dir.path() / "list.json") << "[1]";
  // A byte order mark makes the file unreadable as JSON, so the fallback comes back instead of an
  // exception.
  EXPECT_EQ(updates::read_json(dir.path() / "bom.json", 5), json::Value(5));
  // Valid JSON is returned whatever its type; a caller that needs an object has to check.
  EXPECT_EQ(updates::read_json(dir.path() / "list.json"), json::Value::parse("[1]"));
}

}  // namespace
}  // namespace zivora::testing
