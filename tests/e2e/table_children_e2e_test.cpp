// The processes a table server and its replay service start (the replay
// service, the camera, the recording encoders, the Center's live copy, the
// chunk and clip encoders, the live pictures, the table's live view), seen
// from outside: none outlives its starter, however it ends, and a replay
// service that an earlier server of the same installation left behind is
// ended rather than taken over.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

// An ffmpeg that holds the jobs whose output reads nothing of their
// starter's: each becomes an encoder of its own test picture for a quarter
// of an hour, named after what it stands for, so that only its tie to its
// starter can end it. The camera and the recorder run as they are.
Value holding_ffmpeg(const fs::path& folder) {
  const fs::path path = folder / "ffmpeg";
  zivora::testing::write_file(
      path,
      "#!/bin/sh\n"
      "held=\n"
      "for argument; do\n"
      "  case \"$argument\" in\n"
      "    *.partial.mp4) held=clip ;;\n"
      "    *.partial.webm) held=chunk ;;\n"
      "    hls) held=live-copy ;;\n"
      "    image2pipe) held=live-pictures ;;\n"
      "  esac\n"
      "done\n"
      "[ -z \"$held\" ] && exec ffmpeg \"$@\"\n"
      "exec ffmpeg -nostdin -loglevel quiet -re -f lavfi -i testsrc=size=32x32:rate=1 -t 900 \\\n"
      "  -metadata \"comment=held-$held\" -f null -\n");
  fs::permissions(path, fs::perms::owner_all);
  return {{"ffmpeg", path.string()}};
}

bool names(int pid, const std::string& text) {
  for (const std::string& argument : zivora::platform::process_arguments(pid))
    if (argument.find(text) != std::string::npos) return true;
  return false;
}

// The child of `starter` whose command line names `text`; 0 when none.
int child_naming(int starter, const std::string& text) {
  for (const ProcessEntry& entry : zivora::platform::process_tree(starter))
    if (entry.parent == starter && names(entry.pid, text)) return entry.pid;
  return 0;
}

TEST(TableChildrenE2E, EveryKindOfChildEndsWhenItsStarterIsKilled) {
  zivora::testing::TempDir tools;
  TableProcess table(holding_ffmpeg(tools.path()));
  const int server = table.service().pid();
  const int replay = replay_child(server);
  ASSERT_NE(replay, 0);

  // A Center's lease, a clip export, and the live pictures and the table's
  // live view of the replay service.
  const std::string grant = table.lease_and_clip("hijos-clip");
  ASSERT_FALSE(grant.empty());
  auto pictures = table.replay_live(grant);

  // Each kind of child, who starts it and what its command line names.
  const struct {
    const char* child;
    int starter;
    std::string names;
  } rows[] = {
      {"replay service", server, "replay"},
      {"camera", server, "testsrc2="},
      {"recording encoder", server, "%06d.mp4"},
      {"Center live copy", server, "comment=held-live-copy"},
      {"chunk encoder", server, "comment=held-chunk"},
      {"clip encoder", server, "comment=held-clip"},
      {"live pictures", replay, "comment=held-live-pictures"},
      {"table live view", replay, "comment=held-live-copy"},
  };
  std::vector<int> pids;
  for (const auto& row : rows) {
    int pid = 0;
    EXPECT_TRUE(eventually([&] { return (pid = child_naming(row.starter, row.names)) != 0; }, 60s))
        << row.child << " never ran";
    pids.push_back(pid);
  }
  const auto gone = [](int pid) {
    const auto now = zivora::platform::read_process(pid);
    return !now || now->state == 'Z';
  };

  // The replay service first, then the table server, each with kill -9.
  ASSERT_EQ(::kill(replay, SIGKILL), 0);
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (rows[i].starter == replay && pids[i] != 0) {
      EXPECT_TRUE(eventually([&] { return gone(pids[i]); }, 10s))
          << rows[i].child << " outlived the killed replay service";
    }
  }
  pictures.wait();
  ASSERT_TRUE(table.service().stop_with(SIGKILL, 10s));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] != 0) {
      EXPECT_TRUE(eventually([&] { return gone(pids[i]); }, 10s))
          << rows[i].child << " outlived the killed table server";
    }
  }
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

// A table server without a host is its replay service's supervisor: an end
// is reaped and the service started again, as the host does for its
// children, until it ends a fourth time within a minute; the table serves on
// without it then, and says so.
TEST(TableChildrenE2E, AReplayServiceThatEndsIsReapedAndStartedAgainUntilItKeepsEnding) {
  TableProcess table;
  const int server = table.service().pid();
  const auto zombies = [&] {
    std::vector<int> found;
    for (const ProcessEntry& entry : zivora::platform::process_tree(server))
      if (entry.parent == server && entry.state == 'Z') found.push_back(entry.pid);
    return found;
  };
  for (int end = 1; end <= 4; ++end) {
    const int replay = replay_child(server);
    ASSERT_NE(replay, 0) << end;
    ::kill(replay, SIGKILL);
    if (end == 4) break;
    ASSERT_TRUE(eventually([&] {
      const int now = replay_child(server);
      return now != 0 && now != replay && zombies().empty();
    })) << end;
  }
  EXPECT_TRUE(eventually([&] { return zombies().empty() && replay_child(server) == 0; }))
      << zombies().size();
  EXPECT_EQ(table.admin("GET", "/api/v1/health").status, 200);
  EXPECT_EQ(table.service().stop_with(SIGTERM, 60s), 0) << table.service().err();
  EXPECT_NE(table.service().err().find("no puede iniciar; revisa replay.log"), std::string::npos)
      << table.service().err();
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
