#pragma once
// An update whose worker ended before it finished (killed, a power cut):
// the previous program put back from the installer's journal, the request
// withdrawn and the outcome recorded, so that the table can start again.
#include <filesystem>

namespace zivora::updates::worker {

inline constexpr const char* kUpdateNotCompleted =
    "No se completó la actualización. Se restauró la versión anterior.";

// For the installation of `program` set up with the configuration at
// `config_path`, whose installing.json outlived its worker: restores the
// newest journal written since that request (as "--restore-latest" does),
// then removes request.json, installing.json and worker-active.json and
// records kUpdateNotCompleted in status.json. Throws when the restore was
// refused; then nothing is withdrawn.
void recover_interrupted_update(const std::filesystem::path& config_path,
                                const std::filesystem::path& program);

}  // namespace zivora::updates::worker
