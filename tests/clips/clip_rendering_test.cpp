/*
 * Checks the text that goes into and comes out of a clip export without running ffmpeg: the list
 * of parts, the numbers and arguments of the command line, the error log and the form of a clip's
 * id. The expected values are written out in full, so a change in the order or spelling of an
 * argument shows up here. The tests share no state and can run in any order.
 */
#include "table/clips/clip_rendering.h"

#include <gtest/gtest.h>

#include "common/random.h"

namespace zivora::clips {
namespace {

// The length is the part's end minus its start, 17.5 − 16.02 = 1.48 in the second one. A quote
// within a path closes the quoted text, adds an escaped quote and opens it again.
TEST(ConcatList, GivesEachPartItsPathAndLength) {
  const std::string list =
      concat_list({"/media/it's here/part-000007.mp4", "/media/it's here/part-000008.mp4"},
                  {{"part-000007.mp4", 14.0, 16.0}, {"part-000008.mp4", 16.02, 17.5}});
  EXPECT_EQ(list,
            "file '/media/it'\\''s here/part-000007.mp4'\n"
            "duration 2.000000000\n"
            "file '/media/it'\\''s here/part-000008.mp4'\n"
            "duration 1.480000000\n");
}

// The last two values are ones that a shortest-form conversion would normally write with an
// exponent.
TEST(SecondsText, IsTheShortestFixedDecimal) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {1.25, "1.25"},
      {-0.03, "-0.03"},
      {10.0, "10.0"},
      {7.46, "7.46"},
      {1e-05, "0.00001"},
      {1e16, "10000000000000000.0"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(seconds_text(seconds), text) << seconds;
}

TEST(ExportArguments, CutTheIntervalFromTheFirstPart) {
  // The offset is counted from the start of the first part: 10 − 9.5 = 0.5. Integer bounds give an
  // integer length, so the text is 10 and not 10.0.
  const auto mp4 = export_arguments("ffmpeg", "/c/x.txt", 10, 20, 9.5, "/c/x.partial.mp4", false);
  const std::vector<std::string> head = {"ffmpeg",
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostdin",
                                         "-y",
                                         "-threads",
                                         "2",
                                         "-filter_threads",
                                         "1",
                                         "-filter_complex_threads",
                                         "1",
                                         "-f",
                                         "concat",
                                         "-safe",
                                         "0",
                                         "-i",
                                         "/c/x.txt",
                                         "-ss",
                                         "0.5",
                                         "-t",
                                         "10",
                                         "-map",
                                         "0:v:0",
                                         "-an"};
  // Stops the test on a wrong size, since the iterators below would otherwise run past the end: 25
  // shared arguments and 13 for the MP4.
  ASSERT_EQ(mp4.size(), 38u);
  EXPECT_EQ(std::vector<std::string>(mp4.begin(), mp4.begin() + 25), head);
  EXPECT_EQ(std::vector<std::string>(mp4.begin() + 25, mp4.end()),
            (std::vector<std::string>{"-c:v", "libx264", "-preset", "ultrafast", "-threads", "2",
                                      "-crf", "20", "-pix_fmt", "yuv420p", "-movflags",
                                      "+faststart", "/c/x.partial.mp4"}));

  // A decimal bound gives a decimal length; a part starting just after the
  // requested start gives a negative offset.
  const auto webm =
      export_arguments("ffmpeg", "/c/x.txt", 10.0, 17.5, 10.03, "/c/x.partial.webm", true);
  ASSERT_EQ(webm.size(), 42u);
  // 10.0 − 10.03 is passed on as the floating-point subtraction gives it, without rounding to
  // -0.03.
  EXPECT_EQ(webm[19], "-0.02999999999999936");
  EXPECT_EQ(webm[21], "7.5");
  EXPECT_EQ(webm[25], "-vf");
  EXPECT_EQ(webm[28], "libvpx");
  EXPECT_EQ(webm.back(), "/c/x.partial.webm");
}

TEST(ErrorLog, KeepsTheLastCharactersAndReplacesBrokenBytes) {
  EXPECT_EQ(error_log_text("ExportFailure: sin espacio", ""), "ExportFailure: sin espacio");
  EXPECT_EQ(error_log_text("E: x", "bad \xff byte"), "E: x\nbad \xef\xbf\xbd byte");

  // One character longer than the limit at the front and three at the end, so the cut falls among
  // the one-byte letters and the size in bytes equals the limit in characters. The message line
  // counts towards the limit too and is cut off with the start of the output.
  const std::string long_output = "ñ" + std::string(kErrorLogCharacters, 'a') + "fin";
  const std::string log = error_log_text("E: x", long_output);
  EXPECT_EQ(log.size(), kErrorLogCharacters);
  EXPECT_TRUE(log.ends_with("fin"));
  EXPECT_EQ(log.find("E: x"), std::string::npos);
}

TEST(ClipId, IsTheUuidTextForm) {
  EXPECT_TRUE(is_clip_id(uuid4()));
  EXPECT_TRUE(is_clip_id("0f8c2a4e-1b3d-4c5e-8f9a-0b1c2d3e4f5a"));
  // In order: empty, upper case, no hyphens, a path, one digit short, and an underscore where the
  // last hyphen belongs.
  for (const char* other :
       {"", "0F8C2A4E-1B3D-4C5E-8F9A-0B1C2D3E4F5A", "0f8c2a4e1b3d4c5e8f9a0b1c2d3e4f5a",
        "../../../etc/passwd/0123456789ab", "0f8c2a4e-1b3d-4c5e-8f9a-0b1c2d3e4f5",
        "0f8c2a4e-1b3d-4c5e-8f9a_0b1c2d3e4f5a"}) {
    EXPECT_FALSE(is_clip_id(other)) << other;
  }
}

}  // namespace
}  // namespace zivora::clips
