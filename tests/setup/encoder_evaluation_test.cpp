// The encoder evaluation against stand-in ffmpeg programs that list, encode,
// fail or hang as told (the real ffmpeg runs it in the recorder's
// end-to-end test).
#include "table/setup/encoder_evaluation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

// Runs setup::evaluate_encoders against small shell scripts, so the test and not the machine's
// hardware decides how each encoder fares. The fixture's program() writes a script into the test's
// own folder, and the script notes the arguments of each encode in a file that a test can read
// back. The cases cover mixed outcomes, an encode that hangs and a listing that cannot be had; a
// table then checks the word matching alone. The short limits keep the hanging scripts from
// holding up the run.
constexpr setup::EncoderLimits kShortLimits{2'000ms, 1'500ms};

class EncoderEvaluationTest : public ::testing::Test {
 protected:
  // A stand-in ffmpeg: the listing prints `listing`, each encode runs the
  // shell text given for its encoder (exit 0 when none) after noting its
  // arguments.
  std::string program(const std::string& listing, const std::string& encodes) {
    const fs::path path = dir.path() / "ffmpeg";
    // The listing branch leaves before the line that appends to "runs", so that file holds encodes
    // only. It exits with 1, and the tests still expect rows from it: the listing counts by its
    // text, not by its exit status. The listing stands between single quotes in the script, so it
    // must not hold one itself.
    write_file(path,
               "#!/bin/sh\n"
               "case \"$*\" in\n"
               "  *-encoders*) printf '%s' '" +
                   listing +
                   "'; exit 1 ;;\n"
                   "esac\n"
                   "printf '%s\\n' \"$*\" >> '" +
                   (dir.path() / "runs").string() +
                   "'\n"
                   "case \"$*\" in\n" +
                   encodes + "\nesac\nexit 0\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  TempDir dir;
};

TEST_F(EncoderEvaluationTest, EachCandidateGetsTheRowOfWhatHappened) {
  // The last two lines hold h264_qsv and h264_amf only as the start of a longer name, so both must
  // come out as not compiled.
  const std::string listing =
      "Encoders:\n"
      " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC (codec h264)\n"
      " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n"
      " V....D h264_qsvx            only inside a longer word\n"
      " V....D h264_amf2            and followed by a digit\n";
  const std::string binary = program(listing, "  *h264_nvenc*) echo no device >&2; exit 1 ;;");
  const Value document = setup::evaluate_encoders(binary, kShortLimits);

  EXPECT_EQ(document.at("schema"), "zivora.encoder-evaluation.v1");
  EXPECT_EQ(document.at("synthetic"), true);
  EXPECT_EQ(document.at("cameraOpened"), false);
  EXPECT_EQ(document.at("defaultChanged"), false);
  EXPECT_EQ(document.at("note"),
            "Usable does not certify quality, latency or CPU benefit. Enable only after "
            "real-camera comparison and reliable software fallback.");
  std::vector<std::string> keys;
  // Comparing vectors fixes the order of the keys as well as their number.
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "synthetic", "cameraOpened", "defaultChanged",
                                            "results", "note"}));

  const Value& rows = document.at("results");
  ASSERT_EQ(rows.size(), 4u) << document.dump();
  const Value& software = rows[0];
  EXPECT_EQ(software.at("encoder"), "libx264");
  EXPECT_EQ(software.at("compiled"), true);
  EXPECT_EQ(software.at("usable"), true);
  EXPECT_TRUE(software.at("wallSeconds").is_number_float());
  EXPECT_GE(software.at("wallSeconds").get<double>(), 0.0);
  EXPECT_TRUE(software.at("failureCode").is_null());
  const double wall = software.at("wallSeconds").get<double>();
  // Holds for a time already rounded to four decimals: 0.0123 comes back as itself, while 0.01234
  // would become 0.0123 and fail.
  EXPECT_DOUBLE_EQ(wall, std::round(wall * 10'000) / 10'000);

  EXPECT_EQ(rows[1], Value({{"encoder", "h264_qsv"}, {"compiled", false}, {"usable", false}}));
  const Value& nvenc = rows[2];
  EXPECT_EQ(nvenc.at("encoder"), "h264_nvenc");
  EXPECT_EQ(nvenc.at("usable"), false);
  EXPECT_TRUE(nvenc.contains("wallSeconds"));
  EXPECT_EQ(nvenc.at("failureCode"), "DRIVER_OR_ENCODER_UNAVAILABLE");
  EXPECT_EQ(rows[3], Value({{"encoder", "h264_amf"}, {"compiled", false}, {"usable", false}}));

  // The command lines as the evaluation fixes them.
  const std::string runs = read_file(dir.path() / "runs");
  // Two lines for four rows: an encoder missing from the listing is never run. Only libx264 gets a
  // preset and a thread count.
  EXPECT_EQ(runs,
            "-hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 "
            "-frames:v 60 -an -c:v libx264 -preset ultrafast -threads 2 -f null -\n"
            "-hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 "
            "-frames:v 60 -an -c:v h264_nvenc -f null -\n");
}

TEST_F(EncoderEvaluationTest, AHangingEncodeIsEndedAndTheRestGoesOn) {
  // With exec, sleep takes over the shell's process, so ending that one process leaves no child
  // behind.
  const std::string binary =
      program(" libx264 h264_qsv h264_amf\n", "  *h264_qsv*) exec sleep 60 ;;");
  const Value rows = setup::evaluate_encoders(binary, kShortLimits).at("results");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("usable"), true);
  // An encode that was cut off has no wallSeconds, unlike one that ran to its end and failed.
  EXPECT_EQ(rows[1], Value({{"encoder", "h264_qsv"},
                            {"compiled", true},
                            {"usable", false},
                            {"failureCode", "PROBE_UNAVAILABLE"}}));
  EXPECT_EQ(rows[2].at("compiled"), false);
  // h264_amf comes after the hanging encoder, so its row shows that the evaluation went on.
  EXPECT_EQ(rows[3].at("usable"), true);
}

TEST_F(EncoderEvaluationTest, WithoutAListingThereIsNoDocument) {
  EXPECT_THROW(setup::evaluate_encoders((dir.path() / "no-ffmpeg").string(), kShortLimits),
               OsError);
  const fs::path hanging = dir.path() / "hanging";
  // This script ignores its arguments, so the listing itself hangs.
  write_file(hanging, "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(hanging, fs::perms::owner_all);
  EXPECT_THROW(setup::evaluate_encoders(hanging.string(), {500ms, 500ms}), OsError);
}

TEST(EncoderNamesTest, OnlyWholeWordsCount) {
  struct Case {
    const char* text;
    bool found;
  };
  // Letters, digits and the underscore continue a word; blanks and brackets end it. In the last
  // case the first hit is part of libx264rgb, so the search must go on to the second.
  const Case cases[] = {
      {"libx264", true},    {" V..... libx264 x", true},
      {"(libx264)", true},  {"libx264rgb", false},
      {"libx264_x", false}, {"xlibx264", false},
      {"_libx264", false},  {"libx26", false},
      {"", false},          {"libx264rgb libx264", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(setup::names_whole_word(c.text, "libx264"), c.found) << c.text;
}

}  // namespace
}  // namespace zivora::testing
