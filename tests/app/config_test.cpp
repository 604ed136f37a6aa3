/*
 * Tests how the program finds, loads and checks its configuration, mostly with tables of inputs
 * and the exact result or Spanish refusal expected for each. The fixture gives every test a
 * temporary folder and settles the program again, because the settled program decides what ROOT()
 * returns. The environment and the current folder belong to the whole process too, so the tests
 * that change the current folder put it back. Refusals are caught as ConfigRefusal and compared
 * word for word, so a changed message must be changed here as well.
 */
#include "base/program/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/program/program_paths.h"
#include "support/temp_dir.h"

namespace zivora::program {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class ConfigTest : public ::testing::Test {
 protected:
  // Runs before each test because some tests settle another program; when they share a process,
  // this puts the test program back.
  void SetUp() override { settle_program(fs::read_symlink("/proc/self/exe").string(), true); }
  TempDir dir;
};

TEST_F(ConfigTest, ConfigOptionFormsAndFallback) {
  // The fallback path is built from this variable, so it must be set before default_config is
  // called; the last argument replaces a value already there.
  setenv("LOCALAPPDATA", dir.path().c_str(), 1);
  const fs::path fallback = dir.path() / "KorvaneZivoraZ9Q" / "config.json";
  struct Case {
    std::vector<std::string> arguments;
    fs::path expected;
  };
  // The value is everything after the first equals sign, so "--config=x=y.json" gives "x=y.json".
  // The word after a bare --config is taken even if it starts with dashes, and an equals form
  // written first wins over a later separate one. An option with nothing after it, or one that
  // merely begins with the same letters, gives the fallback.
  const std::vector<Case> cases = {
      {{"prog", "--config", "a.json"}, "a.json"},
      {{"prog", "--config=a.json"}, "a.json"},
      {{"prog", "--config=x=y.json"}, "x=y.json"},
      {{"prog", "--config", "--odd.json"}, "--odd.json"},
      {{"prog", "--config=first.json", "--config", "second.json"}, "first.json"},
      {{"prog", "--config"}, fallback},
      {{"prog", "--configured.json"}, fallback},
      {{"prog"}, fallback},
  };
  for (const Case& c : cases)
    EXPECT_EQ(default_config(c.arguments), c.expected) << c.arguments.back();
}

TEST_F(ConfigTest, DevelopmentRunUsesLocalConfigInRoot) {
  // With false the program counts as a development run: ROOT() becomes the source folder and the
  // configuration is looked for there, not under LOCALAPPDATA.
  settle_program("prog", false);
  EXPECT_EQ(default_config({"prog"}), ROOT() / "config.local.json");
  EXPECT_EQ(ROOT(), fs::path(ZIVORA_SOURCE_DIR));
}

// The steps build on one another in the same folder: no profile gives the current name, a
// configuration in the pilot folder alone gives the pilot, and one in both is refused.
TEST_F(ConfigTest, StateRootChoice) {
  const fs::path current = dir.path() / "KorvaneZivoraZ9Q";
  const fs::path pilot = dir.path() / "KorvaneZivoraZ9QFieldPilot";
  EXPECT_EQ(select_state_root(dir.path().string()), current);
  EXPECT_FALSE(fs::exists(current)) << "choosing must not create the folder";

  fs::create_directories(current / "config.json");  // a folder does not count
  write_file(pilot / "config.json", "{}");
  EXPECT_EQ(select_state_root(dir.path().string()), pilot);

  // The folder of this name must go before a file can take its place; from here on both profiles
  // hold a real configuration.
  fs::remove(current / "config.json");
  write_file(current / "config.json", "{}");
  // A try block rather than a bare throw check, so that the message itself can be compared.
  try {
    select_state_root(dir.path().string());
    FAIL() << "two profiles must be refused";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), kTwoProfilesRefusal);
  }
  // A refusal must leave both profiles as they were, with neither merged, moved nor emptied.
  EXPECT_EQ(testing::read_file(pilot / "config.json"), "{}");
  EXPECT_EQ(testing::read_file(current / "config.json"), "{}");
}

