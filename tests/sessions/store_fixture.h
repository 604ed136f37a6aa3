#pragma once
// Shared set-up of the session store's tests: a Store on a temporary data
// folder, stand-in recorder programs, start bodies and event reads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "common/json.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/ts_source.h"

namespace zivora::testing {

// The status and message of the ApiError the call raises; {0, ""} when it
// raises none.
inline std::pair<int, std::string> refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ApiError& error) {
    return {error.status(), error.message()};
  }
  return {0, ""};
}

// Stand-ins for ffmpeg. Each receives the recorder's real command line and
// runs in the session folder.
enum class StandIn {
  Idle,           // lists nothing, ends on the stop command
  Deaf,           // lists nothing, ignores the stop command
  ListsPart,      // lists one part at once, then ends on the stop command
  ListsAndExits,  // lists one part and ends at once
  ListsNoLength,  // lists one line of no length, then ends on the stop command
  Exits,          // ends at once with an error
  Stubborn,       // lists one part, then hears neither the stop command nor SIGTERM
};

// Writes the stand-in into `folder` and answers its path.
std::filesystem::path write_recorder(const std::filesystem::path& folder, StandIn kind);

// A start body whose occupancy is told apart by `occupancy`.
json::Value start_body(const std::string& occupancy);

// The kinds of a session's events in the order they were recorded.
std::vector<std::string> event_kinds(const sessions::Store& store, const std::string& sid);
// The detail of a session's events of one kind.
std::vector<std::string> event_details(const sessions::Store& store, const std::string& sid,
                                       const std::string& kind);

std::string status_of(const sessions::Store& store, const std::string& sid);

// Fast supervision, so that tests need not wait the real 30 s limits.
sessions::StoreOptions quick_options();

// A Store on a fresh data folder, fed by a stand-in recorder.
class StoreTest : public ::testing::Test {
 protected:
  // A configuration for `dataDir` with the table "mesa-01" and the
  // given recorder program.
  json::Value config_for(const std::filesystem::path& ffmpeg) const;
  sessions::Store& make_store(StandIn kind, sessions::StoreOptions options = quick_options());
  sessions::Store& make_store(json::Value config, sessions::StoreOptions options);

  TempDir temp;
  // Free bytes reported to the Store when the test takes them over.
  std::atomic<std::uintmax_t> free_bytes{UINTMAX_MAX};
  std::atomic<bool> drive_missing{false};
  // While set, asking the drive for its free space waits, as a drive that
  // hangs leaves every call waiting.
  std::atomic<bool> drive_hangs{false};
  std::unique_ptr<sessions::Store> store;
};

}  // namespace zivora::testing
