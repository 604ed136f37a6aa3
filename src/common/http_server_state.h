#pragma once
// One server's shared state (Server::State): its options and handler, its
// parts and its stop. The parts each own what their own file says: the
// admission (who holds a place), the reactor (what receives requests), the
// accepting threads (the listening socket); the connections (the
// exchange) and the answer threads are the process's. This owns what they
// share: the options, the TLS context, the stop signal, the complaints,
// and the server's course (serving, stopping, ending) under its mutex.
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/http_accepting.h"
#include "common/http_admission.h"
#include "common/http_reactor.h"
#include "common/http_server.h"
#include "common/http_wire.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::http {

// A complaint that can recur many times a second (a flood, exhausted
// descriptors): written at most once per interval, with how often it recurred
// in between.
class Complaint {
 public:
  // The text to write now, or nothing while the last one is recent. Any
  // thread.
  std::optional<std::string> note(const std::string& message) EXCLUDES(mutex_);

 private:
  platform::Mutex mutex_;
  bool written_ GUARDED_BY(mutex_) = false;
  Clock::time_point last_ GUARDED_BY(mutex_);
  std::size_t unsaid_ GUARDED_BY(mutex_) = 0;
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ServerOptions o, Handler h);

  void log(const std::string& message) const;
  void complain(Complaint& complaint, const std::string& message) const;
  // A connection's socket is closed: it holds no place any more.
  void forget(Occupant& connection) EXCLUDES(mutex);
  // The reactor thread, once stop() posted it: no connection is accepted
  // any more, those accepted get an answer, the reactor ends once they
  // have.
  void close_listener() EXCLUDES(mutex);

  const ServerOptions options;
  const Handler handler;
  std::optional<asio::ssl::context> ssl;
  std::string host;
  std::uint16_t port = 0;
  // Raised by stop(): ends the waits of every answer.
  StopSignal stop;

  Complaint accept_failures;  // any thread
  Complaint overload;         // any thread
  Complaint crowding;         // any thread

  Admission admission;
  Reactor reactor;
  AcceptingThreads accepting;

  mutable platform::Mutex mutex;
  platform::ConditionVariable changed;  // signals a change of any member below
  bool reactor_running GUARDED_BY(mutex) = false;
  bool close_posted GUARDED_BY(mutex) = false;
  bool listener_closed GUARDED_BY(mutex) = false;
  // Handlers running; counted without the mutex, which every request
  // would otherwise take twice. Once `ending`, each end also signals.
  std::atomic<int> handlers_running{0};
  std::atomic<bool> ending{false};
  // Holds the reactor up while the listener is open or a connection is left.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running
      GUARDED_BY(mutex);
};

// The server whose handler this thread runs, if any.
extern thread_local const Server::State* handling;

}  // namespace zivora::http
