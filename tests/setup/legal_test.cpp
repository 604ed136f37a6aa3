// The legal bundle's checks, the installer's receipt turned into one sealed
// record, and how both reach the setup page.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <iterator>
#include <map>

#include "common/sha256.h"
#include "platform/errors.h"
#include "setup/setup_fixture.h"
#include "support/temp_dir.h"
#include "table/setup/installation_acceptance.h"
#include "table/setup/legal_bundle.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

// Checks the legal bundle directly on a folder, then the installer's receipt, both through the
// setup routes of a test table and by direct calls with a seal that leaves the text readable.
// write_legal installs the texts and returns their digests, which a receipt has to quote; most
// cases then change one thing and compare the outcome. Refusals are compared as text: refusal_of
// gives the message of the InvalidValue thrown, or "<accepted>" when nothing is thrown, and lets
// other exceptions through to fail the test.
std::string refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const InvalidValue& refused) {
    return refused.what();
  }
  return "<accepted>";
}

// The byte order mark has a literal of its own because a hex escape takes in every hex digit that
// follows: joined to the next word, \xBF would swallow the C of "Condiciones".
const std::vector<LegalText> kTexts = {
    {"terms", "installation-terms",
     "\xEF\xBB\xBF"
     "Condiciones de instalación.\n"},
    {"license", "software-license", "Licencia.\n"},
    {"privacy", "privacy-full", "Aviso de privacidad.\n"},
};

TEST(LegalBundleTest, CatalogAndDocumentsAreCheckedAsAWhole) {
  TempDir dir;
  // The folder does not exist yet, which gives an empty catalog and no exception. The same object
  // finds the documents once they are written, so the bundle must not keep what it read earlier.
  const setup::LegalBundle bundle(dir.path() / "legal");
  EXPECT_EQ(bundle.catalog(), json::Value::array());
  EXPECT_FALSE(bundle.ready_for_installer());
  EXPECT_EQ(refusal_of([&] { bundle.document("terms"); }), setup::kDocumentMissing);

  write_legal(dir.path() / "legal", kTexts);
  EXPECT_TRUE(bundle.ready_for_installer());
  const json::Value terms = bundle.document("terms");
  // The mark is covered by the digest but is no part of the text.
  EXPECT_EQ(terms["content"], "Condiciones de instalación.\n");
  EXPECT_EQ(terms["title"], "Documento terms");
  // Document ids are matched with their case.
  EXPECT_EQ(refusal_of([&] { bundle.document("TERMS"); }), setup::kDocumentMissing);
}

