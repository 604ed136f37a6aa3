/*
 * Runs the diagnostic sidecar: every 2 seconds a pass samples the system and the known processes,
 * adds the published signals and the backend's health, classifies the row against recent ones and
 * appends it to the evidence journal. Health is polled on a thread of its own, so a slow backend
 * does not delay a pass, which just reads the latest result. The command entry point reads the
 * configuration, takes the lock, opens the journal and loops until the sample count or a stop
 * signal. It then ends the probe and closes the journal before any failure travels on.
 */
#include "shared/supervisor/supervisor.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <string_view>

#include "common/clock.h"
#include "common/file_bytes.h"
#include "common/http_client.h"
#include "contract/identity/file_lock.h"
#include "platform/errors.h"
#include "platform/process_priority.h"
#include "platform/resource_samples.h"
#include "platform/stop_signals.h"
#include "platform/volumes.h"
#include "shared/supervisor/classify.h"
#include "shared/supervisor/signals.h"

namespace zivora::supervisor {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollLimit = 750ms;
constexpr std::size_t kMaxHealthBody = 4096;
constexpr auto kPollPause = 10s;
// Polls start about 11.5 s apart at most, a 10 s pause plus a 1.5 s timeout, so a result expires
// only when the probe falls well behind.
constexpr double kProbeFreshness = 20;
// 150 rows at 2 s a pass give the classifier about five minutes to look back on.
constexpr std::size_t kHistory = 150;
constexpr double kRoleFreshness = 15;
constexpr double kFutureAge = 1e9;
constexpr std::size_t kMaxRoles = 8;
constexpr double kPassSeconds = 2;
constexpr double kShortestPause = 0.05;
constexpr std::array<std::string_view, 7> kRoleNames = {
    "application", "capture", "recorder", "replay", "gateway", "interface", "self"};

bool whole_number(const json::Value& value) { return value.is_number_integer(); }

std::uint16_t checked_port(const json::Value& port) {
  if (!whole_number(port)) throw InvalidValue(kInvalidPort);
  const std::int64_t number = port.get<std::int64_t>();
  // Compares large unsigned values in their own type, since the signed reading above cannot hold
  // those from 2^63 on.
  if (port.is_number_unsigned() && port.get<std::uint64_t>() > 65535)
    throw InvalidValue(kInvalidPort);
  if (number < 1 || number > 65535) throw InvalidValue(kInvalidPort);
  return static_cast<std::uint16_t>(number);
}

// Null means no roles. Otherwise one unknown name or one process id below 1 refuses the whole
// object, unlike the published signals, where only the bad entry is dropped.
json::Value checked_roles(const json::Value& roles) {
  if (roles.is_null()) return json::Value::object();
  if (!roles.is_object() || roles.size() > kMaxRoles) throw InvalidValue(kInvalidRoles);
  for (const auto& [name, pid] : roles.items()) {
    const bool named = std::find(kRoleNames.begin(), kRoleNames.end(), name) != kRoleNames.end();
    if (!named || !whole_number(pid) || pid.get<std::int64_t>() < 1)
      throw InvalidValue(kInvalidRoles);
  }
  return roles;
}

}  // namespace

// The port is checked in the initializer, so a probe with an invalid port never comes to exist and
// no thread needs ending.
HealthProbe::HealthProbe(const json::Value& port, std::string token)
    : port_(checked_port(port)), token_(std::move(token)) {}

HealthProbe::~HealthProbe() { close(); }

