// The LAN relay as a program, for the browser tests: `zivora_lan_relay PORT`
// relays 127.0.0.3:PORT to 127.0.0.1:PORT from 127.0.0.2, prints "ready"
// once it listens and ends on SIGTERM or SIGINT.
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string_view>

#include "support/lan_relay.h"

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  const std::string_view text = argc == 2 ? argv[1] : "";
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0) {
    std::fprintf(stderr, "usage: zivora_lan_relay PORT\n");
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    zivora::testing::LanRelay relay(port);
    std::printf("ready\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stops, &received);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "zivora_lan_relay: %s\n", failure.what());
    return 1;
  }
  return 0;
}
