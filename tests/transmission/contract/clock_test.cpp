/*
 * Drives Clock with hand-set time sources and signed time anchors, and checks when it tells
 * central time and when it refuses. A fixture test usually builds a payload, signs and applies it
 * through anchor(), moves time with elapse() and reads now(). Refusals are compared as the full
 * text that outcome() returns, with "accepted" for a call that succeeds. The last test leaves the
 * fixture and races a writer thread against a reader on one clock.
 */
#include "contract/transmission_contract/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "contract/transmission_contract/envelope.h"
#include "contract/transmission_contract/fault.h"
#include "transmission/contract/key_test_support.h"

namespace zivora::contract {
namespace {

constexpr char kAudience[] = "zivora-center:c-1";
constexpr char kNonce[] = "nonce-1";

// A clock on hand-moved wall and monotonic time, and the central authority
// that anchors it.
struct AnchoredClock : ::testing::Test {
  // Members are initialised in declaration order, so wall and mono already hold values when clock
  // is built on lambdas that read them.
  double wall = 1'700'000'000;
  double mono = 500;
  Clock clock{[this] { return wall; }, [this] { return mono; }};
  Key central{"tx-central"};

  // Carries the boot id of the fixture's own clock; a test that anchors another Clock must
  // overwrite it before signing.
  json::Value payload(double server_time = 1000) const {
    return {{"kind", "zivora.time-anchor.v1"},
            {"boot_id", clock.boot_id()},
            {"request_nonce", kNonce},
            {"audience", json::Value::array({kAudience})},
            {"server_time", server_time},
            {"security_epoch", 0},
            {"center_epoch", 0}};
  }

  // Anchors with the answer arriving `rtt` seconds after the request left.
  void anchor(const json::Value& payload, double rtt,
              std::optional<std::int64_t> generation = std::nullopt) {
    // Taken before mono moves, so the clock sees a round trip of rtt: with 0.5, the request leaves
    // at 500 and the answer arrives at 500.5. The wall time stays put.
    const double sent = mono;
    mono += rtt;
    clock.anchor(central.sign(payload), central.public_record(), kAudience, kNonce, sent,
                 generation);
  }

