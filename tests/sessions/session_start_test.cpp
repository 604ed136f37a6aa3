/*
 * Checks what Store::start accepts, what it refuses and what it leaves in the database. Malformed
 * requests are refused before a session row exists, conflicting ones get a 409, and a recorder
 * that cannot be launched still yields a session, stored as failed. The tests steer the Store's
 * surroundings through free_bytes, drive_hangs, the capture address and the stored configuration,
 * which have to be set before the start they are meant for. Requests come from start_body and are
 * told apart by occupancy and key, so reusing either one is deliberate.
 */
#include <gtest/gtest.h>

#include "assembly/sessions/store.h"
#include "common/api_error.h"
#include "sessions/store_fixture.h"
#include "support/media_marker.h"
#include "support/update_pending.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;

// Shared by the cases in which a body member is at fault and by the body that is no object; the
// answer names the five identifiers without telling which one failed.
const std::string kIdentifiersMessage =
    "Identificadores requeridos como texto: externalInstallationId, branchId, pointId, "
    "accountId, occupancyId";

std::size_t session_count(const sessions::Store& store) {
  return store.db([](sqlite::Connection& connection) {
    return connection.query_one("SELECT count(*) FROM sessions")->get<std::int64_t>(0);
  });
}

using SessionStartTest = StoreTest;

TEST_F(SessionStartTest, RefusesBadRequestsBeforeWritingAnything) {
  make_store(StandIn::Idle);
  // Spaces alone do not count as text, a number is not turned into text, and 201 characters is one
  // over the limit that LimitsAreInclusive accepts.
  json::Value blank = start_body("o-1");
  blank["branchId"] = "   ";
  json::Value number = start_body("o-1");
  number["pointId"] = 7;
  json::Value long_text = start_body("o-1");
  long_text["accountId"] = std::string(201, 'x');
  json::Value missing = start_body("o-1");
  missing.erase("occupancyId");
  struct Case {
    const char* name;
    std::optional<std::string> table;
    json::Value body;
    std::optional<std::string> key;
    int status;
    std::string message;
  };
  // The table is looked at before the key: with both wrong, the answer is 404 and not 422.
  const std::vector<Case> cases = {
      {"other table", "mesa-02", start_body("o-1"), "k", 404, "Mesa no configurada"},
      {"no table", std::nullopt, start_body("o-1"), "k", 404, "Mesa no configurada"},
      {"other table, no key", "mesa-02", start_body("o-1"), std::nullopt, 404,
       "Mesa no configurada"},
      {"no key", "mesa-01", start_body("o-1"), std::nullopt, 422,
       "Se requiere Idempotency-Key de hasta 200 caracteres"},
      {"empty key", "mesa-01", start_body("o-1"), "", 422,
       "Se requiere Idempotency-Key de hasta 200 caracteres"},
      {"long key", "mesa-01", start_body("o-1"), std::string(201, 'k'), 422,
       "Se requiere Idempotency-Key de hasta 200 caracteres"},
      {"blank identifier", "mesa-01", blank, "k", 422, kIdentifiersMessage},
      {"number identifier", "mesa-01", number, "k", 422, kIdentifiersMessage},
      {"long identifier", "mesa-01", long_text, "k", 422, kIdentifiersMessage},
      {"missing identifier", "mesa-01", missing, "k", 422, kIdentifiersMessage},
      {"body not an object", "mesa-01", json::Value::array(), "k", 422, kIdentifiersMessage},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal([&] { store->start(c.table, c.body, c.key); }),
              std::make_pair(c.status, c.message))
        << c.name;
  }
  EXPECT_EQ(session_count(*store), 0u);
}

TEST_F(SessionStartTest, LimitsAreInclusive) {
  make_store(StandIn::Idle);
  // Occupancy, account and key each sit exactly at 200. The account shows that characters are
  // counted, since counting bytes would refuse it.
  json::Value body = start_body(std::string(200, 'o'));
  body["accountId"] = std::string(199, 'a') + "ñ";  // 200 characters, 201 bytes
  const json::Value view = store->start("mesa-01", body, std::string(200, 'k'));
  EXPECT_EQ(view["status"], "starting");
}

