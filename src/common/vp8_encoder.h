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

// The picture and encoder of a WebM for a Center's screens (a broadcast
// export, a chunk of the buffer): 25 frames a second, fitted inside
// 1280 × 720 without enlarging, both sides even, VP8 at 2 Mbit/s.
inline std::vector<std::string> broadcast_webm_arguments() {
  std::vector<std::string> argv = {
      "-vf",
      "fps=25,scale=w='min(1280,iw)':h='min(720,ih)':force_original_aspect_ratio=decrease:"
      "force_divisible_by=2"};
  for (std::string& argument : vp8_encoder_arguments("2M", "16"))
    argv.push_back(std::move(argument));
  return argv;
}

}  // namespace zivora
