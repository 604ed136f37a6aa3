/*
 * Feeds occupancy events to the store's incoming call and checks the answer, the refusal or the
 * rows left behind. Two builders make the opened and closed bodies, and tests bend a copy where
 * they need a malformed, repeated or conflicting one. An opened event starts a session whose id a
 * closed event must then name together with the same occupancy. Rows in the incoming table are
 * what tell a replay from a new event, so the tests count them as well as reading the answers.
 */
#include <gtest/gtest.h>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "sessions/store_fixture.h"

namespace zivora::testing {
namespace {

// The time and table are fixed, so two calls with the same arguments give equal bodies; a test
// that wants a conflict has to change a member itself.
json::Value opened(const std::string& event_id, const std::string& occupancy) {
  return {{"eventId", event_id},
          {"type", "occupancy.opened"},
          {"tableId", "mesa-01"},
          {"occurredAt", "2025-03-01T18:04:09Z"},
          {"session", start_body(occupancy)}};
}

json::Value closed(const std::string& event_id, const std::string& sid,
                   const std::string& occupancy) {
  return {{"eventId", event_id},
          {"type", "occupancy.closed"},
          {"sessionId", sid},
          {"occupancyId", occupancy},
          {"occurredAt", "2025-03-01T19:00:00Z"}};
}

// A table name cannot be bound as an SQL parameter, hence the concatenation; callers pass
// literals.
std::int64_t count(const sessions::Store& store, const char* table) {
  return store.db([&](sqlite::Connection& connection) {
    return connection.query_one(std::string("SELECT count(*) FROM ") + table)->get<std::int64_t>(0);
  });
}

class OccupancyEventsTest : public StoreTest {
 protected:
  // The idle recorder lists no part, so an opened session stays at "starting", the status these
  // tests expect before a close.
  void SetUp() override { make_store(StandIn::Idle); }
};

TEST_F(OccupancyEventsTest, RefusesMalformedEventsAndStoresNothing) {
  json::Value no_table = opened("e-1", "o-1");
  no_table.erase("tableId");
  json::Value session_list = opened("e-2", "o-1");
  session_list["session"] = json::Value::array({1});
  json::Value session_text = opened("e-3", "o-1");
  session_text["session"] = "x";
  json::Value number_id = opened("e", "o-1");
  number_id["eventId"] = 5;
  json::Value other_type = opened("e-4", "o-1");
  other_type["type"] = "occupancy.moved";
  json::Value no_type = opened("e-5", "o-1");
  no_type.erase("type");
  struct Case {
    const char* name;
    json::Value body;
    int status;
    std::string message;
  };
  // The bodies can share occupancy o-1 because a refused event opens nothing. The 201-character id
  // is one past the longest accepted; the next test sends one of 200. An unknown table or session
  // answers 404, a malformed body 422.
  const std::vector<Case> cases = {
      {"no eventId", {{"type", "occupancy.opened"}}, 422, "eventId requerido"},
      {"number eventId", number_id, 422, "eventId requerido"},
      {"empty eventId", opened("", "o-1"), 422, "eventId requerido"},
      {"long eventId", opened(std::string(201, 'e'), "o-1"), 422, "eventId requerido"},
      {"no tableId", no_table, 404, "Mesa no configurada"},
      {"session a list", session_list, 422, "session debe ser un objeto"},
      {"session a text", session_text, 422, "session debe ser un objeto"},
      {"other type", other_type, 422, "Evento no soportado"},
      {"no type", no_type, 422, "Evento no soportado"},
      {"unknown session", closed("e-6", std::string(32, 'a'), "o-1"), 404, "Sesión no encontrada"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { store->incoming(c.body); }), std::make_pair(c.status, c.message))
        << c.name;
  }
  // All cases ran against one store, so a row left by any of them would show here.
  EXPECT_EQ(count(*store, "incoming"), 0);
  EXPECT_EQ(count(*store, "sessions"), 0);
}

TEST_F(OccupancyEventsTest, OpensOnceAndAnswersRepeatsWithTheFirstAnswer) {
  const json::Value first = store->incoming(opened(std::string(200, 'e'), "o-1"));
  EXPECT_EQ(first["status"], "starting");
  // The start key is "event:" and the SHA-256 of the eventId.
  const std::string key = store->db([](sqlite::Connection& connection) {
    // A single event has been sent so far, so the query needs no WHERE.
    return connection.query_one("SELECT key FROM requests")->get<std::string>(0);
  });
  EXPECT_EQ(key, "event:8afd3e3a697de1cc5a00cbe2af0ed27e5a1e173853865334685d068c57ef3d95");

  // Members in another order, at every depth, are the same event.
  json::Value reordered = json::Value::object();
  json::Value session = json::Value::object();
  // The session is rebuilt from the metadata of the first answer, walked backwards. This relies on
  // metadata holding just the members that were sent: an extra one would make the event differ and
  // be refused.
  for (auto it = first["metadata"].rbegin(); it != first["metadata"].rend(); ++it) {
    session[it.key()] = it.value();
  }
  reordered["session"] = session;
  reordered["occurredAt"] = "2025-03-01T18:04:09Z";
  reordered["tableId"] = "mesa-01";
  reordered["type"] = "occupancy.opened";
  reordered["eventId"] = std::string(200, 'e');
  // Closing makes the session's present view differ from the stored answer; without it the next
  // check could not tell a replay from a fresh reading.
  store->close(first["id"].get<std::string>(), "manual");
  EXPECT_EQ(store->incoming(reordered), first);  // as it was, not as it is now

  json::Value later = opened(std::string(200, 'e'), "o-1");
  // One second of difference in one member is enough for the same eventId to count as reused.
  later["occurredAt"] = "2025-03-01T18:04:10Z";
  EXPECT_EQ(refusal([&] { store->incoming(later); }),
            std::make_pair(409, std::string("eventId reutilizado con otros datos")));
  EXPECT_EQ(count(*store, "sessions"), 1);
  EXPECT_EQ(count(*store, "incoming"), 1);
}

TEST_F(OccupancyEventsTest, ASecondEventOfTheSameOccupancyIsRefusedAndCanBeSentAgain) {
  const std::string first = store->incoming(opened("e-1", "o-1"))["id"];
  // Table mesa-01 is busy too, but the refusal names the occupancy: that reason comes before the
  // one about the table.
  EXPECT_EQ(
      refusal([&] { store->incoming(opened("e-2", "o-1")); }),
      std::make_pair(409, std::string("Esta ocupación ya tiene sesión; consulta la original")));
  EXPECT_EQ(count(*store, "incoming"), 1);
  // A refused event left no row: the same eventId with other content is new.
  store->close(first, "manual");
  // Had the refused e-2 been stored, this would answer 409 for a reused eventId. The close above
  // frees the table for o-2.
  EXPECT_EQ(store->incoming(opened("e-2", "o-2"))["status"], "starting");
}

TEST_F(OccupancyEventsTest, ClosesTheSessionOfItsOccupancy) {
  const std::string sid = store->incoming(opened("e-1", "o-1"))["id"];

  EXPECT_EQ(refusal([&] { store->incoming(closed("e-2", sid, "o-otra")); }),
            std::make_pair(409, std::string("La ocupación no corresponde a esta sesión")));
  EXPECT_EQ(status_of(*store, sid), "starting");

  const json::Value view = store->incoming(closed("e-3", sid, "o-1"));
  EXPECT_EQ(view["status"], "closed");
  EXPECT_EQ(event_details(*store, sid, "session.closed"), std::vector<std::string>{"korvane"});

  // A close of a closed session answers its view and is stored for replays.
  json::Value with_reason = closed("e-4", sid, "o-1");
  with_reason["reason"] = "cuenta cerrada";
  // The first call closes a session already closed, the second replays e-4. Neither adds a
  // session.closed event, so the reason sent here appears in no detail.
  EXPECT_EQ(store->incoming(with_reason)["status"], "closed");
  EXPECT_EQ(store->incoming(with_reason)["status"], "closed");
  EXPECT_EQ(event_details(*store, sid, "session.closed"), std::vector<std::string>{"korvane"});
  // The rows are e-1, e-3 and e-4: the refused e-2 left none, and the repeated e-4 counts once.
  EXPECT_EQ(count(*store, "incoming"), 3);
}

}  // namespace
}  // namespace zivora::testing
