#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/api_error.h"
#include "common/json.h"
#include "common/panel_cookie.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "contract/identity/base64.h"
#include "support/diagnostics/outbox_fixture.h"

namespace zivora::support {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::Outbox;

// "<status> <message>" of the ApiError fn raises, "" when it raises none.
template <typename Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
  } catch (const ApiError& error) {
    return std::to_string(error.status()) + " " + error.what();
  }
  return "";
}

std::string manual(Outbox& box, const Value& body = {{"kind", "camera"}}) {
  return box.component.prepare(body)["id"].get<std::string>();
}

TEST(OutboxTest, NewOutboxAndConsentModes) {
  Outbox box;
  EXPECT_EQ(box.component.settings().dump(),
            R"({"mode":"manual","revision":1,"automaticInitiallyDisabled":true,)"
            R"("maxReportBytes":10485760,"retentionDays":30,"transportConfigured":false})");
  const std::string refused =
      "422 Elige una modalidad y autoriza expresamente el envío automático si corresponde.";
  for (const Value& body :
       {Value{{"mode", "automatic"}}, Value{{"mode", "automatic"}, {"consent", "true"}},
        Value{{"mode", "often"}}, Value::object()}) {
    EXPECT_EQ(refusal([&] { box.component.configure(body); }), refused) << body.dump();
  }
  EXPECT_EQ(box.component.configure({{"mode", "automatic"}, {"consent", true}})["revision"], 2);
  const std::string automatic =
      box.component.prepare({{"kind", "performance"}, {"errorCode", "x"}}, true)["id"];
  const std::string queued = manual(box);
  box.component.authorize(queued, {{"consent", true}});
  // Choosing again still withdraws the waiting automatic report, never a manual one.
  EXPECT_EQ(box.component.configure({{"mode", "automatic"}, {"consent", true}})["revision"], 3);
  EXPECT_EQ(box.component.record(automatic)["phase"], "consent-revoked");
  EXPECT_EQ(box.component.record(automatic)["authorized"], 0);
  EXPECT_EQ(box.component.record(queued)["phase"], "queued");
  // A second component over the same folder keeps the preferences.
  EXPECT_EQ(box.make().settings()["revision"], 3);
}

TEST(OutboxTest, OlderDatabaseGainsTheLaterColumns) {
  testing::TempDir home;
  fs::create_directories(home / "data" / "support");
  {
    auto connection = sqlite::Connection::open(home / "data" / "support" / "support.sqlite");
    connection.exec(
        "CREATE TABLE reports (id TEXT PRIMARY KEY, created REAL NOT NULL, mode TEXT NOT NULL, "
        "consent_revision INTEGER NOT NULL, authorized INTEGER NOT NULL DEFAULT 0, phase TEXT NOT "
        "NULL, receipt TEXT, fingerprint TEXT NOT NULL, bytes INTEGER NOT NULL);"
        "INSERT INTO reports VALUES ('" +
        std::string(32, 'a') + "', 1, 'manual', 1, 0, 'draft', NULL, 'f', 1)");
  }
  testing::FakeOwner owner(home / "data");
  SupportDiagnostics component(owner);
  const Value row = component.record(std::string(32, 'a'));
  std::vector<std::string> names;
  for (const auto& [name, value] : row.items()) names.push_back(name);
  EXPECT_EQ(names.back(), "last_attempt");
  EXPECT_EQ(names.size(), 14u);
  EXPECT_EQ(row["status_checked"], 0);
  EXPECT_TRUE(row["central_id"].is_null());
}

