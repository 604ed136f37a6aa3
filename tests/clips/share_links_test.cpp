/*
 * Checks how share links are made, handed back and refused, by calling the clip service directly
 * instead of through its routes. The tests write clip rows without video files, since the links
 * are decided from the database and the configuration. A link is made by share(), its token is cut
 * from the address by token_of(), and resolve() turns the token back into the ready clips it
 * opens. Several tests change the configuration or the rows between those calls to show which of
 * them looks at the current state.
 */
#include <gtest/gtest.h>

#include "clips/clip_fixture.h"
#include "common/api_error.h"
#include "common/clock.h"
#include "platform/errors.h"
#include "table/clips/clip_service.h"

namespace zivora::testing {
namespace {

using clips::ClipService;

constexpr std::string_view kNoLan =
    "El clip se conserva en esta PC, pero no hay una dirección de red disponible para "
    "compartirlo. Conecta la PC y el celular al mismo Wi-Fi y vuelve a abrir Clips y QR.";
constexpr std::string_view kNotOrigin = "publicBaseUrl debe ser el origen HTTP(S) del servidor";

std::string token_of(const json::Value& answer) {
  const std::string url = answer.at("url");
  return url.substr(url.find("/s/") + 3);
}

// Counts expired and revoked links too, so it tells a link that was made anew from one that was
// handed back.
std::size_t share_rows(sessions::Store& store) {
  return store.db([](sqlite::Connection& db) {
    return db.query_one("SELECT count(*) FROM shares")->get<std::size_t>(0);
  });
}

class ShareLinksTest : public ClipsTest {};

TEST_F(ShareLinksTest, BaseAddressFollowsTheNetworkSettings) {
  struct Case {
    std::string name;
    json::Value config;
    std::optional<std::string> lan;  // the computer's LAN address
    std::string expected;            // the address, or the refusal's message
  };
  const json::Value unmanaged = {{"desktopManagedNetwork", false}};
  // Lays the extra settings over a copy of the unmanaged ones, so the cases built with it do not
  // take the address from the network.
  auto with = [&](json::Value extra) {
    json::Value config = unmanaged;
    config.update(extra);
    return config;
  };
  // The cases follow three sources. A managed network uses the LAN address with the configured
  // port and ignores publicBaseUrl; an address that other devices cannot reach counts as none.
  // Otherwise publicBaseUrl is used, without its final slash, and anything beyond scheme, host and
  // port is refused, even a lone question mark. Without it the listener's host and port are used,
  // except where they do not name one address that can be opened.
  const std::vector<Case> cases = {
      {"managed LAN address",
       {{"desktopManagedNetwork", true}, {"publicBaseUrl", "http://x:1"}},
       "192.168.1.20",
       "http://192.168.1.20:8765"},
      {"desktop mode manages",
       {{"desktopMode", true}, {"port", 9000}},
       "10.0.0.7",
       "http://10.0.0.7:9000"},
      {"managed without address",
       {{"desktopManagedNetwork", true}},
       std::nullopt,
       std::string(kNoLan)},
      {"managed loopback", {{"desktopManagedNetwork", true}}, "127.0.0.1", std::string(kNoLan)},
      {"managed link-local", {{"desktopManagedNetwork", true}}, "169.254.3.4", std::string(kNoLan)},
      {"managed unspecified", {{"desktopManagedNetwork", true}}, "0.0.0.0", std::string(kNoLan)},
      {"managed multicast", {{"desktopManagedNetwork", true}}, "224.0.0.9", std::string(kNoLan)},
      {"managed garbage", {{"desktopManagedNetwork", true}}, "no-ip", std::string(kNoLan)},
      {"public origin", with({{"publicBaseUrl", "http://192.168.1.20:8765/"}}), std::nullopt,
       "http://192.168.1.20:8765"},
      {"public origin without port", with({{"publicBaseUrl", "https://192.168.1.20"}}),
       std::nullopt, "https://192.168.1.20"},
      {"public origin with a path", with({{"publicBaseUrl", "http://192.168.1.20:8765/clips"}}),
       std::nullopt, std::string(kNotOrigin)},
      {"public origin with a query", with({{"publicBaseUrl", "http://192.168.1.20:8765?a=1"}}),
       std::nullopt, std::string(kNotOrigin)},
      {"public origin with an empty query", with({{"publicBaseUrl", "http://192.168.1.20?"}}),
       std::nullopt, std::string(kNotOrigin)},
      {"public origin with a fragment", with({{"publicBaseUrl", "http://192.168.1.20/#x"}}),
       std::nullopt, std::string(kNotOrigin)},
      {"public origin with a user", with({{"publicBaseUrl", "http://ana@192.168.1.20"}}),
       std::nullopt, std::string(kNotOrigin)},
      {"public origin of another scheme", with({{"publicBaseUrl", "ftp://192.168.1.20"}}),
       std::nullopt, std::string(kNotOrigin)},
      {"listener settings", with({{"host", "127.0.0.1"}, {"port", 8765}}), std::nullopt,
       "http://127.0.0.1:8765"},
      {"listener on every address", with({{"host", "0.0.0.0"}}), std::nullopt,
       "Configura publicBaseUrl con la IP LAN del servidor para crear QR"},
      {"listener on IPv6 loopback", with({{"host", "::1"}}), std::nullopt, std::string(kNotOrigin)},
  };
  sessions::Store& store = make_store();
  for (const Case& c : cases) {
    // The configuration is replaced as a whole before the case is merged in, so no key is left
    // over from the previous case.
    store.update_config([&](json::Value& config) {
      config = {{"dataDir", store.data.string()}, {"host", "127.0.0.1"}, {"port", 8765}};
      config.update(c.config);
    });
    // A service of its own takes the LAN address from the case, so the result does not depend on
    // the network of the computer running the test.
    ClipService service(store, [&] { return c.lan; });
    std::string answer;
    try {
      answer = service.base();
    } catch (const ApiError& error) {
      // An address and a refusal's message share one variable, so a case that fails or succeeds
      // unexpectedly shows up in the comparison below.
      EXPECT_EQ(error.status(), 422) << c.name;
      answer = error.message();
    }
    EXPECT_EQ(answer, c.expected) << c.name;
  }
}

TEST_F(ShareLinksTest, ShareHandsBackTheValidLink) {
  sessions::Store& store = make_store();
  const std::string sid = add_session(store, false);
  const std::string cid = add_clip(store, sid, 10.0, 17.46, "ready");

  const json::Value first = store.clips->share("clip", cid);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // The comparison is made on a list, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "qr", "qrPath", "expires", "localOnly"}));
  const std::string token = token_of(first);
  // 32 characters from an alphabet of 64 carry 32 × 6 = 192 bits, and none of them needs escaping
  // in an address.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(
      token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(first.at("url"), "http://127.0.0.1:8765/s/" + token);
  EXPECT_EQ(first.at("qr"), "http://127.0.0.1:8765/s/" + token + "/qr.svg");
  EXPECT_EQ(first.at("qrPath"), "/s/" + token + "/qr.svg");
  EXPECT_TRUE(first.at("localOnly").get<bool>());
  // make_store() sets no shareHours, so this is the default of 24 hours. The 5 seconds allow for
  // the time the test takes.
  EXPECT_NEAR(first.at("expires").get<double>() - unix_now(), 24 * 3600, 5);

  // The whole answer is compared, including the expiry, so sharing again does not prolong the
  // link.
  EXPECT_EQ(store.clips->share("clip", cid), first);
  EXPECT_EQ(share_rows(store), 1u);
  // A session link is a link of its own.
  EXPECT_NE(store.clips->share("session", sid).at("url"), first.at("url"));
  EXPECT_EQ(share_rows(store), 2u);
}

TEST_F(ShareLinksTest, ExpiredAndRevokedLinksNoLongerResolve) {
  // With zero hours a link has expired by the time it is used, which spares the test any waiting.
  sessions::Store& store = make_store({{"shareHours", 0}});
  const std::string sid = add_session(store, false);

  const json::Value expired = store.clips->share("session", sid);
  EXPECT_THROW(store.clips->resolve(token_of(expired)), ApiError);
  // The expired link is not handed back. Its row remains next to the new one, which gives two
  // rows.
  const json::Value renewed = store.clips->share("session", sid);
  EXPECT_NE(renewed.at("url"), expired.at("url"));
  EXPECT_EQ(share_rows(store), 2u);

  // Half an hour is 0.5 × 3600 = 1800 seconds. The setting is read when a link is made, so the
  // running Store follows the change.
  store.update_config([](json::Value& config) { config["shareHours"] = 0.5; });
  const json::Value valid = store.clips->share("session", sid);
  EXPECT_NEAR(valid.at("expires").get<double>() - unix_now(), 1800, 5);
  const std::string token = token_of(valid);
  // A valid link to a session without clips resolves to an empty list and is not refused.
  EXPECT_EQ(store.clips->resolve(token).clips, json::Value::array());

  std::string other_case = token;
  // Swaps the case of the letters and leaves digits, hyphens and underscores as they are, so the
  // lookup must tell upper from lower case.
  for (char& c : other_case) c = std::isupper(c) ? std::tolower(c) : std::toupper(c);
  for (const std::string& wrong : {other_case, std::string("nunca-emitido")}) {
    try {
      store.clips->resolve(wrong);
      ADD_FAILURE() << wrong;
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 404);
      EXPECT_EQ(error.message(), "Enlace vencido o no disponible");
    }
  }

