#include "common/paced_relay.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

namespace zivora::http {
namespace {

using Clock = std::chrono::steady_clock;

// What may be on its way to a client that keeps up: read and not yet
// taken by it.
constexpr std::size_t kAhead = 256 * 1024;
// A client that takes less than this in a second while bytes wait for it
// is slower than the source. A faster one keeps the source's deep queue
// moving on its own, and pacing would only slow it.
constexpr std::size_t kSlowTake = 64 * 1024;
constexpr std::chrono::seconds kSlowLook{1};
// What one ask of `allowed` lets the client have.
constexpr std::size_t kCleared = 64 * 1024;
// The most one read of the source asks for: a source may make room for
// all it is asked.
constexpr std::size_t kReadStep = 64 * 1024;
// What one write gives a paced client, so that a TLS record, which goes
// out whole, is a short wait at its pace.
constexpr std::size_t kPacedStep = 4096;

// The bytes read from the source that the client has not taken yet.
class Backlog {
 public:
  explicit Backlog(std::string bytes) : bytes_(std::move(bytes)) {}

  std::size_t size() const { return bytes_.size() - from_; }
  std::string_view waiting() const { return std::string_view(bytes_).substr(from_); }
  void taken(std::size_t count) { from_ += count; }
  void add(const std::string& more) {
    if (more.empty()) return;
    // Taken bytes go once they are most of what is kept.
    if (from_ > bytes_.size() / 2) {
      bytes_.erase(0, from_);
      from_ = 0;
    }
    bytes_ += more;
  }

 private:
  std::string bytes_;
  std::size_t from_ = 0;
};

}  // namespace

RelayEnd relay_at_readers_pace(Response& response, RelaySource& source, std::string held,
                               const std::function<bool()>& allowed) {
  Backlog backlog(std::move(held));
  // The source is read only as the client takes what was read before, so
  // that its sender sees each take; what the connection accepts is not
  // taken yet, as the system may hold megabytes for a slow client. Once
  // the source is paced this also bounds what it held queued.
  std::size_t room = std::max(kAhead, backlog.size());
  // What the last ask of `allowed` lets the client have, however much is
  // read ahead: up to a block past what it had then.
  std::size_t cleared = 0;
  std::size_t written = 0;
  bool paced = false;
  Clock::time_point look_from = Clock::now();
  std::size_t taken_at_look = 0;
  for (;;) {
    const std::size_t unsent = response.unsent();
    const std::size_t on_the_way = backlog.size() + unsent;
    const std::size_t taken = written - std::min(written, unsent);
    if (!source.ended() && on_the_way < room) {
      const std::size_t ask = std::min(room - on_the_way, kReadStep);
      std::string more = source.read(ask, false);
      if (more.empty() && backlog.size() == 0) {
        // The relay waits for the source, not for the client.
        look_from = Clock::now();
        taken_at_look = taken;
        more = source.read(ask, true);
      }
      backlog.add(more);
    }
    if (backlog.size() == 0) {
      if (source.ended()) return RelayEnd::kWhole;
      // All read is with the client, which has yet to take some of it.
      if (on_the_way >= room && !response.await_take()) return RelayEnd::kClientGone;
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (!paced && now - look_from >= kSlowLook) {
      if (taken - taken_at_look < kSlowTake) {
        paced = true;
        // Moved out at once: the small queue opens to the sender only once
        // what it held is gone.
        for (std::size_t queued = source.pace(); queued > 0 && !source.ended();) {
          const std::string more = source.read(std::min(queued, kReadStep), false);
          if (more.empty()) break;
          backlog.add(more);
          queued -= std::min(queued, more.size());
        }
        room = std::max(room, backlog.size() + unsent);
      }
      look_from = now;
      taken_at_look = taken;
    }
    if (written == cleared) {
      if (!allowed()) return RelayEnd::kWithdrawn;
      cleared = written + kCleared;
    }
    const std::size_t step = std::min(cleared - written, paced ? kPacedStep : cleared - written);
    const std::optional<std::size_t> accepted =
        response.write_some(backlog.waiting().substr(0, step));
    if (!accepted) return RelayEnd::kClientGone;
    backlog.taken(*accepted);
    written += *accepted;
  }
}

}  // namespace zivora::http
