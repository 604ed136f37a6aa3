// The support outbox: consent preferences, preparation and sealing of
// reports, and their review.
#include "shared/support/support_diagnostics.h"

#include <algorithm>

#include "common/api_error.h"
#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/random.h"
#include "common/sha256.h"
#include "common/zip_archive.h"
#include "contract/identity/atomic_json.h"
#include "contract/identity/base64.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "platform/volumes.h"

namespace zivora::support {

namespace fs = std::filesystem;

namespace {

// One answer for a malformed id, an unknown one, a deleted report and a sealed file that cannot be
// opened, so callers cannot tell these cases apart.
constexpr const char* kUnavailable = "Reporte no disponible.";
constexpr const char* kUnsafe = "Archivo de diagnóstico no seguro.";

// Runs each time the outbox is constructed, so every statement must leave existing data alone. The
// CHECK keeps preferences to a single row, and INSERT OR IGNORE creates it as manual, revision 1,
// without overwriting a choice already made.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS preferences (
  id INTEGER PRIMARY KEY CHECK(id=1),
  mode TEXT NOT NULL,
  revision INTEGER NOT NULL);
INSERT OR IGNORE INTO preferences(id, mode, revision) VALUES (1, 'manual', 1);
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  created REAL NOT NULL,
  mode TEXT NOT NULL,
  consent_revision INTEGER NOT NULL,
  authorized INTEGER NOT NULL DEFAULT 0,
  phase TEXT NOT NULL,
  receipt TEXT,
  fingerprint TEXT NOT NULL,
  bytes INTEGER NOT NULL);
)";

// Columns that kSchema does not create; the constructor adds them to new and existing tables
// alike. SQLite refuses to add a NOT NULL column without a non-null default, hence the DEFAULT 0.
const std::vector<std::pair<std::string, std::string>> kLaterColumns = {
    {"central_id", "TEXT"},
    {"central_state", "TEXT"},
    {"status_checked", "REAL NOT NULL DEFAULT 0"},
    {"last_error", "TEXT"},
    {"last_attempt", "REAL"}};

bool consented(const json::Value& body) {
  return body.is_object() && body.value("consent", json::Value(nullptr)) == json::Value(true);
}

// Matches the ids prepare makes: 16 random bytes written as 32 hex digits. Because the id becomes
// part of a file name in sealed_path, this test also keeps separators and dots out of that path.
bool report_id(const json::Value& rid) {
  if (!rid.is_string()) return false;
  const std::string& text = rid.get_ref<const std::string&>();
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return text;
}

json::Value cell_json(const sqlite::Row& row) { return row.to_json(); }

}  // namespace

const std::vector<std::pair<std::string, std::string>>& error_messages() {
  static const std::vector<std::pair<std::string, std::string>> messages = {
      {"SUPPORT-AUTH",
       "El servidor no reconoce esta instalación para soporte. Conserva la identidad y guarda el "
       "ZIP para revisión."},
      {"SUPPORT-RATE",
       "Se alcanzó el límite de reportes. Se conserva la copia y se reintentará más tarde."},
      {"SUPPORT-SPACE",
       "El servidor de soporte no tiene espacio suficiente. El diagnóstico permanece en esta "
       "computadora."},
      {"SUPPORT-SIZE",
       "El servidor rechazó el tamaño del reporte. Guarda el ZIP local para revisión."},
      {"SUPPORT-SERVER",
       "El servicio de soporte no pudo completar la recepción. Se conserva la copia para "
       "reintentar."},
      {"SUPPORT-TLS",
       "No se pudo verificar el certificado HTTPS de soporte. No desactives la validación de "
       "certificados."},
      {"SUPPORT-DNS",
       "No se pudo encontrar el servidor de soporte. Revisa internet; el reporte permanece en "
       "cola."},
      {"SUPPORT-CONNECTION",
       "No se pudo conectar con soporte. El reporte permanece en cola y la grabación continúa."}};
  return messages;
}

// An unknown code gives no text; preview then shows lastError as null beside the raw code.
std::optional<std::string> error_message(std::string_view code) {
  for (const auto& [known, message] : error_messages()) {
    if (known == code) return message;
  }
  return std::nullopt;
}

