// One synchronisation of a table's copy: the manifest, the chunks not yet
// held (each through its own connection, written under a temporary name and
// renamed into place), the continuity test and the installed record.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/clock.h"
#include "common/http_headers.h"
#include "contract/center_link/center_error.h"
#include "services/center/center_buffer/buffer_names.h"
#include "services/center/center_buffer/center_buffer.h"
#include "services/center/center_buffer/table_file.h"

namespace zivora::center {
namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr double kLagSeconds = 10.0;
constexpr double kWindowSeconds = 4.0;
constexpr double kGapSeconds = 0.05;
constexpr const char* kBadManifest = "Búfer inválido en la mesa";
constexpr const char* kBadSegment = "Fragmento de búfer inválido";
constexpr const char* kBadChunk = "No se pudo recibir el búfer de la mesa";
constexpr const char* kLeaseEnded = "La autorización del búfer venció durante la descarga";

bool finite_number(const Value& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

bool ebml(const std::string& bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x1A &&
         static_cast<unsigned char>(bytes[1]) == 0x45 &&
         static_cast<unsigned char>(bytes[2]) == 0xDF &&
         static_cast<unsigned char>(bytes[3]) == 0xA3;
}

bool whole_file(const fs::path& file, std::uintmax_t bytes) {
  std::error_code error;
  if (fs::symlink_status(file, error).type() != fs::file_type::regular) return false;
  return fs::file_size(file, error) == bytes && !error;
}

fs::path partial_of(const fs::path& file) {
  return file.parent_path() / (file.stem().string() + ".partial.webm");
}

// A JSON integer from 1 to the chunk limit; 1.0 and true are no size.
bool chunk_size(const Value& bytes) {
  if (bytes.is_number_unsigned())
    return bytes.get<std::uint64_t>() > 0 &&
           bytes.get<std::uint64_t>() <= CenterBuffer::kMaxChunkBytes;
  if (bytes.is_number_integer())
    return bytes.get<std::int64_t>() > 0 &&
           bytes.get<std::int64_t>() <= static_cast<std::int64_t>(CenterBuffer::kMaxChunkBytes);
  return false;
}

// The manifest's head: version 1, at most 32 segments and a session id or
// null.
void check_manifest(const Value& manifest) {
  if (!manifest.is_object()) throw std::runtime_error("buffer manifest is no object");
  const Value version = manifest.value("version", Value());
  const Value segments = manifest.value("segments", Value());
  const Value session = manifest.value("sessionId", Value());
  if (!version.is_number_integer() || version.get<std::int64_t>() != 1 || !segments.is_array() ||
      segments.size() > 32 ||
      !(session.is_null() || (session.is_string() && session_text(session.get<std::string>()))))
    throw center_link::CenterError(502, kBadManifest);
}

// The table's own refusal of its buffer, passed on.
void check_table_error(const Value& manifest) {
  if (!manifest.contains("error")) return;
  const Value& error = manifest["error"];
  if (!error.is_string()) throw std::runtime_error("buffer error is no text");
  if (!error.get<std::string>().empty())
    throw center_link::CenterError(503, error.get<std::string>());
}

// Deletes the chunk files of `folder` outside `kept`, and every partial
// file.
void remove_stale_files(const fs::path& folder, const std::set<fs::path>& kept) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const bool chunk = name.size() == 29 && name.ends_with(".webm") && key_text(name.substr(0, 24));
    const bool partial =
        name.size() == 37 && name.ends_with(".partial.webm") && key_text(name.substr(0, 24));
    if ((chunk && !kept.contains(entry.path())) || partial) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

}  // namespace

struct CenterBuffer::Listing {
  std::vector<Chunk> chunks;
  std::vector<std::uintmax_t> sizes;  // the bytes of each chunk
  double latest = 0;                  // where the table's recording ends
};

void CenterBuffer::sync(const Value& row, const std::string& token) {
  const std::string rid = row.at("id").get<std::string>();
  platform::Mutex* table_lock = nullptr;
  {
    // A map's element stays where it is while the map changes.
    platform::LockGuard guard(lock_);
    table_lock = &syncing_[rid];
  }
  platform::LockGuard one_at_a_time(*table_lock);
  const Value manifest =
      json_(row.at("address").get<std::string>(), "buffer", std::nullopt, token, 4.0);
  check_manifest(manifest);
  {
    platform::LockGuard guard(lock_);
    capabilities_.insert(rid);
  }
  const Value session = manifest.value("sessionId", Value());
  if (session.is_null()) {
    discard(rid, kRecordingEnded);
    return;
  }
  const std::string sid = session.get<std::string>();
  check_table_error(manifest);
  const Listing listing = listed_chunks(manifest);

  if (!uuid_text(rid)) throw center_link::CenterError(422, "Identificador de mesa inválido");
  const fs::path folder = root_ / rid / sid;
  fs::create_directories(folder);
  std::set<fs::path> kept;
  std::vector<Chunk> held = fetch_newest(row, token, listing, folder, kept);
  require_continuous(held);
  install(rid, sid, std::move(held), listing.latest, folder, kept);
}

bool CenterBuffer::serves(const Value& row, const std::string& token, std::int64_t seconds) {
  const std::string rid = row.at("id").get<std::string>();
  try {
    sync(row, token);
  } catch (const std::exception&) {
    // Without knowing where the recording ends now, the table, which
    // does, cuts the replay.
    return false;
  }
  platform::LockGuard guard(lock_);
  // The chunk boundaries of a whole request may fall a frame short.
  if (available_locked(rid) + kGapSeconds < static_cast<double>(seconds)) return false;
  const Copy& copy = buffers_.at(rid);
  const Chunk& newest = copy.parts.back();
  return copy.recorded_end - newest.end <= newest.end - newest.start + kGapSeconds;
}

CenterBuffer::Listing CenterBuffer::listed_chunks(const Value& manifest) {
  Listing listing;
  for (const Value& entry : manifest.at("segments")) {
    if (!entry.is_object()) throw std::runtime_error("buffer segment is no object");
    const Value key = entry.value("key", Value(""));
    const Value start = entry.value("start", Value());
    const Value end = entry.value("end", Value());
    const Value bytes = entry.value("bytes", Value());
    if (!key.is_string()) throw std::runtime_error("chunk key is no text");
    if (!key_text(key.get<std::string>()) || !finite_number(start) || !finite_number(end) ||
        start.get<double>() < 0 || start.get<double>() >= end.get<double>() ||
        end.get<double>() - start.get<double>() > 10.0 || !chunk_size(bytes))
      throw center_link::CenterError(502, kBadSegment);
    listing.chunks.push_back(
        Chunk{key.get<std::string>(), start.get<double>(), end.get<double>(), {}});
    listing.sizes.push_back(bytes.get<std::uint64_t>());
  }
  for (const Chunk& chunk : listing.chunks) listing.latest = std::max(listing.latest, chunk.end);
  if (manifest.contains("latestRecordedEnd")) {
    if (!manifest["latestRecordedEnd"].is_number())
      throw std::runtime_error("latestRecordedEnd is no number");
    listing.latest = manifest["latestRecordedEnd"].get<double>();
  }
  return listing;
}

std::vector<CenterBuffer::Chunk> CenterBuffer::fetch_newest(const Value& row,
                                                            const std::string& token,
                                                            const Listing& listing,
                                                            const fs::path& folder,
                                                            std::set<fs::path>& kept) {
  const std::vector<Chunk>& listed = listing.chunks;
  const std::vector<std::uintmax_t>& sizes = listing.sizes;
  // Newest first, so the cap and the download window leave out the oldest
  // video: a quick replay is always of the last seconds. Once a chunk is
  // missing the copy ends there, older files already whole stay for the
  // next pass.
  std::vector<std::size_t> order(listed.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return listed[a].start > listed[b].start; });
  std::vector<Chunk> held;
  const double deadline = monotonic_now() + kWindowSeconds;
  std::uintmax_t total = 0;
  bool missing = false;
  for (const std::size_t i : order) {
    if (total + sizes[i] > kMaxBufferBytes) break;
    total += sizes[i];
    Chunk chunk = listed[i];
    chunk.path = folder / (chunk.key + ".webm");
    // A file cut short (a crash mid-write, a power cut after the rename)
    // is fetched again, never trusted by its name.
    if (!whole_file(chunk.path, sizes[i])) {
      missing = missing || monotonic_now() > deadline;
      if (missing) continue;
      download(row, token, chunk.key, sizes[i], chunk.path);
    }
    kept.insert(chunk.path);
    if (!missing) held.push_back(std::move(chunk));
  }
  std::reverse(held.begin(), held.end());
  return held;
}

