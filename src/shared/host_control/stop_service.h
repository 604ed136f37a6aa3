#pragma once
// The "stop" service: asks the running host to shut the table down in
// order and returns once the table server no longer answers and the host
// has released its lock, so that the program can be replaced or removed. A
// stop whose host does not confirm that every recording was closed ends with
// kStopUnfinished and the reason.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/host_control/host_contract.h"

namespace zivora::host_control {

inline constexpr const char* kStopUnfinished =
    "La grabación no terminó de cerrar; vuelve a intentar antes de desinstalar";

// How long the table server may keep answering: the host's wait for the
// recorder, and the main listener closing last.
inline constexpr std::chrono::milliseconds kStopPollBudget =
    kRecorderWait + std::chrono::seconds(30);

// Once the host has ended after a stop request: why it could not confirm
// that the table server closed every recording, nullopt when it confirmed.
std::optional<std::string> unclosed_recordings(const std::filesystem::path& data);

void stop_main();

// The stop service for the configuration at `config_path`; `poll_budget`
// is shortened only by tests.
void stop(const std::filesystem::path& config_path,
          std::chrono::milliseconds poll_budget = kStopPollBudget);

}  // namespace zivora::host_control