SupportDiagnostics::SupportDiagnostics(const SupportOwner& owner, SupportOptions options)
    : store(owner), directory(owner.data() / "support"), options_(std::move(options)) {
  // The protector works both ways: with decode false it seals a text, with true it opens one.
  // prepare and archive rely on the two being inverses.
  if (!options_.protector) {
    options_.protector = [](std::string_view value, bool decode) {
      return identity::protect(value, decode);
    };
  }
  // symlink_status looks at the link itself, whereas is_directory below would follow it. The test
  // must come before the folder is created or swept, or the sweep could work in a folder
  // elsewhere.
  if (fs::is_symlink(fs::symlink_status(directory))) {
    throw InvalidValue("Directorio de soporte no seguro");
  }
  // Creates one level only, so the owner's data folder must already exist.
  if (!fs::is_directory(directory)) fs::create_directory(directory);
  // The outbox owns its folder: what a writer killed at its rename left (a
  // report draft, the performance record) goes.
  platform::sweep_temporaries(directory);
  db([](sqlite::Connection& connection) {
    connection.exec(kSchema);
    std::vector<std::string> columns;
    for (const sqlite::Row& row : connection.query("PRAGMA table_info(reports)")) {
      columns.push_back(row.get<std::string>("name"));
    }
    // SQLite has no "IF NOT EXISTS" for ADD COLUMN and fails on a repeated name, so only the
    // columns missing from the table are added.
    for (const auto& [name, declaration] : kLaterColumns) {
      if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
        connection.exec("ALTER TABLE reports ADD COLUMN " + name + " " + declaration);
      }
    }
  });
}

sqlite::OpenOptions SupportDiagnostics::open_options() const {
  sqlite::OpenOptions options;
  options.busy_timeout = std::chrono::seconds(3);
  return options;
}

double SupportDiagnostics::now() const { return options_.clock ? options_.clock() : unix_now(); }

// Joins the id as it stands. Callers pass either a freshly generated id or one that record has
// already accepted.
fs::path SupportDiagnostics::sealed_path(const std::string& rid) const {
  return directory / (rid + ".protected");
}

json::Value SupportDiagnostics::settings() const {
  const auto row = db([](sqlite::Connection& connection) {
    return connection.query_one("SELECT mode, revision FROM preferences WHERE id = 1");
  });
  if (!row) throw InvalidValue("support.sqlite: sin preferencias");
  // A profile given in the options decides even when it is empty; profile() is asked only when the
  // options carry none.
  const bool configured = options_.profile ? options_.profile->has_value() : profile().has_value();
  return {{"mode", row->get<std::string>("mode")},
          {"revision", row->get<std::int64_t>("revision")},
          {"automaticInitiallyDisabled", true},
          {"maxReportBytes", MAX_REPORT},
          {"retentionDays", 30},
          {"transportConfigured", configured}};
}

// Every accepted call raises the revision, even if the mode stays the same: from manual at
// revision 1, choosing automatic with consent gives revision 2. Each report stores the revision it
// was prepared under.
json::Value SupportDiagnostics::configure(const json::Value& body) {
  const json::Value mode = body.is_object() ? body.value("mode", json::Value(nullptr)) : nullptr;
  const bool known = mode == "manual" || mode == "ask" || mode == "automatic";
  if (!known || (mode == "automatic" && !consented(body))) {
    throw ApiError(422,
                   "Elige una modalidad y autoriza expresamente el envío automático si "
                   "corresponde.");
  }
  {
    // The same lock as in prepare, so the mode cannot change between the consent check there and
    // the insertion of the report.
    platform::LockGuard guard(lock_);
    db([&](sqlite::Connection& connection) {
      connection.execute("UPDATE preferences SET mode = ?, revision = revision + 1 WHERE id = 1",
                         mode.get<std::string>());
      // Any change of preference, even automatic to automatic, withdraws the automatic reports
      // still waiting. Manual reports keep their own authorization, and those already sent are
      // untouched. Revoked ones still count as unfinished in prepare until they are deleted.
      connection.execute(
          "UPDATE reports SET authorized = 0, phase = 'consent-revoked' "
          "WHERE mode = 'automatic' AND phase IN ('queued', 'draft')");
    });
  }
  return settings();
}

