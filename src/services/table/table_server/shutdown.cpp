#include "services/table/table_server/shutdown.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "common/exit_request.h"
#include "common/problem_log.h"
#include "platform/mutex.h"
#include "table/clips/clip_service.h"
#include "table/pos/korvane_bridge.h"

namespace zivora::table_server {
namespace {

// Each running clip export gets this long in turn to finish its file.
constexpr std::chrono::seconds kClipExportWait{95};
constexpr std::chrono::seconds kReplayChildWait{5};
constexpr std::chrono::seconds kObserverWait{15};
constexpr const char* kForcedShutdown =
    "El grabador no terminó a tiempo y se cerró a la fuerza; revisa el último fragmento de: ";
constexpr const char* kObserverFailure =
    "El conector Korvane se detuvo por un error inesperado; el servidor de la mesa se cierra "
    "para que vuelva a iniciarse";

// The handler and the Store of a table server that a thread still uses
// when it retires: the process owns them from then on. Never destroyed,
// since that thread may run until the process ends, and held here until
// then, so that they are kept, not lost.
void keep_until_the_process_ends(TableServer& server) {
  struct Kept {
    std::unique_ptr<table_api::Handler> handler;
    std::unique_ptr<sessions::Store> store;
  };
  static platform::Mutex mutex;
  static std::vector<Kept>* const kept = new std::vector<Kept>();
  platform::LockGuard lock(mutex);
  kept->push_back({std::move(server.handler), std::move(server.store)});
}

}  // namespace

void ObserverThread::start(pos::Bridge& observer, std::function<void()> on_failure) {
  bridge = &observer;
  thread = std::thread([&observer, failed = failed_, on_failure = std::move(on_failure)] {
    try {
      observer.run();
    } catch (...) {
      log_current_exception("conector Korvane");
      *failed = true;
      on_failure();
    }
  });
}

void ObserverThread::stop(std::chrono::milliseconds wait) {
  if (!thread.joinable()) return;
  bridge->request_stop();
  if (bridge->wait_finished(wait)) {
    thread.join();
  } else {
    thread.detach();
  }
}

ObserverThread::~ObserverThread() { stop(kObserverWait); }

void shutdown(StartedServices& started, TableServer& server) {
  if (started.discovery) started.discovery->close();
  if (started.managed_lan) started.managed_lan->close();
  if (started.transmission_lan) started.transmission_lan->close();
  if (started.transmission_local) started.transmission_local->close();
  // Only a child this table server started; one found running stays. It is
  // asked to end first: a forced end would orphan its encoders, which lead
  // process groups of their own and would go on writing into the data
  // folder after the table has stopped.
  if (started.replay) started.replay->stop(kReplayChildWait);
  started.bridge_thread.stop(kObserverWait);
  if (started.lan_server) started.lan_server->close();

  sessions::Store& store = *server.store;
  // The components wind down; nothing resumes or starts a recording now.
  store.stopping = true;
  // The chunk worker ends before the recordings it reads from.
  if (store.obs_local) store.obs_local->close_buffer();
  // Each recorder hears its stop command while the camera capture still
  // feeds it, so that it ends its last part whole rather than on a stream
  // cut from under it.
  std::string forced;
  for (const std::string& sid : store.end_recordings(kShutdownReason))
    forced += (forced.empty() ? "" : ", ") + sid;
  // Then the monitor ends its pass and closes the capture, without waiting
  // here: the exports below may take longer.
  store.stop(std::chrono::milliseconds(0));

  if (store.clips) store.clips->wait_for_exports(kClipExportWait);

  server.main->close();
  if (started.bridge_thread.failed()) throw std::runtime_error(kObserverFailure);
  // What had to be forced is no fault of the server: one line and the
  // status that tells the stop, no error report.
  if (!forced.empty()) throw ExitRequest::refusal(kForcedShutdown + forced);
}

void retire(TableServer& server, std::chrono::milliseconds wait) {
  // An observer left running by the shutdown still uses the Store.
  const pos::Bridge* bridge = server.store->bridge.get();
  if (!server.gate->retire(wait) || (bridge && !bridge->finished())) {
    // A request still inside holds references into both.
    keep_until_the_process_ends(server);
    return;
  }
  server.handler.reset();
  server.store.reset();
}

}  // namespace zivora::table_server
