/*
 * Runs a loop that turns the sealed snapshot in the support folder into error reports and sends
 * them. Each pass decrypts the snapshot, may prepare an automatic report from it, talks to the
 * network when its pause is over, and ends with housekeeping. A failed pass is swallowed and only
 * pushes the next network attempt further away. The worker lock keeps passes of two processes
 * apart, and an entry with the stop name in the folder ends the passes and frees that lock while
 * the process lives on. A stop signal sets a flag under the mutex and wakes the sleeping loop,
 * which then returns.
 */
#include "services/support_watch/support_watch.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "base/program/command_line.h"
#include "base/program/config.h"
#include "common/clock.h"
#include "common/exit_request.h"
#include "common/file_bytes.h"
#include "contract/identity/file_lock.h"
#include "contract/identity/windows_identity.h"
#include "platform/stop_signals.h"
#include "shared/support/support_diagnostics.h"

namespace zivora::support_watch {
namespace fs = std::filesystem;

namespace {

// Ages and pauses here are in seconds.
constexpr double kCriticalAge = 120;
// Used twice: as the age past which a snapshot counts as stale, and as the time the watch must
// have run before staleness is considered.
constexpr double kStaleSnapshot = 60;
constexpr double kNetworkPause = 30;
constexpr double kFirstBackoff = 5;
constexpr double kLongestBackoff = 900;
constexpr const char* kHeartbeatMissing = "diagnostic_heartbeat_missing";
constexpr const char* kAutomaticDescription = "Error crítico detectado por supervisor.";
constexpr const char* kUsage =
    "usage: KorvaneZivoraZ9Q --service support-watch [-h] [--config CONFIG] [--once]";
constexpr const char* kHelp =
    "\n\noptions:\n  -h, --help       show this help message and exit\n"
    "  --config CONFIG\n  --once           run one pass and end\n";

// The owner the component reads in support-watch: the configuration, the
// data folder and what this pass's snapshot says of the table.
class PassOwner final : public support::SupportOwner {
 public:
  // Keeps references only, so the configuration, path and snapshot must outlive this object and
  // whatever component uses it.
  PassOwner(const json::Value& config, const fs::path& data, const json::Value& snapshot)
      : config_(config), data_(data), snapshot_(snapshot) {}

