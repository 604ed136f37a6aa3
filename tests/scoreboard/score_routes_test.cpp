// The score API on the real replay service: the board's answer, who may
// read and change it, the marker and origin rule, the bounded body, the
// table's game preferences and the still frame's gate.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "common/sqlite.h"
#include "scoreboard/score_fixture.h"

namespace zivora::testing {
namespace {

// Collects the member names in the order items() yields them, so comparing the result with a list
// checks their order as well as their presence. An empty object gives an empty vector.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Sends no action before reading, so the values are those of a table nobody has set up. Configured
// defaults and defaults of the view are both pinned here.
TEST_F(ScoreTest, AFreshTableAnswersTheDefaultBoardInOrder) {
  start();
  const auto answer = call("GET", "/api/score/state", admin_token());
  // ASSERT ends the test on another status, before body_of() has to make sense of an error answer.
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value view = body_of(answer);
  // The comparison is exact: a field added, dropped or moved in the view fails here, so this list
  // has to change together with the board's output.
  EXPECT_EQ(keys_of(view), (std::vector<std::string>{"mode",
                                                     "configured",
                                                     "multipleRaces",
                                                     "names",
                                                     "scores",
                                                     "races",
                                                     "turn",
                                                     "target",
                                                     "revision",
                                                     "startingScores",
                                                     "balls",
                                                     "participation",
                                                     "members",
                                                     "countries",
                                                     "memberCountries",
                                                     "turns",
                                                     "confirmedPoints",
                                                     "bestRuns",
                                                     "pendingRun",
                                                     "pendingPoints",
                                                     "matchType",
                                                     "extensionsPerPlayer",
                                                     "extensionSeconds",
                                                     "extensionsUsed",
                                                     "matchStartedAt",
                                                     "shotSeconds",
                                                     "shotClock",
                                                     "statisticsVisible",
                                                     "turnRequired",
                                                     "raceWinner",
                                                     "scope",
                                                     "tableId",
                                                     "modeName",
                                                     "unit",
                                                     "completedTurns",
                                                     "innings",
                                                     "averages",
                                                     "clockRemaining",
                                                     "serverNow",
                                                     "tablePreferences",
                                                     "editable"}));
  // The scope joins the table id and the word practice with a colon. Actions must send it back
  // together with the revision, as the later tests do.
  EXPECT_EQ(view["scope"], "mesa-01:practice");
  EXPECT_EQ(view["modeName"], "Carambola · puntos");
  EXPECT_EQ(view["editable"], true);
  EXPECT_EQ(view["names"], json::Value({"Jugador 1", "Jugador 2"}));
  EXPECT_EQ(view["shotClock"], json::Value::parse(R"({"running": false, "remaining": 0,
                                                   "startedAt": null, "id": "initial"})"));
  // Compared as text to pin how the zeros are written: "[0.0, 0.0]" fails here, though a
  // comparison of the numbers could let it through.
  EXPECT_EQ(json::answer_text(view["averages"]), "[0, 0]");
  EXPECT_EQ(view["innings"], 1);
  EXPECT_EQ(view["statisticsVisible"], true);
  // Players are counted from 0, so 0 would name the first player; -1 is the value for no winner.
  EXPECT_EQ(view["raceWinner"], -1);
  // The value differs from run to run, so its type alone is checked.
  EXPECT_TRUE(view["serverNow"].is_number_float());
  // Revision 0 belongs to a table whose games were never chosen. A first save has to send that
  // same 0, as the preference tests do.
  EXPECT_EQ(view["tablePreferences"],
            json::Value::parse(R"({"configured": false, "tableType": "mixed", "allowedModes":
              ["carambola", "pool8", "pool9", "pool10", "pool", "killer"], "revision": 0})"));
  EXPECT_EQ(answer.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(answer.headers.value("Cache-Control"), "no-store");
}

// Tries one route with each kind of caller. A read without rights is a 401 and a change without
// rights a 403, so both status and message are checked to show which barrier answered.
TEST_F(ScoreTest, TheGateTellsAdministrationDisplaysAndViewersApart) {
  start();
  const std::string viewer = add_grant();
  const std::string display = pair_display();

  const auto anonymous = call("GET", "/api/score/state");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(error_of(anonymous), "Acceso de transmisión requerido");
  // The negative second argument makes a grant that is already over. The status is the same 401 as
  // for no grant at all, so the message is what tells the two cases apart.
  const auto lapsed = call("GET", "/api/score/state", add_grant("mesa-01", -10));
  EXPECT_EQ(lapsed.status, 401);
  EXPECT_EQ(error_of(lapsed), "Acceso vencido o revocado");

  // Administration read the same route with editable true in the test above; a viewer gets the
  // board too, but marked as read-only.
  EXPECT_EQ(body_of(call("GET", "/api/score/state", viewer))["editable"], false);
  // The viewer's grant carried in a cookie, with the token argument left empty, gives the same
  // read-only view.
  EXPECT_EQ(body_of(call("GET", "/api/score/state", {}, {},
                         {{"Cookie", "rur_install=" + viewer}}))["editable"],
            false);
  // A paired display edits even when it also carries a viewer grant.
  EXPECT_EQ(body_of(call("GET", "/api/score/state", viewer, {},
                         {{"Cookie", "a=b; dur_urorado=" + display}}))["editable"],
            true);

  // The body is an empty object without action, scope or revision, and still the answer is about
  // the caller's rights: the gate is judged before the request is looked into.
  const auto viewer_post =
      score_post("/api/score/action", "{}", {{"Authorization", "Bearer " + viewer}});
  EXPECT_EQ(viewer_post.status, 403);
  EXPECT_EQ(error_of(viewer_post),
            "Solo la pantalla de mesa vinculada puede modificar el marcador");

  // A revoked display counts as no display at all.
  const std::string revoked = pair_display("mesa-01", true);
  // With the same revoked cookie a read ends in 401 and a change in 403, just as for a caller who
  // sends nothing.
  EXPECT_EQ(call("GET", "/api/score/state", {}, {}, {{"Cookie", "dur_urorado=" + revoked}}).status,
            401);
  EXPECT_EQ(score_post("/api/score/action", "{}", {{"Cookie", "dur_urorado=" + revoked}}).status,
            403);
  // Paired under another table id: the gate passes, the board refuses.
  const auto foreign = call("GET", "/api/score/state", {}, {},
                            {{"Cookie", "dur_urorado=" + pair_display("mesa-09")}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(error_of(foreign), "Mesa no configurada");
}

// The display cookie is valid throughout, so a 403 in this test comes from the marker or the
// Origin and not from the pairing.
TEST_F(ScoreTest, ADisplayActsForItsTableThroughTheMarkerAndOriginRule) {
  start();
  const std::string cookie = "dur_urorado=" + pair_display();
  const std::string host = "127.0.0.1:" + std::to_string(server->port());
  struct Case {
    http::Headers headers;
    int status;
  };
  // The marker has to be exactly "1": "true" is refused even when no Origin is sent. A missing
  // Origin is accepted, but one that reads "null" is not.
  const Case cases[] = {
      {{{"X-Rur-Score", "true"}}, 403},
      {{{"X-Rur-Score", "1"}, {"Origin", "null"}}, 403},
      {{{"X-Rur-Score", "1"}, {"Origin", "http://localhost:" + std::to_string(server->port())}},
       403},
      {{{"X-Rur-Score", "1"}, {"Origin", "https://" + host}}, 200},
      {{{"X-Rur-Score", "1"}}, 200},
  };
  for (const Case& test : cases) {
    http::Headers headers = test.headers;
    headers.add("Cookie", cookie);
    headers.add("Host", host);
    // Read again for each case, because an accepted action can move the revision, and a stale one
    // would be answered with 409 and hide the rule under test.
    const json::Value current = state();
    const std::string fresh = json::answer_text(
        {{"action", "new"}, {"scope", current["scope"]}, {"revision", current["revision"]}});
    // The token argument is empty, so the right to act rests on the cookie alone.
    const auto answer = call("POST", "/api/score/action", {}, fresh, headers);
    EXPECT_EQ(answer.status, test.status) << answer.body;
    if (test.status == 403) {
      EXPECT_EQ(error_of(answer), "Origen no autorizado");
    }
  }
  // One body is sent twice with the same cookie. Through call() it lacks the marker and is
  // refused; through score_post() it is accepted. The refusal must leave the revision alone, or
  // the second request would end in 409.
  const json::Value view = state();
  const std::string body = json::answer_text(
      {{"action", "new"}, {"scope", view["scope"]}, {"revision", view["revision"]}});
  const auto without_marker = call("POST", "/api/score/action", {}, body, {{"Cookie", cookie}});
  EXPECT_EQ(without_marker.status, 403);
  EXPECT_EQ(error_of(without_marker), "Origen no autorizado");
  EXPECT_EQ(body_of(score_post("/api/score/action", body, {{"Cookie", cookie}}))["editable"], true);
}

// Both posts go to the same route and both give 403, so the messages carry the proof: the display
// is past the gate and hears that the action is not allowed, the stranger hears about the missing
// pairing.
TEST_F(ScoreTest, UnknownScoreRoutesAreRefusedAfterTheGate) {
  start();
  const std::string display = "dur_urorado=" + pair_display();
  // This path answers a GET; posted to, it counts as an unknown action.
  const auto from_display = score_post("/api/score/state", "{}", {{"Cookie", display}});
  EXPECT_EQ(from_display.status, 403);
  EXPECT_EQ(error_of(from_display), "Acción no permitida");
  const auto from_stranger = score_post("/api/score/state", "{}", {});
  EXPECT_EQ(error_of(from_stranger),
            "Solo la pantalla de mesa vinculada puede modificar el marcador");
  // An unknown path is a 403 as well, not a 404, even for administration.
  const auto other = call("GET", "/api/score/nothing", admin_token());
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(error_of(other), "Acción no permitida");
}

TEST_F(ScoreTest, TheBodyIsABoundedJsonObject) {
  start();
  // Administration passes the gate, which leaves the body as the reason for each refusal below.
  const http::Headers admin{{"Authorization", "Bearer " + admin_token()}};
  struct Case {
    std::string body;
    int status;
  };
  // 4097 bytes is one over the limit, and an empty body shares its 413. The array is valid JSON
  // but no object, the next text is cut short, and the last repeats a key, which must be refused
  // rather than settled by keeping one of the two values.
  const Case cases[] = {
      {std::string(4097, ' '), 413},
      {"", 413},
      {"[1, 2]", 422},
      {"{\"action\": ", 422},
      {"{\"action\": \"undo\", \"action\": \"new\"}", 422},
  };
  for (const Case& test : cases) {
    const auto answer = score_post("/api/score/action", test.body, admin);
    EXPECT_EQ(answer.status, test.status) << test.body.substr(0, 20);
    EXPECT_EQ(error_of(answer), "Solicitud inválida");
  }
  // 4096 bytes are read whole: the action then fails on its own terms.
  std::string padded = "{\"action\": \"new\"}";
  // The object takes 17 bytes, so 4079 spaces bring the body to exactly 4096. Blanks after the
  // value are valid JSON, so the length cannot spoil the parsing.
  padded += std::string(4096 - padded.size(), ' ');
  const auto full = score_post("/api/score/action", padded, admin);
  // The body has no scope and no revision, hence the 409 of an outdated board. It shows that the
  // request got past both the size and the JSON checks.
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(error_of(full), "Cambió la partida o el marcador; actualiza e intenta de nuevo");
}

// The score page lays out and labels its boards and forms by the modes it
// reads: each mode's traits must be the ones the board is played by.
TEST_F(ScoreTest, TheModesThePageReadsAreTheOnesTheBoardPlaysBy) {
  start();
  EXPECT_EQ(call("GET", "/api/score/modes").status, 401);
  const auto read = call("GET", "/api/score/modes", add_grant());
  ASSERT_EQ(read.status, 200) << read.body;
  const json::Value vocabulary = body_of(read);
  // The vocabulary is the same for a viewer and for administration; unlike the board's view, it
  // holds nothing that depends on the reader.
  EXPECT_EQ(body_of(call("GET", "/api/score/modes", admin_token())), vocabulary);

  // Gathers the keys in the order they are listed, for the comparison with the table's allowed
  // modes after the loop.
  json::Value keys = json::Value::array();
  for (const json::Value& mode : vocabulary.at("modes")) {
    const std::string key = mode.at("key").get<std::string>();
    SCOPED_TRACE(key);
    keys.push_back(key);
    const bool survival = mode.at("family") == "survival";
    EXPECT_TRUE(survival || mode.at("family") == "duel");
    // Clears the board left by the previous mode, since a configured board answers a setup with
    // another mode by 409.
    apply({{"action", "new"}});
    // Survival is set up with three names and a duel with exactly two, because a duel refuses
    // other counts.
    const json::Value names =
        survival ? json::Value{"Ana", "Luis", "Eva"} : json::Value{"Ana", "Luis"};
    // The values are chosen so that the traits show. Player 1 wins the lag and asks for the ivory
    // ball, so a mode with cue balls must reorder them, and a target of 1 lets a single point win
    // a race. Several races need a target, so survival sends neither.
    const json::Value view = apply({{"action", "setup"},
                                    {"mode", key},
                                    {"names", names},
                                    {"initialTurn", 1},
                                    {"lagWinnerIvory", true},
                                    {"multipleRaces", !survival},
                                    {"target", survival ? 0 : 1}});
    EXPECT_EQ(view.at("modeName"), mode.at("name"));
    EXPECT_EQ(view.at("unit"), mode.at("unit"));
    const json::Value& options = mode.at("options");
    EXPECT_EQ(view.at("statisticsVisible"), options.at("innings"));
    const json::Value lag_winner_white{"yellow", "white"};
    const json::Value unchanged{"white", "yellow"};
    // Player 1 won the lag and takes the white ball where the mode has cue balls, which turns
    // white, yellow into yellow, white. Elsewhere the wish has no effect on the order.
    EXPECT_EQ(view.at("balls"), options.at("cueBalls") == true ? lag_winner_white : unchanged);
    // Sent through act(), which hands back the whole answer, because for a mode without innings
    // the 409 is the expected result.
    const auto series = act({{"action", "series"}, {"delta", 1}});
    EXPECT_EQ(series.status, options.at("innings") == true ? 200 : 409) << series.body;
    if (survival) continue;
    // A duel is played in races, won at the target with a lead.
    const json::Value scored = apply({{"action", "point"}, {"player", 1}, {"delta", 1}});
    // Player 1 has reached the target of 1 while player 0 has nothing, so the index 1 is reported
    // as the winner.
    EXPECT_EQ(scored.at("raceWinner"), 1);
  }
  // The table is still without preferences, so its allowed modes are the full default list. Arrays
  // compare by position, so the order must agree too.
  EXPECT_EQ(keys, state().at("tablePreferences").at("allowedModes"));

  for (const json::Value& rule : vocabulary.at("killerRules")) {
    SCOPED_TRACE(rule.at("key").get<std::string>());
    EXPECT_TRUE(rule.at("name").is_string());
    apply({{"action", "new"}});
    // Leaves out killerInitial, so the scores must start from the rule's own initial value.
    const json::Value view = apply({{"action", "setup"},
                                    {"mode", "killer"},
                                    {"names", {"Ana", "Luis"}},
                                    {"killerRule", rule.at("key")}});
    // The constructor with a count builds an array of two equal entries, one for each name.
    EXPECT_EQ(view.at("scores"), json::Value(2, rule.at("initial")));
  }
}

TEST_F(ScoreTest, PreferencesAreSavedByAdministrationAgainstTheirRevision) {
  start();
  // The games are sent as pool9, pool8 and come back as pool8, pool9: the answer follows the
  // service's own order, not that of the request.
  const json::Value choice{
      {"tableType", "pool"}, {"allowedModes", {"pool9", "pool8"}}, {"revision", 0}};
  const http::Headers admin{{"Authorization", "Bearer " + admin_token()}};
  const auto saved = score_post("/api/score/preferences", json::answer_text(choice), admin);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Compared as raw text, which pins key order and spacing too. The revision sent was 0 and the
  // saved one is 1.
  EXPECT_EQ(saved.body,
            "{\"configured\": true, \"tableType\": \"pool\", \"allowedModes\": [\"pool8\", "
            "\"pool9\"], \"revision\": 1, \"canConfigure\": true}");
  // The same choice still carries revision 0 while the table is now at 1. An old form is refused
  // instead of overwriting a newer choice.
  const auto again = score_post("/api/score/preferences", json::answer_text(choice), admin);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again),
            "Cambió la configuración de la mesa; vuelve a abrirla antes de guardar");

  const std::string display = "dur_urorado=" + pair_display();
  // The body is out of date as well, yet the answer is 403 and not 409: who may save is judged
  // before the revision. A display that may change the score still may not change the games.
  const auto from_display =
      score_post("/api/score/preferences", json::answer_text(choice), {{"Cookie", display}});
  EXPECT_EQ(from_display.status, 403);
  EXPECT_EQ(error_of(from_display), "Solo administración puede configurar los juegos de esta mesa");

  // Read by a viewer; the table's own computer may configure, a LAN screen not.
  const auto read = call("GET", "/api/score/preferences", add_grant(), {},
                         {{"Host", "192.168.1.5:" + std::to_string(server->port())}});
  EXPECT_EQ(body_of(read),
            json::Value::parse(R"({"configured": true, "tableType": "pool", "allowedModes":
              ["pool8", "pool9"], "revision": 1, "canConfigure": false})"));
  // No LAN Host is sent here, and the flag is true for the very cookie whose post was refused
  // above. So canConfigure does not mean that these credentials may save.
  EXPECT_EQ(
      body_of(call("GET", "/api/score/preferences", {}, {}, {{"Cookie", display}}))["canConfigure"],
      true);
  // The saved choice also reaches the board's view, where the page reads it.
  EXPECT_EQ(state()["tablePreferences"]["allowedModes"], json::Value({"pool8", "pool9"}));
}

TEST_F(ScoreTest, PreferencesRefuseABadChoiceBeforeTheRevision) {
  start();
  const http::Headers admin{{"Authorization", "Bearer " + admin_token()}};
  // Names match by exact case, so "Carambola" fails. The list has to be an array, not empty, of
  // known and distinct texts. The last one has seven entries, one more than the six modes there
  // are.
  const json::Value bad_choices[] = {
      {{"tableType", "Carambola"}, {"allowedModes", {"carambola"}}},
      {{"allowedModes", {"carambola"}}},
      {{"tableType", "mixed"}, {"allowedModes", json::Value::array()}},
      {{"tableType", "mixed"}, {"allowedModes", "pool8"}},
      {{"tableType", "mixed"}, {"allowedModes", {"pool8", "pool8"}}},
      {{"tableType", "mixed"}, {"allowedModes", {"pool8", 9}}},
      {{"tableType", "mixed"}, {"allowedModes", {"snooker"}}},
      {{"tableType", "mixed"},
       {"allowedModes", {"carambola", "pool8", "pool9", "pool10", "pool", "killer", "pool"}}},
  };
  // Taken by copy because the revision is added to it. 0 is the table's current revision, so the
  // 422 can come from nothing but the choice.
  for (json::Value body : bad_choices) {
    body["revision"] = 0;
    const auto answer = score_post("/api/score/preferences", json::answer_text(body), admin);
    EXPECT_EQ(answer.status, 422) << json::answer_text(body);
    EXPECT_EQ(error_of(answer), "Elige el tipo de mesa y al menos un juego válido");
  }
  // The null entry stands for a request without the field. 0.0, true and "0" fail by their type,
  // though 0.0 has the right value, and 1 is simply not the current revision. These are conflicts,
  // 409, and not 422.
  for (const json::Value& revision :
       {json::Value(), json::Value(true), json::Value(0.0), json::Value(1), json::Value("0")}) {
    json::Value body{{"tableType", "carambola"}, {"allowedModes", {"killer", "carambola"}}};
    if (!revision.is_null()) body["revision"] = revision;
    EXPECT_EQ(score_post("/api/score/preferences", json::answer_text(body), admin).status, 409)
        << json::answer_text(body);
  }
  // Revision 0 is still accepted, so none of the refusals above saved anything. The "configured"
  // sent as false is ignored: the answer says true.
  const auto saved = score_post(
      "/api/score/preferences",
      R"({"tableType": "carambola", "allowedModes": ["killer", "carambola"], "revision": 0,
          "configured": false})",
      admin);
  EXPECT_EQ(body_of(saved)["allowedModes"], json::Value({"carambola", "killer"}));
  EXPECT_EQ(body_of(saved)["configured"], true);
}

// The still frame admits only the table's own screens; what the camera gives
// comes from the quick replay component.
TEST_F(ScoreTest, TheStillFrameNeedsAPairedDisplayOrAdministration) {
  start();
  // A valid grant that can read the board is not enough here. It gets 403 rather than 401, with
  // the message of a refused score change.
  const auto viewer = call("GET", "/device-frame.jpg", add_grant());
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(error_of(viewer), "Solo la pantalla de mesa vinculada puede modificar el marcador");
  // The table server refuses the internal grant here: the gate was passed.
  const auto display =
      call("GET", "/device-frame.jpg", {}, {}, {{"Cookie", "dur_urorado=" + pair_display()}});
  EXPECT_EQ(display.status, 503);
  EXPECT_EQ(error_of(display), "No se pudo consultar el RUR");
}

// The score page's flags come from the replay service too, by GET only and
// for listed countries only; the country file itself stays private.
TEST_F(ScoreTest, FlagAssetsAreServedBeforeEveryOtherRoute) {
  start();
  // The query string does not matter to the match, as ?v=2 shows. An unlisted code, one in
  // capitals and the JSON source are not assets, nor is a listed flag asked for by POST.
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"GET", "/countries.js", 200, "text/javascript"},
      {"GET", "/player-flags.js?v=2", 200, "text/javascript"},
      {"GET", "/player-flags.css", 200, "text/css"},
      {"GET", "/flags/ar.svg", 200, "image/svg+xml"},
      {"GET", "/flags/gb-sct.svg", 200, "image/svg+xml"},
      {"GET", "/flags/zz.svg", 401, "application/json"},
      {"GET", "/flags/AR.svg", 401, "application/json"},
      {"GET", "/countries.json", 401, "application/json"},
      {"POST", "/flags/ar.svg", 401, "application/json"},
  };
  // None of these calls carries a token. A 200 therefore means the file is public, and a 401 in
  // JSON that the request went on to the gate.
  for (const auto& test : cases) {
    const auto answer = call(test.method, test.path);
    EXPECT_EQ(answer.status, test.status) << test.method << " " << test.path;
    EXPECT_EQ(answer.headers.value("Content-Type"), test.type) << test.path;
  }
  // The table checks the type header alone; this makes sure that the body really is a drawing.
  EXPECT_NE(call("GET", "/flags/ar.svg").body.find("<svg"), std::string::npos);
}