std::uintmax_t SupportDiagnostics::outbox_bytes() const {
  std::uintmax_t total = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.path().extension() != ".protected") continue;
    std::error_code error;
    // Links are not followed or counted, and a file that vanishes during the walk is skipped
    // rather than failing the whole sum.
    const fs::file_status status = entry.symlink_status(error);
    if (error || !fs::is_regular_file(status)) continue;
    const auto size = entry.file_size(error);
    if (!error) total += size;
  }
  return total;
}

// Refuses first, on consent, space and counts, then collects, packs, seals and stores. The lock is
// held throughout, so two threads cannot both pass the limits on the same count. A manual report
// ends as a draft waiting for authorize; an automatic one is queued and authorized at once.
// settings and preview do not take lock_ themselves, which lets them be called from here.
json::Value SupportDiagnostics::prepare(const json::Value& body, bool automatic) {
  platform::LockGuard guard(lock_);
  const json::Value current = settings();
  if (automatic && current["mode"] != "automatic") {
    throw ApiError(403, "Envío automático no autorizado.");
  }
  if (automatic && json::truthy(body.value("screenshot", json::Value(nullptr)))) {
    throw ApiError(403, "Nunca se adjuntan capturas automáticamente.");
  }
  const double start = now();
  if (outbox_bytes() > kOutboxSpace) {
    throw ApiError(507,
                   "La bandeja de diagnóstico alcanzó su límite local de espacio. Revisa los "
                   "reportes antes de preparar otro.");
  }
  db([&](sqlite::Connection& connection) {
    // Counts rows in every phase. Deleting a report keeps its row, so it does not give back any of
    // the hourly allowance.
    const auto recent =
        connection.query_one("SELECT COUNT(*) AS n FROM reports WHERE created > ?", start - 3600);
    if (recent->get<std::int64_t>("n") >= kReportsPerHour) {
      throw ApiError(429, "Máximo de seis reportes por hora. Conserva el folio existente.");
    }
    // Drafts, queued and revoked reports all take a place here; sending or deleting one frees it.
    const auto open = connection.query_one(
        "SELECT COUNT(*) AS n FROM reports WHERE phase NOT IN ('sent', 'deleted')");
    if (open->get<std::int64_t>("n") >= kUnfinishedReports) {
      throw ApiError(429, "La bandeja local está llena; revisa los reportes pendientes.");
    }
  });
  const std::uintmax_t free =
      options_.free_space ? options_.free_space(directory) : platform::volume_space(directory).free;
  if (free < kOutboxSpace) throw ApiError(507, "No hay espacio seguro para preparar el reporte.");

  Files files = collect(body);
  json::Value manifest_files = json::Value::array();
  std::uint64_t content_bytes = 0;
  // Sizes and digests are taken now because the contents are moved into the archive further down.
  for (const auto& [name, content] : files) {
    manifest_files.push_back(
        {{"name", name}, {"bytes", content.size()}, {"sha256", sha256_hex(content)}});
    content_bytes += content.size();
  }
  const std::string rid = hex(random_bytes(16));
  const json::Value manifest = {{"reportId", rid}, {"files", manifest_files}};
  // Added after the list is complete, so the manifest describes every file except itself; a file
  // cannot contain its own digest. Its size still counts toward the limit.
  files.emplace_back("manifest.json", json::write(manifest, json::kFingerprint));
  content_bytes += files.back().second.size();
  zip::ArchiveWriter writer;
  for (auto& [name, content] : files) writer.add(name, std::move(content));
  const std::string archive_bytes = writer.finish();
  // Both sizes are limited: the packed archive and the contents before packing. A very
  // compressible log can therefore be refused although its ZIP is small.
  if (archive_bytes.size() > MAX_REPORT || content_bytes > MAX_REPORT) {
    throw ApiError(413, "El diagnóstico supera el límite de 10 MB.");
  }
  // Only what the report says is hashed, not its id, time or files, so a repeated error gives the
  // same fingerprint. A missing errorCode or description counts as an empty one.
  const json::Value fingerprint_source = {body.value("kind", json::Value(nullptr)),
                                          body.value("errorCode", json::Value("")),
                                          body.value("description", json::Value(""))};
  const std::string fingerprint = sha256_hex(json::write(fingerprint_source, json::kFingerprint));
  // An automatic report whose fingerprint matches an earlier automatic one within kDuplicateWindow
  // goes no further: nothing is sealed or stored, and the earlier id goes to preview. Manual
  // reports are never merged, though they store a fingerprint too.
  if (automatic) {
    const auto earlier = db([&](sqlite::Connection& connection) {
      return connection.query_one(
          "SELECT id FROM reports WHERE fingerprint = ? AND mode = 'automatic' AND created > ?",
          fingerprint, start - kDuplicateWindow);
    });
    if (earlier) return preview(earlier->get<std::string>("id"));
  }
  std::string sealed;
  try {
    // The archive is binary, so it is turned into base64 text before sealing; archive undoes the
    // two steps in reverse order. Nothing has been written to the outbox yet, so a failure here
    // leaves no file or row behind.
    sealed = options_.protector(identity::base64_encode(archive_bytes), false);
  } catch (const OsError&) {
    throw ApiError(503,
                   "El sistema no pudo cifrar el diagnóstico en esta sesión. No se guardó ni envió "
                   "información sin protección. Abre Zivora desde su acceso directo y vuelve a "
                   "intentar.");
  }
  const fs::path path = sealed_path(rid);
  // The file is written before its row, so a row is never inserted for a report whose contents
  // were not saved.
  identity::atomic_json(path, {{"schema", 1}, {"encrypted", sealed}});
  try {
    db([&](sqlite::Connection& connection) {
      connection.execute(
          "INSERT INTO reports (id, created, mode, consent_revision, authorized, phase, receipt, "
          "fingerprint, bytes) VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?)",
          rid, start, automatic ? "automatic" : "manual", current["revision"].get<std::int64_t>(),
          automatic ? 1 : 0, automatic ? "queued" : "draft", fingerprint,
          static_cast<std::int64_t>(archive_bytes.size()));
    });
  } catch (...) {
    // A sealed file without its row would count toward the outbox space
    // for good.
    std::error_code ignored;
    // The error_code form does not throw, so the database error is what reaches the caller even if
    // the removal fails.
    fs::remove(path, ignored);
    throw;
  }
  // Reads the report back from disk, opening the seal and the ZIP, so a successful answer also
  // shows that the stored copy can be opened.
  return preview(rid);
}

