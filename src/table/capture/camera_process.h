#pragma once
// One camera process, shared by the capture's `proc_` and the threads that
// read it: the capture's reader thread takes its standard output and the
// copier its standard error, each without the capture's lock; everything
// else (waiting on it, killing it, its pid) happens only under that lock,
// which each such use names.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "platform/mutex.h"
#include "platform/process.h"

namespace zivora::capture {

class CameraProcess {
 public:
  explicit CameraProcess(platform::Process process) : process_(std::move(process)) {}
  // Normally the reader thread has joined the copier; this covers a start
  // that failed half-way.
  ~CameraProcess() {
    if (!log_copier.joinable()) return;
    process_.kill();
    log_copier.join();
  }
  CameraProcess(const CameraProcess&) = delete;
  CameraProcess& operator=(const CameraProcess&) = delete;

  // For the reader thread alone.
  std::optional<std::size_t> read_output(std::span<char> buffer,
                                         std::chrono::milliseconds timeout) {
    return process_.read_stdout(buffer, timeout);
  }
  // For the copier alone.
  std::optional<std::size_t> read_errors(std::span<char> buffer,
                                         std::chrono::milliseconds timeout) {
    return process_.read_stderr(buffer, timeout);
  }
  // The process to wait on, stop or ask about, under the capture's lock.
  platform::Process& control(const platform::Mutex& capture_lock) REQUIRES(capture_lock) {
    return process_;
  }

  // Copies the process's error output into capture.log until it ends.
  std::thread log_copier;

 private:
  platform::Process process_;
};

}  // namespace zivora::capture
