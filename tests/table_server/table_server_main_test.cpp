// The start-up's own decisions: options, the first configuration and the
// banner.
#include "services/table/table_server/table_server_main.h"

#include <gtest/gtest.h>

#include "base/program/config.h"
#include "common/exit_request.h"
#include "support/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zivora::ExitRequest;
using zivora::json::Value;
using zivora::table_server::banner;
using zivora::table_server::parse_options;
using zivora::table_server::write_first_config;
using zivora::testing::read_file;
using zivora::testing::TempDir;
using zivora::testing::write_file;

TEST(Options, AcceptsOnlyConfigListCamerasAndEvaluateEncoders) {
  const auto both = parse_options({"prog", "--list-cameras", "--config", "/tmp/a.json"});
  EXPECT_TRUE(both.list_cameras);
  EXPECT_FALSE(both.evaluate_encoders);
  EXPECT_TRUE(parse_options({"prog", "--evaluate-encoders"}).evaluate_encoders);
  // The path may follow as its own argument or after "=", as the next line shows.
  EXPECT_EQ(both.config, fs::path("/tmp/a.json"));
  EXPECT_EQ(parse_options({"prog", "--config=/tmp/b.json"}).config, fs::path("/tmp/b.json"));
  // The first element is the program's name and is skipped; otherwise it would be refused as
  // "extra" is below.
  const auto none = parse_options({"prog"});
  EXPECT_FALSE(none.list_cameras);
  // Without --config the path stays unset, so the caller can tell it from a path that was given.
  EXPECT_FALSE(none.config);

  // The message names the first argument that is not accepted: for "--port 1" it is the option,
  // not its value.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"prog", "--port", "1"}, "Opción desconocida: --port (--help muestra las opciones)"},
      {{"prog", "--config"}, "Falta el valor de --config"},
      {{"prog", "extra"}, "Opción desconocida: extra (--help muestra las opciones)"},
  };
  for (const auto& [arguments, says] : refused) {
    try {
      parse_options(arguments);
      // Reached only if parse_options did not throw; it records the failure and lets the other
      // cases run.
      ADD_FAILURE() << "accepted " << arguments.back();
    } catch (const ExitRequest& exit) {
      EXPECT_EQ(exit.exit_status(), 2);
      EXPECT_EQ(exit.message(), says);
      EXPECT_FALSE(exit.reported());
    }
  }
}

TEST(FirstConfig, CopiesTheExampleWithAFreshTokenInItsPlace) {
  TempDir dir;
  struct Case {
    std::string example;
    std::vector<std::string> keys;
    std::string escaped;  // how a non-ASCII value must read in the file
  };
  const Case cases[] = {
      {R"({"host": "127.0.0.1", "apiToken": "SUSTITUYE-CON-SECRETO-FIRME", "tableName": "Mesa Ñandú"})",
       {"host", "apiToken", "tableName"},
       "\\u00d1and\\u00fa"},
      {R"({"port": 8765, "source": "testsrc"})", {"port", "source", "apiToken"}, ""},
  };
  std::string previous_token;
  for (const Case& c : cases) {
    const fs::path example = dir / "config.example.json";
    const fs::path config = dir / "config.json";
    write_file(example, c.example);
    // Removes the previous round's file, so each case starts with no configuration, as a first
    // start does.
    fs::remove(config);
    write_first_config(config, example);

    EXPECT_EQ(read_file(example), c.example);
    const std::string text = read_file(config);
    // Indented by two, every character outside ASCII escaped.
    EXPECT_TRUE(text.starts_with("{\n  \"")) << text;
    // unsigned char matters: as a signed char, a byte such as 0xC3 would be negative and pass the
    // comparison.
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << text;
    EXPECT_NE(text.find(c.escaped), std::string::npos) << text;
    const Value written = Value::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    // The order is compared too, so the keys must be written in the example's order and not
    // sorted.
    EXPECT_EQ(keys, c.keys);
    const std::string token = written.at("apiToken").get<std::string>();
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // In the second round this compares with the first token, so a token that never changed would
    // fail.
    EXPECT_NE(token, previous_token);
    previous_token = token;
    EXPECT_NO_THROW(zivora::program::check_api_token(written));
  }
}

TEST(FirstConfig, FailsWithoutExampleOrWritableFolder) {
  TempDir dir;
  EXPECT_ANY_THROW(write_first_config(dir / "config.json", dir / "missing.json"));
  write_file(dir / "example.json", R"({"host": "127.0.0.1"})");
  // The folder for the new file does not exist; the call has to fail and not create it.
  EXPECT_ANY_THROW(write_first_config(dir / "no-folder" / "config.json", dir / "example.json"));
  EXPECT_FALSE(fs::exists(dir / "no-folder"));
  // Valid JSON, but a list has no keys, so there is no place for a token.
  write_file(dir / "list.json", "[1]");
  EXPECT_ANY_THROW(write_first_config(dir / "config.json", dir / "list.json"));
  // Neither failed attempt at this path may leave a file behind, since a later start could take it
  // for a finished configuration.
  EXPECT_FALSE(fs::exists(dir / "config.json"));
}

TEST(Banner, NamesTheAddressAndWhetherTheCameraIsReal) {
  const std::pair<Value, std::string> cases[] = {
      {{{"host", "127.0.0.1"}, {"source", "testsrc"}},
       "Korvane Zivora Z9Q: http://127.0.0.1:8765 · DEMOSTRACIÓN"},
      {{{"host", "127.0.0.1"}}, "Korvane Zivora Z9Q: http://127.0.0.1:8765 · DEMOSTRACIÓN"},
      {{{"host", "0.0.0.0"}, {"source", "usb:HD Webcam"}},
       "Korvane Zivora Z9Q: http://0.0.0.0:8765 · CÁMARA"},
      {{{"host", "127.0.0.1"}, {"source", "rtsp://cam/stream"}},
       "Korvane Zivora Z9Q: http://127.0.0.1:8765 · CÁMARA"},
  };
  for (const auto& [config, expected] : cases) EXPECT_EQ(banner(config, 8765), expected);
}

}  // namespace
