/*
 * Checks that a connection is only made for a profile that matches the built deployment, and that
 * it then carries the built host, port and pinned key. The first test changes one member at a time
 * and compares the refusal message; the second inspects the connection and a request made from it
 * without sending anything.
 */
#include "contract/field_owner/field_connection.h"

#include <gtest/gtest.h>

#include "field/owner/field_test_build.h"
#include "platform/errors.h"

namespace zivora::field_owner {
namespace {

using json::Value;
using testing::build_profile;
using testing::shared_stand_in;

// The message tells which part of the profile was refused: the field service's origin, mode and
// pin, or the account platform's.
constexpr const char* kField = "Falta la conexión HTTPS de campo aprobada";
constexpr const char* kPlatform = "Falta la conexión HTTPS de cuentas aprobada";

// Returns "" when a connection could be built. The connection is discarded at once; no request is
// made from it.
std::string connection_refusal(const Value& profile, const std::string& service) {
  try {
    connection(profile, kConnectionTimeout, service);
    return "";
  } catch (const InvalidValue& error) {
    return error.what();
  }
}

TEST(FieldConnectionTest, RefusesEveryProfileThatIsNotTheBuiltDeployment) {
  shared_stand_in();
  const Value good = build_profile();
  // Both helpers edit a copy, so each row differs from the good profile in one member only.
  auto with = [&](const char* name, const Value& value) {
    Value changed = good;
    changed[name] = value;
    return changed;
  };
  auto without = [&](const char* name) {
    Value changed = good;
    changed.erase(name);
    return changed;
  };
  const std::string origin = good.at("commercialOrigin").get<std::string>();
  std::string upper_origin = origin;
  // Replaces the five letters of the scheme. The result is an equivalent URL, yet it must be
  // refused because origins are compared as exact text.
  upper_origin.replace(0, 5, "HTTPS");
  const std::string pin = good.at("tlsSpkiSha256DER").get<std::string>();
  std::string upper_pin = pin;
  // The cast matters: `toupper` is undefined for negative `char` values.
  for (char& c : upper_pin) c = char(std::toupper(static_cast<unsigned char>(c)));
  // A pin made up of digits alone has no capitals to change, and the row would then hold the good
  // profile. A leading G, which is no hexadecimal digit, keeps it invalid.
  if (upper_pin == pin) upper_pin[0] = 'G';

  struct Case {
    const char* name;
    Value profile;
    std::string service;
    const char* expected;
  };
  // The field part is judged first, whatever service is asked for: a missing `tlsMode` with
  // service `mail` gives the field message, and only a sound field part lets `mail` reach the
  // platform message. The pin rows stand one digit on either side of 64, the length of a SHA-256
  // in hexadecimal.
  const std::vector<Case> cases = {
      {"array", Value::array(), "field", kField},
      {"fieldPilot 1", with("fieldPilot", 1), "field", kField},
      {"fieldPilot text", with("fieldPilot", "true"), "field", kField},
      {"no fieldPilot", without("fieldPilot"), "field", kField},
      {"origin with slash", with("commercialOrigin", origin + "/"), "field", kField},
      {"origin in capitals", with("commercialOrigin", upper_origin), "field", kField},
      {"other authority", with("authorityOrigin", "https://127.0.0.2"), "platform", kField},
      {"tls mode", with("tlsMode", "ca"), "field", kField},
      {"upper-case pin", with("tlsSpkiSha256DER", upper_pin), "field", kField},
      {"pin of 63", with("tlsSpkiSha256DER", pin.substr(1)), "field", kField},
      {"pin of 65", with("tlsSpkiSha256DER", pin + "0"), "field", kField},
      {"other service, broken field part", without("tlsMode"), "mail", kField},
      {"other service", good, "mail", kPlatform},
      {"no platform pin", without("platformTlsSpkiSha256DER"), "platform", kPlatform},
      {"other platform", with("platformOrigin", origin), "platform", kPlatform},
      {"field", good, "field", ""},
      {"platform", good, "platform", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(connection_refusal(c.profile, c.service), c.expected) << c.name;
}

TEST(FieldConnectionTest, TakesHostAndPortFromTheBuiltOriginsAndPinsTheirKeys) {
  const auto& stand_in = shared_stand_in();
  // With the service left out, the connection is the field one, as the commercial pin below
  // confirms.
  const PinnedConnection field = connection(build_profile());
  EXPECT_EQ(field.host(), "127.0.0.1");
  EXPECT_EQ(field.port(), stand_in.port());
  EXPECT_EQ(field.approved_pin(), build_profile().at("tlsSpkiSha256DER"));
  const PinnedConnection platform = connection(build_profile(), kConnectionTimeout, "platform");
  EXPECT_EQ(platform.port(), std::stoi(stand_in.platform_origin().substr(18)));
  EXPECT_EQ(platform.approved_pin(), build_profile().at("platformTlsSpkiSha256DER"));
  // The argument limits the whole request, 32 s giving 32000 ms. The stall limit does not follow
  // it and stays at 12000 ms.
  const http::ClientRequest request =
      field.request("/api/field-review/challenge", std::chrono::seconds(32));
  EXPECT_EQ(request.url, stand_in.origin() + "/api/field-review/challenge");
  EXPECT_TRUE(request.verify_host);
  // Following a redirect would take the request away from the approved origin.
  EXPECT_FALSE(request.follow_redirects);
  EXPECT_TRUE(request.ca_pem.has_value());
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(32000));
  EXPECT_EQ(request.stall_timeout, std::chrono::milliseconds(12000));
}

}  // namespace
}  // namespace zivora::field_owner
