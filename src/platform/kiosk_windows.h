#pragma once
// The kiosk browser's process and its windows.
//
// A process is named for good by its identity: pid, start time (ticks since
// boot, /proc/<pid>/stat field 22) and executable path. With a display
// (DISPLAY set and reachable) a process's windows are the viewable top-level
// windows whose _NET_WM_PID is the process, asked to close with
// WM_DELETE_WINDOW; without one a live process stands for its one window,
// asked to close with SIGTERM.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zivora::platform {

class Process;

struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  std::string path;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a live process whose executable's file name equals
// `expected` (ignoring case); nullopt otherwise.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid, const std::string& expected);

// The process's windows, in the display's order (see above).
std::vector<unsigned long> window_handles(std::uint32_t pid);

// Asks each window of the list to close; true when at least one request
// was delivered.
bool request_close(std::uint32_t pid, const std::vector<unsigned long>& windows);

// Kills the process with SIGKILL through a descriptor held on it, after
// checking again while holding it that it is still `identity`. True when
// the signal was sent.
bool kill_identified(const ProcessIdentity& identity, const std::string& expected);

// What of this account keeps the kiosk browser (Chromium) from starting, in
// a phrase to show: running as root, for which it refuses to start without
// its sandbox, or a temporary folder (TMPDIR, else /tmp) it cannot write,
// where it makes its sockets. Empty when neither holds.
std::string browser_start_obstacle();

// Shows an error box titled `caption` when a display is available (zenity),
// and waits for it to be closed. The caller writes standard error itself.
void show_error_box(const std::string& caption, const std::string& message);

// A notice titled `caption` shown while the program waits, in a window of
// its own when `window` is set and a display is available (zenity), on
// standard output otherwise; the window closes when the notice ends.
class Notice {
 public:
  Notice(const std::string& caption, const std::string& message, bool window);
  ~Notice();
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

 private:
  std::unique_ptr<Process> window_;
};

}  // namespace zivora::platform
