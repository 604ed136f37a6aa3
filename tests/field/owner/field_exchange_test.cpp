#include "contract/field_owner/field_exchange.h"

#include <gtest/gtest.h>

#include <chrono>

#include "field/owner/field_test_build.h"

namespace zivora::field_owner {
namespace {

using json::Value;
using testing::build_profile;
using testing::shared_stand_in;

// The bracketed code at the end of these texts is part of what is compared, so a change to either
// the wording or the code fails the tests.
constexpr const char* kCertificate =
    "El sistema no pudo validar el certificado aprobado de Korvane. Comprueba fecha y hora; si son "
    "correctas, comparte este código con soporte. [ACCESS-CERTIFICATE]";
constexpr const char* kConnection =
    "Zivora no pudo comunicarse con Korvane desde esta PC. Comprueba la conexión de red y "
    "comparte este código si continúa. [ACCESS-CONNECTION]";
constexpr const char* kCredentials =
    "El servidor rechazó el correo o la contraseña. Usa los mismos datos con los que entras al "
    "Panel y comprueba el teclado antes de repetir. [ACCESS-CREDENTIALS]";
constexpr const char* kInvalidReply = "El servicio no devolvió una respuesta válida";

// Works on a copy, since `build_profile()` gives access to the shared profile that the other tests
// read.
Value second_version() {
  Value profile = build_profile();
  profile["demoWireVersion"] = 2;
  return profile;
}

// The message of the FieldSessionError, a conflict, that `call` raises; ""
// when none.
template <class Call>
std::string conflict_message(Call call) {
  // The status must be 409 whatever the server answered: a 401 or 500 from the service is still
  // reported as a conflict. Exceptions of another type are not caught, which keeps the caller's
  // own faults apart.
  try {
    call();
    return "";
  } catch (const FieldSessionError& error) {
    EXPECT_EQ(error.status(), 409);
    return error.what();
  }
}

// Returns the first header with exactly this spelling, or null when there is none. A null result
// is how the tests show that a header was not sent.
Value header_of(const Value& request, const std::string& name) {
  for (const Value& header : request.at("headers")) {
    if (header.at(0) == name) return header.at(1);
  }
  return Value();
}

class FieldExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { stand_in().control("/clear"); }
  static const testing::CentralStandIn& stand_in() { return shared_stand_in(); }
  static void script(Value answer) { stand_in().control("/script", answer); }
};

TEST_F(FieldExchangeTest, RefusesBeforeSendingAnythingThatWouldLeakOrBreakTheRequest) {
  const Value profile = build_profile();
  // The wrapping makes this body exactly `kMaxRequestBody` bytes long. The row with one more
  // letter is one over and must be refused.
  const std::string large(kMaxRequestBody - 8, 'a');  // {"a":"…"} is 8 bytes more
  struct Case {
    const char* name;
    std::string service;
    std::string route;
    Value body;
    Credentials credentials;
    Value profile;
    const char* expected;
  };
  // A row with a wrong credential uses a route its service does offer, so the credential is what
  // gets refused. The password is found inside an array and in mixed case; a cookie is refused for
  // the field in general and for the platform once the wire version is 2.
  const std::vector<Case> cases = {
      {"unknown service",
       "mail",
       "login",
       Value::object(),
       {},
       profile,
       "La operación no está disponible"},
      {"route of the other service",
       "platform",
       "bootstrap",
       Value::object(),
       {},
       profile,
       "La operación no está disponible"},
      {"array body",
       "field",
       "challenge",
       Value::array(),
       {},
       profile,
       "La operación no está disponible"},
      {"cookie to the field",
       "field",
       "challenge",
       Value::object(),
       {"korvane_session=x", "", ""},
       profile,
       "No se pueden enviar credenciales de la cuenta al servicio de Zivora"},
      {"nested password to the field",
       "field",
       "exchange",
       Value{{"a", Value::array({Value{{"PassWord", "x"}}})}},
       {},
       profile,
       "No se pueden enviar credenciales de la cuenta al servicio de Zivora"},
      {"e-mail to the field",
       "field",
       "exchange",
       Value{{"email", "a@b"}},
       {},
       profile,
       "No se pueden enviar credenciales de la cuenta al servicio de Zivora"},
      {"field token to the panel",
       "platform",
       "owner-context",
       Value::object(),
       {"", "", "t"},
       profile,
       "La sesión de Zivora no se envía al panel"},
      {"cookie in the second version",
       "platform",
       "owner-context",
       Value::object(),
       {"korvane_session=x", "", ""},
       second_version(),
       "La solicitud requiere la sesión nativa de la cuenta Korvane"},
      {"one byte too large",
       "field",
       "challenge",
       Value{{"a", large + "a"}},
       {},
       profile,
       "Solicitud demasiado grande"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        conflict_message([&] { exchange(c.profile, c.service, c.route, c.body, c.credentials); }),
        c.expected)
        << c.name;
  }
  // Covers all rows at once: none of them may have reached the server.
  EXPECT_TRUE(stand_in().requests().empty());

  // The caller's own faults stay what they are.
  EXPECT_THROW(exchange(profile, "field", "challenge", Value{{"n", NAN}}), InvalidValue);
  Value no_platform = profile;
  no_platform.erase("platformOrigin");
  EXPECT_THROW(exchange(no_platform, "platform", "login", Value::object()), InvalidValue);
  EXPECT_TRUE(stand_in().requests().empty());

  // A body of exactly the limit, with an e-mail below the top level, is sent.
  script({{"path", "/challenge"}, {"body", {{"ok", true}}}});
  EXPECT_EQ(exchange(profile, "field", "challenge", Value{{"a", large}}).body,
            Value({{"ok", true}}));
  script({{"path", "/exchange"}, {"body", Value::object()}});
  // An e-mail is only refused at the top level of the body; nested under `owner` it goes through,
  // unlike a nested password.
  EXPECT_EQ(conflict_message([&] {
              exchange(profile, "field", "exchange", Value{{"owner", {{"email", "a@b"}}}});
            }),
            "");
}

TEST_F(FieldExchangeTest, SendsEachVersionsCredentialsOnlyWhereTheyBelong) {
  const Value profile = build_profile();
  // The five exchanges of this test are recorded in order and looked up by index afterwards, so
  // inserting or moving one shifts the checks below.
  EXPECT_EQ(conflict_message([&] {
              exchange(profile, "platform", "login",
                       Value{{"email", testing::kOwner}, {"password", "otra"}});
            }),
            kCredentials);
  EXPECT_EQ(conflict_message([&] {
              exchange(profile, "platform", "owner-context", Value::object(),
                       {"korvane_session=abc", "c0ffee", ""});
            }),
            "La sesión de la cuenta Korvane venció. Cierra la sesión en el sistema y vuelve a "
            "entrar. [ACCESS-EXPIRED]");
  EXPECT_EQ(conflict_message([&] {
              exchange(second_version(), "platform", "login",
                       Value{{"email", testing::kOwner}, {"password", "otra"}});
            }),
            kCredentials);
  // The text does not matter here, only that the made-up token is turned down; the request it
  // leaves behind is examined below.
  EXPECT_NE(conflict_message([&] {
              exchange(second_version(), "platform", "owner-context", Value::object(),
                       {"", "", "panel-token"});
            }),
            "");
  script({{"path", "/challenge"}, {"body", Value::object()}});
  exchange(profile, "field", "challenge", Value::object(), {"", "", "field-token"});

  const Value requests = stand_in().requests();
  ASSERT_EQ(requests.size(), 5u);
  // The first version sends its login with the platform's Origin header, and the body is compact
  // JSON. The second version uses another path and sends no Origin.
  EXPECT_EQ(requests[0].at("target"), "/api/field-review/login");
  EXPECT_EQ(requests[0].at("body"), R"({"email":"dueno@campo.korvane.test","password":"otra"})");
  EXPECT_EQ(header_of(requests[0], "Origin"), stand_in().platform_origin());
  EXPECT_EQ(header_of(requests[0], "Content-Type"), "application/json");
  EXPECT_EQ(header_of(requests[0], "Accept"), "application/json");
  EXPECT_EQ(header_of(requests[1], "Cookie"), "korvane_session=abc");
  EXPECT_EQ(header_of(requests[1], "X-CSRF-Token"), "c0ffee");
  EXPECT_EQ(requests[2].at("target"), "/api/zivora-demo/v2/setup-login");
  EXPECT_TRUE(header_of(requests[2], "Origin").is_null());
  EXPECT_EQ(requests[3].at("target"), "/api/zivora-demo/v2/owner-context");
  // In the second version the token travels as a bearer header and no cookie goes with it, while
  // request 1 carried the cookie and CSRF token.
  EXPECT_EQ(header_of(requests[3], "Authorization"), "Bearer panel-token");
  EXPECT_TRUE(header_of(requests[3], "Origin").is_null());
  EXPECT_TRUE(header_of(requests[3], "Cookie").is_null());
  // An empty server name marks the field service, as opposed to the platform. Its token is a
  // bearer header as well, again without an Origin.
  EXPECT_EQ(requests[4].value("server", ""), "");
  EXPECT_EQ(header_of(requests[4], "Authorization"), "Bearer field-token");
  EXPECT_TRUE(header_of(requests[4], "Origin").is_null());
}

TEST_F(FieldExchangeTest, TranslatesEveryReplyThatIsNotAPlainJsonObject) {
  // Longer than the 8192 bytes that are read of a refusal, so the error code after it is cut off
  // and only the HTTP status is left to report.
  const std::string padding(8200, 'x');
  // With the wrapping the reply is exactly `kMaxReplyBody` bytes, the largest that is accepted.
  const std::string exact(kMaxReplyBody - 9, 'a');  // {"p": "…"} is 9 bytes more
  struct Case {
    const char* name;
    std::string service;
    std::string route;
    Value script;
    const char* expected;
  };
  // Takes a Value and not a string, so that a row can also use a number as code.
  auto error = [](const Value& code) { return Value{{"error", {{"code", code}}}}; };
  // A known code in the body decides before the status: 403 with RATE_LIMIT gives the limit text,
  // while a bare 403 depends on the route. Codes match only as upper-case text; otherwise the
  // status is shown. Even 201 counts as a refusal. A wrong content type gives the invalid-reply
  // text, and a body that is not a plain object gives the connection text.
  const std::vector<Case> cases = {
      {"201",
       "field",
       "challenge",
       {{"status", 201}},
       "El servicio rechazó la operación. Vuelve a iniciar sesión. [ACCESS-HTTP-201]"},
      {"redirection",
       "field",
       "challenge",
       {{"status", 302}, {"location", "https://elsewhere"}},
       "El servicio rechazó la operación. Vuelve a iniciar sesión. [ACCESS-HTTP-302]"},
      {"403 to login",
       "platform",
       "login",
       {{"status", 403}},
       "Esta cuenta no puede vincular este equipo; usa la cuenta propia del negocio. "
       "[ACCESS-ACCOUNT]"},
      {"403 elsewhere",
       "platform",
       "identity",
       {{"status", 403}},
       "El servicio rechazó la operación. Vuelve a iniciar sesión. [ACCESS-HTTP-403]"},
      {"403 rate limit",
       "platform",
       "login",
       {{"status", 403}, {"body", error("RATE_LIMIT")}},
       "Hubo demasiados intentos de acceso. Espera un minuto y vuelve a entrar. "
       "[ACCESS-LIMIT]"},
      {"login failed on the field",
       "field",
       "bootstrap",
       {{"status", 401}, {"body", error("LOGIN_FAILED")}},
       kCredentials},
      {"code in lower case",
       "field",
       "exchange",
       {{"status", 400}, {"body", error("login_failed")}},
       "El servicio rechazó la operación. Vuelve a iniciar sesión. [ACCESS-HTTP-400]"},
      {"numeric code",
       "field",
       "exchange",
       {{"status", 500}, {"body", error(7)}},
       "El servicio rechazó la operación. Vuelve a iniciar sesión. [ACCESS-HTTP-500]"},
      {"refusal cut at 8192",
       "field",
       "exchange",
       {{"status", 401},
        {"raw", R"({"pad":")" + padding + R"(","error":{"code":"LOGIN_FAILED"}})"}},
       "El servicio rechazó la operación. Vuelve a iniciar sesión. [ACCESS-HTTP-401]"},
      {"problem type",
       "field",
       "challenge",
       {{"content_type", "application/problem+json"}},
       kInvalidReply},
      {"text/json", "field", "challenge", {{"content_type", "text/json"}}, kInvalidReply},
      {"no type", "field", "challenge", {{"content_type", nullptr}}, kInvalidReply},
      {"capitals and charset",
       "field",
       "challenge",
       {{"content_type", "Application/JSON ; charset=utf-8"}, {"body", {{"ok", 1}}}},
       ""},
      {"array", "field", "challenge", {{"body", Value::array()}}, kConnection},
      {"NaN", "field", "challenge", {{"raw", "NaN"}}, kConnection},
      {"repeated nested member",
       "field",
       "challenge",
       {{"raw", R"({"a":{"b":1,"b":2}})"}},
       kConnection},
      {"not JSON", "field", "challenge", {{"raw", "{nope"}}, kConnection},
      {"exactly the largest", "field", "challenge", {{"body", {{"p", exact}}}}, ""},
      {"one byte larger",
       "field",
       "challenge",
       {{"raw_size", kMaxReplyBody + 1}},
       "Respuesta demasiado grande"},
  };
  for (const Case& c : cases) {
    Value scripted = c.script;
    scripted["path"] = "/" + c.route;
    // Sends the script to the platform's server; without it the field server would hold the
    // answer.
    if (c.service == "platform") scripted["server"] = "platform";
    script(scripted);
    // A field token sent to the platform would be refused before the request leaves, so platform
    // rows go without credentials.
    const Credentials credentials =
        c.service == "platform" ? Credentials{} : Credentials{"", "", "field-token"};
    EXPECT_EQ(conflict_message([&] {
                exchange(build_profile(), c.service, c.route, Value::object(), credentials);
              }),
              c.expected)
        << c.name;
  }
}

TEST_F(FieldExchangeTest, BoundsSilentAndTricklingServers) {
  const ExchangeLimits short_limits{std::chrono::milliseconds(1000),
                                    std::chrono::milliseconds(1000)};
  // The server stays silent for 4 s, well past the 1 s limits, and then drops the connection, so
  // the client has to give up by itself.
  script({{"path", "/challenge"}, {"delay_ms", 4000}, {"drop", true}});
  EXPECT_EQ(conflict_message([&] {
              exchange(build_profile(), "field", "challenge", Value::object(), {}, short_limits);
            }),
            "El servidor de Korvane no respondió a tiempo. Comprueba Internet y vuelve a entrar. "
            "[ACCESS-TIMEOUT]");
  // Each byte comes well within the stall limit; the whole does not.
  script({{"path", "/challenge"}, {"trickle_ms", 200}, {"body", {{"p", "0123456789"}}}});
  EXPECT_EQ(conflict_message([&] {
              exchange(build_profile(), "field", "challenge", Value::object(), {}, short_limits);
            }),
            "El servicio tardó demasiado");
}

// The stall limit counts from the last byte that moved, not an average
// speed that the request just sent still props up: with the real limits a
// silent server is given up after 12 s, within the second the check takes.
TEST_F(FieldExchangeTest, ASilentServerIsGivenUpOnceTheStallLimitHasPassed) {
  // The 20 s delay lies beyond the 13 s upper bound, so the wait cannot end in time because the
  // server acted.
  script({{"path", "/challenge"}, {"delay_ms", 20000}, {"drop", true}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      conflict_message([&] { exchange(build_profile(), "field", "challenge", Value::object()); }),
      "El servidor de Korvane no respondió a tiempo. Comprueba Internet y vuelve a entrar. "
      "[ACCESS-TIMEOUT]");
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the stall limit was really waited out, and the upper one that
  // nothing was added to it.
  EXPECT_GE(waited, std::chrono::seconds(12));
  EXPECT_LE(waited, std::chrono::seconds(13));
}

TEST_F(FieldExchangeTest, PinMismatchIsACertificateFailureAndNothingReachesTheServer) {
  const Value saved = build_profile();
  // The shared profile is changed, not just a copy, because a connection is refused for an origin
  // that differs from the built one. Commercial and authority origin change together, as a profile
  // in which only one moved would be refused as well. The pin stays, so the server at the new
  // origin has the wrong key.
  build_profile()["commercialOrigin"] = stand_in().stranger_origin();
  build_profile()["authorityOrigin"] = stand_in().stranger_origin();
  const Value stranger_profile = build_profile();
  const std::string message =
      conflict_message([&] { exchange(stranger_profile, "field", "challenge", Value::object()); });
  // Restored before the expectations, so later tests see the original profile even when these
  // fail.
  build_profile() = saved;
  EXPECT_EQ(message, kCertificate);
  // The connection must end at the key check, before a byte of the request is passed on.
  EXPECT_EQ(stand_in().stranger_bytes(), 0u);
}

TEST_F(FieldExchangeTest, AnAccountPlatformWithAnotherKeyNeverSeesTheCredentials) {
  const testing::CentralStandIn stranger(0, testing::CentralStandIn::Platform{0, true});
  const Value saved = build_profile();
  build_profile()["platformOrigin"] = stranger.platform_origin();
  const Value stranger_profile = build_profile();
  // The owner's valid credentials are used, so what must not reach the other server is a login
  // that would work.
  const std::string message = conflict_message([&] {
    exchange(stranger_profile, "platform", "login",
             Value{{"email", testing::kOwner}, {"password", testing::kPassword}});
  });
  build_profile() = saved;
  EXPECT_EQ(message, kCertificate);
  EXPECT_EQ(stranger.platform_stranger_bytes(), 0u);
}

TEST(FieldUuidTest, AcceptsOnlyTheCanonicalForm) {
  EXPECT_TRUE(_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // The first three are the same identifier in capitals, in braces and without hyphens, which many
  // UUID parsers accept. A number gives false and does not throw.
  for (const Value& value : {Value("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                             Value("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
                             Value("0f8fad5bd9cb469fa16570867728950e"), Value(7), Value("abc")}) {
    EXPECT_FALSE(_uuid(value)) << value.dump();
  }
}

}  // namespace
}  // namespace zivora::field_owner