TEST_F(SessionStartTest, StartsARecorderAndRecordsTheSession) {
  make_store(StandIn::Idle);
  json::Value body = start_body("o-1");
  // The members are out of alphabetical order and hold a letter outside ASCII, so the stored texts
  // below show where members are sorted and how the letter is escaped.
  body["extra"] = {{"nombre", "Mesa Ñ"}, {"n", 1.5}};
  const json::Value view = store->start("mesa-01", body, "clave-1");
  const std::string sid = view["id"];
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(view["status"], "starting");
  EXPECT_EQ(view["table_id"], "mesa-01");
  EXPECT_EQ(view["metadata"], body);
  // Four of the five identifiers make the occupancy; accountId is left out, so another account
  // does not make it a new one.
  EXPECT_EQ(view["occupancy"], R"(["inst-1", "sucursal-1", "punto-1", "o-1"])");
  EXPECT_EQ(event_kinds(*store, sid), std::vector<std::string>{"session.start_requested"});
  EXPECT_TRUE(store->recording(sid));
  EXPECT_EQ(store->active_index(sid), "segments.csv");
  EXPECT_TRUE(fs::is_directory(store->data / sid));
  store->db([&](sqlite::Connection& connection) {
    // The joins give a row only when the request, the media root and the session were all stored
    // under the same id.
    const auto row = connection.query_one(
        "SELECT r.fingerprint,m.root,s.metadata FROM requests r JOIN media_roots m "
        "ON m.session_id=r.session_id JOIN sessions s ON s.id=r.session_id WHERE r.key=?",
        "clave-1");
    ASSERT_TRUE(row);
    // The fingerprint sorts members at every level, so the order in which a client sends them does
    // not matter, while the metadata further down keeps the order received. In these raw strings
    // the escaped letter is six literal characters.
    EXPECT_EQ(
        row->get<std::string>(0),
        R"(["mesa-01", {"accountId": "cuenta-1", "branchId": "sucursal-1", )"
        R"("externalInstallationId": "inst-1", "extra": {"n": 1.5, "nombre": "Mesa \u00d1"}, )"
        R"("occupancyId": "o-1", "pointId": "punto-1"}])");
    EXPECT_EQ(row->get<std::string>(1), store->data.string());
    EXPECT_EQ(row->get<std::string>(2),
              R"({"externalInstallationId": "inst-1", "branchId": "sucursal-1", )"
              R"("pointId": "punto-1", "accountId": "cuenta-1", "occupancyId": "o-1", )"
              R"("extra": {"nombre": "Mesa \u00d1", "n": 1.5}})");
  });
}

TEST_F(SessionStartTest, AKeyServesOneRequestForGood) {
  make_store(StandIn::Idle);
  const json::Value first = store->start("mesa-01", start_body("o-1"), "clave");

  json::Value reordered = json::Value::object();
  // The same five members in another order sort to the same fingerprint, so this is a repeat and
  // not a new request.
  for (const char* name :
       {"occupancyId", "accountId", "pointId", "branchId", "externalInstallationId"}) {
    reordered[name] = start_body("o-1")[name];
  }
  EXPECT_EQ(store->start("mesa-01", reordered, "clave")["id"], first["id"]);

  json::Value more = start_body("o-1");
  more["extra"] = true;
  json::Value changed = start_body("o-2");
  for (const json::Value& body : {more, changed}) {
    EXPECT_EQ(refusal([&] { store->start("mesa-01", body, "clave"); }),
              std::make_pair(409, std::string("Clave reutilizada con otra solicitud")));
  }

  // Even closed, and even while an update is pending, the key answers its session.
  store->close(first["id"].get<std::string>(), "manual");
  set_update_pending(*store, true);
  const json::Value again = store->start("mesa-01", start_body("o-1"), "clave");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["status"], "closed");
  EXPECT_EQ(session_count(*store), 1u);
}

TEST_F(SessionStartTest, RefusesWhatWouldBreakTheTablesRules) {
  make_store(StandIn::Idle);
  const json::Value first = store->start("mesa-01", start_body("o-1"), "k1");

  // Both rules are broken here, as the table is busy too; the message shows that the occupancy is
  // judged first.
  json::Value same_occupancy = start_body("o-1");
  same_occupancy["accountId"] = "otra-cuenta";
  EXPECT_EQ(
      refusal([&] { store->start("mesa-01", same_occupancy, "k2"); }),
      std::make_pair(409, std::string("Esta ocupación ya tiene sesión; consulta la original")));
  EXPECT_EQ(refusal([&] { store->start("mesa-01", start_body("o-2"), "k3"); }),
            std::make_pair(409, std::string("La mesa ya tiene una sesión activa o interrumpida")));

  // The table is still busy with the first session, so this message also shows that a pending
  // update is judged before that rule.
  set_update_pending(*store, true);
  EXPECT_EQ(refusal([&] { store->start("mesa-01", start_body("o-3"), "k4"); }),
            std::make_pair(409, std::string("Actualización en curso; espera a que termine")));
  set_update_pending(*store, false);

  // An interrupted session keeps the table busy until it is closed.
  store->db([&](sqlite::Connection& connection) {
    connection.execute("UPDATE sessions SET status='interrupted' WHERE id=?",
                       first["id"].get<std::string>());
  });
  EXPECT_EQ(refusal([&] { store->start("mesa-01", start_body("o-4"), "k5"); }).first, 409);
  store->close(first["id"].get<std::string>(), "manual");
  // Key k5 was refused just above and works now: a refusal does not use up the key.
  EXPECT_EQ(store->start("mesa-01", start_body("o-4"), "k5")["status"], "starting");
  EXPECT_EQ(session_count(*store), 2u);
}

