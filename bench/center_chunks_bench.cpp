// The Center's WebM chunk worker beside a live recording of a test stream
// at the capture's own settings (1280x720 at 30 fps) with the real ffmpeg:
//  - transcode: the worker's time per chunk while it catches up on the
//    window (chunk after chunk, less its 0.15 s pause between passes)
//    against the same ffmpeg command run directly on the same parts, one
//    run after another while the worker catches up, so that both meet the
//    same load of a shared machine; the ratio should stay at or below 1.1.
//    Beside it, the processor time per chunk of the worker's transcodes
//    against that of the direct runs, which a machine's load barely moves;
//  - real-time factor: the chunk command's time over the length of the
//    part it encodes, and the worker's (its pause included). Above 1 the
//    worker falls behind the recording, its newest-first run never grows
//    and the Center's copy never holds a quick replay; on a quiet machine
//    it should stay at or below 0.5, to leave room for a busy table PC;
//  - lag: from the moment a part's index line appears until its chunk is
//    listed in the manifest, while the worker keeps up (median and worst;
//    the Center gives up on a table whose buffer lags 10 s).
//
// Usage: center_chunks_bench [seconds of steady recording, default 40]
// run-all: 20
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "assembly/sessions/store.h"
#include "common/clock.h"
#include "common/json.h"
#include "goal_line.h"
#include "platform/mutex.h"
#include "services/table/table_lease/broadcast_buffer.h"
#include "services/table/table_lease/center_capture.h"
#include "support/temp_dir.h"
#include "support/ts_source.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::json::Value;

double cpu_seconds(const rusage& usage) {
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// User and system time of the children waited for so far.
double children_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return cpu_seconds(usage);
}

// One direct run of the chunk command: whether it succeeded, the time it
// took, the processor time of the process it was, and whether it was
// waited for while the worker was still catching up.
struct Run {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;
  bool while_catching_up = false;
};

