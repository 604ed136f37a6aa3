/*
 * Joins what the request threads report with figures read from the store, and writes both as one
 * document from a background thread. heartbeat and transition leave their data under lock_; emit
 * copies it there and writes with that lock released. wake_mutex_ guards just the flags that steer
 * run, so neither caller waits for a write to finish. The constructor deals with the previous file
 * before it starts the thread, because the first publication goes to the same path.
 */
#include "services/table/supervisor_probe/probe.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/random.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "platform/temporary_files.h"
#include "shared/supervisor/evidence.h"
#include "shared/supervisor/signals.h"
#include "table/perf/performance_monitor.h"

namespace zivora::supervisor_probe {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fifteen characters, the most Linux takes for a thread name; with a longer one pthread_setname_np
// fails and the name is not set.
constexpr const char* kThreadName = "hp-diagnostic-o";
constexpr std::uintmax_t kMaxPrevious = 65536;
constexpr std::size_t kActions = 20;
constexpr auto kShortestGap = 500ms;
constexpr auto kLongestGap = 5s;

double seconds(perf::Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

bool archive_name(std::string_view name) {
  constexpr std::string_view kPrefix = "previous-signals-";
  constexpr std::string_view kSuffix = ".protected";
  // The exact length, 17 + 32 + 10 = 59, is tested first, so prefix and suffix cannot overlap and
  // run_name gets just the 32 characters between them.
  return name.size() == kPrefix.size() + 32 + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix) && supervisor::run_name(name.substr(kPrefix.size(), 32));
}

Probe::Probe(sessions::Store& store, identity::Protector protector)
    : store_(store), protector_(std::move(protector)) {
  root_ = supervisor::safe_directory(supervisor::evidence_folder(store_.data));
  // The table writes here too, with or without a supervisor running to
  // sweep the folder.
  platform::sweep_temporaries(root_);
  // Pruned before the quota is measured below, so archives dropped here no longer count towards
  // it.
  supervisor::keep_newest(root_, archive_name, supervisor::kKeptOlder);
  const fs::path previous = root_ / supervisor::kSignalsFile;
  // symlink_status does not follow a link, so a link is refused instead of its target being
  // archived. A missing file, as on a first start, matches neither branch.
  const fs::file_type type = fs::symlink_status(previous).type();
  if (type == fs::file_type::symlink) throw InvalidValue(kUnsafePreviousSignal);
  if (type == fs::file_type::regular) {
    if (fs::file_size(previous) > kMaxPrevious ||
        supervisor::Evidence::reader(root_).used() > supervisor::kEvidenceQuota)
      throw OsError(kArchiveQuota);
    // The bytes are copied as they stand, without being opened by the protector. The fresh
    // 32-digit id gives a name that archive_name accepts, so a later start can prune it.
    identity::atomic_text(root_ / ("previous-signals-" + uuid4_hex() + ".protected"),
                          read_file_bytes(previous));
  }
  // Started last: a throw further up leaves no running thread behind, and run finds root_ already
  // set.
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), kThreadName);
}

Probe::~Probe() {
  stop_thread();
  if (thread_.joinable()) thread_.join();
}

json::Value Probe::heartbeat(const json::Value& signals) {
  json::Value clean = supervisor::clean_signals(signals);
  // emit fills this key from actions_, so the page's own value is dropped.
  clean.erase("transitions");
  platform::LockGuard guard(lock_);
  ui_ = std::move(clean);
  ui_at_ = perf::Clock::now();
  return {{"received", true}};
}

json::Value Probe::transition(const json::Value& body) {
  const json::Value kind = body.is_object() ? body.value("kind", json::Value()) : json::Value();
  if (!kind.is_string() || !supervisor::transition_kind(kind.get<std::string>()))
    return {{"received", false}};
  {
    platform::LockGuard guard(lock_);
    actions_.push_back({{"kind", kind}, {"at", unix_now()}});
    while (actions_.size() > kActions) actions_.pop_front();
  }
  {
    // The flag is set under the mutex run waits with, so the wake-up cannot fall between its test
    // and its sleep. lock_ is already released; the two are not held together.
    platform::LockGuard guard(wake_mutex_);
    changed_ = true;
  }
  wake_.notify_all();
  return {{"received", true}};
}

void Probe::stop_thread() {
  {
    platform::LockGuard guard(wake_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

std::optional<std::string> Probe::error() const {
  platform::LockGuard guard(lock_);
  return error_;
}

void Probe::emit() {
  const perf::Clock::time_point now = perf::Clock::now();
  const perf::CaptureFigures capture = perf::capture_figures(store_.capture.get());
  json::Value roles = {{"application", static_cast<int>(::getpid())}};
  json::Value camera = json::Value::object();
  if (capture.holds_process) {
    roles["capture"] = capture.pid;
    camera["running"] = capture.running;
    // A default time point means no frame time is known, so the age is left out. now was read
    // before the figures, so a frame arriving in between would give a negative age, such as -0.02,
    // which becomes 0.
    if (capture.last_frame != perf::Clock::time_point{})
      camera["byteAgeSeconds"] = std::max(0.0, seconds(now - capture.last_frame));
  }
  const sessions::Store::RecorderFigures recorders = store_.recorder_figures();
  if (!recorders.pids.empty()) roles["recorder"] = recorders.pids.front();

  json::Value document;
  {
    platform::LockGuard guard(lock_);
    document = ui_;
    if (ui_at_) document["uiHeartbeatAgeSeconds"] = std::max(0.0, seconds(now - *ui_at_));
    json::Value transitions = json::Value::array();
    for (const json::Value& action : actions_) transitions.push_back(action);
    document["transitions"] = std::move(transitions);
  }
  document["capture"] = std::move(camera);
  document["roles"] = std::move(roles);
  supervisor::publish(root_ / supervisor::kSignalsFile, document, protector_);
}

void Probe::run() {
  std::optional<perf::Clock::time_point> last_attempt;
  platform::UniqueLock wait(wake_mutex_);
  while (!stop_ && !store_.stopping) {
    // Cleared before the publication, so a transition that arrives after emit has copied actions_
    // stays marked and brings another round instead of waiting out the long gap.
    changed_ = false;
    if (last_attempt) {
      // This wait ends early for a stop but not for a transition. After an attempt finished at
      // 10.0 s, a transition at 10.1 s goes out at 10.5 s; with none, the next round comes at
      // about 15 s.
      wake_.wait_until(wait, *last_attempt + kShortestGap,
                       [this]() REQUIRES(wake_mutex_) { return stop_; });
      if (stop_) break;
    }
    wait.unlock();
    std::optional<std::string> failure;
    try {
      emit();
    } catch (const std::exception&) {
      failure = kSignalUnavailable;
    }
    {
      platform::LockGuard guard(lock_);
      error_ = failure;
    }
    // Taken after failed attempts too, so a failing write is retried no faster than a working one.
    last_attempt = perf::Clock::now();
    wait.lock();
    wake_.wait_for(wait, kLongestGap, [this]() REQUIRES(wake_mutex_) { return stop_ || changed_; });
  }
}

std::unique_ptr<store::DiagnosticObserver> install(sessions::Store& store) {
  try {
    return std::make_unique<Probe>(store);
  } catch (const std::exception&) {
    // The table runs without an observer; the sidecar sees stale signals.
    return nullptr;
  }
}

}  // namespace zivora::supervisor_probe
