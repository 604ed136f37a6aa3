#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <iostream>

namespace zivora::platform {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() { unwatch(); }

void StopSignals::unwatch() {
  ending_ = true;
  if (watcher_.joinable()) watcher_.join();
}

void StopSignals::watch(std::function<void()> on_stop) {
  if (watcher_.joinable()) return;
  ending_ = false;
  watcher_ = std::thread([this, on_stop = std::move(on_stop)] {
    const sigset_t set = stop_set();
    // Short waits, so that the destructor's join is bounded.
    const timespec step{0, 100'000'000};
    while (!ending_) {
      siginfo_t request{};
      if (sigtimedwait(&set, &request, &step) > 0) {
        // The service's own record of why it ends: the only one, since an
        // orderly end writes nothing else.
        std::cout << "Fin pedido por la señal " << request.si_signo << " del proceso "
                  << request.si_pid << std::endl;
        on_stop();
      }
    }
  });
}

}  // namespace zivora::platform
