// The appearance settings through the table server: read and saved by the
// local panel's desktop routes with a revision guard, read by paired
// screens, and the standby theme answered to anyone.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "assembly/sessions/store.h"
#include "common/json.h"
#include "support/temp_dir.h"
#include "support/update_pending.h"
#include "table/discovery/desktop_access.h"
#include "table_api/table_fixture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using json::Value;

constexpr const char* kChanged = "El diseño cambió. Recarga la configuración e inténtalo de nuevo.";
constexpr const char* kChoose = "Elige un diseño de inicio y uno de marcador";
const Value kDefaults = {{"configured", false},
                         {"standbyTheme", "technology"},
                         {"defaultScoreLayout", "video"},
                         {"revision", 0}};

class AppearanceTest : public ::testing::Test {
 protected:
  AppearanceTest()
      : table({{"desktopMode", true}, {"tableName", "Mesa 1"}}),
        path(table.dir().path() / "config.json") {
    write_file(config_path(), "{}");
    table.store().update_config(
        [&](Value& config) { config["_configPath"] = config_path().string(); });
  }

  const fs::path& config_path() const { return path; }
  // The file as written (its keys sorted), compared without their order.
  nlohmann::json file() const { return nlohmann::json::parse(read_file(config_path())); }

  RawAnswer get_appearance() {
    return table.send({.target = "/api/v1/desktop/appearance", .headers = table.bearer()});
  }
  RawAnswer save(const Value& body) {
    return table.send({.method = "POST",
                       .target = "/api/v1/desktop/appearance",
                       .headers = table.bearer(),
                       .body = body.dump()});
  }
  // A paired screen's credential: the local monitor's, which needs no code.
  std::string screen_credential() {
    const std::string token = table.store().desktop->issue();
    const RawAnswer connected = table.send({.method = "POST",
                                            .target = "/api/v1/device/local",
                                            .headers = {{"X-Rur-Device", "1"}},
                                            .body = Value{{"token", token}}.dump()});
    EXPECT_EQ(connected.status, 200) << connected.body;
    const std::string cookie = connected.headers.value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  TableFixture table;
  const fs::path path;
};

TEST_F(AppearanceTest, DefaultsUntilTheFirstSaveAndTheThemeForAnyone) {
  const RawAnswer status = get_appearance();
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, json::answer_text(kDefaults));

  // From another computer of the venue and without any credential.
  const RawAnswer theme =
      table.send({.target = "/api/v1/theme?v=1", .host = "192.168.1.20:8765", .from = "127.0.0.2"});
  EXPECT_EQ(theme.status, 200);
  EXPECT_EQ(theme.body, R"({"theme": "technology", "version": "0.17.6-rc.1"})");
  // Only GET is the theme answer; the rest meets the administration.
  EXPECT_EQ(table.send({.method = "HEAD", .target = "/api/v1/theme"}).status, 401);
  EXPECT_EQ(table.send({.method = "POST", .target = "/api/v1/theme", .body = "{}"}).status, 401);
}

TEST_F(AppearanceTest, ASaveNeedsTheCurrentRevisionAndWritesTheWholeConfiguration) {
  const Value body = {{"standbyTheme", "purple"}, {"defaultScoreLayout", "board"}, {"revision", 0}};
  const Value saved = {{"configured", true},
                       {"standbyTheme", "purple"},
                       {"defaultScoreLayout", "board"},
                       {"revision", 1}};
  const RawAnswer first = save(body);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, json::answer_text(saved));
  EXPECT_EQ(get_appearance().json(), saved);

  // The file holds what the server had in memory, without its own keys.
  const nlohmann::json written = file();
  EXPECT_EQ(written.at("appearance"), nlohmann::json(saved));
  EXPECT_EQ(written.at("tableName"), "Mesa 1");
  EXPECT_EQ(written.at("apiToken"), TableFixture::kToken);
  for (const auto& [key, value] : written.items()) EXPECT_FALSE(key.starts_with("_")) << key;

  // A tab that loaded revision 0 is stale now.
  const RawAnswer again = save(body);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json().at("error"), kChanged);
  EXPECT_EQ(file(), written);

  const RawAnswer theme = table.send({.target = "/api/v1/theme"});
  EXPECT_EQ(theme.json().at("theme"), "purple");

  // Paired screens read the whole settings with their own credential.
  EXPECT_EQ(table.send({.target = "/api/v1/device/appearance"}).status, 401);
  const RawAnswer screen = table.send(
      {.target = "/api/v1/device/appearance", .headers = {{"Cookie", screen_credential()}}});
  EXPECT_EQ(screen.status, 200);
  EXPECT_EQ(screen.json(), saved);

  const Value next = {{"standbyTheme", "club"}, {"defaultScoreLayout", "video"}, {"revision", 1}};
  EXPECT_EQ(save(next).json().at("revision"), 2);
}