  // Equal steps stand for normal running; unequal ones imitate a changed wall clock or a suspend.
  void elapse(double wall_seconds, double mono_seconds) {
    wall += wall_seconds;
    mono += mono_seconds;
  }
};

const std::string kSafe = "503 CLOCK_UNTRUSTED: SAFE: central checkpoint required";
const std::string kMismatch = "503 CLOCK_UNTRUSTED: Checkpoint mismatch";
const std::string kChanged = "503 CLOCK_UNTRUSTED: Clock changed; new checkpoint required";

TEST_F(AnchoredClock, StartsSafeUntilAnchoredAndThenTellsCentralTime) {
  EXPECT_FALSE(clock.ready());
  EXPECT_EQ(clock.generation(), 0);
  EXPECT_EQ(clock.boot_id().size(), 36u);
  // Ids differ between clocks, which is what lets an anchor issued for one be refused by another.
  EXPECT_NE(Clock().boot_id(), clock.boot_id());
  EXPECT_EQ(outcome([&] { clock.now(); }), kSafe);

  anchor(payload(1000), 0.5);
  elapse(10, 10);
  EXPECT_TRUE(clock.ready());
  // 1000 from the server, plus the whole round trip of 0.5 rather than half of it, plus 10
  // elapsed.
  EXPECT_DOUBLE_EQ(clock.now(), 1010.5);
}

TEST_F(AnchoredClock, RefusesAnAnswerOutsideTheRoundTripOrForAnotherRequest) {
  struct Case {
    std::string name;
    double rtt;
    std::function<void(json::Value&)> change;
    std::string expected;
  };
  // A round trip of exactly 2 s is still accepted, and a negative one is refused. The other cases
  // use 0.1 s, so only the changed field can cause their refusal.
  const std::vector<Case> cases = {
      {"two seconds", 2.0, [](json::Value&) {}, "accepted"},
      {"a bit over two seconds", 2.01, [](json::Value&) {}, kMismatch},
      {"sent later than now", -0.01, [](json::Value&) {}, kMismatch},
      {"another clock", 0.1, [](json::Value& p) { p["boot_id"] = Clock().boot_id(); }, kMismatch},
      {"another nonce", 0.1, [](json::Value& p) { p["request_nonce"] = "nonce-2"; }, kMismatch},
      {"a second audience", 0.1, [](json::Value& p) { p["audience"].push_back("other"); },
       kMismatch},
      // The schema refuses a bare audience before the request is compared.
      {"a bare audience", 0.1, [](json::Value& p) { p["audience"] = kAudience; },
       "422 INVALID_ARGUMENT: Message does not match time_anchor"},
  };
  for (const Case& test : cases) {
    // A new clock for each case keeps an accepted anchor from making a later, refused case look
    // ready.
    Clock fresh{[this] { return wall; }, [this] { return mono; }};
    json::Value changed = payload();
    changed["boot_id"] = fresh.boot_id();
    // Runs after the boot id is set, so that a case can replace it, and before signing, so that
    // the signature is valid and the refusal comes from the content.
    test.change(changed);
    const double sent = mono;
    mono += test.rtt;
    const std::string result = outcome([&] {
      fresh.anchor(central.sign(changed), central.public_record(), kAudience, kNonce, sent);
    });
    EXPECT_EQ(result, test.expected) << test.name;
    EXPECT_EQ(fresh.ready(), test.expected == "accepted") << test.name;
  }
}

TEST_F(AnchoredClock, RefusedAnchorKeepsTheEarlierOne) {
  anchor(payload(1000), 0.5);
  // 9000 is far from the first anchor's 1000, so a refused payload that was adopted anyway would
  // show in now().
  json::Value stranger = payload(9000);
  stranger["request_nonce"] = "nonce-2";
  EXPECT_EQ(outcome([&] { anchor(stranger, 0.1); }), kMismatch);

  // Has the same name as central but signs with a different key, so the signature must fail
  // against central's public record.
  Key impostor("tx-central");
  const double sent = mono;
  EXPECT_EQ(outcome([&] {
              clock.anchor(impostor.sign(payload(9000)), central.public_record(), kAudience, kNonce,
                           sent);
            }),
            "401 UNAUTHENTICATED: Signature rejected");

  EXPECT_TRUE(clock.ready());
  // The refused attempt still moved mono by 0.1, and the first anchor goes on counting through it.
  EXPECT_DOUBLE_EQ(clock.now(), 1000.5 + 0.1);
}

TEST_F(AnchoredClock, InvalidateDuringCheckpointLeavesItSafeUntilTheNextOne) {
  anchor(payload(1000), 0.1);
  const std::int64_t generation = clock.generation();
  clock.invalidate();
  EXPECT_FALSE(clock.ready());
  // invalidate() has raised the generation since it was read, so this otherwise valid anchor is
  // refused. Without that test, an answer requested before the power change would restore trust
  // after it.
  EXPECT_EQ(outcome([&] { anchor(payload(2000), 0.1, generation); }),
            "503 CLOCK_UNTRUSTED: Power state changed during checkpoint");
  EXPECT_EQ(outcome([&] { clock.now(); }), kSafe);

  anchor(payload(2000), 0.1, clock.generation());
  EXPECT_DOUBLE_EQ(clock.now(), 2000.1);
  clock.invalidate();
  clock.invalidate();
  // One step for each of the three invalidate() calls, including the one on a clock that was
  // already unanchored. Anchoring adds nothing.
  EXPECT_EQ(clock.generation(), generation + 3);
  anchor(payload(3000), 0.1);  // no generation: no power test
  EXPECT_TRUE(clock.ready());
}

TEST_F(AnchoredClock, DriftBetweenWallAndMonotonicTimeDropsTheTrust) {
  struct Case {
    std::string name;
    double wall_elapsed;
    double mono_elapsed;
    bool trusted;
  };
  // Wall and monotonic time may drift apart by up to 5 s, inclusive, since the anchor: 15 against
  // 10 passes, 15.01 does not. The last case differs by only 1 s, so it is refused for the
  // backward step itself, not for the drift.
  const std::vector<Case> cases = {
      {"same elapsed", 10, 10, true},
      {"wall exactly 5 s ahead", 15, 10, true},
      {"wall exactly 5 s behind", 5, 10, true},
      {"wall 5.01 s ahead", 15.01, 10, false},
      {"wall 5.01 s behind", 4.99, 10, false},
      {"a suspend: monotonic stood still", 30, 0, false},
      {"monotonic ran backwards", 0, -1, false},
  };
  for (const Case& test : cases) {
    Clock fresh{[this] { return wall; }, [this] { return mono; }};
    json::Value own = payload(1000);
    own["boot_id"] = fresh.boot_id();
    // No time passes before the anchor is applied, so the round trip is 0 and now() starts at
    // exactly 1000.
    const double sent = mono;
    fresh.anchor(central.sign(own), central.public_record(), kAudience, kNonce, sent);
    elapse(test.wall_elapsed, test.mono_elapsed);
    if (test.trusted) {
      // Told time follows the monotonic source: with wall 15 and mono 10 elapsed, the result is
      // 1010, not 1015.
      EXPECT_DOUBLE_EQ(fresh.now(), 1000 + test.mono_elapsed) << test.name;
    } else {
      // The order matters: the first now() finds the drift, reports it and drops the anchor, so
      // the second finds a clock without one.
      EXPECT_EQ(outcome([&] { fresh.now(); }), kChanged) << test.name;
      EXPECT_EQ(outcome([&] { fresh.now(); }), kSafe) << test.name;
      // Trust lost through drift does not raise the generation, unlike invalidate().
      EXPECT_EQ(fresh.generation(), 0) << test.name;
    }
  }
}

// Readers racing with re-anchors and invalidations see one anchor's time or
// a refusal, never the server time of one anchor with the round trip of
// another.
TEST(ClockTest, NowNeverMixesTwoAnchors) {
  // Both sources stand still, so only a new anchor can change now(), and drift can never be the
  // reason for a refusal.
  Clock clock{[] { return 1'700'000'000.0; }, [] { return 100.0; }};
  Key central("tx-central");
  auto anchor = [&](double server_time, double sent) {
    const json::Value payload = {{"kind", "zivora.time-anchor.v1"},
                                 {"boot_id", clock.boot_id()},
                                 {"request_nonce", kNonce},
                                 {"audience", json::Value::array({kAudience})},
                                 {"server_time", server_time},
                                 {"security_epoch", 0},
                                 {"center_epoch", 0}};
    clock.anchor(central.sign(payload), central.public_record(), kAudience, kNonce, sent);
  };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // The two anchors can yield only 1000 + 0 and 5000 + 1. Mixing them would give 1001 or 5000,
      // neither of which the reader accepts.
      anchor(1000, 100.0);  // rtt 0
      anchor(5000, 99.0);   // rtt 1
      // Leaves the clock unanchored now and then, so the reader also races with the refusal path.
      if (i % 10 == 0) clock.invalidate();
    }
    done = true;
  });
  std::vector<std::string> mixed;
  // Stops at the first bad reading or when the writer has finished.
  while (!done && mixed.empty()) {
    try {
      const double now = clock.now();
      if (now != 1000.0 && now != 5001.0) mixed.push_back(std::to_string(now));
    } catch (const Fault& fault) {
      // message() is compared without the status and code that kSafe includes. Any other refusal
      // counts as a failure.
      if (fault.message() != "SAFE: central checkpoint required") mixed.push_back(fault.what());
    }
  }
  // The writer uses clock, central and done by reference, so it must end before they go out of
  // scope, even when the loop stopped early.
  writer.join();
  EXPECT_EQ(mixed, std::vector<std::string>{});
}

}  // namespace
}  // namespace zivora::contract
