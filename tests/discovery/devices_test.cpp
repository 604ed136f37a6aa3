// The display component on a real Store and table database: pairing codes,
// the attempt limit, display credentials, what a screen may reach and the
// control mode.
#include "table/discovery/devices.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "common/api_error.h"
#include "common/clock.h"
#include "sessions/store_fixture.h"

namespace zivora::discovery {
namespace {

using testing::StandIn;

// The Store is built on the first call to devices(), so that a test can choose its configuration
// first. The helpers count() and add_session() use the Store directly and need that call to have
// happened.
class DevicesTest : public testing::StoreTest {
 protected:
  // The extra settings take effect only on the call that builds the Store; later calls ignore
  // them. A test that wants others has to drop the Store first, as restart() does.
  Devices& devices(json::Value extra = json::Value::object()) {
    if (!store) {
      json::Value config = config_for(testing::write_recorder(temp.path(), StandIn::Idle));
      // An extra null or empty value overwrites the base setting and stays in the configuration,
      // which the control-mode cases need.
      for (const auto& [key, value] : extra.items()) config[key] = value;
      make_store(config, testing::quick_options());
    }
    return *store->devices;
  }

  // A fresh Store on the same data folder, as at the next start.
  Devices& restart(json::Value extra = json::Value::object()) {
    // Without the reset devices() would return the running Store and ignore the new settings. It
    // also ends the old Store before another opens the same folder.
    store.reset();
    return devices(std::move(extra));
  }

  // This goes through devices(), so it may be the first call of a test.
  std::string code() { return devices().issue(json::Value::object()).at("code"); }

  // Only an ApiError counts as a refusal. Another exception passes through and fails the test, and
  // the message must match to the letter because users read it.
  void expect_refusal(const std::function<void()>& call, int status, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "accepted; expected " << status << " " << message;
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), status);
      EXPECT_EQ(error.message(), message);
    }
  }

  // The row is dereferenced unchecked, so the query must always yield one, as COUNT(*) does.
  std::int64_t count(const std::string& sql) {
    return store->db(
        [&](sqlite::Connection& db) { return db.query_one(sql)->get<std::int64_t>(0); });
  }

  // A session row as the session store writes it, without a recorder.
  void add_session(const std::string& id, const std::string& status,
                   const std::string& created = "2024-05-01T10:00:00+00:00",
                   const std::string& table = "mesa-01") {
    // The occupancy is built from the id, so rows with different ids never share one.
    store->db([&](sqlite::Connection& db) {
      db.execute(
          "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) "
          "VALUES(?,?,?,'{}',?,?)",
          id, table, "ocupacion-" + id, status, created);
    });
  }
};

TEST_F(DevicesTest, CreatesTheFourTablesWithTheirColumnsInOrder) {
  // Building the Store is enough to create the tables; no code has been issued yet.
  devices();
  const std::map<std::string, std::vector<std::string>> expected = {
      {"displays", {"id", "name", "table_id", "token_hash", "created", "revoked"}},
      {"display_pairings", {"code_hash", "table_id", "expires", "used"}},
      {"pairing_attempts", {"actor", "at"}},
      {"rur_settings", {"key", "value"}},
  };
  for (const auto& [table, columns] : expected) {
    std::vector<std::string> found;
    store->db([&](sqlite::Connection& db) {
      for (const auto& row : db.query("SELECT name FROM pragma_table_info(?)", table))
        found.push_back(row.get<std::string>(0));
    });
    EXPECT_EQ(found, columns) << table;
  }
}

