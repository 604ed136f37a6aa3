#pragma once
// A failing link in front of an HTTP server on loopback: a TCP relay on
// 127.0.0.1 that carries each connection (one exchange each) on to
// 127.0.0.1:`target`. What the client sends goes through as it comes; so
// does the server's answer, until drip(true): from then on, on every
// connection open or new, the answer's head still comes at once but its
// body trickles back one byte every `interval`.
#include <chrono>
#include <cstdint>
#include <memory>

namespace zivora::testing {

class DripRelay {
 public:
  DripRelay(std::uint16_t target, std::chrono::milliseconds interval);
  // Closes the listener and every relayed connection.
  ~DripRelay();
  DripRelay(const DripRelay&) = delete;
  DripRelay& operator=(const DripRelay&) = delete;

  std::uint16_t port() const;
  void drip(bool on);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zivora::testing
