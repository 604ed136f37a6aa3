// A quick replay cut from the Center's copy: the window's chunks are copied
// into a private job folder under the lock, and a worker joins them with
// ffmpeg by stream copy. The clip is published only while the table still
// wants this replay; every other result goes with the job folder.
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/program/program_paths.h"
#include "common/clock.h"
#include "common/ffmpeg_concat.h"
#include "common/random.h"
#include "common/utf8.h"
#include "contract/center_link/center_error.h"
#include "platform/process.h"
#include "services/center/center_buffer/center_buffer.h"

namespace zivora::center {
namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr std::chrono::seconds kMuxLimit{10};
constexpr std::size_t kDetailCharacters = 4000;
constexpr const char* kMuxFailed = "No se pudo abrir el búfer de repetición. Vuelve a intentar.";
constexpr const char* kCopyFailed =
    "No se pudo copiar el video preparado. Revisa el espacio disponible.";

// One line of the concat list; an apostrophe ends ffmpeg's quoting, so it is
// written as quote, escaped quote, quote.

// Undecodable bytes become U+FFFD; the last kDetailCharacters are kept.
std::string detail_text(const std::string& bytes) {
  std::u32string characters;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = lead < 0x80         ? 1
                               : (lead >> 5) == 6  ? 2
                               : (lead >> 4) == 14 ? 3
                               : (lead >> 3) == 30 ? 4
                                                   : 0;
    std::optional<std::u32string> decoded;
    if (length > 0 && i + length <= bytes.size())
      decoded = code_points(std::string_view(bytes).substr(i, length));
    if (decoded && decoded->size() == 1) {
      characters += *decoded;
      i += length;
    } else {
      characters += U'\uFFFD';
      i += 1;
    }
  }
  if (characters.size() > kDetailCharacters)
    characters.erase(0, characters.size() - kDetailCharacters);
  return to_utf8(characters);
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class MuxFailure : public std::runtime_error {
 public:
  explicit MuxFailure(const std::string& detail) : std::runtime_error(detail) {}
};

}  // namespace

fs::path replay_ffmpeg() {
  const fs::path beside = program::ROOT() / "ffmpeg";
  std::error_code error;
  if (fs::is_regular_file(beside, error)) return beside;
  return "/usr/bin/ffmpeg";
}

std::string fixed_seconds(double value) {
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

void CenterBuffer::start(const Value& row, std::int64_t seconds) {
  const std::string rid = row.at("id").get<std::string>();
  platform::LockGuard guard(lock_);
  const auto found = buffers_.find(rid);
  if (found == buffers_.end() || !holds_locked(rid, seconds))
    throw center_link::CenterError(409, "Preparando el búfer de esta mesa. Espera unos segundos.");
  if (seconds > 60)
    throw center_link::CenterError(422, "El búfer rápido conserva hasta 60 segundos");
  if (!jobs_.try_acquire())
    throw center_link::CenterError(429, "Hay dos repeticiones preparándose");

  const std::vector<Chunk> snapshot = found->second.parts;
  const double window_end = snapshot.back().end;
  const double window_start =
      std::max(snapshot.front().start, window_end - static_cast<double>(seconds));
  std::vector<Chunk> chosen;
  for (const Chunk& chunk : snapshot)
    if (chunk.end > window_start) chosen.push_back(chunk);

  const std::uint64_t revision = raise_generation(rid);
  const double now = monotonic_now();
  states_[rid] = Value{{"mode", "live"},       {"busy", true},
                       {"error", ""},          {"paused", true},
                       {"position", 0.0},      {"duration", 0.0},
                       {"rate", 1.0},          {"anchor", now},
                       {"started", now},       {"requestedSeconds", seconds},
                       {"revision", revision}, {"clipId", nullptr}};
  const fs::path folder = root_ / rid / ("job-" + uuid4());
  bool registered = false;
  try {
    fs::create_directories(folder);
    active_jobs_.insert(folder);
    registered = true;
    std::vector<fs::path> inputs;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const fs::path copy = folder / (std::to_string(i) + ".webm");
      fs::copy_file(chosen[i].path, copy, fs::copy_options::overwrite_existing);
      inputs.push_back(copy);
    }
    const double offset = window_start - chosen.front().start;
    const double duration = window_end - window_start;
    platform::LockGuard workers(workers_lock_);
    std::erase_if(workers_, [](Worker& worker) {
      if (!worker.ended->load()) return false;
      worker.thread.join();
      return true;
    });
    workers_.reserve(workers_.size() + 1);  // the push below cannot fail once it runs
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, rid, revision, inputs = std::move(inputs), folder, offset, duration,
                        ended]() mutable {
      mux(std::move(rid), revision, std::move(inputs), std::move(folder), offset, duration);
      *ended = true;
    });
    workers_.push_back(Worker{std::move(thread), std::move(ended)});
  } catch (...) {
    if (registered) active_jobs_.erase(folder);
    Value& record = states_[rid];
    record["busy"] = false;
    record["error"] = kCopyFailed;
    jobs_.release();
    throw;
  }
}

