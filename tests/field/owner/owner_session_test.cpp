#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "common/random.h"
#include "contract/field_owner/demo_owner_session.h"
#include "contract/field_owner/field_owner_session.h"
#include "contract/identity/identity_errors.h"
#include "contract/identity/verify.h"
#include "field/owner/field_test_build.h"
#include "support/message_of.h"

namespace zivora::field_owner {
namespace {

using identity::WindowsIdentity;
using json::Value;
using testing::build_profile;
using testing::kClockAccount;
using testing::kOwner;
using testing::kPassword;
using testing::shared_stand_in;

constexpr const char* kLoginFailed = "No se pudo iniciar sesión con la cuenta del negocio";
constexpr const char* kLoginInput = "Escribe el correo y contraseña de tu cuenta Korvane";
constexpr const char* kResponse =
    "El servidor respondió, pero Zivora no pudo validar los datos de la sesión. Vuelve a entrar; "
    "si continúa, comparte el código con soporte. [ACCESS-RESPONSE]";
constexpr const char* kClock =
    "La hora de esta PC no coincide con la sesión de Korvane. Sincroniza la fecha y la hora del "
    "equipo y vuelve a entrar. [ACCESS-CLOCK]";
constexpr const char* kAuthorizeAgain = "Vuelve a iniciar sesión para autorizar este equipo";
constexpr const char* kIdentityUnchecked = "No se pudo comprobar la identidad existente del equipo";
constexpr const char* kNotSecondVersion =
    "La respuesta del servidor no confirma la versión 2 para esta cuenta";

// A device identity in a temporary home, created with the software key.
struct Device {
  // Member order matters here: home has to exist before identity takes its path and key store, and
  // identity before description calls create() on it. Reordering the members would run these
  // initializers on unconstructed objects.
  testing::FieldHome home;
  WindowsIdentity identity{home.path() / "identity", home.key_store()};
  std::string installation_id = uuid4();
  Value description = identity.create("windows");
  std::string key_id() const { return description.at("keyId").get<std::string>(); }
};

// Answers routes from a table of replies and records what was asked.
struct FakeServices {
  // Keyed by service and route joined with a slash, for example "platform/login"; transport() and
  // answer() have to agree on that form.
  std::map<std::string, std::function<ExchangeReply(const Value& body)>> replies;
  std::vector<std::pair<std::string, Credentials>> sent;

