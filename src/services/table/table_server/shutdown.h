#pragma once
// The orderly stop of the table server, after its main listener has stopped
// serving: what start-up opened is stopped in a fixed order, every live
// recording is closed with the reason "server_shutdown", and each wait is
// bounded.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "services/table/table_server/lan_listeners.h"
#include "services/table/table_server/replay_child.h"
#include "services/table/table_server/server_frame.h"
#include "shared/lan_discovery/lan_discovery.h"

inline constexpr const char* kShutdownReason = "server_shutdown";

namespace zivora::pos {
class Bridge;
}

namespace zivora::table_server {

// The thread of the point-of-sale observer (the Store's `bridge`).
struct ObserverThread {
  pos::Bridge* bridge = nullptr;
  std::thread thread;
  // Runs the observer's loop on its own thread. The loop survives its own
  // failures, so one that escapes it leaves the table without its observer:
  // it is logged, failed() turns true and `on_failure` runs (the end of
  // serving), so that the table server ends and its supervisor starts it
  // again with a fresh observer.
  void start(pos::Bridge& observer, std::function<void()> on_failure);
  bool failed() const { return *failed_; }
  // Asks the observer to stop and joins its thread once it has ended, for
  // at most `wait`; one still running then is left to end with the process.
  void stop(std::chrono::milliseconds wait);
  ObserverThread() = default;
  ObserverThread(const ObserverThread&) = delete;
  ObserverThread& operator=(const ObserverThread&) = delete;
  // The stop of a start-up that failed after the observer began.
  ~ObserverThread();

 private:
  // Shared with the thread, which may outlive this object when the stop
  // leaves it running.
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
};

// What start-up opened beside the main listener; each may be absent.
struct StartedServices {
  ObserverThread bridge_thread;
  std::unique_ptr<lan_discovery::Responder> discovery;
  std::unique_ptr<ManagedLAN> managed_lan;
  // The secure listeners of the Center link: on the LAN, or on 127.0.0.1
  // when the Center profile keeps it there.
  std::unique_ptr<ManagedLAN> transmission_lan;
  std::unique_ptr<Listener> transmission_local;
  std::unique_ptr<Listener> lan_server;
  // The replay service, when this table server had to start it.
  std::unique_ptr<ReplayChild> replay;
};

// Runs the sequence once, in order. An unexpected error of a step (a
// database failure while closing a recording) ends it there and reaches the
// caller; sessions left live are marked interrupted at the next start. An
// observer whose loop failed, and a recording whose recorder had to be
// killed, are reported once the sequence has run, as a std::runtime_error,
// so that the process ends with an error and whoever stopped it knows.
void shutdown(StartedServices& started, TableServer& server);

// Ends the Store's life once no request can reach it any more: when no
// request is still inside within `wait` and the point-of-sale observer has
// ended, the monitor is joined and the Store destroyed; otherwise the
// process keeps the handler and the Store, never destroyed, until it ends,
// since a thread still uses them.
void retire(TableServer& server, std::chrono::milliseconds wait);

}  // namespace zivora::table_server
