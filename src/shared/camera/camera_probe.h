#pragma once
// Proof that a camera delivers video: a short real decode and encode of three
// frames through ffmpeg, for a USB camera mode or an RTSP address, and the
// choice of a USB camera mode by rank. Also the ffmpeg input options of a
// mode, which the camera capture uses for the live capture.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "shared/camera/camera_modes.h"

namespace zivora::camera {

using Seconds = std::chrono::duration<double>;

// The two ffmpeg input options of a mode record {codec, pixelFormat}
// ("mjpeg" and "" when absent): "-pixel_format" and the pixel format for
// "rawvideo", "-vcodec" and the codec for "mjpeg", "h264" and "hevc".
// CameraError for anything else.
std::vector<std::string> input_options(const json::Value& profile);

// Set by a probe to the failure category: "credentials", "engine",
// "connection", "timeout", "path", "transport" or "video".
struct ProbeDiagnostic {
  std::string reason;
};

// Runs ffmpeg on the input arguments (ending with "-i" and the input), with
// their private input (platform::RunOptions), for three frames encoded to
// MPEG-TS in memory. True when it exits 0 with 564 to 16777216 bytes of
// output beginning with the sync byte 0x47. Never throws for an ffmpeg
// failure.
bool probe_input(const std::string& binary, const std::vector<std::string>& args,
                 Seconds timeout = Seconds(7), ProbeDiagnostic* diagnostic = nullptr,
                 const std::string& private_input = {});

// Probes one mode of the named USB camera. CameraError from input_options
// or camera_name, before ffmpeg starts.
bool probe_profile(const std::string& binary, const json::Value& camera,
                   const CameraProfile& profile, Seconds timeout = Seconds(7));

// Probes an RTSP address over TCP (at most 12 s). Returns on success; raises
// CameraError with a readable message and its code "[RTSP-...]" otherwise.
// Neither the address nor ffmpeg's output reach any message, log or
// command line.
void probe_ip(const std::string& binary, const std::string& source);

struct ModeChoice {
  CameraProfile profile;
  bool fallback_used = false;
  json::Value to_json() const;  // {profile, fallbackUsed}
};

// Lists the camera's modes, picks the requested one (`profileId`) or ranks
// them by the requested size and rate, and returns the first that proves
// itself within one 24-second budget. CameraError otherwise.
ModeChoice choose_profile(const std::string& binary, const json::Value& camera,
                          const json::Value& body);

// The choice over an already listed set of modes, with the probe given.
using ModeProbe = std::function<bool(const CameraProfile& profile, Seconds timeout)>;
ModeChoice choose_among(const std::vector<CameraProfile>& profiles, const json::Value& body,
                        const ModeProbe& probe);

// The automatic candidates for a requested size and rate, best first, at most 6.
std::vector<CameraProfile> ranked_candidates(const std::vector<CameraProfile>& profiles,
                                             const Preferences& wanted);

}  // namespace zivora::camera