TEST_F(ConfigTest, LoadsWithDerivedKeys) {
  const fs::path folder = dir.path() / "state";
  // The first three bytes are the UTF-8 byte-order mark, which load_config must accept at the
  // start of a file. The hexadecimal escape ends at the brace, as a brace is not a hexadecimal
  // digit.
  write_file(folder / "config.json", "\xEF\xBB\xBF{\"tableId\": \"mesa-01\", \"ffmpeg\": \"/x\"}");
  const fs::path previous = fs::current_path();
  // A relative path is loaded on purpose, to show that the derived paths come out absolute. The
  // old folder is restored before the checks.
  fs::current_path(dir.path());
  const json::Value config = load_config("state/config.json");
  fs::current_path(previous);

  EXPECT_EQ(config["tableId"], "mesa-01");
  // With no dataDir in the file, it becomes "data" beside the configuration. Both sides are
  // compared in canonical form, since the temporary folder may be reached through a link.
  EXPECT_EQ(config["dataDir"], (fs::canonical(folder) / "data").string());
  EXPECT_EQ(config["_configPath"], fs::canonical(folder / "config.json").string());
  EXPECT_EQ(config["ffmpeg"], "/x") << "no bundled ffmpeg beside the test program";
  // Two members from the file and two derived ones, dataDir and _configPath; a further member
  // added on loading would fail here.
  EXPECT_EQ(config.size(), 4u);
}

// A relative dataDir starts from the configuration's folder, not the current one, and its dots are
// resolved: "../sibling" seen from "state" gives "sibling" next to it. An absolute path stays as
// written.
TEST_F(ConfigTest, DataDirForms) {
  const fs::path folder = fs::canonical(dir.path());
  struct Case {
    std::string data_dir_json;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"\"media\"", folder / "state" / "media"},
      {"\"../sibling\"", folder / "sibling"},
      {"\"" + (folder / "elsewhere").string() + "\"", folder / "elsewhere"},
  };
  for (const Case& c : cases) {
    // The same file is rewritten for each case, so load_config has to read it afresh every time.
    write_file(folder / "state" / "config.json", "{\"dataDir\": " + c.data_dir_json + "}");
    EXPECT_EQ(load_config(folder / "state" / "config.json")["dataDir"], c.expected.string());
  }
}

TEST_F(ConfigTest, BundledFfmpegReplacesTheFileValue) {
  // A program folder of the test's own: the other tests, running at the
  // same time, must not see this ffmpeg beside the test program.
  write_file(dir / "program" / "prog", "");
  settle_program((dir / "program" / "prog").string(), true);
  // Taken after settle_program, because ROOT() depends on the program settled; the file must also
  // exist before load_config looks for it.
  const fs::path bundled = ROOT() / "ffmpeg";
  write_file(bundled, "");
  write_file(dir / "config.json", "{\"ffmpeg\": \"/usr/bin/ffmpeg\"}");
  const json::Value config = load_config(dir / "config.json");
  EXPECT_EQ(config["ffmpeg"], bundled.string());
}

// A data folder still to make is judged by the nearest folder on its way,
// a relative one (the Center's --data-dir) too.
TEST_F(ConfigTest, ADataFolderToMakeIsJudgedByTheFolderOnItsWay) {
  // A plain file where a folder is needed: nothing can be created below it, whereas "centro" is
  // simply not there yet.
  write_file(dir / "plain", "");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // The second argument is the name of the folder for people, and it reappears in the refusal
  // below together with the path as it was given.
  EXPECT_NO_THROW(check_data_folder("centro/datos", "la carpeta de datos del Centro"));
  try {
    check_data_folder("plain/datos", "la carpeta de datos del Centro");
    ADD_FAILURE() << "a folder under a file was accepted";
  } catch (const ConfigRefusal& refusal) {
    EXPECT_STREQ(refusal.what(), "No se puede crear la carpeta de datos del Centro plain/datos");
  }
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(dir / "centro")) << "judging makes nothing";
}

