/*
 * Decides who gets a place, waits or is refused by running plain rules over a snapshot of the
 * seats. Under the mutex, list_places() copies the seats into places_ and listed_, decide() or
 * next_to_make_room() picks an index into that list, and tell() turns the index back into an
 * occupant and marks it. An index therefore holds only until the next list_places(), within the
 * same lock. A place told to make room stops counting at once but stays in seats_ until leave(),
 * which may pass the room on to a waiting newcomer. seats_, held_ and making_room_ have to change
 * together.
 */
#include "common/http_admission.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <utility>

namespace zivora::http {
namespace {

using Clock = AdmissionClock;

// The place that goes first among those of `client` (all when none is
// named): the one silent the longest past the grace, else the answer
// stalled the longest past its grace.
std::optional<std::size_t> first_to_go(const AdmissionRules& rules, std::span<const Place> places,
                                       const std::string_view* client, Clock::time_point now) {
  const Clock::time_point silent_before = now - rules.silent_grace;
  const Clock::time_point stalled_before = now - rules.stalled_grace;
  std::optional<std::size_t> silent;
  std::optional<std::size_t> stalled;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const Place& place = places[i];
    if (place.making_room || (client && place.client != *client)) continue;
    if (place.stage == Place::Stage::kSilent && place.accepted_at <= silent_before) {
      // The strict comparison keeps the earlier listed of two equals. With a grace of 2 s and now
      // at 10 s, places accepted at 5 s and 7 s both qualify, and the one from 5 s goes.
      if (!silent || place.accepted_at < places[*silent].accepted_at) silent = i;
    } else if (place.stage == Place::Stage::kAnswering && place.stalled_since &&
               *place.stalled_since <= stalled_before) {
      if (!stalled || *place.stalled_since < *places[*stalled].stalled_since) stalled = i;
    }
  }
  // Any silent place past its grace goes before a stalled answer, however long that answer has
  // stalled.
  return silent ? silent : stalled;
}

// The places that count (those told to make room aside), of `client` when
// one is named.
std::size_t counted(std::span<const Place> places, const std::string_view* client) {
  std::size_t count = 0;
  for (const Place& place : places)
    if (!place.making_room && (!client || place.client == *client)) ++count;
  return count;
}

bool passing(const AdmissionRules& rules, const Place& place, Clock::time_point now) {
  // An answer begun exactly `passing` ago no longer passes through: from then on it weighs on the
  // share like any other place.
  return place.stage == Place::Stage::kAnswering && place.answering_since > now - rules.passing;
}

// What counts towards `client`'s share: every place it holds, but for a
// newcomer whose request came whole, as many answers passing through as the
// share itself.
std::size_t share_held(const AdmissionRules& rules, std::span<const Place> places,
                       std::string_view client, bool request_in, Clock::time_point now) {
  std::size_t held = 0;
  std::size_t passing_through = 0;
  for (const Place& place : places) {
    if (place.making_room || place.client != client) continue;
    if (request_in && passing(rules, place, now)) {
      ++passing_through;
    } else {
      ++held;
    }
  }
  // Only the excess over the share counts. With a share of 64, 70 answers passing through and 3
  // other places make 3 + 6 = 9; 64 passing and 63 others make 63, still one below the share.
  return held + (passing_through > rules.share ? passing_through - rules.share : 0);
}

}  // namespace

Decision decide(const AdmissionRules& rules, std::span<const Place> places,
                const Newcomer& newcomer, Clock::time_point now) {
  using Verdict = Decision::Verdict;
  // The share comes before the limit, so a client at its share gives up a place of its own even
  // while the server has free ones.
  if (share_held(rules, places, newcomer.client, newcomer.request_in, now) >= rules.share) {
    if (const auto going = first_to_go(rules, places, &newcomer.client, now))
      return {Verdict::kAdmitted, going};
    return {Verdict::kShareReached, std::nullopt};
  }
  if (newcomer.placed) return {};
  const std::size_t held = counted(places, nullptr);
  if (held < rules.limit) return {};
  if (const auto going = first_to_go(rules, places, nullptr, now))
    return {Verdict::kAdmitted, going};
  // With a limit of 256 and 16 beyond, a newcomer whose request is not in still gets a place at
  // 271 held, and finds the server full at 272.
  if (held < rules.limit + rules.beyond || newcomer.request_in) return {};
  return {Verdict::kFull, std::nullopt};
}

