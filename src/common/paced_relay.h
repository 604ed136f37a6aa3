#pragma once
// A body passed on from another connection to a client as the client
// takes it. The source is read between the client's takes, so its sender
// sees its bytes taken as the client takes them; a client slower than the
// source holds the source to small steps (platform::pace_source), so that
// however slowly it reads, the sender never waits long for a take.
#include <cstddef>
#include <functional>
#include <string>

#include "common/http_server.h"

namespace zivora::http {

// The source's side: one answer's body, on a connection readied with
// platform::prepare_paced_source.
class RelaySource {
 public:
  virtual ~RelaySource() = default;
  // At most `max` bytes of what has come of the body: when `wait`, at
  // least one, within the source's own bound; otherwise perhaps none.
  // Empty once it has ended (ended()). Throws the source's failures.
  virtual std::string read(std::size_t max, bool wait) = 0;
  virtual bool ended() const = 0;
  // Paces the source's socket; the bytes it had queued.
  virtual std::size_t pace() = 0;
};

enum class RelayEnd { kWhole, kClientGone, kWithdrawn };

// Passes `held` (body bytes already read) and then the rest of `source`'s
// body to the started answer `response`. `allowed` is asked before the
// first byte goes out and again before each further block: false ends the
// relay there.
RelayEnd relay_at_readers_pace(Response& response, RelaySource& source, std::string held,
                               const std::function<bool()>& allowed);

}  // namespace zivora::http