TEST(LegalBundleTest, DamagedBundlesAreRefused) {
  // Each row damages a sound bundle in one way, in the manifest, in a file or in the folder, and
  // names the exact message expected.
  const struct {
    const char* name;
    std::function<void(const fs::path&, json::Value&)> damage;
    std::string refusal;
  } cases[] = {
      {"scope", [](const fs::path&, json::Value& m) { m["country"] = "AR"; },
       "Ámbito legal no válido"},
      {"too many",
       [](const fs::path&, json::Value& m) {
         while (m["documents"].size() < 31) m["documents"].push_back(m["documents"][0]);
       },
       "Catálogo legal no válido"},
      {"draft", [](const fs::path&, json::Value& m) { m["documents"][2]["state"] = "Borrador"; },
       "Documento no publicado"},
      {"folder in name",
       [](const fs::path&, json::Value& m) { m["documents"][1]["file"] = "x/license.txt"; },
       "Ruta legal no válida"},
      {"upper ending",
       [](const fs::path&, json::Value& m) { m["documents"][1]["file"] = "license.TXT"; },
       "Ruta legal no válida"},
      {"upper digest",
       [](const fs::path&, json::Value& m) {
         // The digest keeps its value and only changes the case of its letters, yet it must be
         // refused: digests are compared as lower-case text.
         std::string digest = m["documents"][1]["sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(c));
         m["documents"][1]["sha256"] = digest;
       },
       std::string(setup::kContentMismatch)},
      {"changed byte",
       [](const fs::path& folder, json::Value&) {
         // One character differs and the length stays the same, so only the digest can tell the
         // texts apart.
         write_file(folder / "privacy.txt", "Aviso de privacidad!\n");
       },
       std::string(setup::kContentMismatch)},
      {"link",
       [](const fs::path& folder, json::Value&) {
         // The content behind the link still matches its digest; the refusal is for the link
         // itself.
         fs::rename(folder / "license.txt", folder / "real.txt");
         fs::create_symlink(folder / "real.txt", folder / "license.txt");
       },
       "Ruta legal no válida"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path folder = dir.path() / "legal";
    write_legal(folder, kTexts);
    json::Value manifest = json::Value::parse(read_file(folder / "manifest.json"));
    c.damage(folder, manifest);
    // Written back after the damage, since the rows that change the manifest do so only in memory.
    write_file(folder / "manifest.json", manifest.dump());
    // Asking for a sound document still checks the whole bundle.
    EXPECT_EQ(refusal_of([&] { setup::LegalBundle(folder).document("terms"); }), c.refusal)
        << c.name;
  }
  TempDir big;
  // 65537 is 64 * 1024 + 1. An unusable manifest is refused, whereas an absent one gives the empty
  // catalog seen in the first test.
  write_file(big.path() / "manifest.json", std::string(65537, ' '));
  EXPECT_EQ(refusal_of([&] { setup::LegalBundle(big.path()).catalog(); }),
            "Manifiesto legal no válido");
}

// A receipt's text with its fields, each replaceable.
std::string receipt_text(const std::map<std::string, std::string>& digests,
                         std::map<std::string, std::string> fields = {}) {
  std::map<std::string, std::string> values = {{"Product", "korvane.rur"},
                                               {"Accepted", "1"},
                                               {"Role", "installer"},
                                               {"Name", "José Pérez"},
                                               {"RecordedAt", "2026-12-01T10:00:00Z"}};
  for (const auto& [key, value] : fields) values[key] = value;
  std::string text = "[Installation]\r\n";
  for (const auto& [key, value] : values) {
    if (value != "<none>") text += key + " = " + value + "\r\n";
  }
  // The documents section comes last so that a caller can append lines to it, as the "extra
  // document" and "repeated key" cases do.
  text += "[Documents]\r\nterms=" + digests.at("terms") + "\r\n";
  return text;
}

TEST(InstallationAcceptanceTest, ReceiptBecomesOneSealedRecord) {
  SetupTable setup;
  const auto digests = write_legal(setup.legal(), kTexts);
  // The receipt is looked for beside the configuration file.
  const fs::path receipt = setup.config_path().parent_path() / "installation-acceptance.ini";
  write_file(receipt, utf16(receipt_text(digests)));

  // Asking for the setup status is what imports the receipt, so the file has to be in place before
  // this request.
  const json::Value legal = setup.get("setup").json()["legal"];
  ASSERT_TRUE(legal["issue"].is_null()) << legal.dump();
  // The record's text in its fingerprint form, written out by hand.
  const std::string form =
      R"({"acceptedInstallation": true, "commercialContractAccepted": false, "documents": {"terms": ")" +
      digests.at("terms") +
      R"("}, "method": "installer", "name": "Jos\u00e9 P\u00e9rez", "optionalConsentsGranted": false, )"
      R"("recordedAt": "2026-12-01T10:00:00Z", "role": "installer", "schema": "zivora.installation-acceptance.v1"})";
  EXPECT_EQ(legal["installation"], json::Value({{"id", sha256_hex(form)},
                                                {"role", "installer"},
                                                {"commercialContractAccepted", false},
                                                {"optionalConsentsGranted", false}}));

  const fs::path folder = setup.store().data / "legal" / "installation";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  // The file is named after the id, so the same acceptance always lands on the same name.
  EXPECT_EQ(files[0].filename(), sha256_hex(form) + ".protected");
  const json::Value sealed = json::Value::parse(read_file(files[0]));
  EXPECT_EQ(sealed.size(), 1u);
  EXPECT_TRUE(sealed["encrypted"].get<std::string>().starts_with("sealed:{\"schema\": "));

  // The same acceptance in the other byte order and key order is the same record.
  write_file(receipt,
             utf16("[Documents]\nterms=" + digests.at("terms") +
                       "\n[Installation]\nrecordedat=2026-12-01T10:00:00Z\nname=José Pérez\n"
                       "role=installer\naccepted=1\nproduct=korvane.rur\n",
                   true));
  // The keys are in lower case here and the lines end without a carriage return, and neither may
  // change the id.
  EXPECT_EQ(setup.get("setup").json()["legal"]["installation"]["id"], sha256_hex(form));
  // Importing the same acceptance again adds no second file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(InstallationAcceptanceTest, RefusedReceiptsOnlySetTheIssue) {
  const std::string long_name(201, 'n');
  const struct {
    const char* name;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"not accepted", {{"Accepted", "0"}}},     {"other product", {{"Product", "otro"}}},
      {"capital role", {{"Role", "Installer"}}}, {"short name", {{"Name", "Jo"}}},
      {"long name", {{"Name", long_name}}},      {"no role", {{"Role", "<none>"}}},
  };
  // A fresh table for each case, so no record or issue carries over from the one before.
  for (const auto& c : cases) {
    SetupTable setup;
    const auto digests = write_legal(setup.legal(), kTexts);
    write_file(setup.config_path().parent_path() / "installation-acceptance.ini",
               utf16(receipt_text(digests, c.fields)));
    const json::Value legal = setup.get("setup").json()["legal"];
    // The page shows one general issue whatever the reason, and the request still delivers its
    // legal part.
    EXPECT_EQ(legal["issue"], setup::kReceiptIssue) << c.name;
    EXPECT_TRUE(legal["installation"].is_null()) << c.name;
  }
  // These cases spoil the receipt's text or bytes rather than a field. The extra document is
  // refused although its digest is right. The lone surrogate is U+D800 with the low byte first,
  // given with its length because a plain literal would end at its zero byte. The single "x"
  // leaves half a UTF-16 unit.
  const struct {
    const char* name;
    std::function<std::string(const std::map<std::string, std::string>&)> bytes;
  } files[] = {
      {"extra document",
       [](const auto& d) { return utf16(receipt_text(d) + "license=" + d.at("license") + "\n"); }},
      {"line outside a section", [](const auto& d) { return utf16("x=1\n" + receipt_text(d)); }},
      {"repeated key",
       [](const auto& d) { return utf16(receipt_text(d) + "terms=" + d.at("terms") + "\n"); }},
      {"lone surrogate",
       [](const auto& d) { return utf16(receipt_text(d)) + std::string("\x00\xD8", 2); }},
      {"odd length", [](const auto& d) { return utf16(receipt_text(d)) + "x"; }},
  };
  for (const auto& f : files) {
    SetupTable setup;
    const auto digests = write_legal(setup.legal(), kTexts);
    write_file(setup.config_path().parent_path() / "installation-acceptance.ini", f.bytes(digests));
    EXPECT_EQ(setup.get("setup").json()["legal"]["issue"], setup::kReceiptIssue) << f.name;
  }
}