void CenterBuffer::require_continuous(const std::vector<Chunk>& held) {
  for (std::size_t i = 1; i < held.size(); ++i)
    if (held[i].start - held[i - 1].end > kGapSeconds)
      throw center_link::CenterError(502, "El búfer tiene un hueco de video");
}

void CenterBuffer::install(const std::string& rid, const std::string& sid, std::vector<Chunk> held,
                           double recorded_end, const fs::path& folder,
                           const std::set<fs::path>& kept) {
  // A copy whose newest chunk trails the recording far serves no replay.
  const bool current = !held.empty() && recorded_end - held.back().end <= kLagSeconds;
  platform::LockGuard guard(lock_);
  if (const auto copy = buffers_.find(rid);
      copy != buffers_.end() && copy->second.session_id != sid)
    drop_replay(rid, kNewRecording);
  buffers_[rid] = Copy{sid, std::move(held), current ? monotonic_now() : 0.0, recorded_end};
  remove_stale_files(folder, kept);
  prune(rid);
}

void CenterBuffer::download(const Value& row, const std::string& token, const std::string& key,
                            std::uintmax_t bytes, const fs::path& file) {
  TableFile chunk(owner_, row, token, "buffer/" + key + ".webm", 5.0);
  const center_link::TableAnswer answer = chunk.connection().exchange(
      "GET", chunk.path(), chunk.headers(), std::nullopt, kMaxChunkBytes + 1);
  if (owner_.source) owner_.source(row.at("id").get<std::string>());
  // The table's channel may have ended while the chunk travelled.
  if (owner_.lease_valid && !owner_.lease_valid(row))
    throw center_link::CenterError(403, kLeaseEnded);
  if (answer.status != 200 || answer.too_large || answer.body.size() != bytes || !ebml(answer.body))
    throw center_link::CenterError(502, kBadChunk);
  const fs::path partial = partial_of(file);
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(answer.body.data(), static_cast<std::streamsize>(answer.body.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      throw std::runtime_error("chunk file could not be written");
    }
  }
  fs::rename(partial, file);
}

}  // namespace zivora::center
