// The stand-alone observer's HTTP adapter as the table server sees it on
// the wire.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "table/pos/session_clients.h"
#include "table_server/scripted_service.h"

namespace zivora::pos {
namespace {
using testing::ScriptedService;

// Points the adapter at a scripted local service and checks both directions: the exact request
// that goes out, and what the caller gets for a refusal or an empty answer. A test starts a
// service with a canned answer, builds the adapter on its port, makes the call and then reads the
// recorded request. The length of 12 counts the characters of the body here, so the two must
// change together.
constexpr const char* kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"ok\": true}";

// The tests pass two, one or no trailing slashes; the request path must come out with a single
// one.
std::string base(const ScriptedService& service, const std::string& slashes) {
  return "http://127.0.0.1:" + std::to_string(service.port()) + slashes;
}

TEST(ZudAvedir, GetAndPostOnTheWire) {
  ScriptedService get(kAnswer);
  const ZudAvedir plain(base(get, "//"), "secreto");
  // The slash inside the id goes into the path as it is, without escaping.
  EXPECT_EQ(plain.status("a/b"), json::Value({{"ok", true}}));
  const std::string request = get.request();
  EXPECT_TRUE(request.starts_with("GET /api/v1/sessions/a/b HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Bearer secreto\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Content-Type"), std::string::npos);

  ScriptedService post(kAnswer);
  const ZudAvedir avedir(base(post, "/"), "secreto");
  avedir.open("e-1", 7, "instalación", 3, 7, 42, "occ", "2026-12-17T10:00:00+00:00");
  const std::string sent = post.request();
  EXPECT_TRUE(sent.starts_with("POST /api/v1/integrations/korvane/events HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("Content-Type: application/json\r\n"), std::string::npos);
  const std::string body = sent.substr(sent.find("\r\n\r\n") + 4);
  // Compared as text, so key order, spacing and the escaped ó count. Branch 3, point 7 and account
  // 42 go in as numbers and leave as strings, while the table id stays a number.
  EXPECT_EQ(body,
            R"({"eventId": "e-1", "type": "occupancy.opened", "tableId": 7, )"
            R"("occurredAt": "2026-12-17T10:00:00+00:00", "session": )"
            R"({"externalInstallationId": "instalaci\u00f3n", "branchId": "3", "pointId": "7", )"
            R"("accountId": "42", "occupancyId": "occ"}})");
}

TEST(ZudAvedir, RefusalsAndUnreadableAnswers) {
  ScriptedService missing("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}");
  HttpClient client(ZudAvedir(base(missing, ""), "t"));
  // A 404 means there is no such session and gives an empty result, not an error.
  EXPECT_EQ(client.lookup("occ"), std::nullopt);

  ScriptedService refused("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}");
  HttpClient wrong(ZudAvedir(base(refused, ""), "t"));
  try {
    wrong.lookup("occ");
    ADD_FAILURE() << "401 read as none";
  } catch (const HttpError& error) {
    // Unlike the 404, a 401 must reach the caller with its status, or a bad token would look like
    // a free table.
    EXPECT_EQ(error.status(), 401);
  }

  ScriptedService empty("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // A success status with no body is still refused, because empty text is not JSON.
  EXPECT_THROW(ZudAvedir(base(empty, ""), "t").request("/x"), InvalidValue);
}

}  // namespace
}  // namespace zivora::pos
