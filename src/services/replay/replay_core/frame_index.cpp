/*
 * Turns a clip into a list of frame times by running ffmpeg in the background and reading its log.
 * A request answers at once from the stored records or starts a build and returns a pending
 * record, so the caller asks again until the record is final. The single build slot is taken in
 * the request and given back by the build thread, or by the request when that thread can't start.
 * The lock guards the records and their insertion order, and is not held while ffmpeg runs.
 */
#include "services/replay/replay_core/frame_index.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "common/problem_log.h"
#include "common/sha256.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace zivora::replay {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kBuildLimit{30};

json::Value pending_record() {
  return {{"ready", false}, {"message", "Preparando los tiempos reales del clip."}};
}
// This record is returned but never stored, so asking again later can start the build.
json::Value busy_record() {
  return {{"ready", false},
          {"message", "Preparando otro índice de fotogramas. Vuelve a intentar."}};
}
// Once stored, this answers each later request for the unchanged file until it is evicted; the
// build isn't tried again before that.
json::Value error_record() {
  return {{"ready", false},
          {"error", true},
          {"message", "No se pudo indexar este clip; los saltos temporales siguen disponibles."}};
}

// Tells whether "pts_time:" is merely the tail of a longer name, as in "xpts_time:".
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool time_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// A decimal number as a whole: optional sign, digits with an optional
// point, optional exponent.
std::optional<double> decimal(const std::string& text) {
  // The whole text must match, because strtod alone would accept the leading part of "1.2.3" and
  // return 1.2.
  static const std::regex form(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  if (!std::regex_match(text, form)) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// Removes the noise of subtracting doubles: 10.04 - 10 comes out slightly below 0.04 and is
// rounded back to 0.04.
double round9(double value) { return std::nearbyint(value * 1e9) / 1e9; }

}  // namespace

// "pts_time:10" followed by "pts_time:10.04" gives 0 and 0.04. A mark with no number after it,
// such as "pts_time:N/A", is skipped, whereas a malformed number discards the whole list.
std::optional<std::vector<double>> frame_times(std::string_view showinfo) {
  constexpr std::string_view kMark = "pts_time:";
  std::vector<double> times;
  for (std::size_t at = showinfo.find(kMark); at != std::string_view::npos;
       at = showinfo.find(kMark, at + 1)) {
    if (at > 0 && word_char(showinfo[at - 1])) continue;
    std::size_t end = at + kMark.size();
    while (end < showinfo.size() && time_char(showinfo[end])) ++end;
    if (end == at + kMark.size()) continue;
    const auto value =
        decimal(std::string(showinfo.substr(at + kMark.size(), end - at - kMark.size())));
    if (!value) return std::nullopt;
    times.push_back(*value);
    // Checked after the push, so the 10000th time already fails. ffmpeg is told to stop at 10000
    // frames, so a clip that long is refused instead of being indexed in part.
    if (times.size() >= kMaxFrameTimes) return std::nullopt;
  }
  if (times.empty()) return std::nullopt;
  const double origin = times.front();
  for (std::size_t i = 0; i < times.size(); ++i) {
    // The previous entry has already been shifted and rounded, so both sides of the comparison are
    // on the same scale. Times that round to the same value count as not increasing.
    times[i] = round9(times[i] - origin);
    if (i > 0 && times[i] <= times[i - 1]) return std::nullopt;
  }
  return times;
}

FrameIndex::FrameIndex(std::string binary) : binary_(std::move(binary)) {}

json::Value FrameIndex::request(const fs::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself; plain status would follow it and report the target as
  // a regular file.
  const auto status = fs::symlink_status(path, error);
  if (error || fs::is_symlink(status) || !fs::is_regular_file(status))
    throw InvalidValue("Clip no disponible");
  const auto size = fs::file_size(path);
  const auto modified = fs::last_write_time(path);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(modified).time_since_epoch());
  // A file rewritten under the same path gets a new key as soon as its size or modification time
  // changes, so its old record no longer answers.
  const std::string key = sha256_hex(path.string() + ":" + std::to_string(size) + ":" +
                                     std::to_string(nanoseconds.count()));

  // Held from the lookup to the pending record, so two requests for one file can't both start a
  // build.
  platform::LockGuard guard(lock_);
  if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
  // Never waits, as the lock is held here. It comes before the eviction so that a busy answer
  // costs no stored record.
  if (!slots_.try_acquire()) return busy_record();
  // Drops the earliest inserted record, however recently it was read, to make room for the one
  // stored next.
  if (entries_.size() >= kMaxIndexes) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  store(key, pending_record());
  try {
    builds_.start([this, path, key] { build(path, key); });
  } catch (...) {
    log_current_exception("índice de fotogramas");
    // build() won't run to give the slot back, and without this each later new file would be
    // answered as busy. The caller still gets the pending record now and the error on its next
    // request.
    slots_.release();
    store(key, error_record());
  }
  return pending_record();
}

// Replacing a record keeps its place in order_, so each key is listed there once.
void FrameIndex::store(const std::string& key, json::Value record) {
  if (!entries_.contains(key)) order_.push_back(key);
  entries_[key] = std::move(record);
}

void FrameIndex::build(const fs::path& path, const std::string& key) {
  json::Value record = error_record();
  try {
    platform::RunOptions options;
    options.max_stdout_bytes = 0;
    options.stderr_tail_bytes = kMaxShowinfoBytes;
    const auto result = platform::run({binary_, "-hide_banner", "-nostdin", "-loglevel", "info",
                                       "-threads", "1", "-i", path.string(), "-map", "0:v:0", "-an",
                                       "-vf", "showinfo", "-frames:v", "10000", "-f", "null", "-"},
                                      kBuildLimit, options);
    // Only the tail of the log is kept, so a cut one would lack the first frames and measure the
    // times from the wrong origin.
    if (!result.timed_out && result.exit_code == 0 && !result.stderr_cut) {
      if (const auto times = frame_times(result.stderr_tail)) {
        record = {{"ready", true},
                  {"timestamps", *times},
                  {"approximate", false},
                  {"source", "decoded-presentation-timestamps"}};
      }
    }
  } catch (...) {
    // Every failed build keeps its error record; none stays pending.
    log_current_exception("índice de fotogramas");
  }
  slots_.release();
  platform::LockGuard guard(lock_);
  store(key, std::move(record));
}

}  // namespace zivora::replay
