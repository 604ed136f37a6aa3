// What a table server and its replay service were given to keep (the
// administrator's token, an IP camera's password, the key of the capture,
// the viewer grants) never stands on a command line of a process they
// start: every account of the computer reads command lines
// (/proc/<pid>/cmdline, ps), and the capture's key or a grant's token lets
// it pull the live camera. Every ffmpeg the table runs goes through a
// stand-in that notes its own command line and then runs the real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/table_process.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/rtsp_camera.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::json::Value;
using zivora::testing::eventually;
using zivora::testing::Reply;
using zivora::testing::TableProcess;
using namespace std::chrono_literals;

constexpr const char* kCameraUser = "operador";
constexpr const char* kCameraPassword = "Clave-De-La-Camara-7f3a";

// An ffmpeg that appends its own command line (arguments apart by NUL, one
// line each) to `<itself>.commands` and becomes the real one, descriptors
// and all.
fs::path noting_ffmpeg(const fs::path& folder) {
  const fs::path path = folder / "ffmpeg";
  zivora::testing::write_file(path,
                              "#!/bin/sh\n"
                              "{ cat /proc/$$/cmdline; printf '\\n'; } >>\"$0.commands\"\n"
                              "exec ffmpeg \"$@\"\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::vector<std::vector<std::string>> noted_commands(const fs::path& ffmpeg) {
  std::ifstream in(ffmpeg.string() + ".commands", std::ios::binary);
  std::vector<std::vector<std::string>> commands;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string>& command = commands.emplace_back();
    std::istringstream arguments(line);
    std::string argument;
    while (std::getline(arguments, argument, '\0')) command.push_back(argument);
  }
  return commands;
}

bool names_any(const std::vector<std::string>& command, const std::string& text) {
  for (const std::string& argument : command)
    if (argument.find(text) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& argument : command) line += (line.empty() ? "" : " ") + argument;
  return line;
}

// The command lines of `starter` and everything it started, as another
// account lists them.
std::string command_lines_seen_by_nobody(int starter) {
  std::string pids;
  for (const zivora::platform::ProcessEntry& entry : zivora::platform::process_tree(starter))
    pids += (pids.empty() ? "" : ",") + std::to_string(entry.pid);
  const zivora::platform::RunResult listed =
      zivora::platform::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "ps",
                             "-o", "args=", "-p", pids},
                            30s);
  EXPECT_EQ(listed.exit_code, 0) << listed.stderr_tail;
  return listed.stdout_text;
}

TEST(CommandLineSecretsE2E, NoProcessOfTheTableShowsASecretOnItsCommandLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can look as another account";
  // The clip's share link needs a LAN address.
  if (!zivora::testing::enter_lan_of_its_own("192.168.60.10"))
    GTEST_SKIP() << "no network namespace with a LAN address can be made here";
  zivora::testing::RtspCamera camera(kCameraUser, kCameraPassword);
  zivora::testing::TempDir tools;
  const fs::path ffmpeg = noting_ffmpeg(tools.path());
  // On the table's own computer, where the setup tests cameras.
  TableProcess table({{"source", camera.url(kCameraUser, kCameraPassword)},
                      {"ffmpeg", ffmpeg.string()},
                      {"desktopMode", true},
                      {"discoveryEnabled", false}});

  // The setup's test of the IP camera, while nothing records.
  const Reply tested =
      table.admin("POST", "/api/v1/desktop/camera-test",
                  {{"type", "ip"}, {"source", camera.url(kCameraUser, kCameraPassword)}});
  EXPECT_EQ(tested.status, 200) << tested.body;

  // A Center's lease records (the camera, the recorder, the chunks of its
  // buffer) and plays the live copy; a clip is exported; the replay service
  // shows the live pictures and encodes the table's live view.
  const std::string grant = table.lease_and_clip("secretos-clip");
  ASSERT_FALSE(grant.empty());
  auto pictures = table.replay_live(grant);

  // What each process was given, in any of the forms it reaches ffmpeg.
  const std::vector<std::string> secrets{TableProcess::kToken, kCameraPassword, grant, "/capture/",
                                         "/broadcast-media/"};
  const struct {
    const char* process;
    std::string names;
    bool lasting;  // runs on while the others start
  } rows[] = {
      {"camera test", "-frames:v", false},
      {"camera", "repeat-headers=1", true},
      {"recorder", "%06d.mp4", true},
      {"Center live copy", "center-live-cache", true},
      {"chunk encoder", ".partial.webm", false},
      {"clip encoder", ".partial.mp4", false},
      {"live pictures", "image2pipe", false},
      {"table live view", "table-live", true},
  };
  const auto started = [&](const std::string& names) {
    std::vector<std::vector<std::string>> found;
    for (const auto& command : noted_commands(ffmpeg))
      if (names_any(command, names)) found.push_back(command);
    return found;
  };
  for (const auto& row : rows)
    EXPECT_TRUE(eventually([&] { return !started(row.names).empty(); }, 60s))
        << row.process << " never ran";

  // As another account lists them, while the lasting ones run, with the
  // replay service beside them.
  const std::string seen = command_lines_seen_by_nobody(table.service().pid());
  for (const auto& row : rows)
    if (row.lasting)
      EXPECT_NE(seen.find(row.names), std::string::npos) << row.process << ":\n" << seen;
  EXPECT_NE(seen.find("--service replay"), std::string::npos) << seen;
  for (const std::string& secret : secrets)
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in:\n" << seen;

  for (const auto& row : rows) {
    SCOPED_TRACE(row.process);
    for (const auto& command : started(row.names))
      for (const std::string& secret : secrets)
        EXPECT_FALSE(names_any(command, secret)) << secret << " in: " << joined(command);
  }
  pictures.wait();
}

}  // namespace
