// The fan-out: readers come and go through subscribe and unsubscribe, and
// the reader thread of each camera process hands every block it reads to
// every registered reader without ever waiting on one.
#include <algorithm>
#include <span>
#include <thread>
#include <utility>

#include "common/api_error.h"
#include "common/problem_log.h"
#include "platform/process.h"
#include "table/capture/camera_process.h"
#include "table/capture/capture.h"
#include "table/store/store_core.h"

namespace zivora::capture {
namespace {

// A read of the pipe gives up after this and asks again, so that the thread
// never sleeps on a pipe without bound.
constexpr std::chrono::seconds kPipeWait{1};
// How often the thread looks whether a process whose output ended has exited.
constexpr std::chrono::milliseconds kExitPoll{50};

}  // namespace

Capture::Reader Capture::subscribe() {
  platform::LockGuard guard(lock_);
  if (clients_.size() >= kMaxReaders) throw ApiError(429, "Demasiadas conexiones de video");
  if (store.stopping) throw ApiError(503, "Servidor deteniéndose");
  if (reconfiguring_) {
    throw ApiError(503, "Actualizando la cámara; vuelve a conectar en unos segundos");
  }
  if (store.update_pending) throw ApiError(503, "Actualización en curso");
  // A process that has ended but whose thread has not finished yet still
  // counts: its end reaches this reader too.
  if (!proc_) start_process();
  auto client = std::make_shared<ReaderQueue>();
  // It begins at the stream's latest random access point, or waits for the
  // next one; both fit its queue with room to spare.
  const std::vector<Block>& start = start_.since_latest();
  if (start.empty()) joining_.insert(client);
  client->put(start);
  clients_.insert(client);
  return client;
}

void Capture::unsubscribe(const Reader& client) {
  platform::LockGuard guard(lock_);
  clients_.erase(client);
  joining_.erase(client);
  if (clients_.empty()) idle_since_ = now();
}

void Capture::end(ReaderQueue& client) { client.finish(); }

void Capture::hand_out(const std::vector<Block>& blocks) {
  bool starts_here = false;
  for (const Block& block : blocks) starts_here = start_.add(block) || starts_here;
  const std::vector<Reader> readers(clients_.begin(), clients_.end());
  for (const Reader& client : readers) {
    if (joining_.count(client) == 1) {
      // A reader still waiting for a point to begin at: from the latest
      // point among these blocks to their end.
      if (!starts_here) continue;
      client->put(start_.since_latest());
      joining_.erase(client);
      continue;
    }
    if (client->put(blocks)) continue;
    // Fallen behind: it loses its place rather than slow the others.
    clients_.erase(client);
    end(*client);
  }
}

void Capture::read(const std::shared_ptr<CameraProcess>& camera) {
  std::vector<char> buffer(kReadSize);
  std::size_t filled = 0;
  try {
    while (true) {
      const auto got = camera->read_output(std::span(buffer).subspan(filled), kPipeWait);
      if (!got) continue;
      if (*got == 0) break;
      filled += *got;
      // A read may end inside a packet; its rest waits for the next read, so
      // that blocks hold whole packets, where the search for a point to
      // begin at finds them.
      const std::size_t whole = filled - filled % kPacketSize;
      if (whole == 0) continue;
      // One buffer per block, shared by every queue.
      std::vector<Block> blocks;
      for (std::size_t at = 0; at < whole; at += kBlockSize) {
        blocks.push_back(std::make_shared<const std::string>(buffer.data() + at,
                                                             std::min(kBlockSize, whole - at)));
      }
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(whole),
                buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
      filled -= whole;
      platform::LockGuard guard(lock_);
      last_frame_ = now();
      hand_out(blocks);
    }
  } catch (const std::exception& error) {
    log_problem("captura de cámara", error.what());
    // Its output can no longer be taken, so it must not run on.
    platform::LockGuard guard(lock_);
    camera->control(lock_).kill();
  }

  // The output has ended; wait for the process itself without holding the
  // lock, which tick and close need to kill a process that closed its output
  // but lives on.
  while (true) {
    {
      platform::LockGuard guard(lock_);
      try {
        if (!camera->control(lock_).running()) break;
      } catch (const std::exception& error) {
        log_problem("captura de cámara", error.what());
        break;
      }
    }
    std::this_thread::sleep_for(kExitPoll);
  }
  // Its error output ends with it.
  if (camera->log_copier.joinable()) camera->log_copier.join();

  platform::LockGuard guard(lock_);
  if (proc_ != camera) return;
  proc_.reset();
  failed_ = true;
  for (const Reader& client : clients_) client->finish_after_pending();
  clients_.clear();
  joining_.clear();
}

}  // namespace zivora::capture
