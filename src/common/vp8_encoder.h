#pragma once
// The VP8 encoder of every WebM the system makes: libvpx at its realtime
// speed on one thread. libvpx's threads wait for each other by spinning,
// so where they cannot all run at once (a table computer busy recording,
// transcoding and serving) a two-threaded encoding takes ten to fifty
// times as long as a one-threaded one and outlasts its run's limit; one
// thread still encodes 720p several times faster than real time.
#include <string>
#include <vector>

namespace zivora {

// "-c:v" "libvpx" and its options, with the bit rate and quality given.
inline std::vector<std::string> vp8_encoder_arguments(const std::string& bitrate,
                                                      const std::string& crf) {
  return {"-c:v",     "libvpx", "-deadline", "realtime", "-cpu-used", "8",
          "-threads", "1",      "-b:v",      bitrate,    "-crf",      crf};
}

}  // namespace zivora
