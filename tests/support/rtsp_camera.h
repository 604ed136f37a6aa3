#pragma once
// An IP camera for tests on 127.0.0.1: an RTSP server that answers OPTIONS,
// DESCRIBE, SETUP (TCP interleaved only) and PLAY for one stream path behind
// Basic credentials (401 without them, 404 on any other path), and relays
// to every playing client the RTP packets of one ffmpeg that encodes
// testsrc as H.264 in real time. ffmpeg's own RTSP listener only takes a
// publisher, hence this server.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zivora::testing {

class RtspCamera {
 public:
  // Listens on `port` (0: a free one) of `host`.
  RtspCamera(std::string user, std::string password, std::string host = "127.0.0.1",
             std::uint16_t port = 0, std::string path = "/cam/realmonitor");
  ~RtspCamera();
  RtspCamera(const RtspCamera&) = delete;
  RtspCamera& operator=(const RtspCamera&) = delete;

  std::uint16_t port() const { return port_; }
  // "rtsp://<user>:<password>@<host>:<port><path>?channel=1&subtype=0"
  std::string url(const std::string& user, const std::string& password) const;
  // Clients that reached PLAY.
  int playing() const { return playing_; }

 private:
  void accept_loop();
  void serve(int client);
  void relay_loop();

  std::string user_, password_, host_, path_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int rtp_socket_ = -1;
  std::string sdp_;
  platform::Process encoder_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> playing_{0};
  std::mutex clients_lock_;
  std::vector<int> players_;          // guarded by clients_lock_
  std::vector<std::thread> threads_;  // guarded by clients_lock_
  std::thread acceptor_, relay_;
};

}  // namespace zivora::testing
