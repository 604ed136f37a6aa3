#pragma once
// One camera process and what belongs to it alone; shared by the capture's
// `proc` and the process's reader thread.
#include <thread>

#include "platform/process.h"
#include "table/capture/stream_start.h"

namespace zivora::capture {

struct CameraProcess {
  // Normally the reader thread has joined the copier; this covers a start
  // that failed half-way.
  ~CameraProcess() {
    if (!log_copier.joinable()) return;
    process.kill();
    log_copier.join();
  }

  // Read by the reader thread (standard output) and the copier (standard
  // error); waited on and killed only under the capture's `lock`.
  platform::Process process;
  // Copies the process's error output into capture.log until it ends.
  std::thread log_copier;
  // Where a reader that joins this process's stream begins; fed by the
  // reader thread, both under the capture's `lock`.
  StreamStart start;
};

}  // namespace zivora::capture
