#pragma once
// The scoreboard's tests run against the real replay service on loopback:
// the replay fixture's data folder, with the session metadata and paired
// displays that the table server writes, the table "mesa-01" configured,
// and helpers that read the board and send actions built on the last view.
#include <string>

#include "common/http_client.h"
#include "common/json.h"
#include "replay/replay_fixture.h"

namespace zivora::testing {

class ScoreTest : public ReplayTest {
 protected:
  ScoreTest();

  // The administrator credential: "Bearer " + apiToken.
  std::string admin_token() const { return config.at("apiToken").get<std::string>(); }
  // A display paired with `table`; the value of its `dur_urorado` cookie.
  std::string pair_display(const std::string& table = "mesa-01", bool revoked = false);
  // A session of the table with the given metadata text; its id.
  std::string add_session_with(const std::string& metadata, const std::string& table = "mesa-01");

  // GET "/api/score/state" with the administrator credential.
  json::Value state();
  // POST "/api/score/action" with the marker, as administration. The body
  // gets the scope and revision of the current view unless it names them.
  http::ClientResponse act(json::Value body);
  // The same, failing the test unless it answers 200; the view.
  json::Value apply(json::Value body);
  // POST with the marker and the given headers to a score path.
  http::ClientResponse score_post(const std::string& path, const std::string& body,
                                  http::Headers headers);

  // A board stored directly under a scope, as an earlier version wrote it.
  void store_board(const std::string& scope, const json::Value& board);

  // A carom match set up for "Ana" and "Luis".
  json::Value carom_setup(json::Value extra = json::Value::object());
};

std::string error_of(const http::ClientResponse& answer);
json::Value body_of(const http::ClientResponse& answer);
// [[a, b], [c, d]]: two teams of two.
json::Value teams(const char* a, const char* b, const char* c, const char* d);
// A view without the two fields that move with the wall clock.
json::Value settled(json::Value view);

}  // namespace zivora::testing
