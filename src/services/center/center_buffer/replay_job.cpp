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
#include "common/problem_log.h"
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
constexpr const char* kClosing = "El centro se está cerrando";
constexpr const char* kTableCutFailed =
    "No se pudo preparar la repetición en la mesa. Vuelve a intentar.";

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
  // Closed, it has dropped every copy: that is the reason to give.
  if (closed_) throw center_link::CenterError(503, kClosing);
  const auto found = buffers_.find(rid);
  if (found == buffers_.end() || !holds_locked(rid, seconds))
    throw center_link::CenterError(409, "Preparando el búfer de esta mesa. Espera unos segundos.");
  if (seconds > 60)
    throw center_link::CenterError(422, "El búfer rápido conserva hasta 60 segundos");
  const std::uint64_t revision = begin_replay(rid, seconds);
  try {
    const Job job = copy_window(rid, seconds, revision);
    try {
      launch([this, job] {
        mux(job);
        jobs_.release();
      });
    } catch (...) {
      active_jobs_.erase(job.folder);
      throw;
    }
  } catch (...) {
    Value& record = states_[rid];
    record["busy"] = false;
    record["error"] = kCopyFailed;
    jobs_.release();
    throw;
  }
}

void CenterBuffer::prepare(const Value& row, const std::string& token, std::int64_t seconds) {
  const std::string rid = row.at("id").get<std::string>();
  platform::LockGuard guard(lock_);
  const std::uint64_t revision = begin_replay(rid, seconds);
  try {
    launch([this, row, token, seconds, revision] {
      prepare_replay(row, token, seconds, revision);
      jobs_.release();
    });
  } catch (...) {
    states_[rid]["busy"] = false;
    jobs_.release();
    throw;
  }
}

std::uint64_t CenterBuffer::begin_replay(const std::string& rid, std::int64_t seconds) {
  if (closed_) throw center_link::CenterError(503, kClosing);
  if (!jobs_.try_acquire())
    throw center_link::CenterError(429, "Hay dos repeticiones preparándose");
  const std::uint64_t revision = raise_generation(rid);
  const double now = monotonic_now();
  states_[rid] = Value{{"mode", "live"},       {"busy", true},
                       {"error", ""},          {"paused", true},
                       {"position", 0.0},      {"duration", 0.0},
                       {"rate", 1.0},          {"anchor", now},
                       {"started", now},       {"requestedSeconds", seconds},
                       {"revision", revision}, {"clipId", nullptr}};
  return revision;
}

void CenterBuffer::launch(std::function<void()> work) {
  platform::LockGuard workers(workers_lock_);
  if (closed_) throw center_link::CenterError(503, kClosing);
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.ended->load()) return false;
    worker.thread.join();
    return true;
  });
  workers_.reserve(workers_.size() + 1);  // the push below cannot fail once it runs
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([work = std::move(work), ended] {
    work();
    *ended = true;
  });
  workers_.push_back(Worker{std::move(thread), std::move(ended)});
}

void CenterBuffer::prepare_replay(const Value& row, const std::string& token, std::int64_t seconds,
                                  std::uint64_t revision) {
  const std::string rid = row.at("id").get<std::string>();
  try {
    // Brought up to date off the request, however long the table's lock
    // for its synchronisation is held by the maintenance pass.
    if (seconds <= 60 && serves(row, token, seconds)) {
      std::optional<Job> job;
      {
        platform::LockGuard guard(lock_);
        if (!current(rid, revision)) return;
        try {
          job = copy_window(rid, seconds, revision);
        } catch (const std::exception&) {
          states_[rid]["busy"] = false;
          states_[rid]["error"] = kCopyFailed;
          return;
        }
      }
      mux(*job);
      return;
    }
    cut_by_table(row, token, seconds, revision);
  } catch (const center_link::CenterError& refusal) {
    end_without_clip(rid, revision, refusal.message);
  } catch (const std::exception&) {
    log_current_exception("Repetición rápida de la mesa");
    end_without_clip(rid, revision, kTableCutFailed);
  }
}

