// The privacy register on a real table database: the privacy link's rules,
// the preferences, requests and their history, legal holds, and the
// printable video notice from an approved legal bundle.
#include "table/owner/privacy_controls.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "owner_fixture.h"
#include "platform/errors.h"
#include "support/legal_fixture.h"
#include "table/setup/legal_bundle.h"

namespace zivora::testing {
namespace {

// The tests compare these messages whole, so a change to an accent, a comma or the final period in
// the service's wording fails them.
constexpr const char* kCredentials = "Usa un enlace HTTPS sin credenciales.";
constexpr const char* kBadLink = "Enlace de privacidad inválido.";
constexpr const char* kBadRequest =
    "Indica el tipo y una descripción de la solicitud, sin documentos de identidad innecesarios.";
constexpr const char* kBadState = "Estado o nota no válidos.";
constexpr const char* kNoRequest = "Solicitud no disponible.";
constexpr const char* kBadHold = "Indica la grabación, solicitud y estado de conservación.";
constexpr const char* kScheduled =
    "La eliminación ya fue programada; solicita revisión de soporte. No se garantiza recuperar "
    "estos archivos.";
constexpr const char* kIncomplete = "Completa los datos requeridos por el aviso aprobado.";
constexpr const char* kBadValue = "Dato de aviso no válido.";

// The page is compared byte for byte around the notice text. The pre-wrap style matters for the
// print: it keeps the notice's own line breaks and leading spaces, yet still wraps long lines.
constexpr const char* kPrefix =
    "<!doctype html><html lang=\"es\"><meta charset=\"utf-8\"><title>Aviso de "
    "videograbación</title><body><pre style=\"white-space:pre-wrap;font:18px sans-serif\">";
constexpr const char* kSuffix = "</pre></body></html>";

// The tests act through the public methods and then read the tables with SQL, so a value that is
// returned but never written, or written by a refused call, shows up.
class PrivacyTest : public OwnerTest {
 protected:
  owner::PrivacyControls& privacy() { return *store->privacy; }

  // A query that yields no value gives -1, so it cannot pass for a real count of zero.
  std::int64_t count(const std::string& sql) { return cell<std::int64_t>(sql).value_or(-1); }

