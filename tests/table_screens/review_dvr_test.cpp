// DVR review parts: their keys, the playlist, real conversions of recorded
// parts, and the per-session worker that prepares the last seconds.
#include "services/replay/table_screens_replay/review_dvr.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "platform/process.h"
#include "replay/replay_fixture.h"
#include "services/replay/replay_core/frame_index.h"
#include "services/replay/replay_core/replay_error.h"
#include "support/eventually.h"
#include "support/ts_source.h"

namespace zivora::testing {
namespace {

using table_screens_replay::RecordedPart;
using table_screens_replay::ReviewDVR;

RecordedPart part(const std::string& file, double start, double end) { return {file, start, end}; }

table_screens_replay::ReviewWindow window_of(const std::string& sid,
                                             std::vector<RecordedPart> parts) {
  table_screens_replay::ReviewWindow window;
  window.id = "w";
  window.session_id = sid;
  window.parts = std::move(parts);
  return window;
}

TEST(ReviewDvrKey, NamesThePartBySessionFileAndTimes) {
  // The key is the first 24 hex digits of a SHA-256 over prefix, session, file and both times. The
  // number format is part of it: 24 is written as "24.0" and 0.00001 as "1e-05". Formatting the
  // times differently would give every converted part another file name.
  EXPECT_EQ(ReviewDVR::key("S", part("part-000012.mp4", 24, 26)),
            sha256_hex("dvr-v3:S:part-000012.mp4:24.0:26.0").substr(0, 24));
  EXPECT_EQ(ReviewDVR::key("S", part("a.mp4", 0.00001, 2)),
            sha256_hex("dvr-v3:S:a.mp4:1e-05:2.0").substr(0, 24));
  // The end time alone must change the key, or a longer cut of the same file would be served from
  // the shorter one's conversion.
  EXPECT_NE(ReviewDVR::key("S", part("a.mp4", 0, 2)), ReviewDVR::key("S", part("a.mp4", 0, 2.5)));
}

class ReviewDvrTest : public ReplayTest {
 protected:
  // Reaches through the running service, so a test calls start() first.
  ReviewDVR& dvr() { return *replay->table_review->dvr; }
  // Recorded 2-second parts of a session, as the recorder leaves them.
  std::vector<RecordedPart> record_parts(const std::string& sid, int count) {
    std::filesystem::create_directories(data / sid);
    std::vector<RecordedPart> parts;
    // Part i covers seconds 2i to 2i + 2, so i = 2 gives part-2.mp4 from 4 to 6. At 15 frames a
    // second each file holds 30 frames.
    for (int i = 0; i < count; ++i) {
      const std::string file = "part-" + std::to_string(i) + ".mp4";
      const auto made =
          platform::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=size=320x240:rate=15", "-t", "2", "-c:v", "libx264", "-pix_fmt",
                         "yuv420p", (data / sid / file).string()},
                        std::chrono::seconds(60));
      // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns
      // a value.
      EXPECT_EQ(made.exit_code, 0);
      parts.push_back(part(file, 2.0 * i, 2.0 * i + 2));
    }
    return parts;
  }
};

TEST_F(ReviewDvrTest, PlaylistListsEveryPartWithDiscontinuitiesBetween) {
  start();
  ReviewDVR& dvr = this->dvr();
  const auto window = window_of("S", {part("a.mp4", 0, 2), part("b.mp4", 2, 4)});
  const std::string a = ReviewDVR::key("S", part("a.mp4", 0, 2));
  const std::string b = ReviewDVR::key("S", part("b.mp4", 2, 4));
  // The discontinuity tag stands between two parts, not before the first or after the last.
  // Players need it wherever timestamps may restart from one part to the next.
  EXPECT_EQ(dvr.playlist(window),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXTINF:2.000000000,\n" +
                a + ".ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2.000000000,\n" + b +
                ".ts\n#EXT-X-ENDLIST\n");
  // The target duration is a whole number that must cover the longest part, so 0.4 s gives 1 and
  // not 0.
  EXPECT_NE(dvr.playlist(window_of("S", {part("c.mp4", 0, 0.4)})).find("#EXT-X-TARGETDURATION:1\n"),
            std::string::npos);
  EXPECT_ANY_THROW(dvr.playlist(window_of("S", {})));
}

