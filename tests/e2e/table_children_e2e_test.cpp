// The processes a table server starts (its replay service, the camera and
// the recording encoders), seen from outside: none outlives the server,
// however it ends, and a replay service that an earlier server of the same
// installation left behind is ended rather than taken over.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/sessions.h"
#include "e2e/table_process.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::platform::ProcessEntry;
using zivora::testing::eventually;
using zivora::testing::processes_naming;
using zivora::testing::TableProcess;
using namespace std::chrono_literals;

bool is_replay_service(int pid) {
  const std::vector<std::string> arguments = zivora::platform::process_arguments(pid);
  return std::find(arguments.begin(), arguments.end(), "replay") != arguments.end();
}

// The replay service among the server's children; 0 when none.
int replay_child(int server) {
  for (const ProcessEntry& entry : zivora::platform::process_tree(server)) {
    if (entry.parent == server && is_replay_service(entry.pid)) return entry.pid;
  }
  return 0;
}

// What is left, by pid and command line, of `before` and of the processes
// that name the installation's folder.
std::string left_of(const std::vector<ProcessEntry>& before, const fs::path& folder) {
  std::string left;
  auto name = [&](int pid) {
    std::string line = std::to_string(pid) + ":";
    for (const std::string& argument : zivora::platform::process_arguments(pid))
      line += " " + argument;
    left += line + "\n";
  };
  for (const ProcessEntry& entry : before) {
    const auto now = zivora::platform::read_process(entry.pid);
    if (now && now->started == entry.started && now->state != 'Z') name(entry.pid);
  }
  for (const int pid : processes_naming(folder.string() + "/")) {
    const auto now = zivora::platform::read_process(pid);
    if (now && now->state != 'Z') name(pid);
  }
  return left;
}

// Opens a session on the test camera and waits until its first part is
// listed, so that the camera and the recorder run.
void record(TableProcess& table) {
  const auto opened = table.table("POST", "/api/v1/tables/mesa-01/sessions",
                                  {{"Authorization", std::string("Bearer ") + TableProcess::kToken},
                                   {"Content-Type", "application/json"},
                                   {"Idempotency-Key", "hijos-e2e"}},
                                  zivora::testing::session_opening("hijos-e2e").dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string sid = opened.json().at("id").get<std::string>();
  ASSERT_TRUE(eventually([&] {
    const auto timeline = table.admin("GET", "/api/v1/sessions/" + sid + "/timeline");
    return timeline.status == 200 && !timeline.json().at("segments").empty();
  })) << "the test camera never reached the recorder";
}

TEST(TableChildrenE2E, NothingOutlivesAKilledServerAndTheNextStartRunsItsOwnReplay) {
  TableProcess table;
  record(table);
  const int server = table.service().pid();
  const std::vector<ProcessEntry> children = zivora::platform::process_tree(server);
  const int first_replay = replay_child(server);
  ASSERT_NE(first_replay, 0);
  // The replay service, the camera and the recorder at least.
  ASSERT_GE(children.size(), 3u);

  ASSERT_TRUE(table.service().stop_with(SIGKILL, 10s));
  EXPECT_TRUE(eventually([&] { return left_of(children, table.folder()).empty(); }))
      << left_of(children, table.folder());

  table.start();
  const int next = table.service().pid();
  const int second_replay = replay_child(next);
  EXPECT_NE(second_replay, 0);
  EXPECT_NE(second_replay, first_replay);
  const std::vector<ProcessEntry> next_children = zivora::platform::process_tree(next);
  EXPECT_EQ(table.service().stop_with(SIGTERM, 60s), 0) << table.service().err();
  EXPECT_TRUE(eventually([&] { return left_of(next_children, table.folder()).empty(); }))
      << left_of(next_children, table.folder());
}

TEST(TableChildrenE2E, AReplayServiceLeftByAnEarlierServerIsEndedAndReplaced) {
  TableProcess table;
  ASSERT_EQ(table.service().stop_with(SIGTERM, 60s), 0) << table.service().err();

  // As a server killed before its children were tied to it left them: the
  // replay service of this installation, named after a starter that is gone.
  int gone = 0;
  {
    zivora::platform::Process starter = zivora::platform::Process::spawn({"/bin/true"}, {});
    gone = starter.pid();
    starter.wait_for(10s);
  }
  zivora::platform::launch_detached(
      {ZIVORA_TEST_BINARY_DIR "/KorvaneZivoraZ9Q", "--service", "replay", "--config",
       fs::canonical(table.folder() / "config.json").string()},
      {.out = zivora::platform::Redirect::null(),
       .err = zivora::platform::Redirect::null(),
       .env_overrides = {{"LOCALAPPDATA", (table.folder() / "local").string()},
                         {"ZIVORA_REPLAY_STARTER", std::to_string(gone)}}});
  ASSERT_TRUE(eventually([&] { return table.replay("GET", "/health").status == 200; }));
  std::vector<ProcessEntry> orphans;
  for (const int pid : processes_naming(table.folder().string() + "/")) {
    if (is_replay_service(pid)) orphans.push_back(*zivora::platform::read_process(pid));
  }
  ASSERT_EQ(orphans.size(), 1u);

  table.start();
  EXPECT_EQ(left_of(orphans, fs::path("/nonexistent")), "");
  EXPECT_NE(replay_child(table.service().pid()), 0);
}

}  // namespace
