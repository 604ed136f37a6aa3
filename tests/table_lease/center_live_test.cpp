/*
 * Checks when the live copy for the Center starts, what it hands out and when its files are
 * removed, with a shell script in place of ffmpeg. A request goes to serve, which checks the name
 * and the permission, starts the copy if none is running, and then either passes the file's path
 * and MIME type to a callback or throws an ApiError. The fixture turns both outcomes into a status
 * number. A first request usually comes before the playlist exists, so most tests ask through
 * playing() until it is there and only then look at files or count starts.
 */
#include "services/table/table_lease/center_live.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/api_error.h"
#include "sessions/store_fixture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "table/capture/capture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using table_lease::CenterLive;
using namespace std::chrono_literals;

// Stands in for ffmpeg's HLS copy: counts its starts, writes a playlist and
// a segment into the folder its last argument names, then waits to be ended.
constexpr const char* kHlsStandIn = R"sh(#!/bin/sh
for a; do last=$a; done
echo start >> "$(dirname "$0")/starts"
folder=$(dirname "$last")
printf '#EXTM3U\n' > "$folder/live.m3u8"
printf 'G' > "$folder/part-0000000001.ts"
exec sleep 600
)sh";

class CenterLiveTest : public StoreTest {
 protected:
  void SetUp() override {
    const fs::path ffmpeg = temp.path() / "hls.sh";
    write_file(ffmpeg, kHlsStandIn);
    fs::permissions(ffmpeg, fs::perms::owner_all);
    make_store(config_for(ffmpeg), quick_options());
    // The script uses only its last argument and never opens this address; it is set so that the
    // test of the command can find it in the private input.
    store->capture->set_url("http://127.0.0.1:9/capture/x.ts");
  }