  // Inserts the row directly, because a hold needs only an existing session and no actual
  // recording. The occupancy is built from the session id, so two sessions never share one.
  void add_session(const std::string& sid, const std::string& table = "mesa-01") {
    store->db([&](sqlite::Connection& db) {
      db.execute(
          "INSERT INTO sessions(id,table_id,occupancy,metadata,status,created) "
          "VALUES(?,?,?,?,?,?)",
          sid, table, "occ-" + sid, "{}", std::string("closed"),
          std::string("2026-01-01T00:00:00+00:00"));
    });
  }
  std::string new_request(const std::string& kind = "acceso") {
    return privacy().request({{"kind", kind}, {"description", "Quiere ver su video"}}).at("id");
  }
};

// All cases run one after another on the same store. That lets each refusal be checked against
// whatever the last accepted link left behind.
TEST_F(PrivacyTest, TheLinkRulesDecideWhichPrivacyLinksAreStored) {
  // The two refusals reach the caller differently: Credentials is a 422 with its own message,
  // while Malformed leaves save() as an InvalidValue exception.
  enum Outcome { Stored, Credentials, Malformed };
  struct Case {
    std::string url;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"https://ejemplo.mx/aviso", Stored},
      {"HTTPS://ejemplo.mx/aviso#", Stored},
      {"https://ejemplo.mx:8443/aviso?version=2&x=1", Stored},
      {"https://ejemplo.mx:puerto/", Stored},
      {"https://ejemplo.mx/privacidad/año", Stored},
      {"https://@ejemplo.mx/", Stored},
      {"https://:@ejemplo.mx/", Stored},
      {"https://[2001:db8::1]/aviso", Stored},
      {"https://[2001:db8:0:0:0:0:0:1]:443/", Stored},
      {"https://[fe80::1%25eth0]/", Stored},
      {"https://[::ffff:192.0.2.1]/", Stored},
      {"https://[v1.fe:80]/", Stored},
      {"https://" + std::string(2048 - 12, 'a') + ".mx/", Stored},
      {"http://ejemplo.mx/aviso", Credentials},
      {"ftp://ejemplo.mx/aviso", Credentials},
      {"ejemplo.mx/aviso", Credentials},
      {"https:ejemplo.mx/aviso", Credentials},
      {"https:///aviso", Credentials},
      {"https://:443/aviso", Credentials},
      {"https://ana@ejemplo.mx/", Credentials},
      {"https://:secreto@ejemplo.mx/", Credentials},
      {"https://ana:secreto@[::1]/", Credentials},
      {"https://ejemplo.mx/aviso#datos", Credentials},
      {"https://ejemplo.mx/mi aviso", Credentials},
      {"https://ejemplo.mx/\taviso", Credentials},
      {"https://ejemplo.mx/aviso\n", Credentials},
      {"https://ejemplo.mx/\x7f", Stored},
      {"https://[2001:db8::1/", Malformed},
      {"https://ejemplo.mx]/", Malformed},
      {"https://[::1]x/", Malformed},
      {"https://a[::1]/", Malformed},
      {"https://[ejemplo.mx]/", Malformed},
      {"https://[192.0.2.1]/", Malformed},
      {"https://[1:2:3:4:5:6:7:8:9]/", Malformed},
      {"https://[1::2::3]/", Malformed},
      {"https://[12345::1]/", Malformed},
      {"https://[::256.0.0.1]/", Malformed},
      {"https://[fe80::1%]/", Malformed},
      {"https://[v.x]/", Malformed},
      {"https://[[::1]]/", Malformed},
      {"https://[]/", Malformed},
  };
  // Starts from the defaults, so the check at the end of the loop would hold even if the first
  // case were a refusal.
  json::Value stored = privacy().status();
  for (const Case& c : cases) {
    const json::Value body = {{"privacyUrl", c.url}, {"videoNoticeDocument", "aviso"}};
    switch (c.outcome) {
      case Stored:
        // Keeps what save() returned; the status() check below then proves that the same value was
        // stored and not merely echoed.
        stored = privacy().save(body);
        EXPECT_EQ(stored, body) << c.url;
        break;
      case Credentials:
        EXPECT_EQ(refusal([&] { privacy().save(body); }),
                  std::make_pair(422, std::string(kCredentials)))
            << c.url;
        break;
      case Malformed:
        EXPECT_THROW(privacy().save(body), InvalidValue) << c.url;
        break;
    }
    // A refused link leaves the last stored preferences as they were.
    EXPECT_EQ(privacy().status(), stored) << c.url;
  }

