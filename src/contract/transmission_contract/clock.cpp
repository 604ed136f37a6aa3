/*
 * Turns a verified time anchor into a running clock that adds monotonic time to it at each
 * reading. anchor() checks signature, schema and match before it takes the lock, then compares the
 * generation and stores the anchor in one locked step, so an invalidate() that slips in between
 * defeats a checkpoint that passed its generation. now() withdraws readiness itself when the two
 * local clocks part.
 */
#include "contract/transmission_contract/clock.h"

#include <cmath>

#include "contract/transmission_contract/encoding.h"
#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "contract/transmission_contract/schema.h"

namespace zivora::contract {
namespace {

constexpr double kMaxRtt = 2;
constexpr double kMaxDrift = 5;

[[noreturn]] void untrusted(const std::string& message) {
  throw Fault(503, "CLOCK_UNTRUSTED", message);
}

}  // namespace

Clock::Clock(Source wall, Source mono)
    : wall_(std::move(wall)), mono_(std::move(mono)), boot_id_(uid()) {}

void Clock::anchor(const json::Value& document, const json::Value& central,
                   const std::string& audience, const std::string& nonce, double sent,
                   std::optional<std::int64_t> generation) {
  const json::Value payload = verify(document, central, "zivora.time-anchor.v1");
  validate("time_anchor", payload);
  // Read after verify and validate, so their running time counts towards the two seconds as well.
  const double rtt = mono_() - sent;
  const bool matches = rtt >= 0 && rtt <= kMaxRtt && payload.at("boot_id") == boot_id_ &&
                       payload.at("request_nonce") == nonce &&
                       payload.at("audience") == json::Value::array({audience});
  if (!matches) untrusted("Checkpoint mismatch");
  const double utc = payload.at("server_time").get<double>();

  platform::LockGuard lock(lock_);
  if (generation && *generation != generation_) {
    untrusted("Power state changed during checkpoint");
  }
  Anchor accepted;
  accepted.utc = utc;
  accepted.at = mono_();
  accepted.wall_at = wall_();
  accepted.rtt = rtt;
  anchor_ = accepted;
  ready_ = true;
}

void Clock::invalidate() noexcept {
  platform::LockGuard lock(lock_);
  ++generation_;
  ready_ = false;
}

double Clock::now() {
  platform::LockGuard lock(lock_);
  if (!ready_) untrusted("SAFE: central checkpoint required");
  const double elapsed = mono_() - anchor_->at;
  // If the wall clock moved 20 seconds while the monotonic one moved 12, the gap of 8 exceeds 5
  // and the trust is dropped.
  if (elapsed < 0 || std::fabs((wall_() - anchor_->wall_at) - elapsed) > kMaxDrift) {
    ready_ = false;
    untrusted("Clock changed; new checkpoint required");
  }
  // Adding the whole round trip leans the result late rather than early: utc 1000, rtt 0.5 and 10
  // seconds elapsed give 1010.5.
  return anchor_->utc + anchor_->rtt + elapsed;
}

bool Clock::ready() const {
  platform::LockGuard lock(lock_);
  return ready_;
}

std::int64_t Clock::generation() const {
  platform::LockGuard lock(lock_);
  return generation_;
}

}  // namespace zivora::contract
