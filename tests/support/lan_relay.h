#pragma once
// Stand-ins for a computer on the venue's LAN, on loopback alone: Linux
// routes all of 127.0.0.0/8 to this computer, so a socket bound to 127.0.0.2
// is a client that is not "127.0.0.1", as a tablet beside the table is not.
#include <cstdint>
#include <memory>
#include <string>

namespace zivora::testing {

inline constexpr const char* kLanClientAddress = "127.0.0.2";
inline constexpr const char* kLanRelayAddress = "127.0.0.3";

// Sends `bytes` to `destination`:`port` from a socket bound to `source`
// (such as 127.0.0.2) and returns everything read until the peer closes (at
// most 10 s of silence). Throws std::runtime_error when the connection is
// refused.
std::string exchange_from(const std::string& source, std::uint16_t port, const std::string& bytes,
                          const std::string& destination = "127.0.0.1");

// A TCP relay listening on 127.0.0.3 at `port` that carries each connection
// on to 127.0.0.1:`port` from 127.0.0.2: a browser told to reach a server
// at 127.0.0.3 (one origin for it) reaches the real server on 127.0.0.1 as
// a LAN client.
class LanRelay {
 public:
  explicit LanRelay(std::uint16_t port);
  // Closes the listener and every relayed connection.
  ~LanRelay();
  LanRelay(const LanRelay&) = delete;
  LanRelay& operator=(const LanRelay&) = delete;

  std::uint16_t port() const { return port_; }

  struct State;

 private:
  std::uint16_t port_;
  std::shared_ptr<State> state_;
};

}  // namespace zivora::testing