  store.db([&](sqlite::Connection& db) { db.execute("UPDATE shares SET revoked=1"); });
  EXPECT_THROW(store.clips->resolve(token), ApiError);
  // A revoked link is not handed back either, so sharing again makes another one.
  EXPECT_NE(store.clips->share("session", sid).at("url"), valid.at("url"));
}

TEST_F(ShareLinksTest, ABadShareHoursOnlyStopsNewLinks) {
  sessions::Store& store = make_store();
  const std::string sid = add_session(store, false);
  const std::string cid = add_clip(store, sid, 0, 10, "ready");
  const json::Value issued = store.clips->share("clip", cid);

  // A text where a number of hours belongs. The calls below show the order inside share(): the
  // clip and an existing link are looked up before the hours are read.
  store.update_config([](json::Value& config) { config["shareHours"] = "veinticuatro"; });
  // The link already issued still comes back, and a missing clip is still
  // refused as such.
  EXPECT_EQ(store.clips->share("clip", cid), issued);
  try {
    store.clips->share("clip", "no-existe");
    ADD_FAILURE();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.message(), "Clip no disponible");
  }
  // Only a link that needs making reads the value.
  EXPECT_THROW(store.clips->share("session", sid), TypeError);
  // The attempt that threw left no row behind.
  EXPECT_EQ(share_rows(store), 1u);
}

