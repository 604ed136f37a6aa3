/*
 * Holds the closing part of an ffmpeg command line, one argument per element, so that a test can
 * compare it with the end of a command string by string.
 */
#pragma once
// The encoder options every camera command ends with, as the capture tests
// expect them.
#include <string>
#include <vector>

namespace zivora::testing {

using Arguments = std::vector<std::string>;

// ffmpeg applies options to the output named after them, so pipe:1, the standard output, has to
// stay last. The expression gte(t,n_forced*1) forces a keyframe once the time reaches the number
// already forced: at 0 s with none, at 1 s with one, at 2 s with two.
inline const Arguments kEncoderOutput{"-an",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "ultrafast",
                                      "-tune",
                                      "zerolatency",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-force_key_frames",
                                      "expr:gte(t,n_forced*1)",
                                      "-x264-params",
                                      "repeat-headers=1",
                                      "-crf",
                                      "23",
                                      "-f",
                                      "mpegts",
                                      "-mpegts_flags",
                                      "+resend_headers",
                                      "-muxdelay",
                                      "0",
                                      "-flush_packets",
                                      "1",
                                      "pipe:1"};

}  // namespace zivora::testing
