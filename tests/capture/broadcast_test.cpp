// Viewer grants: issuing, listing, revoking and checking tokens.
#include "table/capture/broadcast.h"

#include <gtest/gtest.h>

#include <chrono>

#include "capture/capture_fixture.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "common/random.h"
#include "common/sha256.h"

namespace zivora::testing {
namespace {

using capture::Broadcast;

class BroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json::Value config = table_config(temp.path());
    config["publicBaseUrl"] = "http://192.168.1.20:8765/";
    store = std::make_unique<sessions::Store>(config);
  }
  Broadcast& grants() { return *store->broadcast; }

  void expect_refusal(const std::function<void()>& call, int status, const std::string& message) {
    try {
      call();
      ADD_FAILURE() << "accepted, expected " << message;
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), status);
      EXPECT_EQ(error.message(), message);
    }
  }
  json::Value rows() const {
    return store->db([](sqlite::Connection& db) {
      json::Value all = json::Value::array();
      for (const auto& row : db.query("SELECT * FROM broadcast_grants")) {
        all.push_back(row.to_json());
      }
      return all;
    });
  }

  TempDir temp;
  std::unique_ptr<sessions::Store> store;
};

TEST_F(BroadcastTest, IssueWithDefaultsStoresOnlyTheTokenDigest) {
  const double before = unix_now();
  const json::Value grant = grants().issue(json::Value::object());
  EXPECT_EQ(grant.at("name"), "Laptop OBS");
  EXPECT_EQ(grant.at("tableId"), "mesa-01");
  EXPECT_NEAR(grant.at("expires").get<double>() - grant.at("created").get<double>(), 86400, 0.01);
  EXPECT_GE(grant.at("created").get<double>(), before);
  const std::string token = grant.at("token");
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(grant.at("url"), "http://192.168.1.20:8765/transmision#" + token);
  EXPECT_EQ(grant.at("id").get<std::string>().size(), 36u);

  const json::Value stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("token_hash"), sha256_hex(token));
  EXPECT_EQ(stored[0].at("revoked"), 0);
  EXPECT_EQ(stored.dump().find(token), std::string::npos);
}

TEST_F(BroadcastTest, IssueChecksTableNameAndDurationInThatOrder) {
  struct Case {
    json::Value body;
    int status;
    std::string message;
  };
  const std::string kHours = "Vigencia entre 1 y 720 horas";
  const std::string kName = "Nombre de hasta 80 caracteres requerido";
  const std::vector<Case> cases{
      {{{"tableId", "MESA-01"}}, 404, "Mesa no configurada"},
      {{{"tableId", 1}}, 404, "Mesa no configurada"},
      {{{"tableId", nullptr}, {"name", ""}}, 404, "Mesa no configurada"},
      {{{"name", std::string(81, 'x')}}, 422, kName},
      {{{"name", "   "}}, 422, kName},
      {{{"name", 7}}, 422, kName},
      {{{"name", nullptr}}, 422, kName},
      {{{
            "name",
            "",
        },
        {"hours", 0}},
       422,
       kName},
      {{{"hours", 0}}, 422, kHours},
      {{{"hours", 0.99}}, 422, kHours},
      {{{"hours", 720.01}}, 422, kHours},
      {{{"hours", -1}}, 422, kHours},
      {{{"hours", "24"}}, 422, kHours},
      {{{"hours", true}}, 422, kHours},
      {{{"hours", nullptr}}, 422, kHours},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expect_refusal([&] { grants().issue(c.body); }, c.status, c.message);
  }
  EXPECT_TRUE(rows().empty());
}

TEST_F(BroadcastTest, IssueAcceptsTheEdgesOfNameAndDuration) {
  const std::string eighty(80, 'n');
  const json::Value trimmed = grants().issue({{"name", "\u3000 " + eighty + "\t\n"},
                                              {"hours", 1.5},
                                              {"tableId", "mesa-01"},
                                              {"ignored", true}});
  EXPECT_EQ(trimmed.at("name"), eighty);
  EXPECT_NEAR(trimmed.at("expires").get<double>() - trimmed.at("created").get<double>(), 5400,
              0.01);
  const json::Value longest = grants().issue({{"name", "Cámara ñ"}, {"hours", 720}});
  EXPECT_EQ(longest.at("name"), "Cámara ñ");
}

