/*
 * Builds the surroundings the session store tests run in: shell scripts that stand in for ffmpeg,
 * a Store with short limits on a temporary folder, and direct reads of its events table.
 * write_recorder turns a StandIn into a script, config_for names that script as the ffmpeg program
 * and make_store opens the Store on the result. Unless a test brings its own free-space callback,
 * make_store installs one that reads the fixture's atomics on each call, so a test can change how
 * the drive behaves while the Store is running.
 */
#include "sessions/store_fixture.h"

#include <fstream>
#include <system_error>
#include <thread>

namespace zivora::testing {
namespace fs = std::filesystem;

namespace {

// Finds the index and the part pattern in the recorder's arguments.
constexpr const char* kReadArguments = R"sh(#!/bin/sh
for a; do
  if [ "$previous" = "-segment_list" ]; then index=$a; fi
  previous=$a; pattern=$a
done
part=$(printf "$pattern" 0)
)sh";

}  // namespace

// The file is named after the kind's number, Idle giving recorder-0.sh, so several kinds can lie
// in one folder and a test can switch between them.
fs::path write_recorder(const fs::path& folder, StandIn kind) {
  std::string script;
  switch (kind) {
    case StandIn::Idle:
      script = "#!/bin/sh\nread command\nexit 0\n";
      break;
    case StandIn::Deaf:
      // exec puts sleep in the shell's place, so a signal to the recorder reaches it directly;
      // standard input is never read.
      script = "#!/bin/sh\nexec sleep 600\n";
      break;
    case StandIn::ListsPart:
      script = std::string(kReadArguments) +
               ": > \"$part\"\nprintf '%s,0.000000,2.000000\\n' \"$part\" >> \"$index\"\n"
               "read command\nexit 0\n";
      break;
    case StandIn::ListsAndExits:
      script = std::string(kReadArguments) +
               ": > \"$part\"\nprintf '%s,0.000000,2.000000\\n' \"$part\" >> \"$index\"\n";
      break;
    case StandIn::Stubborn:
      // An ignored signal stays ignored across exec, so sleep does not end on SIGTERM either.
      script = std::string(kReadArguments) +
               ": > \"$part\"\nprintf '%s,0.000000,2.000000\\n' \"$part\" >> \"$index\"\n"
               "trap '' TERM\nexec sleep 600\n";
      break;
    case StandIn::ListsNoLength:
      script = std::string(kReadArguments) +
               ": > \"$part\"\nprintf '%s,0.000000,0.000000\\n' \"$part\" >> \"$index\"\n"
               "read command\nexit 0\n";
      break;
    case StandIn::Exits:
      script = "#!/bin/sh\necho 'sin entrada' >&2\nexit 1\n";
      break;
  }
  const fs::path path = folder / ("recorder-" + std::to_string(static_cast<int>(kind)) + ".sh");
  write_file(path, script);
  // The script is run as a program, which needs the execute permission.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

json::Value start_body(const std::string& occupancy) {
  return {{"externalInstallationId", "inst-1"},
          {"branchId", "sucursal-1"},
          {"pointId", "punto-1"},
          {"accountId", "cuenta-1"},
          {"occupancyId", occupancy}};
}

std::vector<std::string> event_kinds(const sessions::Store& store, const std::string& sid) {
  return store.db([&](sqlite::Connection& connection) {
    std::vector<std::string> kinds;
    for (const auto& row :
         connection.query("SELECT kind FROM events WHERE session_id=? ORDER BY id", sid)) {
      kinds.push_back(row.get<std::string>(0));
    }
    return kinds;
  });
}

std::vector<std::string> event_details(const sessions::Store& store, const std::string& sid,
                                       const std::string& kind) {
  return store.db([&](sqlite::Connection& connection) {
    std::vector<std::string> details;
    for (const auto& row : connection.query(
             "SELECT detail FROM events WHERE session_id=? AND kind=? ORDER BY id", sid, kind)) {
      details.push_back(row.get<std::string>(0));
    }
    return details;
  });
}

std::string status_of(const sessions::Store& store, const std::string& sid) {
  return store.session(sid).at("status").get<std::string>();
}

sessions::StoreOptions quick_options() {
  sessions::StoreOptions options;
  options.monitor_pause = std::chrono::milliseconds(50);
  options.stall_limit = std::chrono::seconds(2);
  options.start_limit = std::chrono::seconds(2);
  options.stop_grace = std::chrono::milliseconds(1500);
  options.drive_patience = std::chrono::seconds(1);
  return options;
}

json::Value StoreTest::config_for(const fs::path& ffmpeg) const {
  return {{"dataDir", (temp.path() / "data").string()},
          {"tableId", "mesa-01"},
          {"minimumFreeMB", 1},
          {"ffmpeg", ffmpeg.string()}};
}

sessions::Store& StoreTest::make_store(StandIn kind, sessions::StoreOptions options) {
  return make_store(config_for(write_recorder(temp.path(), kind)), std::move(options));
}

sessions::Store& StoreTest::make_store(json::Value config, sessions::StoreOptions options) {
  if (!options.free_space) {
    // Runs on each query and reads the fixture through `this`. `store` is declared after the
    // flags, so it is destroyed before them.
    options.free_space = [this](const fs::path& folder) -> std::uintmax_t {
      while (drive_hangs) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (drive_missing) {
        throw fs::filesystem_error("space", folder,
                                   std::make_error_code(std::errc::no_such_device));
      }
      return free_bytes.load();
    };
  }
  // The new Store is built before the assignment destroys the old one, so a test reopening the
  // same data folder calls store.reset() first.
  store = std::make_unique<sessions::Store>(std::move(config), std::move(options));
  store->set_capture_address([] { return std::string("http://127.0.0.1:9/capture/x.ts"); });
  return *store;
}

}  // namespace zivora::testing