  // Length and type have a message of their own, apart from the credentials one. The first link is
  // one character over the limit, 8 + 2037 + 4 = 2049, and the others are not text at all.
  for (const json::Value& url : {json::Value("https://" + std::string(2049 - 12, 'a') + ".mx/"),
                                 json::Value(nullptr), json::Value(443), json::Value::object()}) {
    EXPECT_EQ(refusal([&] {
                privacy().save({{"privacyUrl", url}});
              }),
              std::make_pair(422, std::string(kBadLink)))
        << url.dump();
  }
}

// Comparing dumps pins the order of the keys as well as their values.
TEST_F(PrivacyTest, PreferencesAreReplacedWholeAndReadBackAsStored) {
  // Before any save, status() already answers with an empty link and a null document. Saving an
  // empty object gives exactly the same, so a missing key takes its default and is not an error.
  const json::Value defaults = {{"privacyUrl", ""}, {"videoNoticeDocument", nullptr}};
  EXPECT_EQ(privacy().status().dump(), defaults.dump());
  EXPECT_EQ(privacy().save(json::Value::object()).dump(), defaults.dump());

  // The link carries a character beyond ASCII to exercise the escaping in the stored text, and 100
  // letters is the longest document name accepted; 101 is refused below.
  const json::Value chosen = {{"privacyUrl", "https://ejemplo.mx/año"},
                              {"videoNoticeDocument", std::string(100, 'd')}};
  EXPECT_EQ(privacy().save(chosen).dump(), chosen.dump());
  EXPECT_EQ(privacy().status().dump(), chosen.dump());
  // The stored text escapes every character beyond ASCII.
  EXPECT_EQ(cell<std::string>("SELECT body FROM zivora_privacy_preferences"),
            R"({"privacyUrl": "https://ejemplo.mx/a\u00f1o", "videoNoticeDocument": ")" +
                std::string(100, 'd') + "\"}");

  // One name is a character too long and the other is a number; both get the same message.
  for (const json::Value& document : {json::Value(std::string(101, 'd')), json::Value(7)}) {
    EXPECT_EQ(refusal([&] {
                privacy().save({{"videoNoticeDocument", document}});
              }),
              std::make_pair(422, std::string("Documento no válido.")));
  }
  // Neither refused body had a link. Had one been written, privacyUrl would now be empty, because
  // a save replaces both fields.
  EXPECT_EQ(privacy().status().dump(), chosen.dump());

  // A save without the document clears the one chosen before; "" is kept.
  EXPECT_EQ(privacy().save({{"privacyUrl", "https://ejemplo.mx/"}})["videoNoticeDocument"],
            nullptr);
  // An empty string and a missing document are different states: the first is stored as "", the
  // second as null.
  EXPECT_EQ(privacy().save({{"videoNoticeDocument", ""}})["videoNoticeDocument"], "");
  EXPECT_EQ(privacy().status()["videoNoticeDocument"], "");
}

TEST_F(PrivacyTest, RequestsAreRecordedAndMovedWithTheirHistory) {
  // Kinds are matched exactly, so "Acceso" with a capital fails like the unknown "borrado". A
  // missing, empty, non-text or 2001-character description fails with the same message as a bad
  // kind.
  const std::vector<json::Value> refused = {
      {{"kind", "Acceso"}, {"description", "texto"}},
      {{"kind", "borrado"}, {"description", "texto"}},
      {{"description", "texto"}},
      {{"kind", "acceso"}},
      {{"kind", "acceso"}, {"description", ""}},
      {{"kind", "acceso"}, {"description", 5}},
      {{"kind", "acceso"}, {"description", std::string(2001, 'x')}},
  };
  for (const json::Value& body : refused) {
    EXPECT_EQ(refusal([&] { privacy().request(body); }),
              std::make_pair(422, std::string(kBadRequest)))
        << body.dump();
  }
  // A refused request must leave no row, not even a partial one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_requests"), 0);

  // 2000 characters is the longest description accepted, one less than the refused case above.
  const json::Value receipt =
      privacy().request({{"kind", "oposicion"}, {"description", std::string(2000, 'n')}});
  // regex_match needs the whole text to fit, so the id is exactly 32 lowercase hexadecimal digits
  // with nothing before or after.
  EXPECT_TRUE(std::regex_match(receipt.at("id").get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(receipt.dump(), json::Value({{"id", receipt.at("id")},
                                         {"state", "Nuevo"},
                                         {"automaticDeletion", false},
                                         {"verificationRequired", true}})
                                .dump());
  // Only an empty description is refused; three spaces count as text.
  const std::string blank =
      privacy().request({{"kind", "acceso"}, {"description", "   "}}).at("id");
  EXPECT_NE(blank, receipt.at("id"));
  // Recording a request writes no event. The history starts with the first update or hold that
  // names it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_request_events"), 0);

  const std::string rid = receipt.at("id");
  // Checks before the lookup; an id that is no text matches nothing.
  EXPECT_EQ(refusal([&] {
              // Both the id and the state are wrong here, and the answer is 422 instead of 404,
              // which shows that the state is checked first.
              privacy().update("sin-solicitud", {{"state", "Abierto"}});
            }),
            std::make_pair(422, std::string(kBadState)));
  // A note may be left out but may not be null, and 2001 characters is one too many. States are
  // matched exactly too: "en revisión" without its capital is refused.
  for (const json::Value& body :
       {json::Value{{"state", "Cerrado"}, {"note", nullptr}},
        json::Value{{"state", "Cerrado"}, {"note", std::string(2001, 'x')}},
        json::Value{{"state", "en revisión"}}, json::Value::object()}) {
    EXPECT_EQ(refusal([&] { privacy().update(rid, body); }),
              std::make_pair(422, std::string(kBadState)))
        << body.dump();
  }
  // The state "Atendido" is valid, so each call gets as far as the lookup. The array and the
  // object both contain the real id, which shows that an id is not dug out of a wrapper.
  for (const json::Value& id :
       {json::Value("sin-solicitud"), json::Value(nullptr), json::Value(12),
        json::Value::array({rid}), json::Value{{"id", rid}}, json::Value(true)}) {
    EXPECT_EQ(refusal([&] {
                privacy().update(id, {{"state", "Atendido"}});
              }),
              std::make_pair(404, std::string(kNoRequest)))
        << id.dump();
  }
  // The refused updates wrote no history and moved no state: both requests made above are still
  // "Nuevo".
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_request_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_requests WHERE state='Nuevo'"), 2);

  const json::Value moved = privacy().update(rid, {{"state", "En revisión"}});
  EXPECT_EQ(
      moved.dump(),
      json::Value({{"id", rid}, {"state", "En revisión"}, {"automaticDeletion", false}}).dump());
  // Moving to the state the request already has is allowed and adds an event of its own. The next
  // two calls show that a closed request can go back to "Nuevo", so states follow no fixed path.
  privacy().update(rid, {{"state", "En revisión"}, {"note", "Se llamó al cliente"}});
  privacy().update(rid, {{"state", "Cerrado"}});
  privacy().update(rid, {{"state", "Nuevo"}, {"note", ""}});
  store->db([&](sqlite::Connection& db) {
    // Ordering by id gives the events in the order they were written, which the expected list
    // follows.
    const auto rows =
        db.query("SELECT request,state,note FROM zivora_privacy_request_events ORDER BY id");
    // This must stop the check on a mismatch, because the loop indexes the expected list by row
    // number and an extra row would read past its end.
    ASSERT_EQ(rows.size(), 4u);
    // An update without a note is stored with an empty one, the same as an explicit "".
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"En revisión", ""},
        {"En revisión", "Se llamó al cliente"},
        {"Cerrado", ""},
        {"Nuevo", ""}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].get<std::string>("request"), rid);
      EXPECT_EQ(rows[i].get<std::string>("state"), expected[i].first);
      EXPECT_EQ(rows[i].get<std::string>("note"), expected[i].second);
    }
  });
  const json::Value listed = privacy().list();
  ASSERT_EQ(listed.size(), 2u);
  // The two requests were made moments apart, so the record is picked by its id and not by its
  // place in the list.
  const json::Value& record = listed[0].at("id") == rid ? listed[0] : listed[1];
  EXPECT_EQ(record.at("state"), "Nuevo");
  EXPECT_EQ(record.at("kind"), "oposicion");
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created", "kind", "state", "description",
                                            "legal_hold"}));
  // No hold was placed in this test, yet the field reads 1, so it does not tell whether a
  // recording is held; holds() does that.
  EXPECT_EQ(record.at("legal_hold"), 1);
}

