#pragma once
// Which running processes belong to one installation, and ending one of
// them only while it is still the process that was listed.
//
// A process is owned when it runs the installation's own program with the
// installation's configuration file and one of the long-running services (a
// root), or when it runs the installation's ffmpeg and descends from an owned
// process. Nothing is ever chosen or ended by name alone.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kiosk_windows.h"

namespace zivora::install {

inline constexpr const char* kProgramName = "KorvaneZivoraZ9Q";

// The services whose processes make up a running installation.
inline constexpr std::array<std::string_view, 6> OWNED_SERVICES = {
    "host", "recorder", "replay", "gateway", "diagnostic-supervisor", "support-watch"};

// One process as the listing shows it; `executable` is empty when unreadable.
struct ProcessRow {
  int pid = 0;
  int parent = 0;
  std::string executable;
  std::vector<std::string> args;
};

// The owned rows: roots in the order of `rows`, then descendants in the
// order found. An ffmpeg descendant must lie in the program folder or be one
// of `ffmpegs`, the installation's configured or searched ffmpeg.
std::vector<ProcessRow> select_owned(const std::vector<ProcessRow>& rows,
                                     const std::filesystem::path& destination,
                                     const std::filesystem::path& config_path,
                                     const std::vector<std::filesystem::path>& ffmpegs);

// The processes of this machine that run a program of that name or an ffmpeg.
std::vector<ProcessRow> process_rows();

// The installation's running processes pinned to their identities, roots
// first; empty when nothing of it runs.
std::vector<platform::ProcessIdentity> process_snapshot(const std::filesystem::path& destination,
                                                        const std::filesystem::path& config_path);

// Ends the process only while it is still `record`; false otherwise.
bool terminate_verified(const platform::ProcessIdentity& record);

}  // namespace zivora::install