TEST(OutboxTest, PrepareReviewAuthorizeAndDelete) {
  Outbox box;
  box.owner.snapshot = Value{{"events", Value::array()}};
  box.owner.capture_state = CaptureState{true, false, 2};
  const Value draft = box.component.prepare({{"kind", "camera"}, {"description", "Sin imagen"}});
  const std::string id = draft["id"];
  EXPECT_EQ(draft["phase"], "draft");
  EXPECT_EQ(
      draft["folio"], "LOCAL-" + [&] {
        std::string head = id.substr(0, 12);
        for (char& c : head) c = char(std::toupper(c));
        return head;
      }());
  EXPECT_EQ(draft["message"], "Preparado localmente. No se ha enviado.");
  EXPECT_EQ(draft["summary"]["capture"]["subscribers"], 2);
  EXPECT_EQ(draft["summary"]["camera"]["kind"], "test");

  const auto entries = box.entries(id);
  ASSERT_EQ(entries.back().first, "manifest.json");
  EXPECT_EQ(entries.front().first, "performance.json");
  const Value manifest = json::parse_strict(entries.back().second);
  EXPECT_EQ(manifest["reportId"], id);
  ASSERT_EQ(manifest["files"].size(), entries.size() - 1);
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    EXPECT_EQ(manifest["files"][i]["name"], entries[i].first);
    EXPECT_EQ(manifest["files"][i]["sha256"], sha256_hex(entries[i].second));
  }
  EXPECT_EQ(draft["files"], manifest["files"]);

  const std::string unavailable = "404 Reporte no disponible.";
  std::string upper_id = id;
  for (char& c : upper_id) c = char(std::toupper(c));
  for (const Value& bad : {Value(upper_id), Value(id.substr(1)), Value(id + "0"), Value(5)}) {
    EXPECT_EQ(refusal([&] { box.component.preview(bad); }), unavailable) << bad.dump();
  }
  for (const Value& body : {Value::object(), Value{{"consent", "true"}}, Value{{"consent", 1}}}) {
    EXPECT_EQ(refusal([&] { box.component.authorize(id, body); }),
              "422 Autoriza el envío después de revisar su contenido.");
  }
  EXPECT_EQ(box.component.authorize(id, {{"consent", true}})["message"],
            "En espera de conexión autorizada con soporte.");
  EXPECT_EQ(box.component.authorize(id, {{"consent", true}})["phase"], "queued");

  EXPECT_EQ(box.component.delete_report(id), Value({{"deleted", true}}));
  EXPECT_FALSE(fs::exists(box.component.directory / (id + ".protected")));
  EXPECT_EQ(refusal([&] { box.component.preview(id); }), unavailable);
  EXPECT_EQ(refusal([&] { box.component.delete_report(id); }), unavailable);
  EXPECT_TRUE(box.component.list().empty());
}

TEST(OutboxTest, LimitsOfPreparation) {
  Outbox box;
  const std::string screenshot = testing::png_base64();
  for (const Value& consent : {Value(), Value(false), Value("true"), Value(1)}) {
    Value body = {{"screenshot", screenshot}};
    if (!consent.is_null()) body["screenshotConsent"] = consent;
    EXPECT_EQ(refusal([&] { box.component.prepare(body); }),
              "422 Revisa la captura y autoriza específicamente su envío.");
  }
  EXPECT_EQ(refusal([&] {
              box.component.prepare({{"kind", nullptr}});
            }),
            "422 Elige una categoría y una descripción de hasta 2000 caracteres.");
  EXPECT_EQ(refusal([&] {
              box.component.prepare({{"description", std::string(2001, 'a')}});
            }),
            "422 Elige una categoría y una descripción de hasta 2000 caracteres.");
  const std::string with_picture =
      box.component.prepare({{"screenshot", screenshot}, {"screenshotConsent", true}})["id"];
  const auto entries = box.entries(with_picture);
  const auto picture = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
    return entry.first == "screenshot.jpg";
  });
  ASSERT_NE(picture, entries.end());
  EXPECT_EQ(picture->second.substr(0, 3), "\xFF\xD8\xFF");

  box.free = 67108863;
  EXPECT_EQ(refusal([&] { manual(box); }), "507 No hay espacio seguro para preparar el reporte.");
  box.free = 67108864;
  box.component.delete_report(manual(box));  // deleted reports still count
  for (int i = 0; i < 4; ++i) manual(box);
  EXPECT_EQ(refusal([&] { manual(box); }),
            "429 Máximo de seis reportes por hora. Conserva el folio existente.");
  box.now += 3600;
  EXPECT_EQ(refusal([&] { manual(box); }), "");

  {
    std::ofstream filler(box.component.directory / "performance.protected", std::ios::binary);
    filler << std::string(67108865, 'x');
  }
  EXPECT_EQ(refusal([&] { manual(box); }),
            "507 La bandeja de diagnóstico alcanzó su límite local de espacio. Revisa los "
            "reportes antes de preparar otro.");
}

TEST(ImageAttachmentTest, OnlyAPngOrJpegComesBackAsACleanJpeg) {
  const std::string png = testing::png_base64();
  const std::string jpeg = image_attachment(png);
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(image_attachment(identity::base64_encode(jpeg)).substr(0, 3), "\xFF\xD8\xFF");
  const std::string too_big = "422 La captura debe ocupar como máximo 2 MB.";
  EXPECT_EQ(refusal([] { image_attachment(5); }), too_big);
  EXPECT_EQ(refusal([] { image_attachment(std::string(3145729, 'A')); }), too_big);
  const std::string invalid = "422 La captura PNG/JPEG no es válida o supera los límites.";
  const std::string bytes = *identity::decode_strict_base64(png);
  for (const std::string& bad :
       {png.substr(0, 8) + "\n" + png.substr(8), "data:image/png;base64," + png,
        identity::base64_encode("GIF89a" + bytes.substr(6)),
        identity::base64_encode(bytes.substr(0, bytes.size() / 2)),
        testing::png_base64(4001, 2000)}) {
    EXPECT_EQ(refusal([&] { image_attachment(bad); }), invalid) << bad.substr(0, 40);
  }
}

