#pragma once
// A bounded, synthetic test of the H.264 encoders that the installed ffmpeg
// offers: the software encoder and those of Intel Quick Sync, NVIDIA NVENC
// and AMD AMF. It encodes ffmpeg's own test pattern into nothing, never
// opens a camera and changes no setting; its answer only informs.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "common/json.h"

namespace zivora::setup {

inline constexpr std::array<std::string_view, 4> kEncoderCandidates = {"libx264", "h264_qsv",
                                                                       "h264_nvenc", "h264_amf"};

struct EncoderLimits {
  std::chrono::milliseconds listing{8'000};
  std::chrono::milliseconds encode{12'000};
};

// The document "zivora.encoder-evaluation.v1": one row per candidate, in
// order. A candidate that the listing of `binary` (the ffmpeg program) does
// not name as a whole word is not compiled in; one that is gets 60 frames
// of 1280x720 encoded and timed. Throws OsError when the listing cannot run
// or outlasts its limit; no candidate's failure stops the evaluation.
json::Value evaluate_encoders(const std::string& binary, const EncoderLimits& limits = {});

// Whether `name` occurs in `text` between two word boundaries (letters,
// digits and "_" are word characters).
bool names_whole_word(std::string_view text, std::string_view name);

}  // namespace zivora::setup
