#pragma once
// IP cameras answering ONVIF WS-Discovery probes: each probe that reaches the
// responder's socket is answered by every camera from its own address with
// a ProbeMatches naming its device service. The responder listens on a
// loopback port of its own, or joins the discovery group on a camera's
// interface as a camera on a real network does.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zivora::testing {

// A ProbeMatches envelope carrying `xaddrs` as its service addresses.
std::string probe_matches(const std::string& xaddrs);

// Where an OnvifResponder takes the probes.
struct ProbeListener {
  std::string address = "127.0.0.1";  // the group itself when `group_interface` is set
  std::uint16_t port = 0;             // 0: a free one
  // The local address of the interface on which to join the group
  // `address`; empty: no group.
  std::string group_interface;
};

class OnvifResponder {
 public:
  // `cameras`: the addresses the answers come from; each names itself
  // unless `named` is set. Throws std::runtime_error when a socket cannot
  // be set up.
  explicit OnvifResponder(std::vector<std::string> cameras, ProbeListener listen = {},
                          std::string named = "");
  ~OnvifResponder();
  OnvifResponder(const OnvifResponder&) = delete;
  OnvifResponder& operator=(const OnvifResponder&) = delete;

  std::uint16_t port() const { return port_; }
  int probes() const { return probes_; }
  std::string last_probe() const;

 private:
  void serve();

  std::vector<std::string> addresses_;
  std::string named_;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> cameras_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> probes_{0};
  mutable std::mutex lock_;
  std::string last_probe_;  // guarded by lock_
  std::thread thread_;
};

}  // namespace zivora::testing
