#pragma once
// Where the ffmpeg program is, for the recorder and for whoever must know
// which ffmpeg an installation runs.
#include <filesystem>
#include <string>

#include "common/json.h"

namespace zivora::program {

// The ffmpeg program: the configuration's `ffmpeg`, else the one bundled in
// the program folder, else the first on the search path. ApiError 503 when
// there is none.
std::string ffmpeg_binary(const json::Value& config, const std::filesystem::path& program_folder);

}  // namespace zivora::program
