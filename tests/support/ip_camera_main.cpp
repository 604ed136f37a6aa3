// An IP camera on a test network as a program, for the browser tests:
// `zivora_ip_camera ADDRESS USER PASSWORD` answers WS-Discovery probes sent
// to 239.255.255.250:3702 on ADDRESS's interface from ADDRESS, and serves
// its RTSP stream on ADDRESS:554 behind USER and PASSWORD. Prints "ready"
// once both listen, then "playing N" whenever the number of clients
// receiving the stream changes, and ends on SIGTERM or SIGINT.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "platform/stop_signals.h"
#include "support/onvif_responder.h"
#include "support/rtsp_camera.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zivora_ip_camera ADDRESS USER PASSWORD\n");
    return 2;
  }
  std::atomic<bool> stopping{false};
  // Before any thread starts, so that only its watcher takes them.
  zivora::platform::StopSignals signals;
  signals.watch([&stopping] { stopping = true; });
  try {
    const std::string address = argv[1];
    zivora::testing::RtspCamera stream(argv[2], argv[3], address, 554);
    zivora::testing::OnvifResponder discovery({address}, {"239.255.255.250", 3702, address});
    std::printf("ready\n");
    std::fflush(stdout);
    int shown = 0;
    while (!stopping) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (stream.playing() == shown) continue;
      shown = stream.playing();
      std::printf("playing %d\n", shown);
      std::fflush(stdout);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "zivora_ip_camera: %s\n", failure.what());
    return 1;
  }
  return 0;
}