// The gate for every operation on an existing report: the id is checked before it reaches a query
// or a path, and a deleted report is treated as unknown although its row remains.
json::Value SupportDiagnostics::record(const json::Value& rid) const {
  if (!report_id(rid)) throw ApiError(404, kUnavailable);
  const auto row = db([&](sqlite::Connection& connection) {
    return connection.query_one("SELECT * FROM reports WHERE id = ?", rid.get<std::string>());
  });
  if (!row || row->get<std::string>("phase") == "deleted") throw ApiError(404, kUnavailable);
  return cell_json(*row);
}

std::string SupportDiagnostics::archive(const json::Value& rid) const {
  // Called for its exceptions alone; past this line the id is well formed and the report is not
  // deleted.
  record(rid);
  const fs::path path = sealed_path(rid.get<std::string>());
  if (fs::is_symlink(fs::symlink_status(path))) throw ApiError(403, kUnsafe);
  // A sealed file that is gone or cannot be opened leaves nothing to show.
  std::string opened;
  try {
    const json::Value sealed = json::parse_strict(read_file_bytes(path));
    const json::Value& encrypted = sealed.at("encrypted");
    if (!encrypted.is_string()) throw InvalidValue("encrypted");
    opened = options_.protector(encrypted.get_ref<const std::string&>(), true);
  } catch (const OsError&) {
    throw ApiError(404, kUnavailable);
  } catch (const fs::filesystem_error&) {
    throw ApiError(404, kUnavailable);
  }
  const auto bytes = identity::decode_strict_base64(opened);
  // Thrown outside the try block, so damaged contents surface as InvalidValue instead of being
  // reported as an unavailable report.
  if (!bytes) throw InvalidValue("El reporte sellado no es base64 válido");
  return *bytes;
}