// One row more than the list returns is needed to show both the limit and which end is cut off.
TEST_F(PrivacyTest, TheRegisterListsTheTwoHundredNewestRequests) {
  // The rows are inserted directly so that each has a chosen creation time, from 1000 for
  // "solicitud-0" to 1200 for "solicitud-200". Newest first, the 200 rows end at "solicitud-1" and
  // the oldest drops out.
  store->db([](sqlite::Connection& db) {
    for (int i = 0; i < 201; ++i) {
      db.execute(
          "INSERT INTO zivora_privacy_requests(id,created,kind,state,description) "
          "VALUES(?,?,'acceso','Nuevo','texto')",
          "solicitud-" + std::to_string(i), 1000.0 + i);
    }
  });
  const json::Value listed = privacy().list();
  // Stops here if the list is short, since front() and back() are undefined on an empty one.
  ASSERT_EQ(listed.size(), 200u);
  EXPECT_EQ(listed.front().at("id"), "solicitud-200");
  EXPECT_EQ(listed.back().at("id"), "solicitud-1");
}

// Calls accumulate through this test: the counts and the expected history below depend on every
// earlier hold, so a call added in the middle changes them.
TEST_F(PrivacyTest, HoldsAreCheckedInOrderAndWriteTheirHistory) {
  const std::string sid(32, 'a');
  const std::string other(32, 'b');
  add_session(sid);
  add_session(other, "mesa-02");
  // Two requests are needed to show a session's hold passing from one to the other.
  const std::string first = new_request();
  const std::string second = new_request("cancelacion");

  struct Case {
    json::Value body;
    int status;
    std::string message;
  };
  // The body's types come first: active must be a real boolean, so 1, 0 and "true" all fail. Then
  // the session is looked up, then the request; when both are unknown, the message is about the
  // session. The last case shows that withdrawing needs an existing request as well.
  const std::vector<Case> refused = {
      {{{"sessionId", sid}, {"requestId", first}, {"active", 1}}, 422, kBadHold},
      {{{"sessionId", sid}, {"requestId", first}, {"active", 0}}, 422, kBadHold},
      {{{"sessionId", sid}, {"requestId", first}, {"active", "true"}}, 422, kBadHold},
      {{{"sessionId", sid}, {"requestId", first}}, 422, kBadHold},
      {{{"sessionId", 7}, {"requestId", first}, {"active", true}}, 422, kBadHold},
      {{{"sessionId", "sin-sesion"}, {"requestId", "sin-solicitud"}, {"active", true}},
       404,
       "La grabación no existe."},
      {{{"sessionId", sid}, {"requestId", "sin-solicitud"}, {"active", false}},
       404,
       "La solicitud no existe."},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(refusal([&] { privacy().hold(c.body); }), std::make_pair(c.status, c.message))
        << c.body.dump();
  }
  // A refused call must write neither a hold nor an event, since the two would otherwise disagree.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_holds"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_request_events"), 0);

  // Any session counts, of any table: the one of another table is held.
  EXPECT_EQ(
      privacy().hold({{"sessionId", other}, {"requestId", first}, {"active", true}}).dump(),
      json::Value({{"sessionId", other}, {"active", true}, {"automaticDeletion", false}}).dump());
  // The session is already held for the first request. A second hold replaces it instead of adding
  // a row, so holds() lists one entry, now naming the second request.
  privacy().hold({{"sessionId", other}, {"requestId", second}, {"active", true}});
  const json::Value held = privacy().holds();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].at("session_id"), other);
  EXPECT_EQ(held[0].at("request_id"), second);
  // holds() gives active as the stored number 1, whereas hold() answers with a boolean.
  EXPECT_EQ(held[0].at("active"), 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : held[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "request_id", "created", "active"}));

  EXPECT_EQ(
      privacy().hold({{"sessionId", other}, {"requestId", second}, {"active", false}})["active"],
      false);
  // Withdrawing a hold that never existed is recorded too.
  privacy().hold({{"sessionId", sid}, {"requestId", first}, {"active", false}});
  // A withdrawn hold stays in the table with active=0 and only leaves the list. The two rows
  // counted next are the withdrawn one and the one that was never placed.
  EXPECT_EQ(privacy().holds(), json::Value::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_holds WHERE active=0"), 2);
  store->db([&](sqlite::Connection& db) {
    const auto rows =
        db.query("SELECT request,state,note FROM zivora_privacy_request_events ORDER BY id");
    // Each accepted call adds one event to the request named in that call, with the session id as
    // its note. Replacing the first request's hold therefore adds nothing to the first request's
    // own history.
    const std::vector<std::vector<std::string>> expected = {
        {first, "Conservación", other},
        {second, "Conservación", other},
        {second, "Conservación retirada", other},
        {first, "Conservación retirada", sid}};
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ((std::vector<std::string>{rows[i].get<std::string>(0), rows[i].get<std::string>(1),
                                          rows[i].get<std::string>(2)}),
                expected[i]);
    }
  });
  // The requests' own states never move with a hold.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_requests WHERE state='Nuevo'"), 2);

  // Once expiry has scheduled a session, its hold cannot change either way.
  for (const char* state : {"pending", "deleting", "done"}) {
    // Removes the row of the previous round, so each state is tried alone.
    execute("DELETE FROM retention_purges");
    execute(std::string("INSERT INTO retention_purges VALUES('") + sid + "',1," + "'" + state +
            "')");
    // The session has a withdrawn hold from above, so these two values cover both placing it again
    // and withdrawing it again.
    for (const bool active : {true, false}) {
      EXPECT_EQ(refusal([&] {
                  privacy().hold({{"sessionId", sid}, {"requestId", first}, {"active", active}});
                }),
                std::make_pair(409, std::string(kScheduled)))
          << state;
    }
  }
  // Six refused calls, three states with two values each, added nothing to the four events above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_request_events"), 4);
}

