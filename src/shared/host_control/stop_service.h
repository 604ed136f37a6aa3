#pragma once
// The "stop" service: asks the running host to shut the table down in
// order and returns once the table server no longer answers and the host
// has released its lock, so that the program can be replaced or removed. A
// stop whose host does not confirm that every recording was closed, or that
// finds a recording nobody closed (a host or server killed outright), ends
// with kStopUnfinished and the reason.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/host_control/host_contract.h"

namespace zivora::host_control {

inline constexpr const char* kStopUnfinished =
    "La grabación no terminó de cerrar; vuelve a intentar antes de desinstalar";

// How long the table server may keep answering: the host's wait for the
// recorder, and the main listener closing last.
inline constexpr std::chrono::milliseconds kStopPollBudget =
    kRecorderWait + std::chrono::seconds(30);

// The sessions of the table database in the data folder that a table
// server left live ("starting", "recording" or "closing"), oldest first:
// recordings nobody closed, whose last part the next start finds cut. None
// without a database. Throws sqlite::Error.
std::vector<std::string> open_recordings(const std::filesystem::path& data);

// Once no table server answers and no host runs (`hosted`: whether one ran
// when the stop began): why the recordings cannot be taken as closed in
// order, nullopt when they can. A recording left live is named; else, when
// a host ran, what its shutdown left in its result counts.
std::optional<std::string> unclosed_recordings(const std::filesystem::path& data, bool hosted);

void stop_main();

// The stop service for the configuration at `config_path`; `poll_budget`
// is shortened only by tests.
void stop(const std::filesystem::path& config_path,
          std::chrono::milliseconds poll_budget = kStopPollBudget);

}  // namespace zivora::host_control
