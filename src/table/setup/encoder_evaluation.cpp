/*
 * Reports which candidate video encoders FFmpeg lists and which of them can really encode on this
 * computer. evaluate_encoders reads FFmpeg's listing once, matches each candidate as a whole word,
 * and runs a short encode of a generated picture for those it finds. Each candidate gives one row,
 * and a failed encode is recorded in its row while the rest go on. No camera is opened and no
 * setting is changed.
 */
#include "table/setup/encoder_evaluation.h"

#include <cmath>
#include <vector>

#include "platform/errors.h"
#include "platform/process.h"

namespace zivora::setup {
namespace {

constexpr std::string_view kNote =
    "Usable does not certify quality, latency or CPU benefit. Enable only after real-camera "
    "comparison and reliable software fallback.";

// ASCII only and independent of the locale. The underscore counts as part of a word, which keeps
// "h264" from matching inside "h264_vaapi".
bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Sixty frames at 30 per second make two seconds of generated 720p video. The null output discards
// the result, so no file is written, and -nostdin keeps FFmpeg from reading the service's input.
std::vector<std::string> encode_command(const std::string& binary, std::string_view encoder) {
  std::vector<std::string> command = {binary,
                                      "-hide_banner",
                                      "-nostdin",
                                      "-loglevel",
                                      "error",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=size=1280x720:rate=30",
                                      "-frames:v",
                                      "60",
                                      "-an",
                                      "-c:v",
                                      std::string(encoder)};
  // The software encoder gets its fastest preset and two threads, which limits the load the test
  // puts on the computer.
  if (encoder == "libx264") {
    for (const char* option : {"-preset", "ultrafast", "-threads", "2"})
      command.emplace_back(option);
  }
  for (const char* option : {"-f", "null", "-"}) command.emplace_back(option);
  return command;
}

// Called only for encoders found in the listing, hence "compiled" true from the start. "usable"
// stays false until a run ends with exit code 0.
json::Value test_encode(const std::string& binary, std::string_view encoder,
                        std::chrono::milliseconds limit) {
  json::Value row = {{"encoder", std::string(encoder)}, {"compiled", true}, {"usable", false}};
  platform::RunResult result;
  const auto started = std::chrono::steady_clock::now();
  try {
    result = platform::run(encode_command(binary, encoder), limit);
  } catch (const OsError&) {
    row["failureCode"] = "PROBE_UNAVAILABLE";
    return row;
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  // Checked before the exit code, which says nothing useful about a run that was cut short. The
  // row then matches that of a program that could not start, without "wallSeconds".
  if (result.timed_out) {
    row["failureCode"] = "PROBE_UNAVAILABLE";
    return row;
  }
  const bool usable = result.exit_code == 0;
  row["usable"] = usable;
  // Four decimals: 1.23456 becomes 1.2346. The time includes starting the process, so it is not
  // pure encoding speed.
  row["wallSeconds"] = std::round(wall.count() * 10'000) / 10'000;
  row["failureCode"] = usable ? json::Value() : json::Value("DRIVER_OR_ENCODER_UNAVAILABLE");
  return row;
}

}  // namespace

// Later matches are tried when the first is part of a longer word: in "h264_nvenc h264" the first
// "h264" is followed by "_", and the second one counts. The start and end of the text are word
// limits too. An empty name is refused, as find would match it anywhere.
bool names_whole_word(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const auto after = at + name.size();
    if ((at == 0 || !word_character(text[at - 1])) &&
        (after == text.size() || !word_character(text[after]))) {
      return true;
    }
  }
  return false;
}

json::Value evaluate_encoders(const std::string& binary, const EncoderLimits& limits) {
  // Only the listing's words count: its exit status is not looked at.
  const platform::RunResult listing =
      platform::run({binary, "-hide_banner", "-encoders"}, limits.listing);
  // A cut-off listing could lack encoders that are present and report them as not compiled, so the
  // whole evaluation fails instead.
  if (listing.timed_out) throw OsError("El listado de codificadores de FFmpeg no terminó a tiempo");
  json::Value results = json::Value::array();
  for (std::string_view encoder : kEncoderCandidates) {
    // An encoder that is not listed gets its row without an encode, and without "failureCode" or
    // "wallSeconds".
    if (!names_whole_word(listing.stdout_text, encoder)) {
      results.push_back(
          {{"encoder", std::string(encoder)}, {"compiled", false}, {"usable", false}});
      continue;
    }
    // The encodes run one after another, so they do not compete for the hardware, and the encode
    // limit applies to each one separately.
    results.push_back(test_encode(binary, encoder, limits.encode));
  }
  return {{"schema", "zivora.encoder-evaluation.v1"},
          {"synthetic", true},
          {"cameraOpened", false},
          {"defaultChanged", false},
          {"results", std::move(results)},
          {"note", std::string(kNote)}};
}

}  // namespace zivora::setup