  json::Value config() const override { return config_; }
  fs::path data() const override { return data_; }
  std::optional<std::string> installation_id() const override {
    if (!snapshot_.is_object()) return std::nullopt;
    const auto found = snapshot_.find("installationId");
    if (found == snapshot_.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }
  bool has_performance() const override { return true; }
  json::Value performance_snapshot() const override { return snapshot_; }
  std::vector<json::Value> held_tokens() const override {
    const fs::path database = data_ / "zud.avorir";
    std::error_code error;
    // The error_code form does not throw, so a table without a database yields no tokens instead
    // of failing the pass.
    if (!fs::is_regular_file(database, error)) return {};
    sqlite::Connection db = sqlite::Connection::open(database, {.read_only = true});
    return support::tokens_in_table_database(db, unix_now());
  }

 private:
  const json::Value& config_;
  const fs::path& data_;
  const json::Value& snapshot_;
};

// The event code an automatic report is asked for: a stale snapshot before
// the last recent critical event, none when neither.
std::optional<json::Value> trigger(const json::Value& snapshot, double now, bool may_be_stale) {
  // Later matches overwrite earlier ones, so array order decides, not the time. At now = 1000,
  // critical events at 870, 890 and 950 have ages 130, 110 and 50: the first is too old and the
  // one at 950 wins.
  std::optional<json::Value> chosen;
  for (const json::Value& event : snapshot.value("events", json::Value::array())) {
    if (event.value("severity", json::Value()) != "critical") continue;
    if (now - event.value("at", json::Value(0)).get<double>() < kCriticalAge) chosen = event;
  }
  if (may_be_stale &&
      now - snapshot.value("collectedAt", json::Value(0)).get<double>() > kStaleSnapshot) {
    chosen = json::Value{{"code", kHeartbeatMissing}};
  }
  if (!chosen) return std::nullopt;
  // A critical event without a code throws here, which ends the pass as a failure.
  return chosen->at("code");
}

// The support folder; its parent, the data folder, must exist.
// The data folder too, before the table's first start has made it.
void make_folder(const fs::path& directory) { fs::create_directories(directory); }

}  // namespace

std::optional<json::Value> load_snapshot(const fs::path& directory,
                                         const identity::Protector& protector) {
  const fs::path path = directory / kSnapshotFile;
  const fs::file_status status = fs::symlink_status(path);
  // The status does not follow links, so a link in the snapshot's place is refused like a missing
  // file, and the size is asked only of a regular file. Malformed content throws instead of giving
  // nothing.
  if (!fs::is_regular_file(status) || fs::file_size(path) > kSnapshotLimit) return std::nullopt;
  const json::Value sealed = json::Value::parse(read_file_bytes(path));
  return json::Value::parse(protector(sealed.at("encrypted").get<std::string>(), true));
}

SupportWatch::SupportWatch(json::Value config, WatchOptions options)
    : config_(std::move(config)),
      data_(config_.at("dataDir").get<std::string>()),
      directory_(data_ / "support"),
      options_(std::move(options)),
      profile_(options_.profile ? *options_.profile : support::profile()),
      started_(monotonic()) {
  if (!options_.protector) {
    options_.protector = [](std::string_view value, bool decode) {
      return identity::protect(value, decode);
    };
  }
}

double SupportWatch::now() const { return options_.clock ? options_.clock() : unix_now(); }

double SupportWatch::monotonic() const {
  return options_.monotonic ? options_.monotonic() : monotonic_now();
}

void SupportWatch::pass() {
  try {
    step();
  } catch (const std::exception&) {
    // Nothing is printed: a failed delivery is already on its report, and
    // every other failure is tried again at the next pass.
    backoff_ = std::min(backoff_ * 2, kLongestBackoff);
    // The backoff delays only the network block of step(); reports are still prepared in the
    // meantime. From 5 s, successive failures give 10, 20, 40, 80, 160, 320, 640 and then 900 s. A
    // failure before the network block counts too.
    next_network_ = monotonic() + backoff_;
  }
}

void SupportWatch::step() {
  const std::optional<json::Value> snapshot = load_snapshot(directory_, options_.protector);
  // Ends the pass without an error, so the backoff stays as it is, but delivery and housekeeping
  // are skipped as well.
  if (!snapshot || !json::truthy(*snapshot)) return;
  const PassOwner owner(config_, data_, *snapshot);
  support::SupportDiagnostics component(
      owner,
      {.protector = options_.protector, .clock = options_.clock, .profile = options_.profile});
  if (component.settings().at("mode") == "automatic") {
    // Measured on the monotonic clock from construction, so an old snapshot found at startup is
    // not reported until the watch has run for 60 s.
    const bool may_be_stale = monotonic() - started_ >= kStaleSnapshot;
    if (const auto code = trigger(*snapshot, now(), may_be_stale)) {
      component.prepare({{"kind", "performance"},
                         {"description", kAutomaticDescription},
                         {"errorCode", *code},
                         {"critical", true}},
                        true);
    }
  }
  if (profile_ && monotonic() >= next_network_) {
    const identity::WindowsIdentity identity(data_ / "identity");
    // A snapshot without an installation id throws here, before anything is delivered.
    support::DiagnosticTransport transport(
        *profile_, snapshot->at("installationId").get<std::string>(), identity, options_.timeouts);
    component.deliver(transport);
    component.sync_status(transport);
    backoff_ = kFirstBackoff;
    // Counted from the end of the exchange, so a slow delivery does not shorten the pause. Reached
    // only when both calls succeeded.
    next_network_ = monotonic() + kNetworkPause;
  }
  component.housekeeping();
}

bool SupportWatch::stop_requested() const {
  // Any entry of that name, a folder or a link included.
  return fs::symlink_status(directory_ / kWorkerStop).type() != fs::file_type::not_found;
}

void SupportWatch::once() {
  // Must come before the lock, whose file lies in this folder.
  make_folder(directory_);
  const auto lock =
      identity::single_instance_lock(directory_ / kWorkerLock, std::chrono::seconds(0),
                                     "El envío de soporte de esta mesa ya está en marcha");
  // The lock is held until the pass ends. A failure to take it reaches the caller, while a failure
  // inside the pass does not.
  if (!stop_requested()) pass();
}

void SupportWatch::run() {
  while (!stopping()) {
    try {
      // Once work() has returned because of the stop file, this loop keeps polling and resumes
      // when the file is gone.
      if (!stop_requested()) work();
    } catch (const std::exception&) {
      // A held lock, a folder that cannot be made or read: the next
      // attempt after the pause.
    }
    if (!stopping()) wait();
  }
}

void SupportWatch::work() {
  make_folder(directory_);
  // Held only while passes run, so that a copy started by hand while the
  // stop file exists finds the stop file rather than a held lock.
  const auto lock = identity::file_lock(directory_ / kWorkerLock, std::chrono::seconds(0));
  while (!stopping() && !stop_requested()) {
    pass();
    if (!stopping()) wait();
  }
}

void SupportWatch::stop() {
  {
    const platform::LockGuard guard(mutex_);
    // Set under the mutex that wait() holds while testing the flag; otherwise the notification
    // could fall between that test and the sleep and be lost.
    stopping_ = true;
  }
  wake_.notify_all();
}

bool SupportWatch::stopping() const {
  const platform::LockGuard guard(mutex_);
  return stopping_;
}

void SupportWatch::wait() {
  platform::UniqueLock guard(mutex_);
  // The predicate is tested before sleeping, so a stop requested earlier returns at once, and a
  // spurious wakeup does not cut the pause short.
  wake_.wait_for(guard, options_.pause, [this]() REQUIRES(mutex_) { return stopping_; });
}

void main() {
  platform::StopSignals stop_signals;  // before any thread
  static constexpr std::array<program::LongOption, 2> kOptions = {
      {{"--config"}, {"--once", false}}};
  const auto& arguments = program::command_line();
  std::map<std::string, std::string> values =
      program::parse_long_options(arguments, kOptions, kUsage, kHelp);
  const fs::path config_path = values.contains("--config") ? fs::path(values["--config"])
                                                           : program::default_config(arguments);
  SupportWatch watch(program::load_config(config_path));
  stop_signals.watch([&watch] { watch.stop(); });
  std::exception_ptr failure;
  try {
    if (values.contains("--once"))
      watch.once();
    else
      watch.run();
  } catch (...) {
    // Kept until the signal callback is removed: it refers to watch, which is destroyed when this
    // function is left, by return or by exception.
    failure = std::current_exception();
  }
  stop_signals.unwatch();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zivora::support_watch
