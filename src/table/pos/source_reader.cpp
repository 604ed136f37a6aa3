#include "table/pos/source_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/random.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "platform/errors.h"

namespace zivora::pos {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHeaderBytes = 136;
constexpr std::size_t kBlock = 1 << 20;
constexpr int kAttempts = 3;
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
constexpr const char* kSuffixes[] = {"", "-wal", "-shm", "-journal"};

// The digits of a whole number id (an integer or a text of digits) without
// leading zeros; null for any other id.
constexpr const char* kIdDigits =
    "(CASE WHEN (typeof(e.id)='integer' AND e.id>=0) OR (typeof(e.id)='text' AND e.id<>'' AND "
    "e.id NOT GLOB '*[^0-9]*') THEN ltrim(e.id,'0') END)";

// The account's latest timer start. The till keeps integer or text ids, and
// SQLite orders texts by their characters ("9" after "10"): whole numbers
// come first and by value, then any other ids in SQLite's own order.
const std::string kLatestTimerStart =
    std::string(" FROM account_events e WHERE e.account_id=a.id AND e.action='timer_start' "
                "ORDER BY ") +
    kIdDigits + " IS NOT NULL DESC,length(" + kIdDigits + ") DESC," + kIdDigits +
    " DESC,e.id DESC LIMIT 1";

const std::string kAccountQuery =
    "SELECT a.id,a.branch_id,a.point_id,a.opened_at,"
    "COALESCE((SELECT MAX(e.id) FROM account_events e WHERE e.account_id=a.id AND e.action IN "
    "('open','point_assign','point_transfer','point_release_keep_open')),0),"
    "COALESCE((SELECT e.id" +
    kLatestTimerStart + "),0),COALESCE((SELECT e.created_at" + kLatestTimerStart +
    "),'') FROM accounts a WHERE a.status='abierta' AND a.point_id IS NOT NULL";

fs::path sibling(const fs::path& source, std::string_view suffix) {
  return source.parent_path() / (source.filename().string() + std::string(suffix));
}

[[noreturn]] void fail_missing(const fs::path& path) {
  throw fs::filesystem_error("No such file", path,
                             std::make_error_code(std::errc::no_such_file_or_directory));
}

[[noreturn]] void fail_read(const fs::path& path) {
  throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
}

// The file opened read-only; nothing when it does not exist.
std::optional<std::ifstream> open_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) return in;
  std::error_code error;
  if (!fs::exists(path, error) && !error) return std::nullopt;
  fail_read(path);
}

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t read_some(std::ifstream& in, const fs::path& path, char* into, std::size_t size) {
  in.read(into, static_cast<std::streamsize>(size));
  if (in.bad()) fail_read(path);
  return static_cast<std::size_t>(in.gcount());
}

std::optional<std::string> read_header(const fs::path& path) {
  std::optional<std::ifstream> in = open_read(path);
  if (!in) return std::nullopt;
  std::string header(kHeaderBytes, '\0');
  header.resize(read_some(*in, path, header.data(), kHeaderBytes));
  return header;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out)
    throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

// Text another program wrote need not be UTF-8: what is not becomes U+FFFD
// byte by byte, so the record can always be written as JSON.
std::string readable_text(std::string text) {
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
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool inside(const fs::path& path, const fs::path& folder) {
  auto mismatch = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return mismatch.first == folder.end();
}

}  // namespace

bool HeldBytes::read(const fs::path& path) {
  present_ = false;
  length_ = 0;
  std::optional<std::ifstream> in = open_read(path);
  if (!in) return false;
  std::error_code size_error;
  const std::uintmax_t size = fs::file_size(path, size_error);
  // A block to spare, so that a file that grew a little still fits.
  std::size_t wanted = size_error ? kBlock : static_cast<std::size_t>(size) + kBlock;
  for (;;) {
    if (wanted > capacity_) {
      // Half again as much, so that a log growing by a few pages between
      // reads does not cost a new allocation every time.
      wanted = std::max(wanted, capacity_ + capacity_ / 2);
      auto larger = std::make_unique_for_overwrite<char[]>(wanted);
      if (length_ > 0) std::memcpy(larger.get(), storage_.get(), length_);
      storage_ = std::move(larger);
      capacity_ = wanted;
    }
    length_ += read_some(*in, path, storage_.get() + length_, capacity_ - length_);
    if (length_ < capacity_) break;
    wanted = capacity_ + 1;
  }
  present_ = true;
  return true;
}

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
    if (!error && fs::exists(status)) {
      figures.size = fs::file_size(path);
      const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(path));
      figures.mtime_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
      header = read_header(path);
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

void SourceReader::capture() {
  if (!database_.read(source)) fail_missing(source);
  log_.read(sibling(source, "-wal"));
}

std::optional<std::string_view> SourceReader::captured(const std::string& suffix) const {
  const HeldBytes& held = suffix.empty() ? database_ : log_;
  if (!held.present()) return std::nullopt;
  return held.bytes();
}

bool SourceReader::unchanged_since_capture() {
  if (!block_) block_ = std::make_unique_for_overwrite<char[]>(kBlock);
  for (const char* suffix : {"", "-wal"}) {
    const fs::path path = sibling(source, suffix);
    const std::optional<std::string_view> held = captured(suffix);
    std::optional<std::ifstream> in = open_read(path);
    if (!in) {
      if (*suffix == '\0') fail_missing(path);
      if (held) return false;
      continue;
    }
    if (!held) return false;
    std::size_t compared = 0;
    for (;;) {
      const std::size_t count = read_some(*in, path, block_.get(), kBlock);
      if (count > held->size() - compared ||
          std::memcmp(block_.get(), held->data() + compared, count) != 0) {
        return false;
      }
      compared += count;
      if (count < kBlock) break;
    }
    if (compared != held->size()) return false;
  }
  return true;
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
    capture();
    if (!unchanged_since_capture() || signature() != before) continue;
    if (!captured("")->starts_with(kSqliteHeader)) {
      throw std::runtime_error("El archivo seleccionado no es una base SQLite compatible");
    }
    std::optional<json::Value> snapshot = query_copy(before);
    if (!snapshot) continue;
    cached_signature_ = before;
    cached_ = std::move(*snapshot);
    return *cached_;
  }
  throw std::runtime_error(
      "La base cambió durante la lectura; se reintentará sin alterar la grabación");
}

std::optional<json::Value> SourceReader::query_copy(const Signature& before) {
  const TemporaryFolder folder(workspace / ("snapshot-" + hex(random_bytes(8))));
  const fs::path copy = folder.path() / "source.db";
  write_bytes(copy, *captured(""));
  if (const auto log = captured("-wal")) write_bytes(folder.path() / "source.db-wal", *log);
  json::Value snapshot = json::Value::object();
  {
    sqlite::Connection db =
        sqlite::Connection::open(copy, {.busy_timeout = std::chrono::seconds(2), .create = false});
    db.exec("PRAGMA query_only=ON");
    db.exec("BEGIN");
    const auto check = db.query_one("PRAGMA quick_check");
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
  if (signature() != before || !unchanged_since_capture()) return std::nullopt;
  return snapshot;
}

}  // namespace zivora::pos
