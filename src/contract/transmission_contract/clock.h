#pragma once
// The time a table or Center trusts when it judges the validity windows of
// signed documents. The device's own wall clock is never trusted by itself:
// a Clock starts SAFE and tells the time only after a time anchor signed by
// the central authority, in answer to this clock's own checkpoint. Then it
// tells the anchored central time plus the monotonic time elapsed since,
// until it is invalidated (suspend, resume, an owner's reset), the monotonic
// clock runs backwards, or the wall and monotonic clocks disagree by more
// than 5 seconds about the time elapsed. Nothing is kept on disk.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::contract {

class Clock {
 public:
  using Source = std::function<double()>;

  // By default the system's wall clock and its monotonic clock, which
  // stands still while the computer is suspended: a suspend of more than 5
  // seconds fails the drift test too.
  explicit Clock(Source wall = unix_now, Source mono = monotonic_now);

  // Accepts the time anchor of a boot checkpoint. `central` is the central
  // authority's public key record, `audience` and `nonce` what the caller
  // expects and sent, `sent` a reading of mono() taken right before the
  // request went out, `generation` this clock's generation() as read before
  // the request (none skips the power test). Throws the Faults of verify and
  // validate, or 503 "CLOCK_UNTRUSTED" "Checkpoint mismatch" / "Power state
  // changed during checkpoint"; a refusal changes nothing.
  void anchor(const json::Value& document, const json::Value& central, const std::string& audience,
              const std::string& nonce, double sent,
              std::optional<std::int64_t> generation = std::nullopt);

  // Drops the trust and advances the generation. Never fails; any thread.
  void invalidate() noexcept;

  // Trusted central time in seconds. Throws Fault 503 "CLOCK_UNTRUSTED"
  // "SAFE: central checkpoint required" while SAFE, or "Clock changed; new
  // checkpoint required" when the drift test fails (the clock is SAFE
  // from then on, its generation unchanged).
  double now();

  bool ready() const;
  std::int64_t generation() const;
  const std::string& boot_id() const { return boot_id_; }
  const Source& wall() const { return wall_; }
  const Source& mono() const { return mono_; }

 private:
  // The fields of one accepted anchor, always read together.
  struct Anchor {
    double utc = 0;      // the anchor's server_time
    double at = 0;       // mono() when the anchor was accepted
    double wall_at = 0;  // wall() right after `at`
    double rtt = 0;      // from sending the checkpoint to checking its answer, 0..2
  };

  const Source wall_;
  const Source mono_;
  const std::string boot_id_;

  // Guards the generation test and update of anchor(), invalidate(), and
  // every read of the anchor with its readiness.
  mutable platform::Mutex lock_;
  bool ready_ GUARDED_BY(lock_) = false;
  std::int64_t generation_ GUARDED_BY(lock_) = 0;
  std::optional<Anchor> anchor_ GUARDED_BY(lock_);  // kept by invalidate()
};

}  // namespace zivora::contract