// Long values make long lines, which the receipt's reader takes whole: a
// name is refused by its own rule only, past 200 characters, and a long
// RecordedAt becomes null in the record.
TEST(InstallationAcceptanceTest, LongLinesAreReadWhole) {
  const std::string kName = "Indica quién realiza la instalación.";
  const struct {
    const char* name;
    std::map<std::string, std::string> fields;
    std::string refusal;      // empty when the receipt is stored
    json::Value recorded_at;  // as stored
  } cases[] = {
      {"200-letter name", {{"Name", std::string(200, 'n')}}, "", "2026-12-01T10:00:00Z"},
      {"200 accented letters",
       {{"Name",
         [] {
           std::string name;
           // "é" takes two bytes in UTF-8, so this name has 200 characters but 400 bytes. It must
           // be accepted, which shows that the limit counts characters.
           for (int i = 0; i < 200; ++i) name += "é";
           return name;
         }()}},
       "",
       "2026-12-01T10:00:00Z"},
      {"201-letter name", {{"Name", std::string(201, 'n')}}, kName, nullptr},
      {"100-character time", {{"RecordedAt", std::string(100, '1')}}, "", std::string(100, '1')},
      {"101-character time", {{"RecordedAt", std::string(101, '1')}}, "", nullptr},
      {"1000-character time", {{"RecordedAt", std::string(1000, '1')}}, "", nullptr},
  };
  for (const auto& c : cases) {
    SetupTable setup;
    const auto digests = write_legal(setup.legal(), kTexts);
    const fs::path receipt = setup.config_path().parent_path() / "installation-acceptance.ini";
    write_file(receipt, utf16(receipt_text(digests, c.fields)));
    const json::Value legal = setup.get("setup").json()["legal"];
    if (!c.refusal.empty()) {
      EXPECT_EQ(legal["issue"], setup::kReceiptIssue) << c.name;
      const auto seal = [](std::string_view value, bool) { return std::string(value); };
      // The page gives only the general issue, so the import is called directly to see which rule
      // refused the receipt.
      EXPECT_EQ(refusal_of([&] {
                  setup::import_installer_receipt(receipt, setup.store().data,
                                                  setup::LegalBundle(setup.legal()), seal);
                }),
                c.refusal)
          << c.name;
      continue;
    }
    // Goes on to the next case instead of stopping the test; without a stored record there would
    // be no id to read below.
    if (!legal["issue"].is_null()) {
      ADD_FAILURE() << c.name << ": " << legal["issue"];
      continue;
    }
    const fs::path stored = setup.store().data / "legal" / "installation" /
                            (legal["installation"]["id"].get<std::string>() + ".protected");
    const std::string sealed =
        json::Value::parse(read_file(stored))["encrypted"].get<std::string>();
    // Skips the "sealed:" mark that the test table's seal puts before the record's JSON.
    const json::Value record = json::Value::parse(sealed.substr(sealed.find('{')));
    // 100 characters are kept as they are; 101 give null, while the rest of the record is still
    // stored.
    EXPECT_EQ(record["recordedAt"], c.recorded_at) << c.name;
    EXPECT_EQ(record["name"], c.fields.contains("Name") ? c.fields.at("Name") : "José Pérez")
        << c.name;
  }
}

