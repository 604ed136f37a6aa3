#pragma once
// What the host of a table installation shows the programs that stop it,
// replace it or run under it: its lock, the result its shutdown leaves, the
// time it gives the recorder to close, and the variable that names it in
// its children's environment.
#include <chrono>
#include <filesystem>

#include "common/json.h"

namespace zivora::host_control {

// The longest the table server takes to stop in order after its shutdown
// call (a live recording and two exports closing); the host waits that and a
// margin for the recorder, the stop service that and the main listener's
// close.
inline constexpr std::chrono::seconds kTableShutdownBudget{249};
inline constexpr std::chrono::seconds kRecorderWait =
    kTableShutdownBudget + std::chrono::seconds(10);

// Written by the host in the data folder at the end of its shutdown, before
// it lets go of its lock: {"closed": true} once the table server closed
// every recording and ended on its own, else {"closed": false, "reason":
// why not}. Deleted when a host starts.
inline constexpr const char* kStopResultFile = "desktop-stop-result.json";

// Names the process id of the replay service's starter in the environment
// of the processes that starter runs: the host sets it for each of its
// children, so that a table server under the host leaves the replay service
// to it and takes the host's replay service for no orphan.
inline constexpr const char* kReplayStarter = "ZIVORA_REPLAY_STARTER";

// A host holds its lock for its whole life; whoever else takes it (a
// start's sweep, a worker's proof that the host ended, another probe) lets
// go within moments.
inline constexpr std::chrono::milliseconds kSecondLook{250};

// Held by a host from its first step, beside the configuration file (its
// data folder is known only once it has read that file), until it holds
// desktop-host.lock and has deleted the stop file an earlier stop left: the
// window in which a stop would find neither a host nor a table answering
// while a table came up behind it.
inline constexpr const char* kHostStartLock = "desktop-host-start.lock";

// The longest a host's start holds it: a restore of an installation that
// was cut off, and the wait for the lock of a host that is still ending.
inline constexpr std::chrono::seconds kHostStartWait{90};

// Whether a host of the configuration at `config_path` is starting (holds
// kHostStartLock). Creates nothing: without the file no host has started.
bool host_starting(const std::filesystem::path& config_path);

// Whether a host of the installation holds its lock, desktop-host.lock of
// the data folder: held, and still held kSecondLook later, so that a probe
// meeting another's moment does not take it for a host (and start none).
// Each look takes and releases a free lock.
bool host_running(const json::Value& config);

}  // namespace zivora::host_control
