#include "services/table/table_lease/center_live.h"

#include <regex>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/problem_log.h"
#include "common/random.h"
#include "platform/temporary_files.h"
#include "table/capture/capture.h"

namespace zivora::table_lease {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kWatchPeriod{2};
constexpr std::chrono::seconds kStopWait{3};

const std::regex& segment_name() {
  static const std::regex pattern(R"(part-\d{10,14}\.ts)");
  return pattern;
}

// The names ffmpeg writes into the folder, finished or in progress.
bool stream_file(std::string_view name) {
  static const std::regex pattern(R"(part-\d{10,14}\.ts(?:\.tmp)?)");
  return name == "live.m3u8" || name == "live.m3u8.tmp" ||
         std::regex_match(name.begin(), name.end(), pattern);
}

bool run_folder(const std::string& name) {
  static const std::regex pattern("[0-9a-f]{32}");
  return std::regex_match(name, pattern);
}

// A real folder (not a link), which lies inside the data folder once every
// link on its way is resolved.
bool safe_folder(const fs::path& folder, const fs::path& data) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(folder, error);
  if (error || !fs::is_directory(status)) return false;
  const fs::path resolved = fs::canonical(folder, error);
  if (error) return false;
  const auto [end, unused] =
      std::mismatch(data.begin(), data.end(), resolved.begin(), resolved.end());
  return end == data.end() && resolved != data;
}

}  // namespace

CenterLive::CenterLive(sessions::Store& store, std::chrono::milliseconds idle)
    : store_(store),
      idle_(idle),
      directory_(fs::path(store.config()->at("dataDir").get<std::string>()) / "center-live-cache" /
                 uuid4_hex()) {
  sweep_earlier_runs();
}

CenterLive::~CenterLive() { close(); }

FfmpegCommand CenterLive::command() const {
  // The capture's address carries its key, which lets anyone read the
  // camera.
  PrivateFfmpegInput input =
      private_ffmpeg_input(store_.capture->url(), "http,tcp", {{"rw_timeout", "15000000"}});
  std::vector<std::string> argv{store_.binary(), "-hide_banner", "-loglevel",
                                "error",         "-nostdin",     "-y"};
  argv.insert(argv.end(), input.arguments.begin(), input.arguments.end());
  argv.insert(argv.end(), {"-map",
                           "0:v:0",
                           "-an",
                           "-c:v",
                           "copy",
                           "-f",
                           "hls",
                           "-hls_time",
                           "1",
                           "-hls_list_size",
                           "8",
                           "-hls_delete_threshold",
                           "3",
                           "-hls_start_number_source",
                           "epoch",
                           "-hls_flags",
                           "delete_segments+independent_segments+temp_file",
                           "-hls_segment_filename",
                           (directory_ / "part-%010d.ts").string(),
                           (directory_ / "live.m3u8").string()});
  return {std::move(argv), std::move(input.list)};
}

bool CenterLive::folder_safe() const { return safe_folder(directory_, store_.data); }

void CenterLive::ensure() {
  platform::LockGuard guard(lock_);
  if (stopping_) throw ApiError(503, "El vivo del Centro se está cerrando.");
  // Its copy is being ended outside the lock, and still writes the folder.
  if (ending_) throw ApiError(503, "El vivo del Centro se está reiniciando; vuelve a pedirlo.");
  used_ = monotonic_now();
  if (!proc_ || !proc_->running()) {
    // One that ended by itself: nothing to wait for.
    proc_.reset();
    if (folder_safe()) sweep(directory_);
    fs::create_directories(directory_);
    if (!folder_safe()) throw ApiError(403, "Caché de video no válida.");
    platform::SpawnOptions options;
    options.out = platform::Redirect::null();
    options.err = platform::Redirect::null();
    FfmpegCommand copy = command();
    options.private_input = std::move(copy.private_input);
    proc_ = platform::Process::spawn(copy.argv, options);
  }
  if (!watcher_.joinable()) watcher_ = BoundedThread([this] { watch(); });
}

void CenterLive::serve(std::string_view name, const std::function<bool()>& valid,
                       const FileAnswer& answer) {
  const std::string text(name);
  if (text != "live.m3u8" && !std::regex_match(text, segment_name())) {
    throw ApiError(404, "Fragmento no disponible.");
  }
  if (!valid()) throw ApiError(403, "Permiso de transmisión retirado.");
  ensure();
  const fs::path file = directory_ / text;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(file, error))) {
    throw ApiError(409, "Preparando video fluido; espera los primeros fragmentos.");
  }
  if (!valid()) throw ApiError(403, "Permiso de transmisión retirado.");
  answer(file, text.ends_with(".m3u8") ? "application/vnd.apple.mpegurl" : "video/mp2t", valid);
}

bool CenterLive::stop_process() {
  std::optional<platform::Process> taken;
  {
    platform::LockGuard guard(lock_);
    if (ending_) return true;
    taken = std::move(proc_);
    proc_.reset();
    ending_ = true;
  }
  // Ended without the lock, which the Center's requests need.
  bool ended = true;
  if (taken && taken->running()) {
    taken->terminate();
    if (!taken->wait_for(kStopWait)) {
      taken->kill();
      ended = taken->wait_for(kStopWait).has_value();
    }
  }
  platform::LockGuard guard(lock_);
  ending_ = false;
  if (ended && folder_safe()) sweep(directory_);
  return ended;
}

void CenterLive::sweep(const fs::path& folder) const {
  // No ffmpeg writes there any more: every stream file goes, however new.
  platform::sweep_temporaries(folder, std::chrono::seconds(0), stream_file);
}

// Folders of earlier runs of the table server, at its start: their stream
// files go and, once empty, the folders too.
void CenterLive::sweep_earlier_runs() {
  const fs::path cache = directory_.parent_path();
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(cache, error)) {
    const fs::path folder = entry.path();
    if (folder == directory_ || !run_folder(folder.filename().string())) continue;
    if (!safe_folder(folder, store_.data)) continue;
    sweep(folder);
    std::error_code kept;
    if (fs::is_empty(folder, kept) && !kept) fs::remove(folder, kept);
  }
}

void CenterLive::watch() {
  while (true) {
    {
      platform::UniqueLock guard(stop_mutex_);
      if (stop_wake_.wait_for(guard, kWatchPeriod, [this] { return stopping_.load(); })) return;
    }
    const double idle = std::chrono::duration<double>(idle_).count();
    if (monotonic_now() - used_ > idle && !stop_process()) {
      // It keeps its rhythm: the next round tries again.
      log_problem("vivo del Centro", "ffmpeg no terminó tras kill");
    }
  }
}

void CenterLive::close() {
  {
    platform::LockGuard guard(stop_mutex_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  stop_process();
  // The watcher wakes at once; past this bounded wait, one still busy ends
  // on its own, and the CenterLive's end waits for it.
  watcher_.join_within(kStopWait);
}

}  // namespace zivora::table_lease
