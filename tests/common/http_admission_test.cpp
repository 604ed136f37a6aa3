#include "common/http_admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zivora::http {
namespace {

using namespace std::chrono_literals;
using Clock = AdmissionClock;
using Stage = Place::Stage;
using Verdict = Decision::Verdict;

// Small numbers, so that a row shows the limit and the share at a glance;
// the graces are the server's own.
const AdmissionRules kRules{.limit = 4, .beyond = 2, .share = 2};
const Clock::time_point kNow = Clock::time_point() + 1h;

Place silent(std::string_view client, std::chrono::milliseconds for_) {
  return {.client = client, .stage = Stage::kSilent, .accepted_at = kNow - for_};
}
// Its request began this long ago; how long ago does not matter.
Place arriving(std::string_view client, std::chrono::milliseconds for_ = 60s) {
  return {.client = client, .stage = Stage::kArriving, .accepted_at = kNow - for_};
}
// An answer under way for a minute, whose client has taken nothing for
// `stalled` (none: it reads).
Place answering(std::string_view client, std::optional<std::chrono::milliseconds> stalled = {}) {
  Place place{.client = client,
              .stage = Stage::kAnswering,
              .accepted_at = kNow - 60s,
              .answering_since = kNow - 60s};
  if (stalled) place.stalled_since = kNow - *stalled;
  return place;
}
// An answer begun `for_` ago.
Place begun_answer(std::string_view client, std::chrono::milliseconds for_) {
  Place place = answering(client);
  place.answering_since = kNow - for_;
  return place;
}
Place making_room(Place place) {
  place.making_room = true;
  return place;
}

std::string verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAdmitted:
      return "admitted";
    case Verdict::kShareReached:
      return "share reached";
    case Verdict::kFull:
      return "full";
  }
  return "?";
}