void CenterBuffer::mux(std::string rid, std::uint64_t revision, std::vector<fs::path> inputs,
                       fs::path folder, double offset, double duration) {
  const std::string cid = uuid4();
  const fs::path clip = folder / (cid + ".webm");
  const fs::path list = folder / "parts.txt";
  try {
    {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      for (const fs::path& input : inputs) out << concat_file_line(input.generic_string()) << "\n";
      out.close();
      if (!out) throw std::runtime_error("No se pudo escribir " + list.string());
    }
    const fs::path ffmpeg = ffmpeg_.empty() ? replay_ffmpeg() : ffmpeg_;
    platform::RunOptions options;
    options.max_stdout_bytes = 65536;
    options.stderr_tail_bytes = kDetailCharacters * 4;
    const platform::RunResult result = platform::run({ffmpeg.string(),
                                                      "-hide_banner",
                                                      "-loglevel",
                                                      "error",
                                                      "-nostdin",
                                                      "-y",
                                                      "-f",
                                                      "concat",
                                                      "-safe",
                                                      "0",
                                                      "-i",
                                                      list.string(),
                                                      "-ss",
                                                      fixed_seconds(offset),
                                                      "-t",
                                                      fixed_seconds(duration),
                                                      "-an",
                                                      "-c:v",
                                                      "copy",
                                                      "-avoid_negative_ts",
                                                      "make_zero",
                                                      clip.string()},
                                                     kMuxLimit, options);
    if (result.timed_out || result.exit_code != 0) {
      std::string detail = result.stderr_tail;
      if (detail.empty())
        detail = result.timed_out ? "ffmpeg did not finish within 10 s"
                                  : "ffmpeg ended with status " + std::to_string(result.exit_code);
      throw MuxFailure(detail);
    }
    platform::LockGuard guard(lock_);
    if (!closed_ && generation_[rid] == revision) {
      Value& record = states_[rid];
      record["mode"] = "clip";
      record["busy"] = false;
      record["paused"] = true;
      record["awaiting"] = true;
      record["position"] = 0.0;
      record["duration"] = duration;
      record["clipId"] = cid;
      record["path"] = clip.string();
      record["anchor"] = monotonic_now();
    }
  } catch (const std::exception& failure) {
    const std::string detail = detail_text(failure.what());
    try {
      write_text(folder / "error.log", detail);
      write_text(root_ / rid / "last-replay-error.log", detail);
    } catch (...) {
      // The state below still tells the operator.
    }
    platform::LockGuard guard(lock_);
    if (generation_[rid] == revision) {
      Value& record = states_[rid];
      record["busy"] = false;
      record["error"] = kMuxFailed;
    }
  }
  std::error_code ignored;
  for (const fs::path& input : inputs) fs::remove(input, ignored);
  fs::remove(list, ignored);
  jobs_.release();
  platform::LockGuard guard(lock_);
  active_jobs_.erase(folder);
  try {
    prune(rid);
  } catch (const std::exception&) {
    // The next synchronisation or job prunes again.
  }
}

}  // namespace zivora::center