// Makes one poll and stores 1 for a healthy answer, -1 for an answer that is not healthy and 0
// when the call failed. Ordinary exceptions end here, because one leaving the polling thread would
// terminate the process.
void HealthProbe::once() {
  int result = 0;
  try {
    http::ClientRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/health";
    request.headers.add("Authorization", "Bearer " + token_);
    // The whole call: a poll limit for connecting and one for the answer.
    request.timeout = 2 * kPollLimit;
    // One byte above the accepted size, so a body of 4097 bytes still arrives and is refused by
    // the size test, while a longer one may end as a transport error. Both give -1.
    request.max_response_bytes = kMaxHealthBody + 1;
    const http::ClientResponse answer = http::fetch(request);
    if (answer.status != 200 || answer.body.size() > kMaxHealthBody) {
      result = -1;
    } else {
      const json::Value body = json::parse_strict(answer.body);
      result = body.is_object() && body.value("status", json::Value()) == "ok" ? 1 : -1;
    }
  } catch (const http::TransportError& error) {
    // A body beyond the limit was answered, just not healthily.
    result = error.kind() == http::TransportError::Kind::kTooLarge ? -1 : 0;
  } catch (const std::exception&) {
    result = 0;
  }
  // The result is stored before its time, and tick() asks for the time before the result, so a
  // fresh time does not announce a poll whose result is still to come.
  value_ = result;
  at_ = monotonic_now();
}

void HealthProbe::start() {
  thread_ = std::thread([this] {
    platform::UniqueLock guard(stop_mutex_);
    while (!stop_) {
      // The lock is released during the poll so that close() can set the flag meanwhile. The
      // predicate is tested before waiting, so a stop set during the poll skips the pause.
      guard.unlock();
      once();
      guard.lock();
      stop_wake_.wait_for(guard, kPollPause, [this]() REQUIRES(stop_mutex_) { return stop_; });
    }
  });
}