TEST_F(DevicesTest, IssuesEightDigitCodesForTheConfiguredTableOnly) {
  const json::Value issued = devices().issue(json::Value::object());
  EXPECT_TRUE(std::regex_match(issued.at("code").get<std::string>(), std::regex("[0-9]{8}")));
  EXPECT_EQ(issued.at("tableId"), "mesa-01");
  // A code lives for 300 seconds; the margin of 5 allows for a slow run between the issue and this
  // line.
  EXPECT_NEAR(issued.at("expires").get<double>(), unix_now() + 300, 5);
  // Only the digest is kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM display_pairings WHERE code_hash='" +
                  digest(issued.at("code").get<std::string>()) + "' AND used=0"),
            1);
  EXPECT_EQ(devices().issue({{"tableId", "mesa-01"}}).at("tableId"), "mesa-01");
  // An absent tableId falls back to the configured table, but an explicit null does not: it is
  // refused like any other value that isn't the table's name.
  for (const json::Value& other : {json::Value("otra"), json::Value(nullptr), json::Value(1)}) {
    expect_refusal([&] { devices().issue({{"tableId", other}}); }, 404, "Mesa no configurada");
  }
  // Issuing purges the rows that expired, used or not.
  store->db([](sqlite::Connection& db) { db.execute("UPDATE display_pairings SET expires=1"); });
  // The two codes issued above have now expired, so the only row left is the one this call adds.
  devices().issue(json::Value::object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM display_pairings"), 1);
}

TEST_F(DevicesTest, AConfigurationWithoutTableIdCannotIssue) {
  // The Store has to exist before its configuration can be edited.
  devices();
  store->update_config([](json::Value& config) { config.erase("tableId"); });
  // The missing setting surfaces as the JSON library's own exception, not as an ApiError with a
  // status.
  EXPECT_THROW(devices().issue(json::Value::object()), json::Value::out_of_range);
}