// Each refusal is the venue's to mend, in Spanish, naming the file.
TEST_F(ConfigTest, RefusesBrokenFilesInOneSpanishLine) {
  // Most refusals name the resolved path, so the expected texts start from the canonical folder.
  // The one for a missing file repeats the path as it was passed.
  const std::string folder = fs::canonical(dir.path()).string();
  write_file(dir / "array.json", "[1]");
  write_file(dir / "broken.json", "{\"a\":");
  write_file(dir / "null-data.json", "{\"dataDir\": null}");
  // The byte F1 is an accented letter in Latin-1, but in UTF-8 it opens a four-byte sequence,
  // which the quote after it breaks.
  write_file(dir / "latin1.json", "{\"tableName\": \"Mesa \xf1\"}");
  // The relative "plain" resolves to the file written next, so the data folder exists but is not a
  // folder. In the case with "plain/mesa" the same file stands in the way of creating one.
  write_file(dir / "data-a-file.json", "{\"dataDir\": \"plain\"}");
  write_file(dir / "plain", "");
  write_file(dir / "data-under-a-file.json", "{\"dataDir\": \"plain/mesa\"}");
  write_file(dir / "bad-port.json", "{\"port\": \"abc\"}");
  fs::create_directory(dir / "folder.json");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing.json", "No existe la configuración " + (dir / "missing.json").string()},
      {"array.json", "La configuración debe ser un objeto JSON"},
      {"broken.json", "La configuración " + folder + "/broken.json no es JSON válido en UTF-8"},
      {"null-data.json", "El valor de dataDir debe ser un texto"},
      {"latin1.json", "La configuración " + folder + "/latin1.json no es JSON válido en UTF-8"},
      {"folder.json", "La configuración " + folder + "/folder.json no es un archivo"},
      {"data-a-file.json", "La carpeta de datos " + folder + "/plain no es una carpeta"},
      {"data-under-a-file.json", "No se puede crear la carpeta de datos " + folder + "/plain/mesa"},
      {"bad-port.json", "El valor de port debe ser un puerto entre 1 y 65535"},
  };
  // Each file must be refused with its own text; one that loads is recorded as a failure and the
  // loop goes on to the rest.
  for (const auto& [file, refusal] : cases) {
    try {
      load_config(dir / file);
      ADD_FAILURE() << file << " was loaded";
    } catch (const ConfigRefusal& error) {
      EXPECT_EQ(error.what(), refusal) << file;
    }
  }
}

// A configuration saved in place, truncated and then written a moment
// later, as an editor saves it: a service that reads it in between reads
// the whole file, never a refusal of what it read half-way.
TEST_F(ConfigTest, AFileSavedInPlaceIsReadWhole) {
  const fs::path path = dir / "config.json";
  const std::string whole = "{\"tableName\": \"Mesa 7\"}";
  // The two states a reader can meet during a save: the emptied file, and its first nine
  // characters, {"tableNa, which are not valid JSON.
  for (const std::string& torn : {std::string(), whole.substr(0, 9)}) {
    write_file(path, torn);
    // The rest arrives after 120 milliseconds, while load_config is normally already reading, so
    // it has to wait and read again for longer than that before it refuses. The thread uses path
    // and whole by reference and must end before they do.
    std::thread saver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      write_file(path, whole);
    });
    std::string read;
    // A refusal is kept as text instead of failing at once, so that the join below is still
    // reached; destroying the thread while joinable would end the test process.
    try {
      read = load_config(path).value("tableName", "");
    } catch (const ConfigRefusal& refusal) {
      read = refusal.what();
    }
    saver.join();
    EXPECT_EQ(read, "Mesa 7") << "torn: '" << torn << "'";
  }
}

TEST(ApiToken, RefusesThePlaceholderAndShortTokens) {
  // The text in capitals has 27 characters, so its length alone would let it through and its value
  // must be what refuses it. With 22 letters and one accented letter there are 24 bytes but only
  // 23 characters, hence the refusal. A number or null gets the same message as a short token.
  const std::pair<json::Value, bool> cases[] = {
      {std::string(24, 'a'), true},
      {std::string(23, 'a'), false},
      {"SUSTITUYE-CON-SECRETO-FIRME", false},
      // Characters, not bytes: 23 letters and one accented letter are 24.
      {std::string(23, 'a') + "ñ", true},
      {std::string(22, 'a') + "ñ", false},
      {24, false},
      {nullptr, false},
  };
  for (const auto& [token, accepted] : cases) {
    try {
      check_api_token({{"apiToken", token}});
      // Reached only when nothing was thrown, so it fails for a token that should have been
      // refused; the handler checks the opposite case.
      EXPECT_TRUE(accepted) << token.dump();
    } catch (const ConfigRefusal& refusal) {
      EXPECT_FALSE(accepted) << token.dump();
      EXPECT_STREQ(refusal.what(), "Configura una apiToken de al menos 24 caracteres");
    }
  }
  // A configuration without the member at all, which the table cannot express because it always
  // writes apiToken.
  EXPECT_THROW(check_api_token(json::Value::object()), ConfigRefusal);
}

