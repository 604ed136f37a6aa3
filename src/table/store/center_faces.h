#pragma once
// The table-side Center components (the lease keeper of Center-owned
// recordings and the OBS-local adapter with its live mux and chunk buffer)
// live in libraries above the session store: they start, close and read its
// sessions. The Store owns them through these faces, which name only what
// the Store and its shutdown call themselves, so that the libraries depend
// one way.
#include <string>

namespace zivora::store {

class LeaseKeeper {
 public:
  virtual ~LeaseKeeper() = default;
  // A start that does not come from a Center lease: closes `sid` when it is
  // the table's Center-owned recording; true when it was.
  virtual bool handoff(const std::string& sid) = 0;
  // One pass over the leases, from the monitor loop.
  virtual void tick() = 0;
};

class CenterMedia {
 public:
  virtual ~CenterMedia() = default;
  // Ends the live HLS copy for good (the monitor loop, on its way out).
  virtual void close_live() = 0;
  // Ends the chunk worker and drops its chunks (the orderly shutdown).
  virtual void close_buffer() = 0;
  // Monotonic seconds until which a Center broadcast counts as being
  // served: an update installation waits for it.
  virtual double delivery_until() const = 0;
};

}  // namespace zivora::store
