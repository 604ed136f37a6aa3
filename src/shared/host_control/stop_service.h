#pragma once
// The "stop" service: asks the running host to shut the table down in
// order and returns once the table server no longer answers and the host
// has released its lock, so that the program can be replaced or removed. A
// stop whose host does not confirm that every recording was closed, or that
// finds a recording live (one nobody closed after a host or server was
// killed outright, or one a crash interrupted that stays so), ends with
// kStopUnfinished and the reason.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/host_control/host_contract.h"

namespace zivora::host_control {

inline constexpr const char* kStopUnfinished =
    "La grabación no terminó de cerrar; vuelve a intentar antes de desinstalar";

// A host still starting after the longest a start takes (kHostStartWait).
inline constexpr const char* kHostStarting =
    "La mesa sigue iniciando; vuelve a intentar en unos momentos";

// How long the table server may keep answering: the host's wait for the
// recorder, and the main listener closing last.
inline constexpr std::chrono::milliseconds kStopPollBudget =
    kRecorderWait + std::chrono::seconds(30);

// How long the stop waits for the host's lock once the server is quiet.
inline constexpr std::chrono::milliseconds kLockWait = std::chrono::seconds(35);

// A session of the table database that is still live, and its status.
struct LiveRecording {
  std::string id;
  std::string status;
};

// The sessions of the table database in the data folder that are live
// ("starting", "recording", "closing" or "interrupted"), oldest first:
// recordings nobody closed, whose last part the next start finds cut, or
// cut off and not resumed. None without a database. Throws sqlite::Error.
std::vector<LiveRecording> open_recordings(const std::filesystem::path& data);

// Once no table server answers and no host runs (`hosted`: whether one ran
// when the stop began): why the recordings cannot be taken as closed in
// order, nullopt when they can: when a host ran, what its shutdown left in
// its result, and every recording left live, named with its state (a
// database that cannot be read, why).
std::optional<std::string> unclosed_recordings(const std::filesystem::path& data, bool hosted);

void stop_main();

// The stop service for the configuration at `config_path`; `poll_budget`
// and `lock_wait` are shortened only by tests. A host that is starting is
// waited for and then stopped (kHostStarting past kHostStartWait). Every
// unfinished stop ends with one line: kStopUnfinished, the cause and the
// recordings left live.
void stop(const std::filesystem::path& config_path,
          std::chrono::milliseconds poll_budget = kStopPollBudget,
          std::chrono::milliseconds lock_wait = kLockWait);

}  // namespace zivora::host_control