TEST(ConfigValues, EveryMemberTheProgramReadsIsCheckedAgainstItsKindAndRange) {
  // The shared end of the port messages; each case puts the member's name in front of it.
  const std::string port = " debe ser un puerto entre 1 y 65535";
  struct Case {
    json::Value config;
    std::string refusal;  // "" when accepted
  };
  // The cases sit on the edges of each range: ports 1 and 65535 pass while 0 and 65536 do not,
  // minimumFreeMB may be 0 but shareHours may not, and 8760 hours pass while 8761 do not.
  // Fractions are refused for ports yet accepted for megabytes, hours and frame rates. A member
  // inside an object is named with its path, as in "appearance.revision". An absent member is no
  // fault, so the empty object passes.
  const std::vector<Case> cases = {
      {json::Value::object(), ""},
      {json::parse_strict(R"({"port": 8765, "replayPort": 8766, "gatewayPort": 8775,
          "discoveryPort": 38768, "transmissionTlsPort": 18867, "minimumFreeMB": 512,
          "shareHours": 24, "usbFrameRate": 30})"),
       ""},
      {{{"port", 1}, {"replayPort", 65535}}, ""},
      {{{"replayPort", 86738}}, "El valor de replayPort" + port},
      {{{"port", 0}}, "El valor de port" + port},
      {{{"port", -8765}}, "El valor de port" + port},
      {{{"port", 8765.5}}, "El valor de port" + port},
      {{{"port", "8765"}}, "El valor de port" + port},
      {{{"port", nullptr}}, "El valor de port" + port},
      {{{"port", true}}, "El valor de port" + port},
      {{{"discoveryPort", 65536}}, "El valor de discoveryPort" + port},
      {{{"transmissionTlsPort", 1e9}}, "El valor de transmissionTlsPort" + port},
      // The table page takes the gateway's port as a number or its text; 0
      // and "" publish none.
      {{{"gatewayPort", "8775"}}, ""},
      {{{"gatewayPort", 0}}, ""},
      {{{"gatewayPort", ""}}, ""},
      {{{"gatewayPort", "86738"}}, "El valor de gatewayPort" + port},
      {{{"gatewayPort", "87a"}}, "El valor de gatewayPort" + port},
      {{{"gatewayPort", 70000}}, "El valor de gatewayPort" + port},
      {{{"minimumFreeMB", 0}}, ""},
      {{{"minimumFreeMB", 0.5}}, ""},
      {{{"minimumFreeMB", -1}},
       "El valor de minimumFreeMB debe ser un número de MB igual o mayor que 0"},
      {{{"minimumFreeMB", "512"}},
       "El valor de minimumFreeMB debe ser un número de MB igual o mayor que 0"},
      {{{"shareHours", 0.5}}, ""},
      {{{"shareHours", 8760}}, ""},
      {{{"shareHours", 0}},
       "El valor de shareHours debe ser un número de horas mayor que 0 y de hasta 8760"},
      {{{"shareHours", 8761}},
       "El valor de shareHours debe ser un número de horas mayor que 0 y de hasta 8760"},
      {{{"shareHours", "24"}},
       "El valor de shareHours debe ser un número de horas mayor que 0 y de hasta 8760"},
      {{{"usbFrameRate", 29.97}}, ""},
      {{{"usbFrameRate", 0}}, "El valor de usbFrameRate debe ser un número entre 1 y 240"},
      {{{"usbFrameRate", 241}}, "El valor de usbFrameRate debe ser un número entre 1 y 240"},
      // A text member takes text, an empty one too; a camera mode without a
      // pixel format, a control mode not chosen yet and no bridge are null.
      {{{"apiToken", ""}}, ""},
      {{{"apiToken", nullptr}}, "El valor de apiToken debe ser un texto"},
      {{{"source", {{"usb", "Camara"}}}}, "El valor de source debe ser un texto"},
      {{{"tableId", true}}, "El valor de tableId debe ser un texto"},
      {{{"usbPixelFormat", nullptr}, {"controlMode", nullptr}, {"bridgeConfig", nullptr}}, ""},
      {{{"controlMode", 1}}, "El valor de controlMode debe ser un texto"},
      {{{"dataDir", nullptr}}, "El valor de dataDir debe ser un texto"},
      // Every other member the program reads, of its own kind: a switch is
      // true, false or null (a text "false" would read as on), the objects
      // and their members as their pages and the updates write them.
      {json::parse_strict(R"({"desktopMode": true, "desktopManagedNetwork": false,
          "desktopConfigured": null, "discoveryEnabled": false, "replayEnabled": true,
          "laboratory": false, "cameraVerifiedAt": 1712345678.25,
          "appearance": {"configured": true, "standbyTheme": "clasico",
                         "defaultScoreLayout": "barra", "revision": 3},
          "updates": {"manifestUrl": "https://x/m.json", "channel": null, "automatic": false}})"),
       ""},
      {{{"desktopMode", "false"}}, "El valor de desktopMode debe ser verdadero o falso"},
      {{{"desktopManagedNetwork", 1}},
       "El valor de desktopManagedNetwork debe ser verdadero o falso"},
      {{{"desktopConfigured", "sí"}}, "El valor de desktopConfigured debe ser verdadero o falso"},
      {{{"discoveryEnabled", json::Value::array()}},
       "El valor de discoveryEnabled debe ser verdadero o falso"},
      {{{"replayEnabled", 0}}, "El valor de replayEnabled debe ser verdadero o falso"},
      {{{"laboratory", "true"}}, "El valor de laboratory debe ser verdadero o falso"},
      {{{"cameraVerifiedAt", "ayer"}},
       "El valor de cameraVerifiedAt debe ser un número de segundos"},
      {{{"appearance", "oscuro"}}, "El valor de appearance debe ser un objeto"},
      {{{"appearance", {{"configured", 1}}}},
       "El valor de appearance.configured debe ser verdadero o falso"},
      {{{"appearance", {{"standbyTheme", 2}}}},
       "El valor de appearance.standbyTheme debe ser un texto"},
      {{{"appearance", {{"defaultScoreLayout", nullptr}}}},
       "El valor de appearance.defaultScoreLayout debe ser un texto"},
      {{{"appearance", {{"revision", -1}}}},
       "El valor de appearance.revision debe ser un número entero igual o mayor que 0"},
      {{{"appearance", {{"revision", "3"}}}},
       "El valor de appearance.revision debe ser un número entero igual o mayor que 0"},
      {{{"updates", json::Value::array()}}, "El valor de updates debe ser un objeto"},
      {{{"updates", {{"manifestUrl", 5}}}}, "El valor de updates.manifestUrl debe ser un texto"},
      {{{"updates", {{"channel", 1}}}}, "El valor de updates.channel debe ser un texto"},
      {{{"updates", {{"automatic", "no"}}}},
       "El valor de updates.automatic debe ser verdadero o falso"},
      // A member the program does not read is left as it is.
      {{{"notas", 5}, {"appearance", {{"otra", 1}}}}, ""},
      // The first key out of range is named.
      {{{"port", 0}, {"shareHours", 0}}, "El valor de port" + port},
  };
  for (const Case& c : cases) {
    try {
      check_config_values(c.config);
      // Comes into play only when the check accepted the configuration, so a case that expects a
      // refusal fails here.
      EXPECT_EQ(c.refusal, "") << c.config.dump();
    } catch (const ConfigRefusal& refusal) {
      // A case marked as accepted fails here if it is refused, since its expected text is empty;
      // the others must match the whole message.
      EXPECT_EQ(refusal.what(), c.refusal) << c.config.dump();
    }
  }
}

}  // namespace
}  // namespace zivora::program