TEST_F(AppearanceTest, RefusalsComeInOrderAndChangeNothing) {
  const Value valid = {{"standbyTheme", "modern"}, {"defaultScoreLayout", "featured"}};
  struct Case {
    const char* name;
    Value body;
    bool update_pending;
    bool without_file;
    int status;
    const char* error;
  };
  auto with = [&](const char* key, const Value& value) {
    Value body = valid;
    body["revision"] = 0;
    if (value.is_discarded()) {
      body.erase(key);
    } else {
      body[key] = value;
    }
    return body;
  };
  const Value absent = Value(Value::value_t::discarded);
  const std::vector<Case> cases = {
      {"a theme in capitals", with("standbyTheme", "Purple"), false, false, 422, kChoose},
      {"a theme with a space", with("standbyTheme", "club "), false, false, 422, kChoose},
      {"no layout", with("defaultScoreLayout", absent), false, false, 422, kChoose},
      {"a layout as a number", with("defaultScoreLayout", 1), false, false, 422, kChoose},
      {"the input before the update", with("standbyTheme", "x"), true, false, 422, kChoose},
      {"revision true", with("revision", true), false, false, 409, kChanged},
      {"revision 0.0", with("revision", 0.0), false, false, 409, kChanged},
      {"revision \"0\"", with("revision", "0"), false, false, 409, kChanged},
      {"revision null", with("revision", nullptr), false, false, 409, kChanged},
      {"no revision", with("revision", absent), false, false, 409, kChanged},
      {"another revision", with("revision", 1), false, false, 409, kChanged},
      {"an update pending", with("revision", 5), true, false, 409,
       "Espera a que termine la actualización"},
      {"no configuration file", with("revision", 0), false, true, 409,
       "Este servicio no tiene configuración editable"},
  };
  const Value before = table.store().config()->at("_configPath");
  for (const Case& c : cases) {
    set_update_pending(table.store(), c.update_pending);
    table.store().update_config([&](Value& config) {
      if (c.without_file) {
        config.erase("_configPath");
      } else {
        config["_configPath"] = before;
      }
    });
    const RawAnswer answer = save(c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.json().at("error"), c.error) << c.name;
    EXPECT_EQ(read_file(config_path()), "{}") << c.name;
    EXPECT_FALSE(table.store().config()->contains("appearance")) << c.name;
  }
}

TEST_F(AppearanceTest, AFailedWriteKeepsTheSettingsInMemory) {
  // A folder where the file should be: the write cannot replace it.
  const fs::path folder = table.dir().path() / "folder.json";
  fs::create_directories(folder);
  table.store().update_config([&](Value& config) { config["_configPath"] = folder.string(); });
  const RawAnswer answer =
      save({{"standbyTheme", "club"}, {"defaultScoreLayout", "video"}, {"revision", 0}});
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(get_appearance().json(), kDefaults);
}

TEST_F(AppearanceTest, StoredValuesOutsideTheListsReadAsTheFallbacks) {
  struct Case {
    Value stored;
    Value read;
  };
  const std::vector<Case> cases = {
      {{{"configured", true},
        {"standbyTheme", "Purple"},
        {"defaultScoreLayout", "board"},
        {"revision", 4}},
       {{"configured", true},
        {"standbyTheme", "technology"},
        {"defaultScoreLayout", "board"},
        {"revision", 4}}},
      {{{"configured", 1}, {"standbyTheme", "club"}, {"defaultScoreLayout", "grid"}},
       {{"configured", false},
        {"standbyTheme", "club"},
        {"defaultScoreLayout", "video"},
        {"revision", 0}}},
      {{{"configured", "true"}, {"standbyTheme", "neon"}, {"revision", 2}},
       {{"configured", false},
        {"standbyTheme", "technology"},
        {"defaultScoreLayout", "video"},
        {"revision", 2}}},
      // A hand-edited file never locks the administrator out.
      {{{"configured", true}, {"standbyTheme", "modern"}, {"revision", "3"}},
       {{"configured", true},
        {"standbyTheme", "modern"},
        {"defaultScoreLayout", "video"},
        {"revision", 0}}},
      {{{"revision", -2}}, kDefaults},
      {{{"revision", 2.0}}, kDefaults},
      {"purple", kDefaults},
  };
  for (const Case& c : cases) {
    table.store().update_config([&](Value& config) { config["appearance"] = c.stored; });
    EXPECT_EQ(get_appearance().json(), c.read) << c.stored.dump();
  }
  // The revision read is the one a save must send back.
  const RawAnswer saved =
      save({{"standbyTheme", "club"}, {"defaultScoreLayout", "board"}, {"revision", 0}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json().at("revision"), 1);
}

TEST_F(AppearanceTest, OfTwoSavesFromTheSameRevisionOnlyOneWins) {
  constexpr int kTabs = 6;
  std::atomic<int> saved{0};
  std::atomic<int> stale{0};
  std::vector<std::thread> tabs;
  for (int i = 0; i < kTabs; ++i) {
    tabs.emplace_back([&, i] {
      const RawAnswer answer = save({{"standbyTheme", i % 2 ? "club" : "modern"},
                                     {"defaultScoreLayout", "featured"},
                                     {"revision", 0}});
      if (answer.status == 200) ++saved;
      if (answer.status == 409) ++stale;
    });
  }
  for (std::thread& tab : tabs) tab.join();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(stale, kTabs - 1);
  EXPECT_EQ(file().at("appearance").at("revision"), 1);
  EXPECT_EQ(nlohmann::json(get_appearance().json()), file().at("appearance"));
}

TEST_F(AppearanceTest, TheRoutesBelongToThisComputerInDesktopMode) {
  const RawAnswer lan = table.send(
      {.target = "/api/v1/desktop/appearance", .headers = table.bearer(), .from = "127.0.0.2"});
  EXPECT_EQ(lan.status, 403);
  EXPECT_EQ(lan.json().at("error"), "Solo disponible en la mini PC local");
  table.store().update_config([](Value& config) { config["desktopMode"] = false; });
  EXPECT_EQ(get_appearance().status, 403);
  EXPECT_EQ(
      save({{"standbyTheme", "club"}, {"defaultScoreLayout", "board"}, {"revision", 0}}).status,
      403);
  EXPECT_EQ(read_file(config_path()), "{}");
}

}  // namespace
}  // namespace zivora::testing