TEST(InstallationAcceptanceTest, LongTimesAreDroppedFromTheRecord) {
  TempDir dir;
  const auto digests = write_legal(dir.path() / "legal", kTexts);
  const setup::LegalBundle bundle(dir.path() / "legal");
  // Returns the text unchanged, so the stored record can be parsed without removing a prefix.
  const auto seal = [](std::string_view value, bool) { return std::string(value); };
  json::Value body = {{"role", "owner"},
                      {"name", "  Ana  "},
                      {"recordedAt", std::string(101, '1')},
                      {"acceptedInstallation", true},
                      {"documents", {{"terms", digests.at("terms")}}}};
  const json::Value summary = setup::record(dir.path(), bundle, body, seal);
  // Parsed twice: the file is an object whose "encrypted" string is itself the JSON text of the
  // record.
  const json::Value stored = json::Value::parse(
      json::Value::parse(read_file(dir.path() / "legal" / "installation" /
                                   (summary["id"].get<std::string>() + ".protected")))["encrypted"]
          .get<std::string>());
  EXPECT_TRUE(stored["recordedAt"].is_null());
  // Blanks around the name are removed before it is stored. Three letters are enough, while "Jo"
  // is refused above.
  EXPECT_EQ(stored["name"], "Ana");
  // The number 1 is not the boolean true, and only the boolean counts as acceptance here.
  body["acceptedInstallation"] = 1;
  EXPECT_EQ(refusal_of([&] { setup::record(dir.path(), bundle, body, seal); }),
            "Identifica tu rol y acepta únicamente las condiciones de instalación.");
}

TEST(InstallationAcceptanceTest, ChangedDocumentFailsTheStatusAndTheDocument) {
  SetupTable setup;
  write_legal(setup.legal(), kTexts);
  const RawAnswer document = setup.post("legal-document", {{"id", "license"}});
  ASSERT_EQ(document.status, 200) << document.body;
  EXPECT_EQ(document.json()["content"], "Licencia.\n");
  // A request without an id gets the same answer as one for an unknown document.
  EXPECT_EQ(error_of(setup.post("legal-document", json::Value::object())), setup::kDocumentMissing);

  // Changes the installed file under a running table. The manifest keeps the old digest, so the
  // next request must notice.
  write_file(setup.legal() / "license.txt", "Licencia!\n");
  const RawAnswer status = setup.get("setup");
  EXPECT_EQ(status.status, 422);
  // The status answers with a general message, while the document route below names the mismatch.
  EXPECT_EQ(error_of(status), "Solicitud inválida");
  // The terms are untouched; the request fails because the whole bundle is checked, including the
  // changed license.
  const RawAnswer changed = setup.post("legal-document", {{"id", "terms"}});
  EXPECT_EQ(changed.status, 422);
  EXPECT_EQ(error_of(changed), "El contenido legal no coincide con esta versión");
}

}  // namespace
}  // namespace zivora::testing
