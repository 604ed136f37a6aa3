/*
 * Turns the database files of a running point-of-sale program into a JSON snapshot of service
 * points and occupied accounts. read() compares the files' signature with the cached one and, when
 * it differs, captures the bytes twice and hands them to query_copy(), which runs SQL on a
 * temporary copy. The source is checked again after the queries, and a result is cached only if
 * nothing moved in between. A detected change costs one attempt, while other failures leave read()
 * at once as exceptions.
 */
#include "pos/source_reader.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/errors.h"
#include "common/random.h"
#include "common/sqlite.h"
#include "common/utf8.h"

namespace zivora::pos {
namespace fs = std::filesystem;
namespace {

// The signature holds this much of each file; a change further in shows there only through size or
// modification time, which is why read() also compares whole captures.
constexpr std::size_t kHeaderBytes = 136;
constexpr int kAttempts = 3;
// The length is given because the constant includes the closing NUL, where a view built from the
// bare literal would stop.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// The order is relied upon: read() takes entry 3 of the signature as the journal.
constexpr const char* kSuffixes[] = {"", "-wal", "-shm", "-journal"};

// Picks open accounts that sit at a point. The fifth column is the newest event that opened or
// moved the account, the sixth the newest timer start, both 0 when there is none. With events 5
// 'open', 9 'timer_start' and 12 'point_transfer' they are 12 and 9, which shows that the timer
// started before the last move. The seventh takes its time from the same event as the sixth, or is
// empty.
constexpr const char* kAccountQuery =
    "SELECT a.id,a.branch_id,a.point_id,a.opened_at,"
    "COALESCE((SELECT MAX(e.id) FROM account_events e WHERE e.account_id=a.id AND e.action IN "
    "('open','point_assign','point_transfer','point_release_keep_open')),0),"
    "COALESCE((SELECT MAX(e.id) FROM account_events e WHERE e.account_id=a.id AND "
    "e.action='timer_start'),0),"
    "COALESCE((SELECT e.created_at FROM account_events e WHERE e.account_id=a.id AND "
    "e.action='timer_start' ORDER BY e.id DESC LIMIT 1),'') "
    "FROM accounts a WHERE a.status='abierta' AND a.point_id IS NOT NULL";

fs::path sibling(const fs::path& source, std::string_view suffix) {
  return source.parent_path() / (source.filename().string() + std::string(suffix));
}

[[noreturn]] void fail_missing(const fs::path& path) {
  throw fs::filesystem_error("No such file", path,
                             std::make_error_code(std::errc::no_such_file_or_directory));
}

// Reads at most `limit` bytes (all when zero), opened read-only; nothing
// when the file does not exist.
std::optional<std::string> read_bytes(const fs::path& path, std::size_t limit = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    // Only a file known to be absent yields nothing; one that exists but won't open, or whose
    // existence can't be determined, is an error.
    if (!fs::exists(path, error) && !error) return std::nullopt;
    throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  }
  // Read in large blocks up to the end, whatever the size was a moment ago:
  // the file may be growing.
  constexpr std::size_t kBlock = 1 << 20;
  std::string bytes;
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(path, size_error);
  // The size only guides the reservation, so failing to get it is harmless.
  if (!size_error)
    bytes.reserve(limit == 0 ? size + kBlock : std::min<std::uintmax_t>(size, limit));
  while (limit == 0 || bytes.size() < limit) {
    const std::size_t want = limit == 0 ? kBlock : std::min(kBlock, limit - bytes.size());
    const std::size_t had = bytes.size();
    bytes.resize(had + want);
    in.read(bytes.data() + had, static_cast<std::streamsize>(want));
    // Cuts the block back to what arrived, or the zero padding from resize() would count as file
    // content.
    bytes.resize(had + static_cast<std::size_t>(in.gcount()));
    if (static_cast<std::size_t>(in.gcount()) < want) break;
  }
  // Reaching the end early sets the fail and eof bits but not the bad bit, so a short last block
  // is no error here.
  if (in.bad())
    throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  return bytes;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the test after it also catches a failed last write, as well as
  // a failed open.
  out.close();
  if (!out)
    throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

// Text another program wrote need not be UTF-8: what is not becomes U+FFFD
// byte by byte, so the record can always be written as JSON.
std::string readable_text(std::string text) {
  // Repair touches the whole text once one byte is bad: a valid two-byte letter elsewhere in it
  // becomes two U+FFFD as well.
  if (valid_utf8(text)) return text;
  std::string repaired;
  for (unsigned char c : text) {
    if (c < 0x80) {
      repaired += static_cast<char>(c);
    } else {
      repaired += "\xEF\xBF\xBD";
    }
  }
  return repaired;
}

// Columns keep the type SQLite stored, whatever the schema declares; a blob is treated as text and
// NULL becomes JSON null.
json::Value cell_value(const sqlite::Cell& cell) {
  if (const auto* integer = std::get_if<std::int64_t>(&cell)) return *integer;
  if (const auto* real = std::get_if<double>(&cell)) return *real;
  if (const auto* text = std::get_if<std::string>(&cell)) return readable_text(*text);
  if (const auto* blob = std::get_if<sqlite::Blob>(&cell)) {
    return readable_text(std::string(blob->begin(), blob->end()));
  }
  return nullptr;
}

// Removes a snapshot folder on every way out of an attempt.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) { fs::create_directory(path_); }
  ~TemporaryFolder() {
    // Takes the error code form because a throw from a destructor during unwinding would end the
    // program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Compares path components, not characters: /data/work2 is not inside /data/work, while a folder
// is inside itself. Both paths must already be canonical.
bool inside(const fs::path& path, const fs::path& folder) {
  auto mismatch = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch.first == folder.end();
}

}  // namespace

SourceReader::SourceReader(const fs::path& source_in, const fs::path& workspace_in)
    : source(fs::weakly_canonical(fs::absolute(source_in))),
      workspace(fs::weakly_canonical(fs::absolute(workspace_in))) {
  fs::create_directories(workspace);
  if (inside(source, workspace)) {
    throw InvalidValue(
        "La base de origen debe estar fuera de los archivos temporales del conector");
  }
}

Signature SourceReader::signature() const {
  Signature entries;
  for (const char* suffix : kSuffixes) {
    const fs::path path = sibling(source, suffix);
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    std::optional<std::string> header;
    SignatureEntry::Figures figures{};
    // Absence can arrive as a not-found status or as the no_such_file error code; both lead to an
    // entry without figures, and other errors are thrown.
    if (!error && fs::exists(status)) {
      figures.size = fs::file_size(path);
      const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(path));
      figures.mtime_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
      header = read_bytes(path, kHeaderBytes);
    } else if (error && error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("cannot read", path, error);
    }
    if (!header) {
      if (*suffix == '\0') fail_missing(path);
      entries.push_back({suffix, std::nullopt});
      continue;
    }
    figures.header = std::move(*header);
    entries.push_back({suffix, std::move(figures)});
  }
  return entries;
}

Capture SourceReader::capture() const {
  Capture captured;
  // The "-shm" file is left out because SQLite rebuilds that index from the log, and read()
  // refuses a journal with content before capturing.
  for (const char* suffix : {"", "-wal"}) {
    const fs::path path = sibling(source, suffix);
    std::optional<std::string> bytes = read_bytes(path);
    if (!bytes) {
      if (*suffix == '\0') fail_missing(path);
      continue;
    }
    captured.emplace(suffix, std::move(*bytes));
  }
  return captured;
}

json::Value SourceReader::read() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Signature before = signature();
    if (cached_ && cached_signature_ == before) return *cached_;
    const std::optional<std::uintmax_t> journal =
        before[3].figures ? std::optional(before[3].figures->size) : std::nullopt;
    if (journal && *journal > 0) {
      throw std::runtime_error(
          "Korvane está escribiendo con journal; esperando una lectura estable");
    }
    const Capture first = capture();
    // The two files are read one after the other, so a single capture could mix two moments. The
    // second pass reads the database again after the log was first read, and equal bytes show that
    // the pair belongs together.
    if (capture() != first || signature() != before) continue;
    if (!first.at("").starts_with(kSqliteHeader)) {
      throw std::runtime_error("El archivo seleccionado no es una base SQLite compatible");
    }
    std::optional<json::Value> snapshot = query_copy(first, before);
    if (!snapshot) continue;
    // Stores the signature taken before the bytes were read, so a write that alters the signature
    // later makes the next read() miss the cache.
    cached_signature_ = before;
    cached_ = std::move(*snapshot);
    return *cached_;
  }
  throw std::runtime_error(
      "La base cambió durante la lectura; se reintentará sin alterar la grabación");
}