// May be called repeatedly, as the destructor does after an explicit close. The join waits for a
// poll in progress, so it can take as long as that request's timeout.
void HealthProbe::close() {
  {
    platform::LockGuard guard(stop_mutex_);
    stop_ = true;
  }
  stop_wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Maps -1 to null, 0 to false and 1 to true: false means that the poll got no usable answer, null
// that the backend answered without reporting itself healthy.
json::Value HealthProbe::value() const {
  const int value = value_;
  return value < 0 ? json::Value() : json::Value(value == 1);
}

std::optional<double> HealthProbe::at() const {
  const double at = at_;
  // 0 stands for "no poll finished yet", which keeps the initial result from being taken for a
  // measured one.
  return at == 0 ? std::nullopt : std::optional<double>(at);
}

// Throws InvalidValue for bad roles. The probe is not owned and may be null; it must outlive the
// supervisor.
Supervisor::Supervisor(Evidence& evidence, const json::Value& roles, const HealthProbe* health,
                       SupervisorOptions options)
    : evidence_(evidence),
      roles_(checked_roles(roles)),
      health_(health),
      options_(std::move(options)) {}

double Supervisor::clock() const { return options_.clock ? options_.clock() : unix_now(); }

double Supervisor::monotonic() const {
  return options_.monotonic ? options_.monotonic() : monotonic_now();
}

// Makes one row. A source that fails in a way persistence_failure accepts leaves its figure null
// or its process out, so the row is still made; other errors leave the pass.
json::Value Supervisor::tick() {
  json::Value figures = json::Value::object();
  try {
    figures = options_.sample ? options_.sample() : platform::system_sample();
  } catch (const std::exception&) {
    if (!persistence_failure(std::current_exception())) throw;
  }

  json::Value cpu = nullptr;
  const json::Value times = figures.value("cpuTimes", json::Value());
  if (times.is_array() && !times.empty()) {
    // The load is a difference between two passes, so the first has none. If idle grew by 50 and
    // the total by 200, the load is 100 * (1 - 0.25) = 75. A total that did not grow leaves it
    // null.
    if (previous_.is_array() && !previous_.empty()) {
      const double idle = times[0].get<double>() - previous_[0].get<double>();
      const double total = times[1].get<double>() - previous_[1].get<double>();
      if (total > 0) {
        const double share = std::max(0.0, std::min(100.0, 100 * (1 - idle / total)));
        cpu = std::round(share * 100) / 100;
      }
    }
    // Kept from the last successful sample, so after a failed one the next load covers the longer
    // interval.
    previous_ = times;
  }

  const std::optional<json::Value> raw = evidence_.read(evidence_.root() / kSignalsFile);
  json::Value signals = clean_signals(raw ? *raw : json::Value::object());
  double age = clock() - signals.value("at", 0.0);
  // Roles from signals at most 15 s old are merged into roles_ and stay there after the signals go
  // stale. "self" and "interface" cannot be replaced this way, as clean_signals() does not let
  // them through.
  if (age >= 0 && age <= kRoleFreshness) {
    const json::Value published = signals.value("roles", json::Value::object());
    for (const auto& [role, pid] : published.items()) roles_[role] = pid;
  }

  json::Value processes = json::Value::array();
  bool application = false;
  for (const auto& [role, pid] : roles_.items()) {
    std::optional<json::Value> found;
    try {
      found = options_.process_sample ? options_.process_sample(pid.get<int>())
                                      : platform::process_sample(pid.get<int>());
    } catch (const std::exception&) {
      if (!persistence_failure(std::current_exception())) throw;
    }
    // A process without a sample is left out of the row but keeps its role, so it is tried again
    // on the next pass. "application" counts as running only when its sample was obtained.
    if (!found || !found->is_object() || found->empty()) continue;
    json::Value entry = {{"role", role}};
    for (const auto& [key, value] : found->items()) entry[key] = value;
    processes.push_back(std::move(entry));
    application = application || role == "application";
  }
  // Signals dated in the future are emptied and given an age of 1e9 s, so they look very old, not
  // brand new. Their roles were already passed over by the age test above.
  if (age < 0) {
    signals = json::Value::object();
    age = kFutureAge;
  }

  json::Value free = nullptr;
  try {
    free = platform::volume_space(evidence_.root()).free;
  } catch (const OsError&) {
    // Unknown free space.
  }

  json::Value backend = nullptr;
  if (health_) {
    // Stays null, meaning unknown, without a probe, before its first result and once the result is
    // 20 s old.
    const std::optional<double> at = health_->at();
    if (at && monotonic() - *at < kProbeFreshness) backend = health_->value();
  }

  json::Value row = {{"at", clock()},
                     {"cpuPercent", cpu},
                     {"memoryLoadPercent", figures.value("memoryLoadPercent", json::Value())},
                     {"freeBytes", free},
                     {"processes", std::move(processes)},
                     {"applicationRunning", application},
                     {"signals", std::move(signals)},
                     {"signalAgeSeconds", age},
                     {"backendResponding", backend}};
  // Classified before the row joins the history, so the classifier gets the earlier rows apart
  // from the current one.
  row["observations"] = classify(row, history_);
  history_.push_back(row);
  while (history_.size() > kHistory) history_.pop_front();
  try {
    // A journal failure does not end the run: the row remains in the history and is returned, and
    // the error text stands until an append succeeds again.
    evidence_.append(row);
    last_error_.reset();
  } catch (const std::exception&) {
    if (!persistence_failure(std::current_exception())) throw;
    last_error_ = kPersistenceUnavailable;
  }
  return row;
}

// Closes the journal first and only then rethrows the failure, so a failed run is closed too. An
// error of the close that persistence_failure accepts is dropped and cannot hide the original
// failure.
void end_run(Evidence& evidence, const std::exception_ptr& failure) {
  try {
    evidence.close();
  } catch (const std::exception&) {
    if (!persistence_failure(std::current_exception())) throw;
  }
  if (failure) std::rethrow_exception(failure);
}

void PassPacer::begin() { started_ = monotonic_now(); }

void PassPacer::pause() {
  // Subtracts the time the pass took: after 0.4 s it rests 1.6 s, after 3 s the minimum of 0.05 s,
  // so slow passes never run without a break.
  const double rest = std::max(kShortestPause, kPassSeconds - (monotonic_now() - started_));
  platform::UniqueLock guard(mutex_);
  wake_.wait_for(guard, std::chrono::duration<double>(rest),
                 [this]() REQUIRES(mutex_) { return interrupted_; });
}

void PassPacer::interrupt() {
  {
    platform::LockGuard guard(mutex_);
    // Never reset, so an interrupt that comes between two pauses is not lost: the next pause
    // returns at once.
    interrupted_ = true;
  }
  wake_.notify_all();
}

bool PassPacer::interrupted() const {
  platform::LockGuard guard(mutex_);
  return interrupted_;
}

namespace {

json::Value read_json_file(const fs::path& path) {
  std::string text = read_file_bytes(path);
  // Drops a UTF-8 byte order mark, which some editors put at the start of a file, before the
  // strict parse.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return json::parse_strict(text);
}

struct CommandOptions {
  fs::path config;
  std::uint64_t samples = 0;
};

CommandOptions command_options(const std::vector<std::string>& arguments) {
  CommandOptions options;
  bool configured = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // An option given last, without its value, fails this test and is reported as unrecognized.
    // When an option is repeated, the last value counts.
    if ((argument == "--config" || argument == "--samples") && i + 1 < arguments.size()) {
      const std::string& value = arguments[++i];
      if (argument == "--config") {
        options.config = value;
        configured = true;
      } else {
        std::size_t used = 0;
        options.samples = std::stoull(value, &used);
        // std::stoull stops at the first character that is no digit and wraps negative numbers:
        // "5x" would pass as 5 and "-1" as the largest value. The two tests refuse them.
        if (used != value.size() || value.starts_with("-")) throw InvalidValue("--samples");
      }
    } else {
      throw InvalidValue("unrecognized argument: " + argument);
    }
  }
  if (!configured) throw InvalidValue("the following arguments are required: --config");
  return options;
}

}  // namespace