  Transport transport() {
    // The lambda captures this, so the FakeServices object must outlive each session that holds
    // its transport.
    return [this](const Value&, const std::string& service, const std::string& route,
                  const Value& body, const Credentials& credentials) {
      // Recorded before the lookup, so a request that gets no reply still counts as sent; the
      // input test depends on this.
      sent.emplace_back(service + "/" + route, credentials);
      const auto reply = replies.find(service + "/" + route);
      if (reply == replies.end()) throw FieldSessionError("sin respuesta");
      return reply->second(body);
    };
  }
  void answer(const std::string& route, Value body, std::string cookie = "") {
    // Assigning replaces an earlier reply for the route, which lets one session be fed a series of
    // different replies.
    replies[route] = [body, cookie](const Value&) { return ExchangeReply{body, cookie}; };
  }
};

// The one member the sessions read of a profile that no service sees.
const Value kProfile = {{"profileId", "FIELD-PILOT-LOOPBACK-PRUEBA"}};
const std::string kActorId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPilotId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The parentheses are needed: with braces the initializer-list constructor would win and give the
// two characters '@' and 'a' instead of 64 letters.
const std::string kCsrf(64, 'a');
const std::string kCookieValue(24, 'k');

// The default address equals kOwner, so the reply matches the account that the tests sign in with.
Value actor(const std::string& email = "dueno@campo.korvane.test") {
  return Value{{"id", kActorId}, {"email", email}, {"name", "Dueño"}};
}

// A record that both versions accept; tests copy it and spoil one member. Its ownerId is the id
// that actor() returns, and the two table ids differ only in their last digit.
Value pilot_record(const std::string& id = kPilotId) {
  return Value{
      {"pilotId", id},
      {"ownerId", kActorId},
      {"profile", "FIELD-PILOT-LOOPBACK-PRUEBA"},
      {"businessId", "a5b4f3a2-0000-4000-8000-000000000001"},
      {"branchId", "a5b4f3a2-0000-4000-8000-000000000002"},
      {"capabilities", {{"wireVersion", 2}, {"explicitTableSelection", true}}},
      {"tables", Value::array({Value{{"tableId", "a5b4f3a2-0000-4000-8000-0000000000a1"}},
                               Value{{"tableId", "a5b4f3a2-0000-4000-8000-0000000000a2"}}})}};
}

class OwnerSessionTest : public ::testing::Test {
 protected:
  // Only the first call does the work, but each test needs it before build_profile() is read,
  // since tests may run alone or in any order.
  void SetUp() override { shared_stand_in(); }
};

TEST_F(OwnerSessionTest, FirstVersionBindsAPilotOverTheRealServices) {
  Device device;
  FieldOwnerSession session(build_profile());
  // The spaces around the address must not prevent the sign-in.
  const Value signed_in = session.login("  " + std::string(kOwner) + " ", kPassword);
  EXPECT_EQ(signed_in.at("email"), kOwner);
  ASSERT_TRUE(session.cookie());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(session.cookie()->rfind("korvane_session=", 0), 0u);
  const Value pilots = session.owner_context();
  // An ASSERT, because the lines below index into the list and must not run on a shorter one.
  ASSERT_EQ(pilots.size(), 3u);
  EXPECT_EQ(pilots[0].at("businessName"), "Club Norte");
  EXPECT_EQ(pilots[1].at("businessName"), "Club Sur");
  const std::string pilot = pilots[1].at("pilotId").get<std::string>();

  // Signing in and listing pilots is not enough: without authorize_field() a device request is
  // refused.
  EXPECT_EQ(testing::message_of<FieldSessionError>(
                [&] { session.device_request(pilot, device.installation_id, device.identity); }),
            kAuthorizeAgain);
  const Value authorization =
      session.authorize_field(pilot, device.installation_id, device.key_id());
  EXPECT_EQ(authorization.at("actorId"), signed_in.at("id"));
  // Pins the result to two members, so anything more that is handed to the caller fails here.
  EXPECT_EQ(authorization.size(), 2u);

  // Two requests under one authorization need their own id and nonce, while the session challenge
  // stays that of the authorization.
  const Value first = session.device_request(pilot, device.installation_id, device.identity);
  const Value second = session.device_request(pilot, device.installation_id, device.identity);
  identity::verify_machine(device.description, identity::canonical(first.at("request")),
                           first.at("proof").get<std::string>());
  EXPECT_NE(first.at("request").at("requestId"), second.at("request").at("requestId"));
  EXPECT_NE(first.at("request").at("requestNonce"), second.at("request").at("requestNonce"));
  EXPECT_EQ(first.at("request").at("sessionChallenge"),
            second.at("request").at("sessionChallenge"));
  EXPECT_EQ(
      first.at("request").at("pilotSelection"),
      Value({{"businessId", pilots[1].at("businessId")}, {"branchId", pilots[1].at("branchId")}}));
  // The authorization is tied to the installation id given to authorize_field(); a fresh uuid with
  // the same key is refused.
  EXPECT_EQ(testing::message_of<FieldSessionError>(
                [&] { session.device_request(pilot, uuid4(), device.identity); }),
            kIdentityUnchecked);

  // A wrong password afterwards leaves nothing of the session.
  EXPECT_EQ(testing::message_of<FieldSessionError>([&] { session.login(kOwner, "otra"); }),
            kLoginFailed);
  // Even a failed login discards the earlier session: actor, cookie, field authorization and
  // pilots all go, so nothing of the former account can be used on.
  EXPECT_FALSE(session.actor());
  EXPECT_FALSE(session.cookie());
  EXPECT_FALSE(session.field());
  EXPECT_TRUE(session.pilots().empty());
}

TEST_F(OwnerSessionTest, SecondVersionStatesTheComputersPurposeUnderTheProof) {
  Device device;
  DemoOwnerSession session(build_profile());
  // The session marks the wire version in its own profile; the shared build profile must stay
  // unmarked, as the first version's tests read the same value.
  EXPECT_EQ(session.profile().at("demoWireVersion"), 2);
  EXPECT_FALSE(build_profile().contains("demoWireVersion"));
  EXPECT_EQ(testing::message_of<FieldSessionError>([&] { session.login(kOwner, "otra"); }),
            "El servidor rechazó el correo o la contraseña. Usa los mismos datos con los que "
            "entras al Panel y comprueba el teclado antes de repetir. [ACCESS-CREDENTIALS]");
  // The password is right for this account, yet login ends in the clock message, and the check
  // below shows that no actor is kept.
  EXPECT_EQ(
      testing::message_of<FieldSessionError>([&] { session.login(kClockAccount, kPassword); }),
      kClock);
  EXPECT_FALSE(session.actor());

  session.login(kOwner, kPassword);
  // This version signs in with a panel token and holds no cookie, the reverse of what the first
  // version's test expects.
  ASSERT_TRUE(session.panel_token());
  EXPECT_FALSE(session.cookie());
  const Value pilots = session.owner_context();
  const std::string pilot = pilots[1].at("pilotId").get<std::string>();
  const std::string table = pilots[1].at("tables")[1].at("tableId").get<std::string>();
  // A genuine table id, but from pilots[0], while the requests below are for pilots[1]; it
  // separates membership of the pilot from mere form.
  const std::string foreign = pilots[0].at("tables")[0].at("tableId").get<std::string>();
  session.authorize_field(pilot, device.installation_id, device.key_id());

  // Purpose and table must agree: "center" goes without a table, and "table" needs one of the
  // selected pilot's own. Here a valid table is paired with "center", so the purpose is what gets
  // refused.
  EXPECT_EQ(testing::message_of<FieldSessionError>([&] {
              session.device_request(pilot, device.installation_id, device.identity, table,
                                     "center");
            }),
            "Selecciona el tipo de equipo autorizado");
  EXPECT_EQ(testing::message_of<FieldSessionError>([&] {
              session.device_request(pilot, device.installation_id, device.identity, foreign,
                                     "table");
            }),
            "Selecciona una mesa de este negocio");
  // Leaving out both arguments draws the table message, not the one about the type of computer, so
  // the missing table is what gets reported.
  EXPECT_EQ(testing::message_of<FieldSessionError>(
                [&] { session.device_request(pilot, device.installation_id, device.identity); }),
            "Selecciona una mesa de este negocio");

  const Value center = session.device_request(pilot, device.installation_id, device.identity,
                                              std::nullopt, "center");
  // at() throws for an absent member, so this also shows that the request states an explicit null
  // and does not just omit the table.
  EXPECT_TRUE(center.at("request").at("selectedTableId").is_null());
  EXPECT_EQ(center.at("request").at("purpose"), "center");
  const Value for_table =
      session.device_request(pilot, device.installation_id, device.identity, table, "table");
  EXPECT_EQ(for_table.at("request").at("pilotId"), pilot);
  EXPECT_EQ(for_table.at("request").at("selectedTableId"), table);
  identity::verify_machine(device.description, identity::canonical(for_table.at("request")),
                           for_table.at("proof").get<std::string>());
  // Only the table is altered and the old proof is kept. The unaltered request verified just
  // above, so the failure shows that the proof covers the chosen table.
  Value changed = for_table.at("request");
  changed["selectedTableId"] = foreign;
  EXPECT_THROW(identity::verify_machine(device.description, identity::canonical(changed),
                                        for_table.at("proof").get<std::string>()),
               identity::VerificationError);
}

TEST(OwnerSessionInputTest, BoundsTheLoginInputBeforeSendingIt) {
  const std::string domain = "@b";
  struct Case {
    std::string email;
    std::string password;
    bool accepted;
  };
  // The length limit counts the address as typed, before trimming: 252 letters plus "@b" make 254
  // and pass, 253 make 255 and fail, and a leading space uses up one place (1 + 251 + 2 = 254
  // passes, 1 + 252 + 2 = 255 fails). Something must stand before the "@", and a password has 1 to
  // 1024 characters.
  const std::vector<Case> cases = {
      {"a@b", "x", true},
      {"@b", "x", false},
      {std::string(252, 'a') + domain, "x", true},
      {std::string(253, 'a') + domain, "x", false},
      {" " + std::string(251, 'a') + domain, "x", true},
      {" " + std::string(252, 'a') + domain, "x", false},
      {"sin-arroba", "x", false},
      {"a@b", std::string(1024, 'p'), true},
      {"a@b", std::string(1025, 'p'), false},
      {"a@b", "", false},
  };
  for (const bool second : {false, true}) {
    for (const Case& c : cases) {
      FakeServices services;
      std::unique_ptr<FieldOwnerSession> session =
          second ? std::make_unique<DemoOwnerSession>(kProfile)
                 : std::make_unique<FieldOwnerSession>(kProfile);
      // No replies are registered, so accepted input still ends in an error, only a different one
      // from kLoginInput.
      session->transport = services.transport();
      const std::string message =
          testing::message_of<FieldSessionError>([&] { session->login(c.email, c.password); });
      EXPECT_EQ(message == kLoginInput, !c.accepted) << c.email.size() << " " << c.password.size();
      // Refused input must be stopped locally; an empty record proves that no request carried the
      // oversized or incomplete values.
      EXPECT_EQ(services.sent.empty(), !c.accepted);
    }
  }
}

TEST(OwnerSessionReplyTest, FirstVersionLoginAcceptsOnlyAWellFormedReply) {
  const std::string cookie = "korvane_session=" + kCookieValue + "; Path=/; HttpOnly";
  struct Case {
    const char* name;
    Value reply;
    std::string set_cookie;
    bool accepted;
  };
  Value no_name = Value{{"actor", actor()}, {"csrf", kCsrf}};
  no_name["actor"].erase("name");
  Value upper_id = Value{{"actor", actor()}, {"csrf", kCsrf}};
  // The same id in capitals: only the lower-case spelling is accepted, with no silent conversion.
  upper_id["actor"]["id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Each refused case changes one thing in a good reply. A cookie value of 19 characters fails
  // where 24 pass, and the one with a dot has 20 letters before it, so cutting the value at the
  // dot and accepting the rest would be noticed.
  const std::vector<Case> cases = {
      {"good", Value{{"actor", actor()}, {"csrf", kCsrf}}, cookie, true},
      {"e-mail in other case", Value{{"actor", actor("Dueno@Campo.Korvane.TEST")}, {"csrf", kCsrf}},
       cookie, true},
      {"no cookie", Value{{"actor", actor()}, {"csrf", kCsrf}}, "other=1", false},
      {"short cookie", Value{{"actor", actor()}, {"csrf", kCsrf}},
       "korvane_session=" + std::string(19, 'k'), false},
      {"cookie with dot", Value{{"actor", actor()}, {"csrf", kCsrf}},
       "korvane_session=" + std::string(20, 'k') + ".x", false},
      {"upper-case id", upper_id, cookie, false},
      {"no name", no_name, cookie, false},
      {"short csrf", Value{{"actor", actor()}, {"csrf", "abc"}}, cookie, false},
  };
  for (const Case& c : cases) {
    FakeServices services;
    services.answer("platform/login", c.reply, c.set_cookie);
    FieldOwnerSession session(kProfile);
    session.transport = services.transport();
    const std::string message =
        testing::message_of<FieldSessionError>([&] { session.login(kOwner, kPassword); });
    // A malformed reply gives the same message as a wrong password in this version; the case name
    // in the output tells which one failed.
    EXPECT_EQ(message, c.accepted ? "" : kLoginFailed) << c.name;
    if (c.accepted) {
      // The address is matched to the typed one without regard to case, but the session keeps the
      // server's spelling.
      EXPECT_EQ(session.actor()->at("email"), c.reply.at("actor").at("email")) << c.name;
      // Only the name and value are kept for later requests; "Path" and "HttpOnly" from the header
      // are dropped.
      EXPECT_EQ(*session.cookie(), "korvane_session=" + kCookieValue);
    }
  }
}

TEST(OwnerSessionReplyTest, OwnerContextAndFieldAuthorizationKeepTheirBounds) {
  FakeServices services;
  services.answer("platform/login", Value{{"actor", actor()}, {"csrf", kCsrf}},
                  "korvane_session=" + kCookieValue);
  FieldOwnerSession session(kProfile);
  session.transport = services.transport();
  // A fixed clock makes the expiry limits below exact; each expiresAt is to be read against
  // 1000000.
  session.clock = [] { return 1000000.0; };
  session.login(kOwner, kPassword);

  // Takes the list by value, so the caller's array is still whole after the call and can be
  // extended for the next case.
  auto context = [&](Value pilots) {
    services.answer("platform/owner-context", Value{{"actor", {{"id", kActorId}}},
                                                    {"profile", "FIELD-PILOT-LOOPBACK-PRUEBA"},
                                                    {"pilots", std::move(pilots)}});
    return testing::message_of<FieldSessionError>([&] { session.owner_context(); });
  };
  Value many = Value::array();
  for (int i = 0; i < 500; ++i) many.push_back(pilot_record(uuid4()));
  EXPECT_EQ(context(many), "");
  EXPECT_EQ(session.pilots().size(), 500u);
  // Brings the list from 500 to 501, one past the limit. The whole reply is refused rather than
  // cut short, and the 500 pilots held before are dropped too, while the actor stays signed in.
  many.push_back(pilot_record(uuid4()));
  EXPECT_EQ(context(many), "La selección no corresponde a la cuenta del negocio");
  EXPECT_TRUE(session.pilots().empty());
  EXPECT_TRUE(session.actor());
  Value numeric = pilot_record();
  numeric["businessId"] = 5;
  EXPECT_EQ(context(Value::array({numeric})),
            "La selección no corresponde a la cuenta del negocio");
  // An account without pilots is a valid answer, not an error. The reply after it puts kPilotId
  // back in the list, which authorize() below needs.
  EXPECT_EQ(context(Value::array()), "");
  EXPECT_EQ(context(Value::array({pilot_record()})), "");

  // authorize_field() draws on three routes; these two keep one reply throughout, so only the
  // exchange reply decides the outcome.
  services.answer("field/challenge", Value{{"c", 1}});
  services.answer("platform/identity", Value{{"assertion", "x"}});
  auto authorize = [&](const Value& expires) {
    services.answer("field/exchange", Value{{"actorId", kActorId},
                                            {"token", std::string(30, 't')},
                                            {"challenge", std::string(64, 'c')},
                                            {"expiresAt", expires}});
    return testing::message_of<FieldSessionError>(
        [&] { session.authorize_field(kPilotId, uuid4(), std::string(64, 'f')); });
  };
  const char* refused = "La autorización de Zivora no corresponde a tu cuenta";
  // An expiry must lie after now and at most 900 seconds ahead: 1000901 is 901 ahead and fails,
  // 1000000 is not ahead at all, and 1000900 below just passes. 1000100.5 lies within the range
  // but is no integer, and true must not be taken for a number.
  EXPECT_EQ(authorize(1000901), refused);
  EXPECT_EQ(authorize(1000000), refused);
  EXPECT_EQ(authorize(1000100.5), refused);
  EXPECT_EQ(authorize(true), refused);
  // Checked before the accepted case, to show that none of the refused replies left an
  // authorization behind.
  EXPECT_FALSE(session.field());
  EXPECT_EQ(authorize(1000900), "");
  EXPECT_TRUE(session.field());
  EXPECT_EQ(session.field()->at("pilotId"), kPilotId);
  // The random pilot id is not in the list last read, so it is refused even though the session
  // holds a valid authorization for another pilot.
  EXPECT_EQ(testing::message_of<FieldSessionError>(
                [&] { session.authorize_field(uuid4(), uuid4(), "k"); }),
            "Selecciona un piloto de tu cuenta");

  // The authorization lapses by time alone.
  Device device;
  // The clock now equals expiresAt, and that already counts as expired: the authorization holds
  // only while now is less than 1000900. No call is made in between to clear it.
  session.clock = [] { return 1000900.0; };
  EXPECT_EQ(testing::message_of<FieldSessionError>([&] {
              session.device_request(kPilotId, session.field()->at("installationId"),
                                     device.identity);
            }),
            kAuthorizeAgain);
}

TEST(OwnerSessionReplyTest, SecondVersionLoginChecksFormAndClock) {
  // Builds a new session for each reply, so no case can profit from a token left by an earlier
  // one.
  auto login = [](const Value& reply) {
    FakeServices services;
    services.answer("platform/login", reply);
    DemoOwnerSession session(kProfile);
    session.transport = services.transport();
    session.clock = [] { return 1000000.0; };
    const std::string message =
        testing::message_of<FieldSessionError>([&] { session.login(kOwner, kPassword); });
    // Checks both directions for each case: a successful login has a token, and a refused one
    // leaves none.
    EXPECT_EQ(session.panel_token().has_value(), message.empty());
    return message;
  };
  const std::string token(20, 'T');
  auto reply = [&](const Value& expires, const std::string& session_token = std::string(20, 'T'),
                   const std::string& challenge = std::string(20, 'C')) {
    return Value{{"actor", actor()},
                 {"token", session_token},
                 {"challenge", challenge},
                 {"expiresAt", expires}};
  };
  // The window here is 60 seconds: 1000960 passes, while 1000961 and 1000000 are well formed but
  // out of range, which is blamed on the PC's clock.
  EXPECT_EQ(login(reply(1000960)), "");
  EXPECT_EQ(login(reply(1000961)), kClock);
  EXPECT_EQ(login(reply(1000000)), kClock);
  // Faults of form get the response message instead of the clock one. 1000100.0 is within the
  // window but a floating-point value, so the type decides.
  EXPECT_EQ(login(reply(true)), kResponse);
  EXPECT_EQ(login(reply(1000100.0)), kResponse);
  EXPECT_EQ(login(reply(1000100, std::string(19, 'T'))), kResponse);
  // With the "=" the challenge has 20 characters, the same length as the accepted one, so the
  // character and not the length is what fails.
  EXPECT_EQ(login(reply(1000100, token, std::string(19, 'C') + "=")), kResponse);
}

TEST(OwnerSessionReplyTest, SecondVersionNeedsThePanelTokenAndSecondVersionRecords) {
  FakeServices services;
  DemoOwnerSession session(kProfile);
  session.transport = services.transport();
  session.clock = [] { return 1000000.0; };
  // Before login the platform service is closed even to a caller that passes credentials of its
  // own, and the request is stopped before it reaches the transport.
  EXPECT_EQ(testing::message_of<FieldSessionError>([&] {
              session._post("platform", "owner-context", Value::object(), {"c", "s", "t"});
            }),
            "Vuelve a iniciar sesión con tu cuenta Korvane");
  EXPECT_TRUE(services.sent.empty());
  services.answer("field/challenge", Value::object());
  // The field service does not wait for the panel token; the token given by the caller goes out
  // unchanged.
  session._post("field", "challenge", Value::object(), {"", "", "field-token"});
  EXPECT_EQ(services.sent.back().second.token, "field-token");

  services.answer("platform/login", Value{{"actor", actor()},
                                          {"token", std::string(20, 'T')},
                                          {"challenge", std::string(20, 'C')},
                                          {"expiresAt", 1000100}});
  session.login(kOwner, kPassword);
  auto context = [&](const Value& record) {
    services.answer("platform/owner-context", Value{{"actor", {{"id", kActorId}}},
                                                    {"profile", "FIELD-PILOT-LOOPBACK-PRUEBA"},
                                                    {"pilots", Value::array({record})}});
    return testing::message_of<FieldSessionError>([&] { session.owner_context(); });
  };
  // Edits one place in a fresh record. A discarded value stands for removal, since null is itself
  // a JSON value that a test might want to set.
  auto changed = [](const char* path, const Value& value) {
    Value record = pilot_record();
    Value::json_pointer pointer(path);
    if (value.is_discarded()) {
      record[pointer.parent_pointer()].erase(pointer.back());
    } else {
      // Indexing with a pointer creates a missing member, which is how compatibilityReviewed gets
      // into a record that lacks it.
      record[pointer] = value;
    }
    return record;
  };
  const Value removed(Value::value_t::discarded);
  EXPECT_EQ(context(pilot_record()), "");
  // Once signed in, platform requests carry the panel token from the login reply.
  EXPECT_EQ(services.sent.back().second.token, std::string(20, 'T'));
  EXPECT_EQ(context(changed("/capabilities", removed)), kNotSecondVersion);
  // As in the first version, a refused list empties the pilots but keeps the actor, so the owner
  // can ask again without a new login.
  EXPECT_TRUE(session.pilots().empty());
  EXPECT_TRUE(session.actor());
  // This member may be absent, as in the plain record, but if present it must be the boolean true;
  // false and the string "true" are both refused.
  EXPECT_EQ(context(changed("/capabilities/compatibilityReviewed", false)), kNotSecondVersion);
  EXPECT_EQ(context(changed("/capabilities/compatibilityReviewed", "true")), kNotSecondVersion);
  EXPECT_EQ(context(changed("/capabilities/compatibilityReviewed", true)), "");
  // Gives the second table the id of the first: table ids must be unique within a record.
  EXPECT_EQ(context(changed("/tables/1/tableId", "a5b4f3a2-0000-4000-8000-0000000000a1")),
            kNotSecondVersion);
  // This id differs from the first table's, so it is refused for its capitals and not as a
  // duplicate.
  EXPECT_EQ(context(changed("/tables/1/tableId", "A5B4F3A2-0000-4000-8000-0000000000A2")),
            kNotSecondVersion);
  // After all these refusals the same session still accepts a good record.
  EXPECT_EQ(context(pilot_record()), "");
}

}  // namespace
}  // namespace zivora::field_owner