CenterBuffer::Job CenterBuffer::copy_window(const std::string& rid, std::int64_t seconds,
                                            std::uint64_t revision) {
  const std::vector<Chunk> snapshot = buffers_.at(rid).parts;
  const double window_end = snapshot.back().end;
  const double window_start =
      std::max(snapshot.front().start, window_end - static_cast<double>(seconds));
  std::vector<Chunk> chosen;
  for (const Chunk& chunk : snapshot)
    if (chunk.end > window_start) chosen.push_back(chunk);

  Job job{rid, revision, {}, open_job(rid), 0, 0};
  try {
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const fs::path copy = job.folder / (std::to_string(i) + ".webm");
      fs::copy_file(chosen[i].path, copy, fs::copy_options::overwrite_existing);
      job.inputs.push_back(copy);
    }
  } catch (...) {
    active_jobs_.erase(job.folder);
    throw;
  }
  job.offset = window_start - chosen.front().start;
  job.duration = window_end - window_start;
  return job;
}

fs::path CenterBuffer::open_job(const std::string& rid) {
  const fs::path folder = root_ / rid / ("job-" + uuid4());
  fs::create_directories(folder);
  active_jobs_.insert(folder);
  return folder;
}

void CenterBuffer::end_job(const std::string& rid, const fs::path& folder) {
  platform::LockGuard guard(lock_);
  active_jobs_.erase(folder);
  try {
    prune(rid);
  } catch (const std::exception&) {
    // The next synchronisation or job prunes again.
  }
}

bool CenterBuffer::current(const std::string& rid, std::uint64_t revision) {
  return !closed_ && generation_[rid] == revision;
}

bool CenterBuffer::still_current(const std::string& rid, std::uint64_t revision) {
  platform::LockGuard guard(lock_);
  return current(rid, revision);
}

void CenterBuffer::publish(const std::string& rid, std::uint64_t revision, const fs::path& clip,
                           const std::string& cid, double duration) {
  if (!current(rid, revision)) return;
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

void CenterBuffer::end_without_clip(const std::string& rid, std::uint64_t revision,
                                    const std::string& reason) {
  platform::LockGuard guard(lock_);
  if (generation_[rid] != revision) return;
  Value& record = states_[rid];
  record["busy"] = false;
  record["mode"] = "live";
  record["error"] = reason;
}

void CenterBuffer::mux(const Job& job) {
  const std::string cid = uuid4();
  const fs::path clip = job.folder / (cid + ".webm");
  const fs::path list = job.folder / "parts.txt";
  // Gone before the clip is shown, so that a shown clip's folder holds the
  // clip alone.
  const auto drop_inputs = [&] {
    std::error_code ignored;
    for (const fs::path& input : job.inputs) fs::remove(input, ignored);
    fs::remove(list, ignored);
  };
  try {
    {
      std::ofstream out(list, std::ios::binary | std::ios::trunc);
      for (const fs::path& input : job.inputs)
        out << concat_file_line(input.generic_string()) << "\n";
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
                                                      fixed_seconds(job.offset),
                                                      "-t",
                                                      fixed_seconds(job.duration),
                                                      "-an",
                                                      "-c:v",
                                                      "copy",
                                                      "-avoid_negative_ts",
                                                      "make_zero",
                                                      clip.string()},
                                                     kMuxLimit, options);
    drop_inputs();
    if (result.timed_out || result.exit_code != 0) {
      std::string detail = result.stderr_tail;
      if (detail.empty())
        detail = result.timed_out ? "ffmpeg did not finish within 10 s"
                                  : "ffmpeg ended with status " + std::to_string(result.exit_code);
      throw MuxFailure(detail);
    }
    platform::LockGuard guard(lock_);
    publish(job.rid, job.revision, clip, cid, job.duration);
  } catch (const std::exception& failure) {
    drop_inputs();
    const std::string detail = detail_text(failure.what());
    try {
      write_text(job.folder / "error.log", detail);
      write_text(root_ / job.rid / "last-replay-error.log", detail);
    } catch (...) {
      // The state below still tells the operator.
    }
    end_without_clip(job.rid, job.revision, kMuxFailed);
  }
  end_job(job.rid, job.folder);
}

}  // namespace zivora::center
