#pragma once
// The in-process diagnostic observer lives in a library above the session
// store: it reads the Store's data folder, capture and recorders. The Store
// holds it through this face, which names only what the Store and the
// support route call, so that the libraries depend one way.
#include "common/json.h"

namespace zivora::store {

class DiagnosticObserver {
 public:
  // Stops and joins the observer's thread.
  virtual ~DiagnosticObserver() = default;
  // Keeps the table page's playback heartbeat ({"ui": ...}); {"received": true}.
  virtual json::Value heartbeat(const json::Value& signals) = 0;
  // The Store is stopping: the observer's thread ends without its pause.
  // Returns without waiting for it; the end joins it.
  virtual void stop_thread() = 0;
};

}  // namespace zivora::store
