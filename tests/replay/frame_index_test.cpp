// Frame timestamp index: reading showinfo's times, and builds on real clips.
#include "services/replay/replay_core/frame_index.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/process.h"
#include "replay/replay_fixture.h"
#include "services/replay/replay_core/quick_replay.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/ts_source.h"

namespace zivora::testing {
namespace {

// Imitates the log of ffmpeg's showinfo filter. The first line carries a time base but no
// "pts_time:", so it must add no frame, and "pts: 1" is the same on every line so that only
// "pts_time:" can supply the times.
std::string lines(const std::vector<std::string>& times) {
  std::string text = "[Parsed_showinfo_0 @ 0x1] config in time_base: 1/30\n";
  for (const auto& time : times)
    text += "[Parsed_showinfo_0 @ 0x1] n: 0 pts: 1 pts_time:" + time + " dur: 1\n";
  return text;
}

TEST(FrameTimes, ReadsRoundsAndChecksTheTimes) {
  // Times are made relative to the first frame and rounded: 1.4, 1.5 and 2 give 0, 0.1 and 0.6,
  // where plain subtraction would leave 0.1 slightly off and fail the exact comparison. No frames,
  // or times that do not strictly increase, give no result. A malformed number such as "-" or
  // "1-2" rejects the whole text, while "abc" is passed over. In the last row the prefixed names
  // do not count, leaving 3 and 4, hence 0 and 1.
  const struct {
    std::string text;
    std::optional<std::vector<double>> times;
  } cases[] = {
      {lines({"1.4", "1.5", "2"}), std::vector<double>{0, 0.1, 0.6}},
      {lines({"-0.5", "1e-1"}), std::vector<double>{0, 0.6}},
      {lines({}), std::nullopt},
      {lines({"1", "1"}), std::nullopt},
      {lines({"2", "1"}), std::nullopt},
      {lines({"1", "-"}), std::nullopt},
      {lines({"1", "1-2"}), std::nullopt},
      {"xpts_time:1 _pts_time:2 pts_time:3 pts_time:abc pts_time:4", std::vector<double>{0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(replay::frame_times(c.text), c.times) << c.text;

  // 9999 frames are accepted and one more is refused. The added time is still later than 9998.5,
  // so the order of the times is not what refuses it.
  std::vector<std::string> many;
  for (int i = 0; i < 9999; ++i) many.push_back(std::to_string(i) + ".5");
  EXPECT_EQ(replay::frame_times(lines(many))->size(), 9999u);
  many.push_back("10000.5");
  EXPECT_FALSE(replay::frame_times(lines(many)));
}

// Encodes a synthetic clip at 10 frames per second, so frames lie 0.1 seconds apart and 20 of them
// last 2 seconds. It checks with EXPECT because a fatal ASSERT cannot be used in a function that
// returns a value.
std::filesystem::path test_clip(const std::filesystem::path& path, int frames) {
  const auto result =
      platform::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc=size=160x120:rate=10", "-frames:v", std::to_string(frames), "-c:v",
                     "libx264", "-pix_fmt", "yuv420p", path.string()},
                    std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 0) << result.stderr_tail;
  return path;
}

TEST(FrameIndexBuild, OneBuildAtATimeAndRecordsKeptPerFile) {
  TempDir temp;
  replay::FrameIndex index("ffmpeg");
  const auto first = test_clip(temp / "a.mp4", 20);
  const auto second = test_clip(temp / "b.mp4", 5);
  std::filesystem::create_symlink(first, temp / "link.mp4");
  // A link to a good clip, a missing file and a folder are all refused by an exception, before any
  // record exists for them.
  for (const auto& bad : {temp / "link.mp4", temp / "missing.mp4", temp.path()})
    EXPECT_THROW(index.request(bad), InvalidValue) << bad;

  EXPECT_EQ(index.request(first)["message"], "Preparando los tiempos reales del clip.");
  // Asking again while the build is under way gives the same progress answer, not an error.
  EXPECT_EQ(index.request(first)["message"], "Preparando los tiempos reales del clip.");
  // The answer depends on how far the first build has got: still busy with it, just started on
  // this clip, or already finished, in which case there are timestamps and no message to compare.
  const json::Value other = index.request(second);
  if (!other.contains("timestamps")) {
    EXPECT_TRUE(other["message"] == "Preparando otro índice de fotogramas. Vuelve a intentar." ||
                other["message"] == "Preparando los tiempos reales del clip.");
  }
  ASSERT_TRUE(eventually([&] { return index.request(first)["ready"] == true; }));
  const json::Value done = index.request(first);
  EXPECT_EQ(done["timestamps"].size(), 20u);
  EXPECT_EQ(done["timestamps"][1], 0.1);
  EXPECT_EQ(done["source"], "decoded-presentation-timestamps");
  // Polling has to go through request itself: if the second clip was turned away as busy, a later
  // request is what starts its build.
  ASSERT_TRUE(eventually([&] { return index.request(second)["ready"] == true; }));
}

TEST(FrameIndexBuild, AFailedBuildKeepsItsErrorRecord) {
  TempDir temp;
  replay::FrameIndex index("ffmpeg");
  write_file(temp / "broken.mp4", "no es video");
  index.request(temp / "broken.mp4");
  // The file exists, so the request is accepted, and the failure appears only later in the record.
  // Asking once more must return that stored error with its message.
  ASSERT_TRUE(eventually([&] { return index.request(temp / "broken.mp4").contains("error"); }));
  EXPECT_EQ(index.request(temp / "broken.mp4")["message"],
            "No se pudo indexar este clip; los saltos temporales siguen disponibles.");

  // A program that cannot start fails the build thread: the log keeps why.
  replay::FrameIndex missing_program((temp / "no-ffmpeg").string());
  ::testing::internal::CaptureStderr();
  missing_program.request(temp / "broken.mp4");
  // The result is kept in a variable and checked after the capture ends, so the capture covers the
  // whole wait and is closed before any check reports. It was opened before the request because
  // the build thread may write at once.
  const bool failed =
      eventually([&] { return missing_program.request(temp / "broken.mp4").contains("error"); });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed);
  EXPECT_NE(log.find("índice de fotogramas: "), std::string::npos) << log;
}

// Takes one exported clip through its first conversion and a repeated call, with two clips that
// must be refused: one still exporting and one whose MP4 is absent.
TEST_F(ReplayTest, CompatibleCopyIsMadeOnceFromTheExportedClip) {
  replay::Replay& owner = start();
  const std::string sid = add_session("closed");
  const std::string cid = add_clip(sid, 0, 2);
  const std::string exporting = add_clip(sid, 0, 2, "exporting");
  std::filesystem::create_directories(data / "clips");
  test_clip(data / "clips" / (cid + ".mp4"), 20);

  // Caught by hand so that the message can be compared too; ADD_FAILURE is reached only when
  // nothing was thrown. The clip's status refuses it, with a different text from that of a missing
  // file.
  try {
    owner.quick->compatible_clip(exporting);
    ADD_FAILURE();
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), "Clip no disponible");
  }
  const auto copy = owner.quick->compatible_clip(cid);
  EXPECT_EQ(copy, data / "replay-cache" / (cid + ".webm"));
  const auto probe = platform::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                    "-of", "csv=p=0", copy.string()},
                                   std::chrono::seconds(30));
  // ffprobe prints one line per stream, so this exact text also means that the copy holds a single
  // video stream and no audio.
  EXPECT_EQ(probe.stdout_text, "vp8\n");
  EXPECT_FALSE(std::filesystem::exists(data / "replay-cache" / (cid + ".partial.webm")));
  const auto made = std::filesystem::last_write_time(copy);
  owner.quick->compatible_clip(cid);
  // An unchanged write time shows that the second call reused the copy instead of encoding it
  // again.
  EXPECT_EQ(std::filesystem::last_write_time(copy), made);

  // Without its MP4 the copy fails and leaves nothing under the final name.
  const std::string lost = add_clip(sid, 0, 2);
  try {
    owner.quick->compatible_clip(lost);
    ADD_FAILURE();
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), "No se pudo preparar el formato compatible con OBS");
  }
  EXPECT_FALSE(std::filesystem::exists(owner.quick->webm_path(lost)));
}

}  // namespace
}  // namespace zivora::testing