// If a hold could slip in while expiry is scheduling, a recording might be scheduled for deletion
// and held at once. The test takes the store lock itself and watches the hold wait.
TEST_F(PrivacyTest, AHoldWaitsForTheStoreLockThatExpirySchedulesUnder) {
  const std::string sid(32, 'c');
  add_session(sid);
  const std::string rid = new_request();
  // Declared outside the locked block on purpose. The destructor of a future from std::async waits
  // for its task, so a local one would wait inside the lock for a hold that needs that lock, and
  // never return.
  std::future<json::Value> placed;
  store->serialized([&] {
    // The async policy forces a separate thread. A deferred task would run only at get(), and
    // wait_for would report deferred instead of timeout.
    placed = std::async(std::launch::async, [&] {
      return privacy().hold({{"sessionId", sid}, {"requestId", rid}, {"active", true}});
    });
    // A timeout means the hold has not finished while the lock is taken. The count below adds that
    // it has not written its row either.
    EXPECT_EQ(placed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_holds"), 0);
  });
  // get() waits for the hold to finish now that the lock is free, and rethrows anything it threw.
  EXPECT_EQ(placed.get()["active"], true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zivora_privacy_holds WHERE active=1"), 1);
}

// Adds a legal bundle on disk with documents of two kinds, so that printing can be tested from
// stored choice to finished page.
class NoticeTest : public PrivacyTest {
 protected:
  NoticeTest() {
    // The documents differ in what they test: one repeats a placeholder, one has none, one begins
    // with a byte-order mark, one names a placeholder that the venue data lacks, and "terminos" is
    // of a kind that is no video notice.
    write_legal(temp.path() / "legal",
                {{"aviso-video", "video-notice",
                  "Aviso de {{establecimiento}}\n  Domicilio: {{domicilio}}\nContacto: "
                  "{{contacto}} · {{contacto}}\nAviso: {{aviso_privacidad}}\n"},
                 {"terminos", "installation-terms", "Términos de instalación"},
                 {"aviso-bom", "video-notice",
                  "\xEF\xBB\xBF"
                  "Se graba en {{establecimiento}}."},
                 {"aviso-fijo", "video-notice", "Esta mesa se graba."},
                 {"aviso-otro", "video-notice", "Hola {{nombre}}"}});
  }

  // The choice has to be saved first, because printable() takes the document from the stored
  // preferences and not from an argument. Saving only this key also clears any stored link.
  std::string print(const std::string& document, const json::Value& establishment) {
    privacy().save({{"videoNoticeDocument", document}});
    return privacy().printable(bundle, establishment);
  }

  // Members are built before the constructor's body runs, so the bundle receives its path before
  // the files are written. The tests rely on it reading them when used.
  setup::LegalBundle bundle{temp.path() / "legal"};
  // The values hold the characters that need escaping in HTML: angle brackets, an ampersand, and
  // single and double quotes.
  const json::Value venue = {{"establecimiento", "Billares <El Tres> & 'Bandas'"},
                             {"domicilio", "Calle \"Uno\" 5"},
                             {"contacto", "55 1234"},
                             {"aviso_privacidad", "https://ejemplo.mx/aviso"}};
};

// Whole pages are compared, so text that escaped wrongly or a placeholder filled only once would
// show.
TEST_F(NoticeTest, TheChosenNoticeIsFilledEscapedAndWrapped) {
  EXPECT_EQ(
      print("aviso-video", venue),
      std::string(kPrefix) +
          "Aviso de Billares &lt;El Tres&gt; &amp; &#x27;Bandas&#x27;\n  Domicilio: Calle "
          "&quot;Uno&quot; 5\nContacto: 55 1234 · 55 1234\nAviso: https://ejemplo.mx/aviso\n" +
          kSuffix);
  // The byte-order mark of the file never reaches the page.
  EXPECT_EQ(print("aviso-bom", {{"establecimiento", "Club"}}),
            std::string(kPrefix) + "Se graba en Club." + kSuffix);
  // A text without placeholders needs no data; unknown keys are ignored.
  EXPECT_EQ(print("aviso-fijo", {{"otro", 5}}),
            std::string(kPrefix) + "Esta mesa se graba." + kSuffix);
  // Empty values remove their placeholders; 500 characters fit.
  json::Value edge = venue;
  // An empty value counts as given: the label and its line stay, only the placeholder goes.
  edge["domicilio"] = "";
  edge["contacto"] = std::string(500, 'c');
  EXPECT_NE(print("aviso-video", edge).find("Domicilio: \nContacto: " + std::string(500, 'c')),
            std::string::npos);
}

TEST_F(NoticeTest, ValuesApplyInTheBodysOrderAndEveryGapIsRefused) {
  // A value that names a later key's placeholder is filled by that key.
  json::Value chained = json::Value::object();
  // Keys are applied in this order. The first turns the title into "Aviso de {{domicilio}}", and
  // the second then fills both that and the address line with "Calle 1".
  chained["establecimiento"] = "{{domicilio}}";
  chained["domicilio"] = "Calle 1";
  chained["contacto"] = "c";
  chained["aviso_privacidad"] = "a";
  EXPECT_NE(print("aviso-video", chained).find("Aviso de Calle 1\n  Domicilio: Calle 1"),
            std::string::npos);
  json::Value reversed = json::Value::object();
  // The same values the other way round: the address is filled first, then the name brings in a
  // new "{{domicilio}}" that no later key fills. The leftover placeholder makes the notice
  // incomplete.
  reversed["domicilio"] = "Calle 1";
  reversed["establecimiento"] = "{{domicilio}}";
  reversed["contacto"] = "c";
  reversed["aviso_privacidad"] = "a";

  json::Value missing = venue;
  missing.erase("contacto");
  json::Value too_long = venue;
  too_long["domicilio"] = std::string(501, 'd');
  json::Value number = venue;
  number["contacto"] = 5512;
  struct Case {
    std::string document;
    json::Value establishment;
    int status;
    std::string message;
  };
  // Any placeholder left at the end gives the incomplete message, whether its key was missing,
  // came too early or is unknown to the venue. A value that is too long or not text gets the other
  // message. "terminos" has no gaps at all and is refused for its kind.
  const std::vector<Case> refused = {
      {"aviso-video", reversed, 422, kIncomplete},
      {"aviso-video", missing, 422, kIncomplete},
      {"aviso-video", json::Value::object(), 422, kIncomplete},
      {"aviso-otro", venue, 422, kIncomplete},
      {"aviso-video", too_long, 422, kBadValue},
      {"aviso-video", number, 422, kBadValue},
      {"terminos", venue, 422, "Elige un documento de aviso de videograbación aprobado."},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(refusal([&] { print(c.document, c.establishment); }),
              std::make_pair(c.status, c.message))
        << c.document << " " << c.establishment.dump();
  }

  // The bundle's own refusals pass on in its words.
  for (const json::Value& chosen : {json::Value(nullptr), json::Value("sin-documento")}) {
    // save() does not look the document up, so an unknown name is stored without complaint and
    // only fails when the notice is printed.
    privacy().save({{"videoNoticeDocument", chosen}});
    try {
      privacy().printable(bundle, venue);
      // Reaching this line means nothing was thrown. The exception is caught by hand because its
      // message has to be compared too.
      ADD_FAILURE() << chosen.dump();
    } catch (const InvalidValue& error) {
      EXPECT_EQ(std::string(error.what()), setup::kDocumentMissing);
    }
  }
  // The new text still has a placeholder that the venue data fills, so the refusal comes from the
  // file having changed since the bundle was written.
  write_file(temp.path() / "legal" / "aviso-video.txt", "Texto cambiado {{establecimiento}}");
  privacy().save({{"videoNoticeDocument", "aviso-video"}});
  EXPECT_THROW(privacy().printable(bundle, venue), InvalidValue);
  // Data that is no object is malformed input.
  EXPECT_THROW(privacy().printable(bundle, json::Value("Billares")), TypeError);
}

}  // namespace
}  // namespace zivora::testing
