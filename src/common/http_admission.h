#pragma once
// Who holds a place among a server's connections once places run short:
// which connection makes room for a newcomer, which newcomer waits for a
// place or is refused, and how many places one client may hold. The rules
// are plain functions over a list of the places held (decide() and
// next_to_make_room()), read and tested alone; Admission keeps that list
// for a server, and the newcomers waiting, and applies them.
//
// Owns: the rules, and the table of the server's open connections (who
// each counts for, which were told to make room) and of the newcomers
// waiting for a place, under its own lock.
// May touch: an occupant's make_room(), and nothing else: the occupant
// closes or gives way itself (a silent one through the reactor, an answer
// on its own thread), so no socket is closed and no thread waits here.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace zivora::http {

using AdmissionClock = std::chrono::steady_clock;

struct AdmissionRules {
  // Places held at once, at least 1.
  std::size_t limit = 256;
  // Places taken beyond the limit while room is made for them.
  std::size_t beyond = 16;
  // Places one client may hold, in every form (silent, receiving its
  // request, being answered), at least 1.
  std::size_t share = 64;
  // A connection that has sent nothing is silent past this once it is
  // this old; a connection whose request (or TLS handshake) has begun is
  // never silent. A newcomer's head one TCP retransmission late, or one a
  // browser sends a second after opening its socket, arrives well within it.
  std::chrono::milliseconds silent_grace{2000};
  // An answer is stalled once its client has taken none of it for this long.
  std::chrono::milliseconds stalled_grace{1000};
  // An answer begun this recently is passing through: for a newcomer whose
  // request came whole, as many of them as the share itself do not count
  // towards its client's share, so that a client whose requests are
  // answered at once is not kept waiting for its share; one that lasts
  // longer holds its place.
  std::chrono::milliseconds passing{1000};
  // A newcomer with no place to take waits for one this long at most, and
  // at most this many wait at once, each a descriptor and no thread: twice
  // the limit, so that a client's flood of quick requests waits its turn
  // rather than reconnecting at once, again and again.
  std::chrono::milliseconds wait{1000};
  std::size_t waiting_room = 512;
};

// One place held, as the rules see it.
struct Place {
  enum class Stage {
    kSilent,     // nothing of its request has come, nor of its TLS handshake
    kArriving,   // its request (or its handshake) has begun: it never makes room
    kAnswering,  // its answer is under way: it makes room only once stalled
  };
  std::string_view client;
  Stage stage = Stage::kSilent;
  AdmissionClock::time_point accepted_at;
  // kAnswering: since when.
  AdmissionClock::time_point answering_since;
  // While a write of its answer waits on the client: since when the client
  // has taken nothing.
  std::optional<AdmissionClock::time_point> stalled_since;
  // Told to make room already; it counts no more once it is gone.
  bool making_room = false;
};

// A connection asking for a place.
struct Newcomer {
  std::string_view client;
  // Its whole request came with it, so it is answered at once.
  bool request_in = false;
  // It holds a place already and now counts for `client`, the client its
  // request names (a screen behind the gateway): only the share applies.
  bool placed = false;
};

struct Decision {
  enum class Verdict {
    kAdmitted,
    // Its client holds its share and none of it can make room.
    kShareReached,
    // Every place is taken, and the places beyond the limit too, and none
    // can make room.
    kFull,
  };
  Verdict verdict = Verdict::kAdmitted;
  // Admitted: the place (an index into the list) that is to make room for it.
  std::optional<std::size_t> makes_room;
};

// The rules, in order:
// 1. A client holding its share (its places; for a newcomer whose request
//    came whole, but for answers passing through) makes room from its own:
//    the one silent the longest past the grace, else the answer stalled the
//    longest past its grace. When none can, its newcomer finds its share
//    reached.
// 2. At the limit, the place silent the longest past the grace makes room,
//    else the answer stalled the longest: a connection whose request has
//    begun, or whose client reads, is never the one to go. When none can,
//    the newcomer takes a place beyond the limit, and room is made for it
//    once one can (next_to_make_room()); past those, a newcomer whose
//    request came with it is answered all the same (the listen queue keeps
//    moving), any other finds the server full.
// Places already told to make room are not counted. A newcomer that finds
// its share reached or the server full waits for a place, holding none:
// the first one freed that the rules give it is its, in the order they
// came; it is refused once the wait is over, or at once when the waiting
// room is full (Admission).
Decision decide(const AdmissionRules& rules, std::span<const Place> places,
                const Newcomer& newcomer, AdmissionClock::time_point now);

// With no newcomer: the place that is to make room now, while the places
// held (those told to make room aside) are more than the limit, or a
// client's more than its share; none when none must or none can yet.
struct RoomOwed {
  bool owed = false;
  std::optional<std::size_t> makes_room;
};
RoomOwed next_to_make_room(const AdmissionRules& rules, std::span<const Place> places,
                           AdmissionClock::time_point now);

