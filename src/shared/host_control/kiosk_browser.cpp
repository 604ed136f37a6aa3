/*
 * Builds the browser's command lines, and finds, records and closes the window that belongs to an
 * installation's browser profile. Registration writes the process's creation time, path and id to
 * a file, and the closing functions act on a recorded process when the live one still matches all
 * three. When the record is absent or its process has ended, the ordinary close searches the
 * running processes by profile argument, whereas the forced close gives up.
 */
#include "shared/host_control/kiosk_browser.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/case_fold.h"
#include "contract/identity/atomic_json.h"
#include "platform/errors.h"
#include "platform/process_table.h"
#include "shared/host_control/local_request.h"

namespace zivora::host_control {
namespace fs = std::filesystem;
using platform::ProcessIdentity;
using namespace std::chrono_literals;

namespace {

// A browser that still runs may show its window late on a busy computer
// (seconds, as its first start builds its profile): it is waited for as
// long as it runs, up to 20 s. One that ended is looked for by its profile
// a little longer, in case it handed its window to another instance.
constexpr int kStartedTries = 200;
constexpr auto kStartedPause = 100ms;
constexpr int kSearchTries = 8;
// Eight searches with this pause after each add about 4 s before registration fails.
constexpr auto kSearchPause = 500ms;

// Both the stored form and the form same_process compares against. A further field here needs the
// count of 3 there changed too, or no record would match.
json::Value record(const ProcessIdentity& identity) {
  return {{"created", identity.created}, {"path", identity.path}, {"pid", identity.pid}};
}

// The stored record: nullopt when the file is missing, unreadable, not JSON
// or not an object.
std::optional<json::Value> stored_record(const json::Value& config) {
  auto value = read_json(registration_path(config));
  if (value && !value->is_object()) value.reset();
  return value;
}

// Process ids are reused, so the id alone proves nothing; creation time and path must agree as
// well. The contains tests come first because reading a missing key of a const value is undefined.
bool same_process(const json::Value& stored, const ProcessIdentity& live) {
  return stored.size() == 3 && stored.contains("created") && stored.contains("path") &&
         stored.contains("pid") && stored["created"].is_number_unsigned() &&
         stored["path"].is_string() && stored["pid"].is_number_integer() && stored == record(live);
}

// Guards the conversions to a 32-bit id, which would otherwise cut a larger number down to some
// other process's id. An unsigned value too large for 64 signed bits turns negative and is refused
// too.
bool integer_pid(const json::Value& pid) {
  return pid.is_number_integer() && pid.get<std::int64_t>() >= 0 &&
         pid.get<std::int64_t>() <= 0xFFFFFFFFLL;
}

}  // namespace

std::vector<std::string> edge_command(const std::string& url, const fs::path& profile,
                                      const std::optional<std::string>& browser) {
  std::string program;
  if (browser) {
    program = *browser;
  } else {
    std::error_code error;
    // Only the default path is checked for existence; a browser given by the caller is used as it
    // stands.
    if (!fs::is_regular_file(kBrowserPath, error)) throw InvalidValue(kBrowserMissing);
    program = kBrowserPath;
  }
  return {program,
          "--kiosk",
          url,
          "--edge-kiosk-type=fullscreen",
          "--no-first-run",
          "--kiosk-idle-timeout-minutes=0",
          "--autoplay-policy=no-user-gesture-required",
          "--user-data-dir=" + profile.string()};
}

std::vector<std::string> application_command(const std::string& url, const fs::path& profile,
                                             const std::optional<std::string>& browser) {
  // Takes just the program from the kiosk command, and with it the same check and error for a
  // missing browser.
  const std::string program = edge_command(url, profile, browser).front();
  return {program, "--app=" + url, "--start-maximized", "--no-first-run",
          "--user-data-dir=" + profile.string()};
}

fs::path registration_path(const json::Value& config) {
  return state_folder(config) / "desktop-window.json";
}

std::optional<ProcessIdentity> find_profile_window(const json::Value& config) {
  // The search compares whole arguments, ignoring case but not other spelling differences, so the
  // browser must have been started with the profile path in this resolved form.
  const fs::path profile = fs::weakly_canonical(state_folder(config) / "edge-profile");
  const std::string key = case_folded("--user-data-dir=" + profile.string());
  std::vector<int> pids = platform::own_processes();
  // Sorted so that the lowest matching id wins when several processes qualify.
  std::sort(pids.begin(), pids.end());
  for (int pid : pids) {
    const auto arguments = platform::process_arguments(pid);
    // The browser's helper processes carry a --type= argument; the main process does not.
    if (std::any_of(arguments.begin(), arguments.end(),
                    [](const std::string& a) { return a.starts_with("--type="); })) {
      continue;
    }
    if (std::none_of(arguments.begin(), arguments.end(),
                     [&](const std::string& a) { return case_folded(a) == key; })) {
      continue;
    }
    const auto identity = platform::process_identity(static_cast<std::uint32_t>(pid), kBrowserName);
    // A process that matches but has no window yet is passed over, and the search goes on.
    if (identity && !platform::window_handles(identity->pid).empty()) return identity;
  }
  return std::nullopt;
}

bool register_window(const json::Value& config, platform::Process& browser) {
  for (int attempt = 0; attempt < kStartedTries; ++attempt) {
    const auto identity =
        platform::process_identity(static_cast<std::uint32_t>(browser.pid()), kBrowserName);
    if (identity && !platform::window_handles(identity->pid).empty()) {
      identity::atomic_json(registration_path(config), record(*identity));
      return true;
    }
    // Tested after the window look, so a process that has ended leaves the wait early and goes to
    // the profile search. One that still runs without a window gets there after all the tries.
    if (!browser.running()) break;
    std::this_thread::sleep_for(kStartedPause);
  }
  for (int attempt = 0; attempt < kSearchTries; ++attempt) {
    if (const auto found = find_profile_window(config)) {
      identity::atomic_json(registration_path(config), record(*found));
      return true;
    }
    std::this_thread::sleep_for(kSearchPause);
  }
  return false;
}

bool close_window(const json::Value& config) {
  std::optional<std::uint32_t> kiosk;
  bool searched_after_stale = false;
  if (const auto stored = stored_record(config); stored && stored->contains("pid")) {
    const json::Value& pid = (*stored)["pid"];
    // A malformed id ends the attempt without a search.
    if (!integer_pid(pid)) return false;
    const auto live = platform::process_identity(pid.get<std::uint32_t>(), kBrowserName);
    if (live) {
      // The id now belongs to a process that differs from the record, so nothing is closed and no
      // search is made.
      if (!same_process(*stored, *live)) return false;
      kiosk = live->pid;
    } else {
      // The recorded process is gone: the search below may replace the record.
      searched_after_stale = true;
    }
  }
  if (!kiosk) {
    const auto found = find_profile_window(config);
    if (!found) return false;
    try {
      identity::atomic_json(registration_path(config), record(*found));
    } catch (const OsError&) {
      // With a stale record, a failed write is answered by one new search and one more write,
      // whose own failure passes on. Without one, the first failure passes on.
      if (!searched_after_stale) throw;
      const auto again = find_profile_window(config);
      if (!again) return false;
      identity::atomic_json(registration_path(config), record(*again));
      kiosk = again->pid;
    }
    // Keeps the id from the second search if the catch block already set it.
    if (!kiosk) kiosk = found->pid;
  }
  // Read afresh, as the window may have closed since the process was identified.
  const auto windows = platform::window_handles(*kiosk);
  if (windows.empty()) return false;
  return platform::request_close(*kiosk, windows);
}

bool force_close_window(const json::Value& config) {
  try {
    const auto stored = stored_record(config);
    if (!stored || !stored->contains("pid") || !integer_pid((*stored)["pid"])) return false;
    const auto live =
        platform::process_identity((*stored)["pid"].get<std::uint32_t>(), kBrowserName);
    // Ending a process by force demands a full match with the record and an open window; any doubt
    // or exception gives false.
    if (!live || !same_process(*stored, *live) || platform::window_handles(live->pid).empty())
      return false;
    // Passes the whole identity rather than the bare id.
    return platform::kill_identified(*live, kBrowserName);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zivora::host_control