TEST_F(ReviewDvrTest, PreparesReviewPartsAndHandsThemOnlyToTheirSession) {
  config["minimumFreeMB"] = 1;
  start();
  ReviewDVR& dvr = this->dvr();
  const std::string sid = add_session("recording");
  const auto parts = record_parts(sid, 1);
  const auto ready = dvr.prepare(sid, parts[0]);
  EXPECT_EQ(ready, dvr.path(sid, parts[0]));
  // The finished file is <key>.ts, so a leftover <key>.partial.ts beside it would mean that an
  // intermediate file stayed on disk.
  EXPECT_FALSE(
      std::filesystem::exists(ready.parent_path() / (ready.stem().string() + ".partial.ts")));
  const auto probe = platform::run(
      {"ffprobe", "-v", "error", "-show_entries",
       "stream=codec_name,profile,width:format=start_time", "-of", "default=nw=1", ready.string()},
      std::chrono::seconds(30));
  EXPECT_NE(probe.stdout_text.find("codec_name=h264"), std::string::npos) << probe.stdout_text;
  EXPECT_NE(probe.stdout_text.find("profile=Constrained Baseline"), std::string::npos);

  // resolve() takes the bare key, which is the file name without its extension.
  const std::string key = ready.stem().string();
  EXPECT_EQ(dvr.resolve(sid, key), ready);
  // Gives 0 when resolve() does not throw, so a key handed out by mistake shows up as 0 against
  // the expected 404.
  const auto refused = [&](const std::string& session, const std::string& asked) {
    try {
      dvr.resolve(session, asked);
    } catch (const replay::ReplayError& error) {
      return error.status;
    }
    return 0;
  };
  // The key is valid, but it belongs to the other session. The answer is the same 404 as for an
  // unknown key.
  EXPECT_EQ(refused(add_session("closed"), key), 404);
  EXPECT_EQ(refused(sid, "000000000000000000000000"), 404);

  try {
    dvr.prepare(sid, part("falta.mp4", 2, 4));
    ADD_FAILURE();
  } catch (const replay::ReplayError& error) {
    EXPECT_EQ(error.status, 404);
    EXPECT_EQ(error.message, "Fragmento no disponible");
  }
  dvr.close();
  try {
    // The same missing part that gave 404 above now gives 503: once closed, the service refuses a
    // new conversion before it reports the absent source.
    dvr.prepare(sid, part("falta.mp4", 2, 4));
    ADD_FAILURE();
  } catch (const replay::ReplayError& error) {
    EXPECT_EQ(error.status, 503);
  }
  // A part converted earlier is still returned after close(), as it needs no new work.
  EXPECT_EQ(dvr.prepare(sid, parts[0]), ready);
}

TEST_F(ReviewDvrTest, WarmPreparesTheLastSecondsOfARecordingSession) {
  config["minimumFreeMB"] = 1;
  start();
  ReviewDVR& dvr = this->dvr();
  const std::string sid = add_session("recording");
  const auto parts = record_parts(sid, 3);
  dvr.warm(sid, parts);
  // warm() leaves the conversions to a worker, so the files have to be waited for. The assertion
  // is fatal because the playlist below needs all three.
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : parts)
      if (!std::filesystem::exists(dvr.path(sid, p))) return false;
    return true;
  }));
  // The window's playlist plays from the first part's first frame on, all
  // of its frames, while the session is still recording.
  write_file(dvr.root / "window.m3u8", dvr.playlist(window_of(sid, parts)));
  // showinfo logs one line per frame to stderr, and the frames are counted from that text. Hence
  // no lowered log level, and a tail of 4 MiB so that the first frames are not cut off.
  const auto played = platform::run(
      {"ffmpeg", "-hide_banner", "-nostdin", "-i", (dvr.root / "window.m3u8").string(), "-map",
       "0:v:0", "-vf", "showinfo", "-f", "null", "-"},
      std::chrono::seconds(60), {.stdin_text = {}, .stderr_tail_bytes = 4 * 1024 * 1024});
  ASSERT_EQ(played.exit_code, 0) << played.stderr_tail;
  const auto times = replay::frame_times(played.stderr_tail);
  ASSERT_TRUE(times.has_value());
  // Three parts of 2 s make 6 s, and 180 frames over 6 s are 30 a second, or 60 a part. The
  // sources have 15 a second, so this counts the frames of the converted parts.
  EXPECT_EQ(times->size(), 180u);
  dvr.close();
}

TEST_F(ReviewDvrTest, AWindowsNextPartsConvertBeforeTheLastSeconds) {
  config["minimumFreeMB"] = 1;
  start();
  ReviewDVR& dvr = this->dvr();
  const std::string sid = add_session("recording");
  const auto parts = record_parts(sid, 4);
  // ahead() comes before warm() so that the worker already has the window's parts when the last
  // seconds are added. The other way round it could begin with parts[3].
  dvr.ahead(sid, {parts[1], parts[2]});
  dvr.warm(sid, parts);
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : parts)
      if (!std::filesystem::exists(dvr.path(sid, p))) return false;
    return true;
  }));
  // The write time of each result stands for the order of conversion, which works as long as a
  // session's parts are converted one after another.
  const auto converted = [&](int i) {
    return std::filesystem::last_write_time(dvr.path(sid, parts[i]));
  };
  // The window's parts in playing order, then the newest first.
  EXPECT_LT(converted(1), converted(2));
  EXPECT_LT(converted(2), converted(3));
  // warm() was given all four parts, but 1 and 2 were already taken by the window. That leaves 3
  // and 0, newest first, for a full order of 1, 2, 3, 0.
  EXPECT_LT(converted(3), converted(0));
  dvr.close();
}

}  // namespace
}  // namespace zivora::testing