RoomOwed next_to_make_room(const AdmissionRules& rules, std::span<const Place> places,
                           Clock::time_point now) {
  std::unordered_set<std::string_view> clients;
  for (const Place& place : places)
    if (!place.making_room) clients.insert(place.client);
  RoomOwed room;
  for (const std::string_view client : clients) {
    // No newcomer is to be added here, so holding exactly the share is fine. A client can come to
    // exceed it later without any new connection, as answers that were passing through grow older
    // and begin to count.
    if (share_held(rules, places, client, true, now) <= rules.share) continue;
    room.owed = true;
    room.makes_room = first_to_go(rules, places, &client, now);
    if (room.makes_room) return room;
  }
  if (counted(places, nullptr) > rules.limit) {
    room.owed = true;
    room.makes_room = first_to_go(rules, places, nullptr, now);
  }
  return room;
}

Admission::Entry Admission::enter(Occupant& newcomer, const std::string& client, bool request_in) {
  const Clock::time_point now = Clock::now();
  platform::LockGuard lock(mutex_);
  Entry entry;
  // Both counts tested below include places told to make room, so they are never lower than what
  // decide() would count: when both are under their bounds, it would admit the newcomer without
  // choosing a place.
  std::optional<std::size_t> going;
  // With room to spare nothing needs a look at the places held.
  if (seats_.size() >= rules_.limit || held_by(client) >= rules_.share) {
    list_places();
    const Decision decision = decide(rules_, places_, {client, request_in, false}, now);
    entry.verdict = decision.verdict;
    going = decision.makes_room;
  }
  if (entry.verdict == Decision::Verdict::kAdmitted) {
    place(newcomer, client, false);
    entry.placed = true;
    // place() leaves places_ and listed_ as they were, so the index chosen before it still names
    // the same occupant.
    entry.made_room = tell(going);
    // Seats already told to go are taken off first: 257 seats with one of them making room owe
    // nothing at a limit of 256.
    entry.room_owed = !entry.made_room && seats_.size() - making_room_ > rules_.limit;
  } else if (waiting_.size() < rules_.waiting_room) {
    waiting_.push_back({&newcomer, client, request_in});
    entry.waits = true;
  } else if (entry.verdict == Decision::Verdict::kShareReached && request_in) {
    // Answered its refusal, it goes: it makes room for nobody, but holds a
    // place meanwhile.
    place(newcomer, client, true);
    entry.placed = true;
  }
  return entry;
}

bool Admission::waiting(const Occupant& newcomer) const {
  platform::LockGuard lock(mutex_);
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [&](const Waiting& one) { return one.newcomer == &newcomer; });
}

// The lock makes this and leave() exclusive: a newcomer is either taken off the queue here or
// given a place there, not both.
bool Admission::stop_waiting(Occupant& newcomer) {
  platform::LockGuard lock(mutex_);
  const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                  [&](const Waiting& one) { return one.newcomer == &newcomer; });
  if (found == waiting_.end()) return false;
  waiting_.erase(found);
  return true;
}

bool Admission::count_for(Occupant& occupant, const std::string& client) {
  const Clock::time_point now = Clock::now();
  platform::LockGuard lock(mutex_);
  const auto seat = seats_.find(&occupant);
  if (seat == seats_.end() || seat->second.client == client) return true;
  // Left out of the list, the occupant neither counts against the share it asks for nor is chosen
  // to go. It also means no listed view points at the client string replaced below.
  list_places(&occupant);
  const Decision decision = decide(rules_, places_, {client, true, true}, now);
  count(seat->second.client, -1);
  seat->second.client = client;
  count(client, +1);
  if (decision.verdict == Decision::Verdict::kAdmitted) {
    tell(decision.makes_room);
    return true;
  }
  // Refused, it keeps its seat until leave() but counts no more. It may have been told to make
  // room already, hence the test, which keeps making_room_ equal to the number of marked seats.
  if (!seat->second.making_room) ++making_room_;
  seat->second.making_room = true;
  return false;
}

Admission::Left Admission::leave(Occupant& occupant) {
  platform::LockGuard lock(mutex_);
  Left left;
  const auto seat = seats_.find(&occupant);
  if (seat != seats_.end()) {
    count(seat->second.client, -1);
    if (seat->second.making_room) --making_room_;
    seats_.erase(seat);
    // The seat is erased first, so that the rules see its place as free when a waiting newcomer is
    // looked for.
    if (!waiting_.empty()) left.given = seat_waiting();
  } else {
    // No pointer to the departing occupant may stay in the queue, since seat_waiting() would hand
    // it out.
    std::erase_if(waiting_, [&](const Waiting& one) { return one.newcomer == &occupant; });
  }
  left.places = seats_.size();
  return left;
}

