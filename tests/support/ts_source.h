#pragma once
// A live MPEG-TS test stream served over HTTP on 127.0.0.1: one ffmpeg
// encodes testsrc in real time (H.264, a keyframe every second) and its
// output is handed to every connected client, as the camera capture does.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace zivora::testing {

class TsSource {
 public:
  // Starts the encoder and the listener on a free port. The picture is
  // small by default; a benchmark may ask for a camera's size and rate.
  explicit TsSource(std::string ffmpeg = "ffmpeg", std::string size = "320x240", int rate = 15);
  ~TsSource();
  TsSource(const TsSource&) = delete;
  TsSource& operator=(const TsSource&) = delete;

  // "http://127.0.0.1:<port>/live.ts"
  std::string url() const;
  // Every path of the port serves the same stream, so a client may use the
  // table's own address form ("/capture/<key>.ts").
  std::string url(std::string_view path) const;
  // While paused, clients stay connected but receive nothing (a stalled camera).
  void pause();
  // Drops every client and turns new ones away until resume() (a camera gone).
  void hang_up();
  void resume();
  std::size_t clients() const;
  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  void accept_loop();
  void read_loop();
  void broadcast(const char* data, std::size_t size);

  platform::Process encoder_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<std::size_t> bytes_sent_{0};
  mutable std::mutex clients_mutex_;  // guards clients_
  std::vector<int> clients_;
  std::thread acceptor_;
  std::thread reader_;
};

}  // namespace zivora::testing