TEST_F(ShareLinksTest, LinksOpenOnlyReadyClips) {
  sessions::Store& store = make_store();
  const std::string sid = add_session(store, false);
  const std::string first = add_clip(store, sid, 0, 15, "ready");
  const std::string second = add_clip(store, sid, 20, 30, "ready");
  const std::string exporting = add_clip(store, sid, 30, 40, "exporting");
  const std::string failed = add_clip(store, sid, 40, 50, "failed");
  const std::string broadcast = add_clip(store, sid, 50, 60, "ready", true);

  // The broadcast clip is ready and is refused all the same, with the answer that an unknown id
  // gets.
  for (const std::string& refused : {exporting, failed, broadcast, std::string("no-existe")}) {
    try {
      store.clips->share("clip", refused);
      ADD_FAILURE() << refused;
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 404);
      EXPECT_EQ(error.message(), "Clip no disponible");
    }
  }
  try {
    store.clips->share("session", "0123456789abcdef0123456789abcdef");
    ADD_FAILURE();
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 404);
    EXPECT_EQ(error.message(), "Sesión no encontrada");
  }

  const clips::ResolvedLink session =
      store.clips->resolve(token_of(store.clips->share("session", sid)));
  EXPECT_EQ(session.link.at("kind"), "session");
  EXPECT_EQ(session.link.at("target"), sid);
  // Stops the test here on a wrong count, because the two elements are read next.
  ASSERT_EQ(session.clips.size(), 2u);
  EXPECT_EQ(session.clips[0].at("id"), first);
  // The clips come in the order they were created, which is also their order in the session.
  EXPECT_EQ(session.clips[1].at("id"), second);

  // A clip link whose clip expired since resolves to an empty list.
  const std::string token = token_of(store.clips->share("clip", second));
  EXPECT_EQ(store.clips->resolve(token).clips.size(), 1u);
  // The link itself stays valid. The status is looked up when the link is resolved, so a clip that
  // expires later drops out of the list.
  store.db([&](sqlite::Connection& db) {
    db.execute("UPDATE clips SET status='expired' WHERE id=?", second);
  });
  EXPECT_EQ(store.clips->resolve(token).clips, json::Value::array());
}

}  // namespace
}  // namespace zivora::testing