TEST_F(SessionStartTest, ARecorderThatCannotStartFailsTheSession) {
  // An empty `error` means the text is not pinned down, only that there has to be one.
  struct Case {
    const char* name;
    std::function<void(sessions::Store&)> prepare;
    std::string error;
  };
  // config_for sets a floor of 1 MB, 1024 * 1024 = 1048576 bytes, so 1048575 is one byte short.
  const std::vector<Case> cases = {
      {"too little space", [this](sessions::Store&) { free_bytes = 1048575; },
       "507: Espacio libre insuficiente"},
      // Within the drive's patience, however long the drive hangs.
      {"a drive that does not answer", [this](sessions::Store&) { drive_hangs = true; },
       "503: La unidad de videos no responde; revisa su conexión y vuelve a intentar"},
      {"no capture address",
       [](sessions::Store& store) { store.set_capture_address([] { return std::string(); }); },
       "503: Servidor de captura no disponible"},
      {"ffmpeg path that names no program",
       [this](sessions::Store& store) {
         store.update_config(
             [&](json::Value& config) { config["ffmpeg"] = (temp / "no-such-ffmpeg").string(); });
       },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    free_bytes = UINTMAX_MAX;
    json::Value config = config_for(write_recorder(temp.path(), StandIn::Idle));
    // Every case uses the same key and occupancy, so each needs a database of its own; in a shared
    // one the second start would be answered with the first case's session.
    config["dataDir"] = (temp / ("data-" + std::to_string(n++))).string();
    make_store(config, quick_options());
    c.prepare(*store);
    const json::Value view = store->start("mesa-01", start_body("o-1"), "k");
    const std::string sid = view["id"];
    EXPECT_EQ(view["status"], "failed") << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(view["error"], c.error) << c.name;
    } else {
      EXPECT_FALSE(view["error"].get<std::string>().empty()) << c.name;
    }
    EXPECT_EQ(event_kinds(*store, sid), std::vector<std::string>{"session.recording_failed"})
        << c.name;
    EXPECT_EQ(event_details(*store, sid, "session.recording_failed"),
              std::vector<std::string>{"No se pudo iniciar el motor"});
    EXPECT_FALSE(store->recording(sid));
    // A failed session keeps its key and its occupancy.
    EXPECT_EQ(store->start("mesa-01", start_body("o-1"), "k")["id"], sid);
    EXPECT_EQ(refusal([&] { store->start("mesa-01", start_body("o-1"), "k2"); }).first, 409);
    // The fixture's free-space callback loops until this is cleared, so it cannot be left set for
    // the next case.
    drive_hangs = false;
  }
}

TEST_F(SessionStartTest, FreeSpaceEqualToTheFloorIsEnough) {
  json::Value config = config_for(write_recorder(temp.path(), StandIn::Idle));
  config.erase("minimumFreeMB");
  make_store(config, quick_options());
  // Without minimumFreeMB the floor is 512 MB: 512 * 1048576 = 536870912 bytes, and one byte less
  // fails.
  free_bytes = 536870912;
  const json::Value first = store->start("mesa-01", start_body("o-1"), "k1");
  EXPECT_EQ(first["status"], "starting");
  store->close(first["id"].get<std::string>(), "manual");
  free_bytes = 536870911;
  EXPECT_EQ(store->start("mesa-01", start_body("o-2"), "k2")["status"], "failed");

  // The failed session does not keep the table busy, so the next start is judged on space alone.
  // The new floor applies without reopening the Store: 2048 * 1048576 = 2147483648.
  store->update_config([](json::Value& config) { config["minimumFreeMB"] = 2048; });
  free_bytes = 2147483648;
  EXPECT_EQ(store->start("mesa-01", start_body("o-3"), "k3")["status"], "starting");
}

TEST_F(SessionStartTest, ASessionStaysUnderTheRootItWasStartedIn) {
  json::Value config = config_for(write_recorder(temp.path(), StandIn::Idle));
  mark_media_root(temp / "media-a", temp / "data");
  mark_media_root(temp / "media-b", temp / "data");
  config["mediaDirectory"] = (temp / "media-a").string();
  make_store(config, quick_options());
  const std::string first = store->start("mesa-01", start_body("o-1"), "k1")["id"];
  store->close(first, "manual");
  // Changed while the first session already exists: its folder must still be found under media-a,
  // and only the later one goes to media-b.
  store->update_config(
      [&](json::Value& config) { config["mediaDirectory"] = (temp / "media-b").string(); });
  const std::string second = store->start("mesa-01", start_body("o-2"), "k2")["id"];
  EXPECT_EQ(store->media(first), fs::canonical(temp / "media-a") / first);
  EXPECT_EQ(store->media(second), fs::canonical(temp / "media-b") / second);
  EXPECT_TRUE(fs::is_directory(temp / "media-a" / first));
  EXPECT_TRUE(fs::is_directory(temp / "media-b" / second));
}

}  // namespace
}  // namespace zivora::testing