// What a connection's writes show the admission while they wait on the
// client, and how the admission tells such an answer to give way. Any
// thread.
struct WriteWatch {
  // While a write waits: when its client last took a byte (clock ticks);
  // 0 otherwise.
  std::atomic<AdmissionClock::rep> stalled_since{0};
  std::atomic<bool> give_way{false};
};

// An open connection, as its server's admission knows it.
class Occupant {
 public:
  Occupant() = default;
  virtual ~Occupant() = default;
  Occupant(const Occupant&) = delete;
  Occupant& operator=(const Occupant&) = delete;

  // Whether a byte of its request, or of its TLS handshake, has come.
  virtual bool heard() const = 0;
  // The admission chose it to make room: a silent connection is to close
  // (unless bytes came meanwhile), an answer to give way. Called under the
  // admission's lock: it must only hand the work on.
  virtual void make_room() = 0;

  const AdmissionClock::time_point accepted_at = AdmissionClock::now();
  // Set once its request is in (or it is to be refused) and it goes to be
  // answered (clock ticks); 0 before.
  std::atomic<AdmissionClock::rep> answering_since{0};
  WriteWatch watch;
};

// The table of one server's places, with the rules applied to it. Every
// call takes the admission's lock, for a scan of the places held at most.
class Admission {
 public:
  explicit Admission(AdmissionRules rules) : rules_(rules) {}

  const AdmissionRules& rules() const { return rules_; }

  struct Entry {
    Decision::Verdict verdict = Decision::Verdict::kAdmitted;
    // It holds a place now; also when refused for its share with its
    // request in and no room to wait, which it is then answered the
    // refusal on.
    bool placed = false;
    // It finds no place and waits for one, holding none meanwhile: given
    // the first that it can take (leave() says to whom), else refused once
    // the rules' wait is over (stop_waiting()).
    bool waits = false;
    // A place was told to make room for it.
    bool made_room = false;
    // It holds a place beyond what the rules allow: room is to be made
    // once a place can (make_room()).
    bool room_owed = false;
  };
  // A newcomer of `client` (its peer's address). Without a place, it waits
  // while the waiting room has room; else it is refused.
  Entry enter(Occupant& newcomer, const std::string& client, bool request_in) EXCLUDES(mutex_);
  // Whether `newcomer` still waits for a place.
  bool waiting(const Occupant& newcomer) const EXCLUDES(mutex_);
  // A waiting newcomer's wait is over: true when it still waited, and now
  // does no more (it is refused); false when it was given a place first.
  bool stop_waiting(Occupant& newcomer) EXCLUDES(mutex_);
  // An occupant whose request names `client` counts for it from now on;
  // false when that client holds its share and none of its places can make
  // room (the occupant is then to be refused; it keeps its place until it
  // leaves).
  bool count_for(Occupant& occupant, const std::string& client) EXCLUDES(mutex_);
  // A closed connection: its place is free, or its wait is over. The places
  // left, and the waiting newcomer given the place, if any.
  struct Left {
    std::size_t places = 0;
    Occupant* given = nullptr;
  };
  Left leave(Occupant& occupant) EXCLUDES(mutex_);
  // One told to make room that its reactor found not silent after all: it
  // keeps its place, and is never chosen again.
  void spare(Occupant& occupant) EXCLUDES(mutex_);
  // Tells the next place to make room while more are held than the rules
  // allow, or for the newcomer waiting the longest; whether room is still
  // owed (or a newcomer still waits).
  bool make_room() EXCLUDES(mutex_);
  std::size_t size() const EXCLUDES(mutex_);

 private:
  struct Seat {
    std::string client;
    bool making_room = false;
  };
  struct Waiting {
    Occupant* newcomer;
    std::string client;
    bool request_in;
  };
  // The places as the rules see them, `listed_` their occupants in order;
  // `leaving_out` is not listed.
  void list_places(const Occupant* leaving_out = nullptr) REQUIRES(mutex_);
  // Tells the listed place `index`, if any, to make room.
  bool tell(std::optional<std::size_t> index) REQUIRES(mutex_);
  std::size_t held_by(const std::string& client) const REQUIRES(mutex_);
  void count(const std::string& client, int change) REQUIRES(mutex_);
  void place(Occupant& occupant, const std::string& client, bool making_room) REQUIRES(mutex_);
  // The waiting newcomer, oldest first, that a place is free for now, placed.
  Occupant* seat_waiting() REQUIRES(mutex_);

  const AdmissionRules rules_;
  mutable platform::Mutex mutex_;
  std::unordered_map<Occupant*, Seat> seats_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::size_t> held_ GUARDED_BY(mutex_);
  // Seats told to make room, which count no more.
  std::size_t making_room_ GUARDED_BY(mutex_) = 0;
  std::deque<Waiting> waiting_ GUARDED_BY(mutex_);  // oldest first
  // Scratch for the rules, rebuilt by list_places().
  std::vector<Place> places_ GUARDED_BY(mutex_);
  std::vector<Occupant*> listed_ GUARDED_BY(mutex_);
};

}  // namespace zivora::http