  // The script appends one line for each start, so the newlines are the count: two starts leave
  // two lines and give 2. No file yet means no start.
  int starts() const {
    std::error_code error;
    if (!fs::exists(temp.path() / "starts", error)) return 0;
    const std::string text = read_file(temp.path() / "starts");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // The status a request is answered with, 200 when the file is answered,
  // which is kept in `answered`.
  int request(CenterLive& live, const std::string& name, const std::function<bool()>& valid) {
    return status(live, name, valid,
                  [&](const fs::path& path, std::string_view mime, const std::function<bool()>&) {
                    answered = path;
                    answered_mime = mime;
                  });
  }
  // The same from another thread, keeping nothing of the answer.
  int request_elsewhere(CenterLive& live, const std::string& name) {
    // The answer is dropped because answered and answered_mime have no lock; writing them from two
    // threads at once would be a data race.
    return status(live, name, always,
                  [](const fs::path&, std::string_view, const std::function<bool()>&) {});
  }
  static int status(CenterLive& live, const std::string& name, const std::function<bool()>& valid,
                    const CenterLive::FileAnswer& answer) {
    try {
      live.serve(name, valid, answer);
      return 200;
    } catch (const ApiError& error) {
      return error.status();
    }
  }
  // Asks until the playlist is there.
  bool playing(CenterLive& live) {
    // Each try is a real request, so the first one also starts the copy.
    return eventually([&] { return request(live, "live.m3u8", always) == 200; });
  }

  const std::function<bool()> always = [] { return true; };
  fs::path answered;
  std::string answered_mime;
};

TEST_F(CenterLiveTest, OnlyThePlaylistAndSegmentNamesStartTheCopy) {
  CenterLive live(*store);
  // Each name is close to a valid one: too few or too many digits, a temporary suffix, a path in
  // front or a space behind. They must be refused before anything is started.
  for (const char* name : {"part-123.ts", "part-0000000001.ts.tmp", "live.m3u8.tmp", "../live.m3u8",
                           "x/live.m3u8", "part-000000000100000.ts", "live.m3u8 "}) {
    EXPECT_EQ(request(live, name, always), 404) << name;
  }
  EXPECT_EQ(starts(), 0);
  // The first request starts it and usually comes before the first file.
  const int first = request(live, "part-00000000012345.ts", always);
  // The name is valid but the file is not there yet, so the answer is 409 rather than the 404 of a
  // bad name.
  EXPECT_EQ(first, 409);
  ASSERT_TRUE(playing(live));
  EXPECT_EQ(answered, live.directory() / "live.m3u8");
  EXPECT_EQ(answered_mime, "application/vnd.apple.mpegurl");
  EXPECT_EQ(request(live, "part-0000000001.ts", always), 200);
  EXPECT_EQ(answered_mime, "video/mp2t");
  EXPECT_EQ(starts(), 1);
  // The capture's address, key and all, is in the private input alone.
  const FfmpegCommand command = live.command();
  // The checks go by position, with 33 as the last of 34 arguments, so an option added to the
  // command shifts them. The input is read from descriptor 3 because a process's arguments can be
  // seen in the process list.
  ASSERT_EQ(command.argv.size(), 34u);
  EXPECT_EQ(command.argv[13], "/proc/self/fd/3");
  EXPECT_EQ(command.private_input,
            "ffconcat version 1.0\nfile 'http://127.0.0.1:9/capture/x.ts'\n"
            "option rw_timeout 15000000\n");
  EXPECT_EQ(command.argv[33], (live.directory() / "live.m3u8").string());
}

TEST_F(CenterLiveTest, APermissionLostBeforeOrAfterTheFileCheckIsRefused) {
  CenterLive live(*store);
  // Permission is asked before the copy is started, so a caller without it cannot set ffmpeg
  // running.
  EXPECT_EQ(request(live, "live.m3u8", [] { return false; }), 403);
  EXPECT_EQ(starts(), 0);
  ASSERT_TRUE(playing(live));
  int calls = 0;
  // The callback is true on its first call and false on its second, so the request is refused
  // although the playlist is there.
  EXPECT_EQ(request(live, "live.m3u8", [&] { return ++calls == 1; }), 403);
  EXPECT_EQ(calls, 2);
}

TEST_F(CenterLiveTest, TwoFirstRequestsAtOnceStartOneCopy) {
  CenterLive live(*store);
  // Both threads may find no copy running. Their answers do not matter here, only that a single
  // start is counted.
  std::thread other([&] { request_elsewhere(live, "live.m3u8"); });
  request(live, "live.m3u8", always);
  other.join();
  ASSERT_TRUE(playing(live));
  EXPECT_EQ(starts(), 1);
}

TEST_F(CenterLiveTest, AnIdleCopyStopsAndItsStreamFilesGoButNoOtherFile) {
  CenterLive live(*store, 300ms);
  ASSERT_TRUE(playing(live));
  write_file(live.directory() / "notas.txt", "queda");
  // The sweep removes the files one by one, in the folder's order.
  const auto stream_files_gone = [&] {
    return !fs::exists(live.directory() / "live.m3u8") &&
           !fs::exists(live.directory() / "part-0000000001.ts");
  };
  EXPECT_TRUE(eventually(stream_files_gone));
  EXPECT_TRUE(fs::exists(live.directory() / "notas.txt"));
  // The next request starts it again.
  ASSERT_TRUE(playing(live));
  EXPECT_EQ(starts(), 2);
}

TEST_F(CenterLiveTest, AfterCloseEveryRequestIsRefusedAndNothingStarts) {
  CenterLive live(*store);
  ASSERT_TRUE(playing(live));
  live.close();
  // Checked without waiting: the stream files have to be gone by the time close returns.
  EXPECT_FALSE(fs::exists(live.directory() / "live.m3u8"));
  EXPECT_EQ(request(live, "live.m3u8", always), 503);
  // A bad name still gives 404 after close, so the name is judged before the closed state.
  EXPECT_EQ(request(live, "nada", always), 404);
  EXPECT_EQ(starts(), 1);
}

TEST_F(CenterLiveTest, AFolderReplacedByALinkIsRefusedAndNothingBehindItDeleted) {
  CenterLive live(*store);
  const fs::path elsewhere = temp.path() / "fuera";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "live.m3u8", "ajeno");
  fs::create_directories(live.directory().parent_path());
  // This works because building CenterLive has not yet created its folder, so the link can take
  // its place before the first request. A playlist does exist behind it, so the 403 cannot come
  // from a missing file.
  fs::create_directory_symlink(elsewhere, live.directory());
  EXPECT_EQ(request(live, "live.m3u8", always), 403);
  EXPECT_EQ(starts(), 0);
  EXPECT_TRUE(fs::exists(elsewhere / "live.m3u8"));
}

TEST_F(CenterLiveTest, BuildingItClearsTheFoldersOfEarlierRuns) {
  const fs::path cache =
      fs::path(store->config()->at("dataDir").get<std::string>()) / "center-live-cache";
  // Two of the names are 32 hex digits, as a run's folder would have, and the third is not. The
  // first folder holds only a segment and goes entirely, the second loses its segment but stays
  // for its other file, and the third is left alone, segment included.
  const fs::path stale = cache / "0123456789abcdef0123456789abcdef";
  const fs::path kept = cache / "fedcba9876543210fedcba9876543210";
  const fs::path foreign = cache / "otra-cosa";
  for (const fs::path& folder : {stale, kept, foreign}) {
    fs::create_directories(folder);
    write_file(folder / "part-0000000001.ts", "G");
  }
  write_file(kept / "notas.txt", "queda");
  // The table server's start builds it; nothing has played yet.
  CenterLive live(*store);
  EXPECT_EQ(live.directory().parent_path(), cache);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(kept / "part-0000000001.ts"));
  EXPECT_TRUE(fs::exists(kept / "notas.txt"));
  EXPECT_TRUE(fs::exists(foreign / "part-0000000001.ts"));
}

}  // namespace
}  // namespace zivora::testing
