#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/sha256.h"
#include "shared/support/support_diagnostics.h"
#include "support/secret_encodings.h"

namespace zivora::support {
namespace {

using json::Value;

struct Case {
  const char* text;
  const char* redacted;
};

TEST(RedactionTest, RulesReplaceWhatTheyFindAndNothingElse) {
  const std::vector<Case> cases = {
      {"plain words stay", "plain words stay"},
      {"cam rtsp://op:pw@10.0.0.2:554/s1 down", "cam [URL REMOVED] down"},
      {"host 10.0.0.2:554/s1 only", "host 10.0.0.2:554/s1 only"},
      {"file:///etc/x stays", "file:///etc/x stays"},
      // The whole credential, of any scheme, quoted or to the end of the line.
      {"Authorization: Bearer abc.def", "Authorization: [REDACTED]"},
      {"Authorization: Basic b3BlcjpwdzE=\nnext", "Authorization: [REDACTED]\nnext"},
      {"proxy-authorization: Digest username=\"a\", response=\"b\"",
       "proxy-authorization: [REDACTED]"},
      {R"({"Authorization": "Basic b3Blcg==", "x": 1})",
       R"({"Authorization": [REDACTED], "x": 1})"},
      {R"({"password": "se cret", "x": 1})", R"({"password": [REDACTED], "x": 1})"},
      {"api_key=abcd; rest", "api_key=[REDACTED]; rest"},
      {"api-key=abcd; rest", "api-key=abcd; rest"},
      {"password=\"a\nb\" tail", "password=[REDACTED]\nb\" tail"},
      {"t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln end", "t [JWT REMOVED] end"},
      {"mail Ana.Perez+x@Example.COM now", "mail [EMAIL REMOVED] now"},
      {"C:\\Users\\ana\\AppData\\x", "[USER PROFILE]\\AppData\\x"},
      {"c:/users/Ana Maria/x", "[USER PROFILE] Maria/x"},
      {"/home/ana/.config/x", "[USER PROFILE]/.config/x"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY----- after",
       "[PRIVATE KEY REMOVED] after"},
      // Tokens outside addresses: long, URL-safe, both letter cases.
      {"tok Zq8xN2mL5vR1tY7uI3oP9aS4dF6gH0jKx end", "tok [REDACTED] end"},
      {"sha 0123456789abcdef0123456789abcdef0123 end",
       "sha 0123456789abcdef0123456789abcdef0123 end"},
  };
  for (const Case& one : cases) {
    EXPECT_EQ(redact_text(one.text), one.redacted) << one.text;
  }
}

TEST(RedactionTest, KnownSecretsGoLongestFirstAndShortOnesStay) {
  const std::vector<Value> known = {"abcd", "abcde", "xyz", "", 42, nullptr};
  EXPECT_EQ(redact_text("abcde abcd xyz", known), "[REDACTED] [REDACTED] xyz");
  EXPECT_EQ(redact_text("inabcdword", known), "in[REDACTED]word");
  // A four-letter piece of the marker is replaced inside earlier markers.
  EXPECT_EQ(redact_text("secretvalue", {"secretvalue", "DACT"}), "[RE[REDACTED]ED]");
}

// Every form of every kind of known secret goes, and only it: a password
// with a "/" and a character outside ASCII, a token known as its text, and
// one known only by its digest.
TEST(RedactionTest, EveryFormOfAKnownSecretGoesAtAnyAlignment) {
  const std::string password = "cla/ve#1 señal";
  const std::string token = "Q2h3nLk9dW_vX7-pR4sT1uY8zA6bC0eFgHiJkLmNoPq";
  const std::string hashed = "DisplayCredential-9xYz_AbCdEfGhIjKlMnOpQrStU";
  const std::vector<Value> known = {token, password, {{"sha256", sha256_hex(hashed)}}};
  for (const auto& [kind, secret] : std::vector<std::pair<std::string, std::string>>{
           {"password", password}, {"token", token}, {"digest", hashed}}) {
    for (const testing::SecretEncoding& form : testing::secret_encodings()) {
      const std::string encoded = form.encode(secret);
      const std::string redacted = redact_text("antes " + encoded + " despues", known);
      const std::string what = kind + " " + form.name + ": " + redacted;
      EXPECT_EQ(redacted.find(encoded), std::string::npos) << what;
      EXPECT_NE(redacted.find("[REDACTED]"), std::string::npos) << what;
      EXPECT_EQ(redacted.rfind("antes ", 0), 0u) << what;
      EXPECT_EQ(redacted.substr(redacted.size() - 8), " despues") << what;
      if (form.whole) {
        EXPECT_EQ(redacted, "antes [REDACTED] despues") << what;
      }
    }
  }
}

// Encoded text that holds no secret is left as it came.
TEST(RedactionTest, EncodedTextWithoutASecretStays) {
  const std::vector<Value> known = {"clave-secreta", {{"sha256", sha256_hex("x")}}};
  for (const char* text : {
           "ruta/c29tZXRoaW5nIGVsc2U= fin",             // base64 of other words
           "sha 0123456789abcdef0123456789abcdef fin",  // a digest
           R"(nombre%20con%20espacios y \u00f1 \/ fin)",
           "linea uno\\nlinea dos\r\nlinea tres\n",
       }) {
    EXPECT_EQ(redact_text(text, known), text) << text;
  }
}

TEST(RedactionTest, ResultIsCutToItsLimit) {
  const std::string exact(262144, 'x');
  EXPECT_EQ(redact_text(exact).size(), 262144u);
  EXPECT_EQ(redact_text(exact + "y"), exact);
}

TEST(RedactionTest, LongRunsCostOneScan) {
  // Log tails are at most 96 KiB; none of these may take a scan per position.
  for (const char* unit : {"x", "token", "eyJ-", "a.b", "ab%"}) {
    std::string text;
    while (text.size() < 98304) text += unit;
    EXPECT_LE(redact_text(text).size(), 262144u) << unit;
  }
}

TEST(SanitizeTest, BoundsDepthEntriesAndKeys) {
  Value nested = 7;
  for (int i = 0; i < 9; ++i) nested = Value::array({nested});
  Value deep = sanitize(nested);
  for (int i = 0; i < 8; ++i) deep = deep[0];
  EXPECT_EQ(deep[0], "[DEPTH LIMIT]");
  EXPECT_EQ(sanitize(nested[0]).dump().find("DEPTH"), std::string::npos);

  Value big = Value::object();
  Value list = Value::array();
  for (int i = 0; i < 201; ++i) {
    big["k" + std::to_string(i)] = i;
    list.push_back(i);
  }
  EXPECT_EQ(sanitize(big).size(), 200u);
  EXPECT_EQ(sanitize(list).size(), 200u);

  const std::string key80(80, 'k');
  const Value keys = {{key80, 1}, {key80 + "a", 2}, {key80 + "b", 3}};
  EXPECT_EQ(sanitize(keys), Value({{key80, 3}}));
}

TEST(SanitizeTest, SecretKeysAndOddValues) {
  const Value input = {{"apiToken", {{"nested", 1}}},
                       {"private_key", "x"},
                       {"api_key", "plain"},
                       {"Salted", true},
                       {"nan", std::nan("")},
                       {"inf", std::numeric_limits<double>::infinity()},
                       {"negzero", -0.0},
                       {"big", 9007199254740993LL},
                       {"note", "see https://x.example/a"}};
  const Value out = sanitize(input, {"plain"});
  EXPECT_EQ(out["apiToken"], "[REDACTED]");
  EXPECT_EQ(out["private_key"], "[REDACTED]");
  EXPECT_EQ(out["api_key"], "[REDACTED]");  // by the known secret, not by its key
  EXPECT_EQ(out["Salted"], "[REDACTED]");
  EXPECT_TRUE(out["nan"].is_null());
  EXPECT_TRUE(out["inf"].is_null());
  EXPECT_TRUE(std::signbit(out["negzero"].get<double>()));
  EXPECT_EQ(out["big"], 9007199254740993LL);
  EXPECT_EQ(out["note"], "see [URL REMOVED]");
  EXPECT_EQ(sanitize(Value::binary({1, 2})), "[UNSUPPORTED]");
}

}  // namespace
}  // namespace zivora::support