TEST(AdmissionRulesTest, WhoMakesRoomAndWhoIsRefused) {
  struct Row {
    const char* name;
    std::vector<Place> places;
    Newcomer newcomer;
    Verdict verdict;
    std::optional<std::size_t> makes_room;  // index into places
  };
  const std::vector<Row> rows = {
      {"room to spare", {silent("a", 10s)}, {"b"}, Verdict::kAdmitted, {}},
      // The share.
      {"a client at its share: its own silent the longest past the grace",
       {silent("a", 2500ms), silent("a", 3s)},
       {"a"},
       Verdict::kAdmitted,
       1},
      {"a client at its share: its own answer stalled past the grace when none is silent",
       {arriving("a"), answering("a", 1500ms)},
       {"a"},
       Verdict::kAdmitted,
       1},
      {"a client at its share: a silent one is preferred to a stalled answer",
       {answering("a", 10s), silent("a", 2s)},
       {"a"},
       Verdict::kAdmitted,
       1},
      {"a client at its share whose silent ones are within the grace is refused",
       {silent("a", 1999ms), silent("a", 1s)},
       {"a"},
       Verdict::kShareReached,
       {}},
      {"a client at its share whose answer stalled within the grace is refused",
       {answering("a", 999ms), arriving("a")},
       {"a"},
       Verdict::kShareReached,
       {}},
      {"a client at its share whose requests have begun is refused, however old they are",
       {arriving("a", 10min), arriving("a", 10min)},
       {"a"},
       Verdict::kShareReached,
       {}},
      {"a client at its share whose request came whole is refused too",
       {arriving("a"), answering("a")},
       {"a", true},
       Verdict::kShareReached,
       {}},
      {"another client's places never make room for a client at its share",
       {arriving("a"), arriving("a"), silent("b", 10s)},
       {"a"},
       Verdict::kShareReached,
       {}},
      {"for a request come whole, answers begun within the moment pass through the share",
       {begun_answer("a", 999ms), begun_answer("a", 10ms), arriving("a")},
       {"a", true},
       Verdict::kAdmitted,
       {}},
      {"for a request come whole, as many pass through as the share itself, no more",
       {begun_answer("a", 10ms), begun_answer("a", 10ms), begun_answer("a", 10ms),
        begun_answer("a", 10ms)},
       {"a", true},
       Verdict::kShareReached,
       {}},
      {"for a newcomer without its request, answers passing through count",
       {begun_answer("a", 999ms), begun_answer("a", 10ms)},
       {"a"},
       Verdict::kShareReached,
       {}},
      {"an answer lasting the moment holds its place in the share",
       {begun_answer("a", 1s), arriving("a"), begun_answer("a", 10ms)},
       {"a", true},
       Verdict::kShareReached,
       {}},
      {"one of its places told to make room already leaves room in the share",
       {making_room(arriving("a")), arriving("a")},
       {"a"},
       Verdict::kAdmitted,
       {}},
      // The limit.
      {"at the limit, whoever's place is silent the longest past the grace",
       {silent("a", 3s), silent("b", 5s), arriving("c"), answering("d")},
       {"e"},
       Verdict::kAdmitted,
       1},
      {"at the limit, silent exactly the grace is past it",
       {silent("a", 2s), arriving("b"), arriving("c"), arriving("d")},
       {"e"},
       Verdict::kAdmitted,
       0},
      {"at the limit, a silent place is preferred to a stalled answer",
       {answering("a", 10s), silent("b", 2500ms), arriving("c"), arriving("d")},
       {"e"},
       Verdict::kAdmitted,
       1},
      {"at the limit, the answer stalled the longest past its grace when none is silent",
       {answering("a", 1200ms), answering("b", 3s), arriving("c"), answering("d", 500ms)},
       {"e"},
       Verdict::kAdmitted,
       1},
      {"at the limit with none able to make room, a place beyond it",
       {arriving("a"), arriving("b"), silent("c", 1s), answering("d")},
       {"e"},
       Verdict::kAdmitted,
       {}},
      {"past the places beyond the limit, a newcomer without its request is refused",
       {arriving("a"), arriving("b"), arriving("c"), arriving("d"), arriving("e"), arriving("f")},
       {"g"},
       Verdict::kFull,
       {}},
      {"past the places beyond the limit, a newcomer whose request came is answered",
       {arriving("a"), arriving("b"), arriving("c"), arriving("d"), arriving("e"), arriving("f")},
       {"g", true},
       Verdict::kAdmitted,
       {}},
      {"places told to make room do not count towards the limit",
       {making_room(silent("a", 10s)), arriving("b"), arriving("c"), arriving("d")},
       {"e"},
       Verdict::kAdmitted,
       {}},
      // A request that names its client behind the gateway.
      {"a place that now counts for the client its request names: the limit does not apply",
       {arriving("a"), arriving("b"), arriving("c"), arriving("d"), arriving("e"), arriving("f")},
       {"g", true, true},
       Verdict::kAdmitted,
       {}},
      {"a place that now counts for a client at its share: its own stalled answer",
       {answering("g", 2s), answering("g")},
       {"g", true, true},
       Verdict::kAdmitted,
       0},
      {"a place that now counts for a client at its share of readers is refused",
       {answering("g"), answering("g")},
       {"g", true, true},
       Verdict::kShareReached,
       {}},
  };
  for (const Row& row : rows) {
    const Decision decision = decide(kRules, row.places, row.newcomer, kNow);
    EXPECT_EQ(verdict_name(decision.verdict), verdict_name(row.verdict)) << row.name;
    EXPECT_EQ(decision.makes_room, row.makes_room) << row.name;
  }
}

TEST(AdmissionRulesTest, RoomOwedIsMadeOnceAPlaceCanMakeIt) {
  struct Row {
    const char* name;
    std::vector<Place> places;
    bool owed;
    std::optional<std::size_t> makes_room;
  };
  const std::vector<Row> rows = {
      {"within the limit and every share", {silent("a", 10s), silent("b", 10s)}, false, {}},
      {"beyond the limit: the longest silent past the grace",
       {arriving("a"), silent("b", 3s), silent("c", 4s), arriving("d"), silent("e", 100ms)},
       true,
       2},
      {"beyond the limit, none able yet: owed all the same",
       {arriving("a"), arriving("b"), silent("c", 1s), answering("d", 900ms), silent("e", 0ms)},
       true,
       {}},
      {"beyond the limit by places told to make room only: none owed",
       {arriving("a"), arriving("b"), arriving("c"), arriving("d"), making_room(silent("e", 3s))},
       false,
       {}},
      {"a client beyond its share by answers passing through: none owed",
       {begun_answer("a", 10ms), begun_answer("a", 20ms), begun_answer("a", 30ms)},
       false,
       {}},
      {"a client beyond its share makes room from its own",
       {silent("a", 3s), arriving("a"), arriving("a"), silent("b", 10s)},
       true,
       0},
  };
  for (const Row& row : rows) {
    const RoomOwed room = next_to_make_room(kRules, row.places, kNow);
    EXPECT_EQ(room.owed, row.owed) << row.name;
    EXPECT_EQ(room.makes_room, row.makes_room) << row.name;
  }
}

}  // namespace
}  // namespace zivora::http