// Combines the row, which holds the delivery state, with the manifest and summary read from the
// sealed archive. It needs both: a report whose file is gone has no preview, even though list
// still shows it.
json::Value SupportDiagnostics::preview(const json::Value& rid) const {
  const json::Value row = record(rid);
  const std::string bytes = archive(rid);
  const zip::ArchiveReader reader(bytes);
  const json::Value manifest = json::parse_strict(reader.read("manifest.json"));
  const json::Value summary = json::parse_strict(reader.read("summary.json"));
  const std::string id = rid.get<std::string>();
  const json::Value& receipt = row["receipt"];
  // An empty receipt counts as none. The folio is then made from the first 12 digits of the id:
  // "0a1b2c3d4e5f..." becomes "LOCAL-0A1B2C3D4E5F".
  const bool has_receipt = receipt.is_string() && !receipt.get_ref<const std::string&>().empty();
  const json::Value& code = row["last_error"];
  const auto message = code.is_string() ? error_message(code.get<std::string>()) : std::nullopt;
  const std::string& phase = row["phase"].get_ref<const std::string&>();
  return {{"id", id},
          {"folio", has_receipt ? receipt.get<std::string>() : "LOCAL-" + upper(id.substr(0, 12))},
          {"phase", phase},
          {"receipt", receipt},
          {"centralState", row["central_state"]},
          {"bytes", row["bytes"]},
          {"files", manifest.at("files")},
          {"summary", summary},
          {"lastErrorCode", code},
          {"lastError", message ? json::Value(*message) : json::Value(nullptr)},
          {"lastAttempt", row["last_attempt"]},
          {"message", phase == "draft"  ? "Preparado localmente. No se ha enviado."
                      : phase == "sent" ? "Recibido por soporte."
                                        : "En espera de conexión autorizada con soporte."}};
}

// Queues a manual report once its user consents. Automatic ones are refused because their consent
// is the preference that configure manages.
json::Value SupportDiagnostics::authorize(const json::Value& rid, const json::Value& body) {
  platform::LockGuard guard(lock_);
  const json::Value row = record(rid);
  if (!consented(body)) {
    throw ApiError(422, "Autoriza el envío después de revisar su contenido.");
  }
  if (row["mode"] == "automatic") {
    throw ApiError(403, "La autorización automática se administra en preferencias.");
  }
  // The phase condition makes a repeated call harmless and keeps a sent report from being queued
  // again: no row matches, and preview returns the phase unchanged.
  db([&](sqlite::Connection& connection) {
    connection.execute(
        "UPDATE reports SET authorized = 1, phase = 'queued' "
        "WHERE id = ? AND phase IN ('draft', 'queued')",
        rid.get<std::string>());
  });
  return preview(rid);
}

json::Value SupportDiagnostics::delete_report(const json::Value& rid) {
  platform::LockGuard guard(lock_);
  record(rid);
  const fs::path path = sealed_path(rid.get<std::string>());
  if (fs::is_symlink(fs::symlink_status(path))) throw ApiError(403, kUnsafe);
  // The file goes before the row is marked. If the removal throws, the report stays visible and
  // can be deleted again; if only the update fails, a retry works too, since removing an absent
  // file is no error.
  fs::remove(path);
  db([&](sqlite::Connection& connection) {
    // The row stays so that prepare can go on counting it for the hourly limit. A second deletion
    // gets the 404 from record.
    connection.execute("UPDATE reports SET authorized = 0, phase = 'deleted' WHERE id = ?",
                       rid.get<std::string>());
  });
  return {{"deleted", true}};
}

// Reads rows only and opens no sealed file, which keeps it cheap. It stops at the newest 100
// reports, so older ones are reachable only by id.
json::Value SupportDiagnostics::list() const {
  const auto rows = db([](sqlite::Connection& connection) {
    return connection.query(
        "SELECT id, created, phase, receipt, bytes, central_state FROM reports "
        "WHERE phase != 'deleted' ORDER BY created DESC LIMIT 100");
  });
  json::Value answer = json::Value::array();
  for (const sqlite::Row& row : rows) answer.push_back(cell_json(row));
  return answer;
}

}  // namespace zivora::support