void Admission::spare(Occupant& occupant) {
  platform::LockGuard lock(mutex_);
  const auto seat = seats_.find(&occupant);
  if (seat == seats_.end() || !seat->second.making_room) return;
  seat->second.making_room = false;
  --making_room_;
}

bool Admission::make_room() {
  const Clock::time_point now = Clock::now();
  platform::LockGuard lock(mutex_);
  list_places();
  RoomOwed room = next_to_make_room(rules_, places_, now);
  // Each one told makes room once it has gone; those beyond the rules
  // first, then one for the newcomer waiting the longest.
  while (tell(room.makes_room)) room = next_to_make_room(rules_, places_, now);
  if (!waiting_.empty()) {
    const Waiting& first = waiting_.front();
    // The place told stops counting, so a later call finds room for the same newcomer in the rules
    // rather than telling a second place on its behalf.
    tell(decide(rules_, places_, {first.client, first.request_in, false}, now).makes_room);
  }
  return room.owed || !waiting_.empty();
}

std::size_t Admission::size() const {
  platform::LockGuard lock(mutex_);
  return seats_.size();
}

void Admission::list_places(const Occupant* leaving_out) {
  places_.clear();
  listed_.clear();
  for (const auto& [occupant, seat] : seats_) {
    if (occupant == leaving_out) continue;
    Place place;
    place.client = seat.client;
    // Read once: another thread may set it meanwhile, and the stage and the time have to come from
    // the same value.
    const Clock::rep answering_since = occupant->answering_since;
    place.stage = answering_since != 0 ? Place::Stage::kAnswering
                  : occupant->heard()  ? Place::Stage::kArriving
                                       : Place::Stage::kSilent;
    place.accepted_at = occupant->accepted_at;
    place.answering_since = Clock::time_point(Clock::duration(answering_since));
    if (const Clock::rep since = occupant->watch.stalled_since; since != 0)
      place.stalled_since = Clock::time_point(Clock::duration(since));
    place.making_room = seat.making_room;
    places_.push_back(place);
    listed_.push_back(occupant);
  }
}

bool Admission::tell(std::optional<std::size_t> index) {
  if (!index) return false;
  Occupant* chosen = listed_[*index];
  Seat& seat = seats_.at(chosen);
  if (!seat.making_room) ++making_room_;
  seat.making_room = true;
  // The copy in the list is marked as well as the seat, so that the loop in make_room() can apply
  // the rules again without listing anew, and ends once nobody is left to choose.
  places_[*index].making_room = true;
  chosen->make_room();
  return true;
}

// The occupant must not hold a seat yet: emplace() would keep the old one while the counts still
// went up.
void Admission::place(Occupant& occupant, const std::string& client, bool making_room) {
  seats_.emplace(&occupant, Seat{client, making_room});
  if (making_room) ++making_room_;
  count(client, +1);
}

Occupant* Admission::seat_waiting() {
  const Clock::time_point now = Clock::now();
  list_places();
  // Where a client's first waiting newcomer of a kind finds no place, the
  // others of that kind find none either.
  std::vector<std::pair<std::string_view, bool>> without_place;
  for (auto waiting = waiting_.begin(); waiting != waiting_.end(); ++waiting) {
    // The rules look at nothing of a newcomer but its client and whether its request is in, so one
    // answer holds for the whole kind while the list stays the same.
    const std::pair<std::string_view, bool> kind{waiting->client, waiting->request_in};
    if (std::find(without_place.begin(), without_place.end(), kind) != without_place.end())
      continue;
    const Decision decision =
        decide(rules_, places_, {waiting->client, waiting->request_in, false}, now);
    // Given only a place that is free: one that makes room does so for the
    // newcomer it was chosen for (make_room()).
    if (decision.verdict != Decision::Verdict::kAdmitted || decision.makes_room) {
      without_place.push_back(kind);
      continue;
    }
    Occupant* given = waiting->newcomer;
    place(*given, waiting->client, false);
    waiting_.erase(waiting);
    return given;
  }
  return nullptr;
}

// Counts every seat of the client, those told to make room included.
std::size_t Admission::held_by(const std::string& client) const {
  const auto held = held_.find(client);
  return held == held_.end() ? 0 : held->second;
}

void Admission::count(const std::string& client, int change) {
  std::size_t& held = held_[client];
  held = std::size_t(std::int64_t(held) + change);
  // An entry at zero is dropped, so the map holds only clients with a seat; `held` refers to
  // nothing after this.
  if (held == 0) held_.erase(client);
}

}  // namespace zivora::http