TEST(OutboxTest, AutomaticReportsNeedConsentAndRepeatOnce) {
  Outbox box;
  const Value trigger = {
      {"kind", "performance"}, {"errorCode", "capture_no_bytes"}, {"critical", true}};
  EXPECT_EQ(refusal([&] { box.component.prepare(trigger, true); }),
            "403 Envío automático no autorizado.");
  box.component.configure({{"mode", "automatic"}, {"consent", true}});
  Value pictured = trigger;
  pictured["screenshot"] = testing::png_base64();
  EXPECT_EQ(refusal([&] { box.component.prepare(pictured, true); }),
            "403 Nunca se adjuntan capturas automáticamente.");
  const Value first = box.component.prepare(trigger, true);
  EXPECT_EQ(first["phase"], "queued");
  box.now += 60;
  EXPECT_EQ(box.component.prepare(trigger, true)["id"], first["id"]);
  EXPECT_EQ(box.component.list().size(), 1u);
  EXPECT_EQ(refusal([&] {
              box.component.authorize(first["id"], {{"consent", true}});
            }),
            "403 La autorización automática se administra en preferencias.");
  // A manual report with the same fingerprint is its own.
  EXPECT_NE(box.component.prepare(trigger)["id"], first["id"]);
}

TEST(OutboxTest, NoSecretInUseReachesTheArchive) {
  Outbox box;
  const std::string token = "tok3nAdmin-Secreto_0123456789abcdefXYZ";
  const std::string source = "rtsp://operador%40sala:cla/ve#1@127.0.0.1:9/stream";
  fs::create_directories(box.home / "config");
  box.owner.configuration = {{"apiToken", token},
                             {"source", source},
                             {"tableId", "mesa-1"},
                             {"_configPath", (box.home / "config" / "config.json").string()}};
  box.owner.snapshot = Value{{"events", Value::array({{{"code", "x"}, {"note", "pwd=" + token}}})},
                             {"cookie", panel_cookie_value(token)}};
  const std::vector<std::string> secrets = {token,
                                            panel_cookie_value(token),
                                            source,
                                            "cla/ve#1",
                                            "cla%2Fve%231",
                                            "operador@sala",
                                            "operador%40sala",
                                            "ana.secreta@example.com"};
  std::string seeded;
  for (const std::string& secret : secrets) seeded += "line " + secret + " end\n" + secret + "\n";
  for (const std::string& name : LOG_NAMES) testing::write_file(box.home / "data" / name, seeded);
  // The launcher's log lies beside the configuration file.
  testing::write_file(box.home / "config" / "launcher-error.log", "launcher\n" + seeded);
  const std::string id =
      box.component.prepare({{"description", "Ver " + token + " y ana.secreta@example.com"}})["id"];
  bool launcher = false;
  for (const auto& [name, content] : box.entries(id)) {
    launcher = launcher || (name == "logs/launcher-error.log" && content.find("launcher") == 0);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(content.find(secret), std::string::npos) << name << " holds " << secret;
    }
  }
  EXPECT_TRUE(launcher);
  const Value summary = box.component.preview(id)["summary"];
  EXPECT_EQ(summary["description"], "Ver [REDACTED] y [EMAIL REMOVED]");
  EXPECT_EQ(summary["camera"]["kind"], "rtsp");
}