TEST_F(BroadcastTest, NoUsableOriginRefusesBeforeAnythingIsStored) {
  store->update_config([](json::Value& config) {
    config["publicBaseUrl"] = "";
    config["host"] = "0.0.0.0";
  });
  expect_refusal([&] { grants().issue(json::Value::object()); }, 422,
                 "Configura publicBaseUrl con la IP LAN del servidor para crear QR");
  EXPECT_TRUE(grants().list().empty());
}

// A table that follows its LAN address while the computer has none: a
// grant to give out is refused, one for a program of this computer is not.
TEST_F(BroadcastTest, ALocalGrantNeedsNoAddressOnTheLan) {
  store->update_config([](json::Value& config) { config["desktopMode"] = true; });
  const Broadcast offline(*store, [] { return std::optional<std::string>(); });
  expect_refusal(
      [&] {
        offline.issue({{"local", false}});
      },
      422,
      "El clip se conserva en esta PC, pero no hay una dirección de red disponible "
      "para compartirlo. Conecta la PC y el celular al mismo Wi-Fi y vuelve a abrir "
      "Clips y QR.");
  const json::Value local = offline.issue({{"name", "Vista interna de mesa"}, {"local", true}});
  EXPECT_TRUE(local.at("url").is_null());
  EXPECT_EQ(offline.authenticate(local.at("token")).at("id"), local.at("id"));
}

TEST_F(BroadcastTest, AuthenticateAcceptsOnlyActiveGrants) {
  const json::Value grant = grants().issue({{"name", "Laptop 1"}});
  const std::string token = grant.at("token");
  const json::Value row = grants().authenticate(token);
  EXPECT_EQ(row.at("id"), grant.at("id"));
  EXPECT_EQ(row.at("table_id"), "mesa-01");
  EXPECT_TRUE(grants().valid(token));

  const std::string kRequired = "Acceso de transmisión requerido";
  const std::string kLapsed = "Acceso vencido o revocado";
  struct Case {
    json::Value token;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{std::string(19, 'a'), kRequired},
                                         {std::string(101, 'a'), kRequired},
                                         {"", kRequired},
                                         {nullptr, kRequired},
                                         {12345678901234567890ull, kRequired},
                                         {std::string(20, 'a'), kLapsed},
                                         {std::string(100, 'a'), kLapsed}}) {
    SCOPED_TRACE(c.token.dump());
    expect_refusal([&] { grants().authenticate(c.token); }, 401, c.message);
    EXPECT_FALSE(grants().valid(c.token));
  }

  // Expired: a grant whose end is now or past.
  const std::string old_token = random_token();
  store->db([&](sqlite::Connection& db) {
    db.execute("INSERT INTO broadcast_grants VALUES ('vencido', 'x', 'mesa-01', ?, ?, ?, 0)",
               sha256_hex(old_token), unix_now() - 10, unix_now());
  });
  expect_refusal([&] { grants().authenticate(old_token); }, 401, kLapsed);

  EXPECT_EQ(grants().revoke(grant.at("id")), json::Value({{"revoked", true}}));
  expect_refusal([&] { grants().authenticate(token); }, 401, kLapsed);
  EXPECT_FALSE(grants().valid(token));
  EXPECT_EQ(grants().revoke(grant.at("id")), json::Value({{"revoked", true}}));
  expect_refusal([&] { grants().revoke("no-existe"); }, 404, "Acceso no encontrado");
}

TEST_F(BroadcastTest, ListShowsEveryGrantNewestFirstWithoutDigests) {
  const json::Value first = grants().issue({{"name", "primera"}});
  const json::Value second = grants().issue({{"name", "segunda"}});
  grants().revoke(first.at("id"));
  const json::Value listed = grants().list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id"), second.at("id"));
  EXPECT_EQ(listed[1].at("revoked"), 1);
  EXPECT_EQ(listed[0].at("revoked"), 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "table_id", "created", "expires", "revoked"}));
}

TEST(BroadcastCookieTest, ReadsTheGrantCookieAmongOthers) {
  struct Case {
    std::optional<std::string> header;
    std::string token;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, ""},
                                         {"rur_panel=a; rur_broadcast=tok123", "tok123"},
                                         {"otro=1", ""},
                                         {"rur_broadcast=\"roto", ""}}) {
    http::Headers headers;
    if (c.header) headers.add("Cookie", *c.header);
    EXPECT_EQ(Broadcast::cookie_token(headers), c.token) << c.header.value_or("(none)");
  }
}

}  // namespace
}  // namespace zivora::testing