// Returns 2 for bad arguments and 0 after a completed or interrupted run. Later failures, such as
// an unreadable configuration, reach the caller as exceptions.
int command_main(const std::vector<std::string>& arguments) {
  platform::StopSignals stop_signals;  // before any thread
  CommandOptions options;
  try {
    options = command_options(arguments);
  } catch (const std::exception& error) {
    std::cerr
        << "usage: zivora-supervisor --config CONFIG [--samples N]\nzivora-supervisor: error: "
        << error.what() << std::endl;
    return 2;
  }
  const json::Value command = read_json_file(options.config);
  // The command file names a second file, the table's own configuration, which supplies the port
  // and the token for the health probe.
  const json::Value table = read_json_file(command.at("rurConfig").get<std::string>());
  const fs::path root = safe_directory(command.at("evidenceDirectory").get<std::string>());
  platform::lower_own_priority();
  const double uptime = platform::seconds_since_boot();
  // Taken before the journal opens, because opening deletes old runs and creates a new one. The
  // lock object is declared before the journal and so is destroyed after it.
  const auto lock = identity::file_lock(root / "supervisor.lock", std::chrono::seconds(0));

  Evidence evidence(root, EvidenceOptions{.uptime = uptime});
  PassPacer pacer;
  stop_signals.watch([&pacer] { pacer.interrupt(); });
  std::exception_ptr failure;
  {
    HealthProbe probe(table.at("port"), table.at("apiToken").get<std::string>());
    probe.start();
    try {
      // Roles that are no object are passed on unchanged, so that the supervisor's constructor
      // judges them. In an object, "self" is set to this process, whatever the configuration says.
      json::Value roles = command.value("roles", json::Value::object());
      if (roles.is_object()) roles["self"] = static_cast<int>(::getpid());
      Supervisor supervisor(evidence, roles, &probe);
      for (std::uint64_t pass = 0; options.samples == 0 || pass < options.samples; ++pass) {
        if (pacer.interrupted()) break;
        pacer.begin();
        supervisor.tick();
        // No rest after the last pass: --samples 3 pauses twice. With 0 the loop runs until it is
        // interrupted.
        if (pass + 1 != options.samples) pacer.pause();
      }
    } catch (...) {
      // Held back instead of thrown on, so that the probe is joined, the signal watch ended and
      // the journal closed first. end_run() rethrows it.
      failure = std::current_exception();
    }
    probe.close();
  }
  // Ends the watch while the pacer that its callback refers to still exists.
  stop_signals.unwatch();
  end_run(evidence, failure);
  return 0;
}

}  // namespace zivora::supervisor