TEST_F(DevicesTest, PairsOnceWithACodeTypedWithSpacesOrHyphens) {
  const std::string issued = code();
  // For example, 12345678 is typed as "1234 56-78".
  const std::string typed =
      issued.substr(0, 4) + " " + issued.substr(4, 2) + "-" + issued.substr(6);
  const Devices::Pairing paired =
      devices().pair({{"code", typed}, {"name", "  Tablet 1  "}}, "10.0.0.7");
  EXPECT_EQ(paired.display.at("name"), "Tablet 1");
  EXPECT_EQ(paired.display.at("tableId"), "mesa-01");
  EXPECT_TRUE(std::regex_match(paired.display.at("id").get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(paired.credential, std::regex("[A-Za-z0-9_-]{43}")));
  // The credential is stored only as its digest, so the value returned by pair is the one chance
  // to hand it to the screen.
  EXPECT_EQ(count("SELECT COUNT(*) FROM displays WHERE token_hash='" + digest(paired.credential) +
                  "' AND name='Tablet 1' AND revoked=0"),
            1);

  // A redeemed code, whatever its form, is refused and counts.
  for (const json::Value& again : {json::Value(issued), json::Value(std::stoll(issued))}) {
    expect_refusal(
        [&] {
          devices().pair({{"code", again}}, "10.0.0.7");
        },
        403, "Código incorrecto, utilizado o vencido");
  }
  // One successful pairing and two refusals make three attempts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_attempts WHERE actor='10.0.0.7'"), 3);

  // Only spaces and hyphens go: an underscore, a dot or a full-width digit
  // make another code.
  const std::string fresh = code();
  // The third form ends in a tab, which is not removed either, although a tab around a name is
  // trimmed.
  for (const std::string& mistyped : {fresh.substr(0, 4) + "_" + fresh.substr(4),
                                      fresh.substr(0, 4) + "." + fresh.substr(4), fresh + "\t"}) {
    expect_refusal(
        [&] {
          devices().pair({{"code", mistyped}}, "10.0.0.8");
        },
        403, "Código incorrecto, utilizado o vencido");
  }
  // The wrong forms above did not use up the code. A pairing without a name gets this default one.
  EXPECT_EQ(devices().pair({{"code", fresh}}, "10.0.0.8").display.at("name"), "Pantalla de mesa");
}

TEST_F(DevicesTest, RefusesExpiredCodesAndPairsToTheTableOfTheCode) {
  const std::string expired = code();
  store->db([&](sqlite::Connection& db) {
    // Half a second past the expiry is enough, so there is no grace period. The row has to be
    // found by digest, because the code itself is not stored.
    db.execute("UPDATE display_pairings SET expires=? WHERE code_hash=?", unix_now() - 0.5,
               digest(expired));
  });
  expect_refusal(
      [&] {
        devices().pair({{"code", expired}}, "10.0.0.7");
      },
      403, "Código incorrecto, utilizado o vencido");

  const std::string issued = code();
  // The table is fixed when the code is issued; a configuration changed before the pairing doesn't
  // move the screen to mesa-02.
  store->update_config([](json::Value& config) { config["tableId"] = "mesa-02"; });
  EXPECT_EQ(devices().pair({{"code", issued}}, "10.0.0.7").display.at("tableId"), "mesa-01");
}

TEST_F(DevicesTest, RefusesBadNamesBeforeCountingAnAttempt) {
  const std::string issued = code();
  // An explicit null is refused although a missing name gets the default. The last entry shows
  // that the wide U+3000 space is trimmed too, which leaves an empty name.
  const json::Value refused[] = {
      "", "   ", std::string(81, 'n'), nullptr, 7, json::Value::array({"Tablet"}), " \u3000 "};
  for (const json::Value& name : refused) {
    expect_refusal(
        [&] {
          devices().pair({{"code", issued}, {"name", name}}, "10.0.0.7");
        },
        422, "Escribe un nombre de pantalla de hasta 80 caracteres");
  }
  // None of the seven refusals was counted, so a typing mistake in the name can't use up a
  // screen's attempts.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_attempts"), 0);
  // Characters, not bytes, and counted after trimming.
  std::string eighty;
  // Eighty of these letters take 160 bytes, and the tab and space around them make 82 characters,
  // so a limit on bytes or before trimming would refuse the name.
  for (int i = 0; i < 80; ++i) eighty += "ñ";
  EXPECT_EQ(devices()
                .pair({{"code", issued}, {"name", "\t" + eighty + " "}}, "10.0.0.7")
                .display.at("name"),
            eighty);
}

TEST_F(DevicesTest, TheEleventhCountedAttemptWithinTenMinutesIsRefusedAndLeavesNoTrace) {
  // Successful pairings count too.
  for (int i = 0; i < 2; ++i) devices().pair({{"code", code()}}, "192.168.1.50");
  // Two successes and eight wrong codes make ten attempts, the most that count within the window,
  // so the next one is the eleventh.
  for (int i = 0; i < 8; ++i) {
    expect_refusal(
        [&] {
          devices().pair({{"code", "00000000"}}, "192.168.1.50");
        },
        403, "Código incorrecto, utilizado o vencido");
  }
  const std::string live = code();
  // An old attempt of another screen is purged only by a counted attempt.
  store->db([](sqlite::Connection& db) {
    // At 700 seconds old this row is past the 600-second window and due to be purged.
    db.execute("INSERT INTO pairing_attempts VALUES('10.9.9.9',?)", unix_now() - 700);
  });
  expect_refusal(
      [&] {
        devices().pair({{"code", live}}, "192.168.1.50");
      },
      429, "Demasiados intentos; espera diez minutos");
  // Ten attempts of this screen plus the planted old one make eleven: the refused attempt neither
  // added its own row nor purged the old one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_attempts"), 11);
  // The two codes redeemed at the start are used, so the one left is the live code, which the
  // refusal did not spend.
  EXPECT_EQ(count("SELECT COUNT(*) FROM display_pairings WHERE used=0"), 1);

  // Another screen is not held up, and the code was left unused.
  EXPECT_EQ(devices().pair({{"code", live}}, "192.168.1.51").display.at("tableId"), "mesa-01");
  // The pairing just above was a counted attempt, and its purge covers every actor, not just the
  // screen that is pairing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_attempts WHERE actor='10.9.9.9'"), 0);

  // Once the oldest of the ten is over 600 s old, the next one counts again.
  store->db([](sqlite::Connection& db) {
    // Rows are added in time order, so the smallest rowid is this screen's oldest attempt. Moving
    // it back 601 seconds leaves nine in the window, and the new one is the tenth.
    db.execute(
        "UPDATE pairing_attempts SET at=at-601 WHERE rowid=(SELECT MIN(rowid) FROM "
        "pairing_attempts WHERE actor='192.168.1.50')");
  });
  EXPECT_NO_THROW(devices().pair({{"code", code()}}, "192.168.1.50"));
}

TEST_F(DevicesTest, OfTwoRedemptionsOfOneCodeExactlyOneWins) {
  for (int round = 0; round < 5; ++round) {
    // Issuing the code here also builds the Store before the threads start. devices() creates it
    // without a lock, so its first call must not come from two threads at once.
    const std::string issued = code();
    std::atomic<int> paired{0}, refused{0};
    std::vector<std::thread> screens;
    for (int i = 0; i < 2; ++i) {
      // The index is copied because the loop goes on changing it; the rest may be held by
      // reference because both threads are joined within the round. Each address makes five
      // attempts over the five rounds, below the limit of ten.
      screens.emplace_back([&, i] {
        try {
          devices().pair({{"code", issued}}, "10.0.0." + std::to_string(i + 1));
          ++paired;
        } catch (const ApiError& error) {
          // Any other status is left uncounted, so the check for exactly one refusal fails on it.
          if (error.status() == 403) ++refused;
        }
      });
    }
    for (auto& screen : screens) screen.join();
    EXPECT_EQ(paired, 1);
    EXPECT_EQ(refused, 1);
  }
  // Five rounds with one winner each: the losing redemption must not leave a display behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM displays"), 5);
}

TEST_F(DevicesTest, AuthenticatesOnlyALiveCredentialFromTheCookie) {
  const Devices::Pairing paired =
      devices().pair({{"code", code()}, {"name", "Tablet"}}, "10.0.0.7");
  // The credential is found between other cookies, and the record equals the one returned at
  // pairing.
  const json::Value record = devices().authenticate(
      {{"Cookie", "tema=oscuro; dur_urorado=" + paired.credential + "; otro=1"}});
  EXPECT_EQ(record, paired.display);

  // The message separates two cases: no readable credential cookie asks for pairing, while an
  // unknown credential is reported as revoked. A cookie with an unclosed quote counts as absent.
  const std::pair<http::Headers, std::string> refused[] = {
      {{}, "Vincula esta pantalla para continuar"},
      {{{"Cookie", "tema=oscuro"}}, "Vincula esta pantalla para continuar"},
      {{{"Cookie", "dur_urorado=\"sin cerrar"}}, "Vincula esta pantalla para continuar"},
      {{{"Cookie", "dur_urorado=desconocida"}},
       "La vinculación fue revocada; solicita un código nuevo"},
  };
  for (const auto& [headers, message] : refused) {
    expect_refusal([&] { devices().authenticate(headers); }, 401, message);
  }

  EXPECT_EQ(devices().revoke(paired.display.at("id")), json::Value({{"revoked", true}}));
  // Revoking again matches the row again.
  EXPECT_EQ(devices().revoke(paired.display.at("id")), json::Value({{"revoked", true}}));
  // After a revocation the old credential gets the same answer as one that never existed.
  expect_refusal(
      [&] {
        devices().authenticate({{"Cookie", "dur_urorado=" + paired.credential}});
      },
      401, "La vinculación fue revocada; solicita un código nuevo");
  // A null id is simply not found, with 404, rather than an error of type.
  for (const json::Value& unknown : {json::Value("no-existe"), json::Value(nullptr)}) {
    expect_refusal([&] { devices().revoke(unknown); }, 404, "Pantalla no encontrada");
  }
}

TEST_F(DevicesTest, ListsEveryDisplayNewestFirstRevokedOnesIncluded) {
  EXPECT_EQ(devices().list(), json::Value::array());
  const json::Value first = devices().pair({{"code", code()}, {"name", "Primera"}}, "a").display;
  const json::Value second = devices().pair({{"code", code()}, {"name", "Segunda"}}, "a").display;
  devices().revoke(first.at("id"));
  const json::Value listed = devices().list();
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
  // The list uses the column names, so table_id here is tableId in a pairing record. It has no
  // token_hash, which must not leave the component.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "table_id", "created", "revoked"}));
  EXPECT_EQ(listed[0].at("id"), second.at("id"));
  // The flag comes as the integer 0 or 1, as the database holds it, not as a boolean.
  EXPECT_EQ(listed[0].at("revoked"), 0);
  EXPECT_EQ(listed[1].at("id"), first.at("id"));
  EXPECT_EQ(listed[1].at("revoked"), 1);
  EXPECT_EQ(listed[1].at("table_id"), "mesa-01");
}

TEST_F(DevicesTest, AScreenReachesOnlyTheNewestSessionOfItsOwnTable) {
  const json::Value display = devices().pair({{"code", code()}}, "a").display;
  EXPECT_EQ(devices().latest(display), std::nullopt);
  const std::string refusal =
      "Esta pantalla solo tiene acceso a la partida actual o a la última finalizada de su mesa";
  // With no session at all, an unknown id gets the same 403, so the answer doesn't tell a screen
  // whether a session exists.
  expect_refusal([&] { devices().require_session(display, "cualquiera"); }, 403, refusal);

  add_session("s1", "closed", "2024-05-01T10:00:00+00:00");
  // A finished session stays within reach until a newer one of the same table replaces it,
  // whatever its status: s2 below is a failed one.
  EXPECT_EQ(devices().latest(display), "s1");
  EXPECT_NO_THROW(devices().require_session(display, "s1"));
  // Equal creation times: the later insert is the newer.
  add_session("s2", "failed", "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(devices().latest(display), "s2");
  // Access moves on with the newest session, so s1, allowed a moment ago, is now refused.
  expect_refusal([&] { devices().require_session(display, "s1"); }, 403, refusal);
  // Another table's session, even the newest of the database, is not its.
  add_session("s3", "recording", "2024-06-01T10:00:00+00:00", "mesa-02");
  EXPECT_EQ(devices().latest(display), "s2");
  expect_refusal([&] { devices().require_session(display, "s3"); }, 403, refusal);
}

TEST_F(DevicesTest, TheSessionViewLeavesOutMetadataAndOccupancy) {
  const json::Value record = {{"id", "s1"},
                              {"table_id", "mesa-01"},
                              {"occupancy", "[]"},
                              {"metadata", {{"accountId", "x"}}},
                              {"status", "closed"},
                              {"created", "2024"},
                              {"closed", nullptr},
                              {"error", nullptr},
                              {"recordingConfirmed", false},
                              {"mediaAvailable", true},
                              {"recordedSeconds", 3}};
  const json::Value view = Devices::session_view(record);
  // Comparing the dumped text checks the order of the fields too: error follows recordingConfirmed
  // here but precedes it in the record. Null values stay as null, and recordedSeconds is dropped
  // as well.
  EXPECT_EQ(view.dump(), json::Value({{"id", "s1"},
                                      {"table_id", "mesa-01"},
                                      {"status", "closed"},
                                      {"created", "2024"},
                                      {"closed", nullptr},
                                      {"recordingConfirmed", false},
                                      {"error", nullptr},
                                      {"mediaAvailable", true}})
                             .dump());
}

TEST_F(DevicesTest, SeedsTheControlModeOnlyInADatabaseWithoutOne) {
  struct Case {
    json::Value config;
    std::string mode;
  };
  // A controlMode that isn't null wins. Otherwise a bridgeConfig that is neither null nor empty
  // gives "korvane", and the rest gives "standalone".
  const Case cases[] = {
      {json::Value::object(), "standalone"},
      {{{"bridgeConfig", "korvane-bridge.json"}}, "korvane"},
      {{{"bridgeConfig", ""}}, "standalone"},
      {{{"bridgeConfig", nullptr}}, "standalone"},
      {{{"controlMode", nullptr}, {"bridgeConfig", "korvane-bridge.json"}}, "korvane"},
      {{{"controlMode", "standalone"}, {"bridgeConfig", "korvane-bridge.json"}}, "standalone"},
      // Not checked at seeding: nobody may start or close until it is set.
      {{{"controlMode", "manual"}}, "manual"},
  };
  // The last case leaves "manual" in the database, and the check after the loop relies on it, so
  // new cases belong before it.
  for (const Case& c : cases) {
    // The Store must go before its folder is removed, and the folder must go because a stored mode
    // would keep the next case from being seeded.
    store.reset();
    std::filesystem::remove_all(temp.path() / "data");
    EXPECT_EQ(devices(c.config).control_mode(), c.mode) << c.config.dump();
  }
  // Later edits of the configuration do not reach a stored mode.
  EXPECT_EQ(restart({{"controlMode", "korvane"}}).control_mode(), "manual");
  EXPECT_EQ(devices().set_control_mode("standalone"), json::Value({{"mode", "standalone"}}));
  // The mode set just above outlives the restart, although the configuration asks for another.
  EXPECT_EQ(restart({{"controlMode", "korvane"}}).control_mode(), "standalone");
}

TEST_F(DevicesTest, ChangesTheModeOnlyWhileNoSessionIsLive) {
  devices();
  // The name must match exactly: case is not folded and the leading space is not trimmed.
  for (const json::Value& refused : {json::Value("Korvane"), json::Value(""), json::Value(5),
                                     json::Value(nullptr), json::Value(" korvane")}) {
    expect_refusal([&] { devices().set_control_mode(refused); }, 422, "Modo inválido");
  }
  // Closed and failed sessions are over and don't hold up a change of mode.
  add_session("s1", "closed");
  add_session("s2", "failed", "2024-05-02T10:00:00+00:00");
  EXPECT_EQ(devices().set_control_mode("korvane"), json::Value({{"mode", "korvane"}}));
  EXPECT_EQ(devices().control_mode(), "korvane");
  EXPECT_EQ(devices().set_control_mode("standalone"), json::Value({{"mode", "standalone"}}));

  for (const char* live : {"starting", "recording", "closing", "interrupted"}) {
    // Each status is tried on a single row, so the previous s3 has to go before its id is used
    // again.
    store->db([&](sqlite::Connection& db) { db.execute("DELETE FROM sessions WHERE id='s3'"); });
    // The live session belongs to another table than the configured one, so the check covers the
    // whole database.
    add_session("s3", live, "2024-05-03T10:00:00+00:00", "mesa-02");
    expect_refusal([&] { devices().set_control_mode("korvane"); }, 409,
                   "Finaliza las sesiones activas antes de cambiar el modo");
    // The refused change must leave the stored mode as it was.
    EXPECT_EQ(devices().control_mode(), "standalone");
    // Staying in the stored mode is always allowed.
    EXPECT_EQ(devices().set_control_mode("standalone"), json::Value({{"mode", "standalone"}}));
  }
}

TEST_F(DevicesTest, DigestIsTheLowercaseHexSha256OfTheText) {
  // Other tests here look up stored codes and credentials through this same function, so a change
  // of algorithm or letter case could pass them unnoticed; these fixed values catch it. Empty text
  // has a digest like any other.
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace zivora::discovery