// A log's tail is whole lines: wherever its cut falls, no end of a secret
// that the cut went through comes along, and every line it keeps is whole.
TEST(OutboxTest, ALogTailKeepsNoEndOfASecretItsCutWentThrough) {
  const std::string token = "tok3nAdmin-Secreto_0123456789abcdefXYZ-41ch";
  const std::string secret_line = "{\"apiToken\": \"" + token + "\"}\n";
  const std::string line = "2026-12-30 18:00:00 capture: sin novedad\n";
  std::string later;
  while (later.size() < MAX_LOG - 3 * line.size()) later += line;
  const struct {
    const char* name;
    // Bytes of the secret's line that fall inside the last MAX_LOG.
    std::size_t inside;
    // What the tail begins with.
    std::string first;
  } cases[] = {
      {"the cut just after the token's first character", secret_line.size() - 3, "---"},
      {"the cut in the middle of the token", secret_line.size() / 2, "---"},
      {"the cut on the line's last byte", 1, "---"},
      {"the cut just before the line", secret_line.size(), "{\"apiToken\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox box;
    box.owner.configuration = {{"apiToken", token}, {"tableId", "mesa-1"}};
    // After the secret's line, whole lines: `inside` bytes of it and they
    // make the last MAX_LOG.
    const std::string rest = std::string(MAX_LOG - c.inside - later.size() - 1, '-') + "\n" + later;
    const std::string log = line + line + secret_line + rest;
    for (const std::string& name : LOG_NAMES) testing::write_file(box.home / "data" / name, log);
    const std::string id = manual(box);
    std::size_t logs = 0;
    for (const auto& [name, content] : box.entries(id)) {
      if (!name.starts_with("logs/")) continue;
      ++logs;
      for (std::size_t end = 6; end <= token.size(); ++end) {
        EXPECT_EQ(content.find(token.substr(token.size() - end)), std::string::npos)
            << name << " holds the token's last " << end << " characters";
      }
      EXPECT_TRUE(content.starts_with(c.first)) << name << ": " << content.substr(0, 80);
      EXPECT_TRUE(content.ends_with(later)) << name;
    }
    EXPECT_GE(logs, 1u);
  }
}

TEST(OutboxTest, KnownSecretsOfTheConfiguration) {
  Outbox box;
  box.owner.configuration = {{"source", "usb:Camara"}};
  const auto usb = box.component.known_secrets();
  ASSERT_GE(usb.size(), 3u);
  EXPECT_EQ(usb[0], "");
  EXPECT_EQ(usb[1], "");
  EXPECT_EQ(usb[2], "");
  box.owner.configuration = {{"apiToken", "t"},
                             {"source", "rtsp://operador%40sala:cla/ve#1@127.0.0.1:9/stream"}};
  const auto camera = box.component.known_secrets();
  EXPECT_EQ(camera[1], "cla/ve#1");
  EXPECT_EQ(camera[2], "operador@sala");
  // An address that does not split still gives its user part as written.
  box.owner.configuration = {{"apiToken", "tokn"}, {"source", "rtsp://us%3Ar:pa%2Fss@[::1/x"}};
  const auto unsplit = box.component.known_secrets();
  for (const char* secret : {"tokn", "us%3Ar", "us:r", "pa%2Fss", "pa/ss"}) {
    EXPECT_NE(std::find(unsplit.begin(), unsplit.end(), Value(secret)), unsplit.end()) << secret;
  }
  EXPECT_NE(std::find(unsplit.begin(), unsplit.end(), Value(panel_cookie_value("tokn"))),
            unsplit.end());
}

TEST(OutboxTest, MissingSealedFileAndHousekeeping) {
  Outbox box;
  const std::string gone = manual(box);
  fs::remove(box.component.directory / (gone + ".protected"));
  EXPECT_EQ(refusal([&] { box.component.preview(gone); }), "404 Reporte no disponible.");
  EXPECT_EQ(refusal([&] { box.component.archive(gone); }), "404 Reporte no disponible.");

  const std::string old_sent = manual(box);
  box.component.db([&](sqlite::Connection& connection) {
    connection.execute("UPDATE reports SET phase = 'sent' WHERE id = ?", old_sent);
  });
  const std::string kept = manual(box);
  const fs::path directory = box.component.directory;
  const auto old_file = [&](const std::string& name) {
    testing::write_file(directory / name, "{}");
    fs::last_write_time(directory / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  };
  const std::string orphan = std::string(32, 'b') + ".protected";
  old_file(orphan);
  old_file("performance.protected.0123456789abcdef.tmp");
  testing::write_file(directory / (std::string(32, 'c') + ".protected"), "{}");  // too young
  fs::last_write_time(directory / (kept + ".protected"),
                      fs::file_time_type::clock::now() - std::chrono::hours(2));

  box.now += 2592001;
  SupportDiagnostics component = box.make();
  component.housekeeping();
  EXPECT_FALSE(fs::exists(directory / orphan));
  EXPECT_FALSE(fs::exists(directory / "performance.protected.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(directory / (std::string(32, 'c') + ".protected")));
  EXPECT_TRUE(fs::exists(directory / (kept + ".protected")));
  EXPECT_EQ(refusal([&] { component.record(old_sent); }), "404 Reporte no disponible.");
  EXPECT_EQ(component.record(kept)["phase"], "draft");

  // Within the hour the same component sweeps nothing.
  old_file(orphan);
  component.housekeeping();
  EXPECT_TRUE(fs::exists(directory / orphan));
}

}  // namespace
}  // namespace zivora::support
