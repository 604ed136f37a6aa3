// The loopback JSON client as another table service sees it on the wire, and
// the failures its callers tell apart.
#include "common/local_http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/api_error.h"
#include "common/http_client.h"
#include "platform/errors.h"
#include "scripted_service.h"
#include "support/loopback_port.h"

namespace {
using zivora::InvalidValue;
using zivora::http::json_request;
using zivora::http::LocalHttpError;
using zivora::http::LocalProtocolError;
using zivora::json::Value;
using zivora::testing::ScriptedService;
using namespace std::chrono_literals;

// Builds a whole JSON answer. The status line comes without its line end, and the length is
// counted in bytes: a body of "true" gives "Content-Length: 4".
std::string answer(const std::string& status_line, const std::string& body) {
  return status_line +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The full request is compared as one string, so header order, spacing and the absence of a
// Content-Length are all fixed here.
TEST(JsonRequest, GetCarriesNoLengthAndNoBody) {
  ScriptedService service(answer("HTTP/1.0 200 OK", R"({"service": "rur-replay"})"));
  const Value value = json_request(service.port(), "/health?x=1");
  EXPECT_EQ(value, Value({{"service", "rur-replay"}}));
  EXPECT_EQ(service.request(),
            "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                "\r\nAccept-Encoding: identity\r\n\r\n");
  // The client must not keep the connection open once it has its answer.
  EXPECT_TRUE(service.client_closed());
}

// The presence of a body is what turns the call into a POST; an empty object still counts as one
// and is sent as "{}" with length 2.
TEST(JsonRequest, PostSendsEscapedJsonAfterTheClientHeaders) {
  struct Case {
    Value body;
    std::string wire_body;
  };
  const Case cases[] = {
      {Value::object(), "{}"},
      {Value({{"nombre", "Sesión"}, {"n", 1}}), R"({"nombre": "Sesi\u00f3n", "n": 1})"},
  };
  for (const Case& c : cases) {
    // One service per case, since each serves a single connection.
    ScriptedService service(answer("HTTP/1.0 200 OK", "[1, 2]"));
    const Value value =
        json_request(service.port(), "/api/v1/x", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(value, Value::array({1, 2}));
    EXPECT_EQ(service.request(),
              "POST /api/v1/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                  "\r\nAccept-Encoding: identity\r\nContent-Length: " +
                  std::to_string(c.wire_body.size()) +
                  "\r\nContent-Type: application/json\r\n\r\n" + c.wire_body);
  }
}

// The caller's Host appears once and in the caller's order, after Accept-Encoding. It changes only
// the header: the connection still goes to the service's port, not to 9.
TEST(JsonRequest, CallerHostReplacesTheClientsAndPortMayBeText) {
  ScriptedService service(answer("HTTP/1.0 200 OK", "true"));
  const Value value = json_request(std::to_string(service.port()), "/", std::nullopt,
                                   {{"Host", "127.0.0.1:9"}, {"X-Rur-Panel", "1"}});
  EXPECT_EQ(value, Value(true));
  EXPECT_EQ(service.request(),
            "GET / HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: 127.0.0.1:9\r\n"
            "X-Rur-Panel: 1\r\n\r\n");
}

TEST(JsonRequest, StatusesBelow400AreValuesAndFromThereErrors) {
  struct Case {
    std::string status_line;
    std::string body;
    std::optional<Value> value;  // absent: LocalHttpError with that status
    int status;
  };
  // The rows 399 and 400 fix the boundary. The 302 shows that a redirect is handed back as a value
  // and not followed, and the 503 that an error status needs no JSON body.
  const Case cases[] = {
      {"HTTP/1.0 302 Found", R"({"a": null})", Value({{"a", nullptr}}), 302},
      {"HTTP/1.0 399 Whatever", "3", Value(3), 399},
      {"HTTP/1.0 400 Bad Request", R"({"error": "x"})", std::nullopt, 400},
      {"HTTP/1.0 404 Not Found", R"({"error": "no"})", std::nullopt, 404},
      {"HTTP/1.0 503 Service Unavailable", "", std::nullopt, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_line);
    ScriptedService service(answer(c.status_line, c.body));
    if (c.value) {
      EXPECT_EQ(json_request(service.port(), "/"), *c.value);
      // Rows with a value end here; the rest of the loop is for the error statuses.
      continue;
    }
    try {
      json_request(service.port(), "/");
      // Reached only if the call returned. It records the failure without throwing, so the handler
      // below does not see it.
      ADD_FAILURE() << "no error";
    } catch (const LocalHttpError& error) {
      // The HTTP status is also the value of the std::error_code, so callers that catch only
      // std::system_error can still read it.
      EXPECT_EQ(error.code().value(), c.status);
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(std::string(error.what()),
                "El servicio local respondió HTTP " + std::to_string(c.status));
    }
    EXPECT_TRUE(service.client_closed());
  }
}

TEST(JsonRequest, RefusingAndUnreachableServicesShareOneFamily) {
  // A caller handles both through std::system_error and tells them apart by kind.
  ScriptedService refusing(answer("HTTP/1.0 500 Internal Server Error", "{}"));
  // The service reads the request before it closes, so the client meets an orderly end without a
  // byte and must still report it as connection_reset.
  ScriptedService closing("", ScriptedService::Mode::kCloseUnanswered);
  ScriptedService silent("", ScriptedService::Mode::kSilent);
  struct Case {
    std::string name;
    std::uint16_t port;
    std::error_condition expected;
  };
  // The services above are declared first because their ports go into this table. The refusing row
  // compares within the local HTTP category, the others with generic std::errc conditions.
  const Case cases[] = {
      {"refusing", refusing.port(), std::error_condition(500, zivora::http::local_http_category())},
      {"nothing listens", zivora::testing::unused_port(), std::errc::connection_refused},
      {"closes unanswered", closing.port(), std::errc::connection_reset},
      {"never answers", silent.port(), std::errc::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The short timeout bounds the silent case; its service would otherwise hold the connection
      // for up to 60 s.
      json_request(c.port, "/health", std::nullopt, {}, 300ms);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
      // An error_code and an error_condition compare by equivalence, so a platform's own code for
      // a refused connection matches std::errc as well.
      EXPECT_TRUE(error.code() == c.expected) << error.what();
    }
  }
}

// The two handlers below name the only failures accepted. Anything else, a std::system_error of
// another type included, leaves the test body and fails it.
TEST(JsonRequest, BrokenAnswersAreNotOfTheConnectionFamily) {
  struct Case {
    std::string name;
    std::string answer;
    bool protocol;  // else a JSON decoding error
  };
  // The second row announces 10 bytes and sends 2, which breaks HTTP itself. The empty and HTML
  // rows are sound HTTP, so they fail only when the body is decoded as JSON.
  const Case cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", true},
      {"body shorter than announced", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n{}", true},
      {"empty 200", answer("HTTP/1.0 200 OK", ""), false},
      {"empty 204", "HTTP/1.0 204 No Content\r\n\r\n", false},
      {"HTML", answer("HTTP/1.0 200 OK", "<html></html>"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service(c.answer);
    try {
      json_request(service.port(), "/");
      ADD_FAILURE() << "no error";
    } catch (const LocalProtocolError&) {
      EXPECT_TRUE(c.protocol);
    } catch (const InvalidValue&) {
      EXPECT_FALSE(c.protocol);
    }
  }
}

// The service takes one connection. Had a refused call connected, it would have used that
// connection up, and the final "/ok" could not be the request on record.
TEST(JsonRequest, RefusesBeforeSendingAnything) {
  ScriptedService service(answer("HTTP/1.0 200 OK", "{}"));
  // A space would split the request line, and a line break in the path or in a header value would
  // start a header of its own.
  EXPECT_THROW(json_request(service.port(), "/a b"), std::invalid_argument);
  EXPECT_THROW(json_request(service.port(), "/a\r\nX: y"), std::invalid_argument);
  EXPECT_THROW(json_request(service.port(), "/", std::nullopt, {{"X-A", "1\r\nX-B: 2"}}),
               std::invalid_argument);
  // NaN has no JSON form, so encoding the body fails before a connection is made.
  EXPECT_THROW(json_request(service.port(), "/", Value(std::nan(""))), InvalidValue);
  // The text is not entirely a number, and 70000 below exceeds 65535, the highest port.
  EXPECT_THROW(json_request("87a", "/"), InvalidValue);
  EXPECT_THROW(json_request(70000, "/"), InvalidValue);
  // The service saw no request at all; the next real call is its first.
  EXPECT_EQ(json_request(service.port(), "/ok"), Value::object());
  EXPECT_TRUE(service.request().starts_with("GET /ok HTTP/1.1\r\n"));
}

// Whichever client a route called a sibling with, a call that got no answer
// is the route's one named refusal; a call that did get one keeps it.
TEST(UnansweredCall, IsOneRefusalWhicheverClientMadeIt) {
  ScriptedService refusing(answer("HTTP/1.0 500 Internal Server Error", "{}"));
  ScriptedService closing("", ScriptedService::Mode::kCloseUnanswered);
  ScriptedService silent("", ScriptedService::Mode::kSilent);
  ScriptedService not_http("SSH-2.0-OpenSSH\r\n\r\n");
  // The body is 100 spaces and "{}", 102 bytes against the limit of 50 set for fetch() below. The
  // service did answer, so this is not an unanswered call.
  ScriptedService large(answer("HTTP/1.0 200 OK", std::string(100, ' ') + "{}"));
  const std::uint16_t nobody = zivora::testing::unused_port();
  // Returns the call instead of making it, so that it runs inside the try block of the loop. The
  // port is captured by value because the closure outlives this lambda's argument.
  const auto local = [](std::uint16_t port) {
    return [port] { json_request(port, "/", std::nullopt, {}, 300ms); };
  };
  // The same for the general client, which takes a URL and its limits in a request object.
  const auto fetched = [](std::uint16_t port) {
    return [port] {
      zivora::http::ClientRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      request.timeout = 300ms;
      request.max_response_bytes = 50;
      zivora::http::fetch(request);
    };
  };
  const struct {
    std::string name;
    std::function<void()> call;
    bool refused;  // else the call's own failure goes on
  } cases[] = {
      {"local, nothing listens", local(nobody), true},
      {"local, closed unanswered", local(closing.port()), true},
      {"local, never answers", local(silent.port()), true},
      {"local, not HTTP", local(not_http.port()), true},
      {"local, an error status", local(refusing.port()), false},
      {"fetched, nothing listens", fetched(nobody), true},
      {"fetched, closed unanswered", fetched(closing.port()), true},
      {"fetched, never answers", fetched(silent.port()), true},
      {"fetched, an answer too large", fetched(large.port()), false},
  };
  // Each round starts its own capture of stderr and ends it below, so a log line is counted for
  // the case that wrote it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    try {
      // The inner try stands for a route: it makes the call and passes on whatever fails. The
      // outer one stands for the code that receives the route's error.
      try {
        c.call();
        ADD_FAILURE() << "no failure";
      } catch (...) {
        // Takes no exception as argument and works on the one being handled, so it has to be
        // called from inside a catch block. The first text becomes the refusal's message, the
        // second names the service in the log.
        zivora::http::rethrow_unanswered("Servicio reiniciándose", "Servicio vecino /ruta");
      }
    } catch (const zivora::ApiError& refusal) {
      // Reaching this handler with an error status or an oversized answer would mean that a real
      // answer was hidden behind the 503.
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(refusal.status(), 503);
      EXPECT_EQ(refusal.message(), "Servicio reiniciándose");
    } catch (const std::exception& failure) {
      EXPECT_FALSE(c.refused) << failure.what();
    }
    // The refusal names no cause; the log line does, once.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    if (c.refused) {
      EXPECT_NE(logged.find(" Servicio vecino /ruta sin respuesta: "), std::string::npos) << logged;
      // One newline means one log line for each refusal.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    } else {
      // A failure that goes on unchanged must not be logged here.
      EXPECT_EQ(logged, "");
    }
  }
}

}  // namespace