// Starts `argv` with its output dropped; -1 when it cannot start.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int steady_seconds = argc > 1 ? std::atoi(argv[1]) : 40;
  zivora::testing::TempDir temp;
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  zivora::testing::TsSource stream("ffmpeg", "1280x720", 30);
  zivora::sessions::StoreOptions options;
  options.center_components = [](zivora::sessions::Store& store) {
    store.center_capture = std::make_unique<zivora::table_lease::CenterCapture>(store);
  };
  zivora::sessions::Store store(Value{{"dataDir", (temp.path() / "data").string()},
                                      {"tableId", "mesa-01"},
                                      {"minimumFreeMB", 1}},
                                std::move(options));
  store.set_capture_address([&] { return stream.url(); });
  auto& leases = *zivora::table_lease::CenterCapture::of(store);

  const double now = zivora::unix_now();
  store.db([&](zivora::sqlite::Connection& c) {
    c.execute(
        "INSERT INTO broadcast_grants(id,name,table_id,token_hash,created,expires) "
        "VALUES(?,?,?,?,?,?)",
        "g1", "Centro", "mesa-01", "hash", now, now + 3600);
  });
  leases.permit({{"id", "g1"}, {"allowed", true}});
  const Value grant = {{"id", "g1"}, {"table_id", "mesa-01"}, {"expires", now + 3600}};
  leases.acquire(grant);
  const std::string sid = leases.current()->at("id").get<std::string>();

  // Let a window of parts gather, then time the worker catching up on it.
  std::cerr << "recording 24 s before the first warm...\n";
  // The Center renews its lease every 3 s, or the recording ends with it.
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(3s);
    leases.acquire(grant);
  }
  const Value window = store.segments(sid);
  const std::size_t backlog = window.size();
  // The direct runs take the window's newest parts in turn, while the
  // worker catches up on the same window.
  std::vector<std::vector<std::string>> direct_commands;
  std::vector<double> lengths;
  for (std::size_t i = backlog > 8 ? backlog - 8 : 0; i < backlog; ++i) {
    lengths.push_back(window[i].at("end").get<double>() - window[i].at("start").get<double>());
    direct_commands.push_back(zivora::table_lease::chunk_command(
        store.binary(), store.media(sid) / window[i].at("file").get<std::string>(),
        temp.path() / ("direct-" + std::to_string(i) + ".webm")));
  }
  // A direct run is waited for under `reaping` and counted as the worker's
  // or not by `catching_up`, which ends under it too: the processor time of
  // the children waited for until then is exactly the worker's and that of
  // the direct runs marked so.
  zivora::platform::Mutex reaping;
  bool catching_up = true;  // under `reaping`
  std::vector<Run> direct;  // the direct runs' thread's until it is joined
  const double cpu_before = children_cpu_seconds();
  std::thread direct_runs([&] {
    for (std::size_t n = 0;; ++n) {
      {
        const zivora::platform::LockGuard hold(reaping);
        if (!catching_up) return;
      }
      const auto begun = std::chrono::steady_clock::now();
      const pid_t pid = start(direct_commands[n % direct_commands.size()]);
      if (pid < 0) return;
      siginfo_t ended{};
      while (waitid(P_PID, id_t(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      Run run;
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
      const zivora::platform::LockGuard hold(reaping);
      int status = 0;
      rusage usage{};
      while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      run.cpu = cpu_seconds(usage);
      run.while_catching_up = catching_up;
      direct.push_back(run);
    }
  });
  zivora::table_lease::BroadcastBuffer buffer(store);
  const double warmed = zivora::monotonic_now();
  // Chunks made so far, whether or not they join the ready run.
  std::set<std::string> made;
  double caught_up = warmed;
  double renewed = warmed;
  while (made.size() < backlog && zivora::monotonic_now() - warmed < 120) {
    if (zivora::monotonic_now() - renewed > 3) {
      leases.acquire(grant);
      renewed = zivora::monotonic_now();
    }
    buffer.warm(grant);
    const Value manifest = buffer.manifest(grant);
    for (const Value& chunk : manifest.at("segments")) {
      if (made.insert(chunk.at("key").get<std::string>()).second) {
        caught_up = zivora::monotonic_now();
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  double worker_cpu = 0;
  {
    const zivora::platform::LockGuard hold(reaping);
    catching_up = false;
    worker_cpu = children_cpu_seconds() - cpu_before;
  }
  direct_runs.join();
  // Every child waited for meanwhile was a transcode of the worker or a
  // direct run.
  for (const Run& run : direct) {
    if (run.while_catching_up) worker_cpu -= run.cpu;
  }
  const std::size_t listed = made.size();
  const double per_chunk = (caught_up - warmed) / std::max<std::size_t>(listed, 1) - 0.15;

  // Lag while the worker keeps up with the recording.
  // Chunk key -> when its part was first listed; -1 for parts listed
  // before the steady run.
  std::map<std::string, double> indexed;
  for (const auto& [key, part] : zivora::table_lease::chunk_window(sid, store.segments(sid))) {
    indexed.emplace(key, -1);
  }
  std::vector<double> lags;
  std::map<std::string, bool> seen;
  const double steady_end = zivora::monotonic_now() + steady_seconds;
  double last_warm = 0;
  while (zivora::monotonic_now() < steady_end) {
    const double t = zivora::monotonic_now();
    if (t - last_warm > 3) {
      leases.acquire(grant);
      buffer.warm(grant);
      last_warm = t;
    }
    for (const auto& [key, part] : zivora::table_lease::chunk_window(sid, store.segments(sid))) {
      indexed.emplace(key, t);
    }
    const Value manifest = buffer.manifest(grant);
    for (const Value& chunk : manifest.at("segments")) {
      const std::string key = chunk.at("key").get<std::string>();
      const auto found = indexed.find(key);
      if (found != indexed.end() && found->second >= 0 && !seen[key]) {
        lags.push_back(t - found->second);
      }
      seen[key] = true;
    }
    std::this_thread::sleep_for(20ms);
  }

  const std::string failure = buffer.failure();
  buffer.close();
  std::vector<double> direct_seconds;
  double direct_cpu = 0;
  for (const Run& run : direct) {
    if (!run.ok) continue;
    direct_seconds.push_back(run.seconds);
    direct_cpu += run.cpu;
  }
  const double cpu_per_run =
      direct_seconds.empty() ? 0 : direct_cpu / static_cast<double>(direct_seconds.size());
  const double worker_cpu_per_chunk =
      worker_cpu / static_cast<double>(std::max<std::size_t>(listed, 1));
  store.close(sid, "fin");

  const double direct_median = median(direct_seconds);
  const double part_length = median(lengths);
  std::cout << "load average at start: " << load << "\n"
            << "parts caught up: " << listed << " of " << backlog << "\n"
            << "worker per chunk (less the pass pause): " << per_chunk * 1000 << " ms\n"
            << "ffmpeg run directly meanwhile (median of " << direct_seconds.size()
            << "): " << direct_median * 1000 << " ms\n"
            << "ratio: " << (direct_median > 0 ? per_chunk / direct_median : 0)
            << " (target <= 1.1); processor time per chunk: worker " << worker_cpu_per_chunk
            << " s, direct " << cpu_per_run << " s, ratio "
            << (cpu_per_run > 0 ? worker_cpu_per_chunk / cpu_per_run : 0) << "\n"
            << "real-time factor, 1280x720 at 30 fps, parts of " << part_length << " s: ffmpeg "
            << (part_length > 0 ? direct_median / part_length : 0) << ", worker "
            << (part_length > 0 ? (per_chunk + 0.15) / part_length : 0)
            << " (target <= 0.5; above 1 the worker falls behind)\n"
            << "CPU of one direct run: " << cpu_per_run << " s, "
            << (part_length > 0 ? cpu_per_run / part_length : 0) << " s per second of video\n"
            << "index line to manifest, " << lags.size() << " parts: median " << median(lags)
            << " s, worst " << (lags.empty() ? 0 : *std::max_element(lags.begin(), lags.end()))
            << " s (the Center's limit is 10 s)\n"
            << "worker failure: \"" << failure << "\"\n";
  const double unmeasured = std::numeric_limits<double>::quiet_NaN();
  zivora::bench::goal_at_most("center.chunk_worker_over_ffmpeg",
                              direct_median > 0 ? per_chunk / direct_median : unmeasured, 1.1);
  zivora::bench::goal_at_most("center.chunk_worker_real_time_factor",
                              part_length > 0 ? (per_chunk + 0.15) / part_length : unmeasured, 0.5);
  return 0;
}