std::optional<json::Value> SourceReader::query_copy(const Capture& first, const Signature& before) {
  const TemporaryFolder folder(workspace / ("snapshot-" + hex(random_bytes(8))));
  const fs::path copy = folder.path() / "source.db";
  write_bytes(copy, first.at(""));
  if (const auto wal = first.find("-wal"); wal != first.end()) {
    // The log must carry the copy's name plus "-wal" and lie beside it, or SQLite would open the
    // database without the commits still in the log.
    write_bytes(folder.path() / "source.db-wal", wal->second);
  }
  json::Value snapshot = json::Value::object();
  {
    // The inner scope closes the connection before the folder's destructor deletes the files under
    // it.
    sqlite::Connection db =
        sqlite::Connection::open(copy, {.busy_timeout = std::chrono::seconds(2), .create = false});
    db.exec("PRAGMA query_only=ON");
    db.exec("BEGIN");
    const auto check = db.query_one("PRAGMA quick_check");
    // quick_check answers with the single text "ok" when it finds nothing; otherwise its first row
    // describes a problem.
    if (!check || check->cell(0) != sqlite::Cell(std::string("ok"))) {
      throw std::runtime_error("La copia de lectura no pasó la comprobación de integridad");
    }
    json::Value points = json::Value::array();
    for (const sqlite::Row& row : db.query(
             "SELECT id,branch_id,name,kind,active FROM service_points ORDER BY branch_id,id")) {
      json::Value point = json::Value::object();
      point["id"] = cell_value(row.cell(0));
      point["branch"] = cell_value(row.cell(1));
      point["name"] = cell_value(row.cell(2));
      point["kind"] = cell_value(row.cell(3));
      point["active"] = cell_value(row.cell(4));
      points.push_back(std::move(point));
    }
    json::Value occupied = json::Value::array();
    for (const sqlite::Row& row : db.query(kAccountQuery)) {
      json::Value account = json::Value::object();
      account["account"] = cell_value(row.cell(0));
      account["branch"] = cell_value(row.cell(1));
      account["point"] = cell_value(row.cell(2));
      account["opened"] = cell_value(row.cell(3));
      account["boundary"] = cell_value(row.cell(4));
      account["timerStartId"] = cell_value(row.cell(5));
      account["timerStartedAt"] = cell_value(row.cell(6));
      occupied.push_back(std::move(account));
    }
    snapshot["points"] = std::move(points);
    snapshot["occupied"] = std::move(occupied);
  }
  // The signature is the cheap test and goes first; whole files are read again only when it still
  // agrees.
  if (signature() != before || capture() != first) return std::nullopt;
  return snapshot;
}

}  // namespace zivora::pos