// The page and its files come from the web folder to anyone, under the
// service's policy, which admits no inline script or style of this page.
TEST_F(ScoreTest, TheScorePageIsServedWithoutInlineScriptOrStyle) {
  start();
  // Content types are compared whole: the HTML page names its charset, the scripts and styles do
  // not.
  const struct {
    const char* path;
    const char* file;
    const char* type;
  } pages[] = {
      {"/marcador", "score.html", "text/html; charset=utf-8"},
      {"/score.js", "score.js", "text/javascript"},
      {"/score.css", "score.css", "text/css"},
      {"/touch-keyboard.js", "touch-keyboard.js", "text/javascript"},
      {"/touch-keyboard.css", "touch-keyboard.css", "text/css"},
  };
  // The expected text is read from the source folder, so editing a page needs no change in this
  // test.
  const auto web = std::filesystem::path(ZIVORA_TEST_SOURCE_DIR) / "web";
  for (const auto& page : pages) {
    // Opened in binary so that no line ending is converted before the byte-for-byte comparison
    // below.
    std::ifstream file(web / page.file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto answer = call("GET", page.path);
    EXPECT_EQ(answer.status, 200) << page.path;
    EXPECT_EQ(answer.headers.value("Content-Type"), page.type) << page.path;
    EXPECT_EQ(answer.body, text) << page.path;
    // The semicolon belongs to the check: it ends the directive right after 'self', so an added
    // source such as 'unsafe-inline' would fail.
    EXPECT_NE(answer.headers.value("Content-Security-Policy").find("script-src 'self';"),
              std::string::npos);
  }
  std::ifstream file(web / "score.html");
  const std::string html{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(html.find("<style"), std::string::npos);
  // The lookahead finds a script tag without a src before its closing bracket: <script src="a.js">
  // passes, a bare <script> does not.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<script(?![^>]*\ssrc=))")));
  // Looks for a blank followed by style= or a name beginning with "on", such as onclick=. It
  // searches the whole text and not just the tags, so a word like " once=" in the page would fail
  // too.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\s(style|on[a-z]+)=)")));
}

TEST_F(ScoreTest, WithoutADisplaysTableNoScreenIsPaired) {
  // Dropped before start(), so the service runs without the table from its first request.
  sqlite::Connection::open(data / "zud.avorir").exec("DROP TABLE displays");
  start();
  const auto answer =
      call("GET", "/api/score/state", {}, {}, {{"Cookie", "dur_urorado=cualquier-valor"}});
  // The cookie then counts as no pairing, with the plain 401 of a caller without access, and not
  // as a server error.
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(error_of(answer), "Acceso de transmisión requerido");
}

TEST_F(ScoreTest, AConfigurationWithoutTableIdAnswersInvalid) {
  config.erase("tableId");
  start();
  const auto answer = call("GET", "/api/score/state", admin_token());
  // Administration passes the gate, so this answer comes from the board, which cannot name its
  // scope without the table id. It is a 422 and not a server error.
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(error_of(answer), "Solicitud inválida");
}

}  // namespace
}  // namespace zivora::testing
