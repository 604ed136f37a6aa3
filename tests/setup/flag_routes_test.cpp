// The table server answers the player flag assets to anyone, by GET and
// HEAD, and nothing else of the web folder through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "table_api/table_fixture.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;

class FlagRoutesTest : public ::testing::Test {
 protected:
  FlagRoutesTest() {
    const fs::path shipped = fs::path(ZIVORA_TEST_SOURCE_DIR) / "web";
    for (const char* name : {"countries.json", "countries.js", "player-flags.js",
                             "player-flags.css", "flags/ar.svg", "flags/gb-eng.svg"}) {
      write_file(web() / name, read_file(shipped / name));
    }
  }
  fs::path web() const { return table.root() / "web"; }

  TableFixture table;
};

TEST_F(FlagRoutesTest, AssetsAreServedWithTheirTypes) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  };
  const Case cases[] = {
      {"/countries.js", "countries.js", "text/javascript"},
      {"/player-flags.js", "player-flags.js", "text/javascript"},
      {"/player-flags.css", "player-flags.css", "text/css"},
      {"/flags/ar.svg", "flags/ar.svg", "image/svg+xml"},
      {"/flags/gb-eng.svg", "flags/gb-eng.svg", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    // From another computer of the venue, without any credential.
    RawAnswer answer = table.send({.target = c.path, .host = "192.168.1.20:8765"});
    EXPECT_EQ(answer.status, 200) << c.path;
    EXPECT_EQ(answer.headers.value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(answer.headers.value("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(answer.body, read_file(web() / c.file)) << c.path;

    RawAnswer head = table.send({.method = "HEAD", .target = c.path});
    EXPECT_EQ(head.status, 200) << c.path;
    EXPECT_EQ(head.headers.value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(head.headers.value("Content-Length"), std::to_string(answer.body.size())) << c.path;
    EXPECT_EQ(head.body, "") << c.path;
  }
}

TEST_F(FlagRoutesTest, NothingElseOfTheWebFolderIsReachable) {
  write_file(web() / "flags" / "xx.svg", "<svg/>");
  // Each goes on to the administration routes, like any unknown path.
  for (const char* path : {"/countries.json", "/flags/xx.svg", "/flags/AR.svg", "/flags/ar.SVG",
                           "/flags/../countries.json", "/flags/%2e%2e/countries.json",
                           "/flags/ar.svg/", "/web/countries.js", "/flags/countries.json"}) {
    EXPECT_EQ(table.send({.target = path}).status, 401) << path;
    RawAnswer administrator = table.send({.target = path, .headers = table.bearer()});
    EXPECT_EQ(administrator.status, 404) << path;
  }
  // A query is not part of the path.
  RawAnswer query = table.send({.target = "/flags/ar.svg?v=2"});
  EXPECT_EQ(query.status, 200);
  EXPECT_EQ(query.headers.value("Content-Type"), "image/svg+xml");
  // Only GET and HEAD read them.
  RawAnswer post = table.send({.method = "POST", .target = "/flags/ar.svg", .body = "{}"});
  EXPECT_EQ(post.status, 401);
}

TEST_F(FlagRoutesTest, AMissingOrBrokenFileIsTheInstallationsFault) {
  // Listed, but its image is not installed.
  write_file(web() / "countries.json", R"([{"code": "ar"}, {"code": "es"}])");
  RawAnswer missing = table.send({.target = "/flags/es.svg"});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json().at("error"), "Error interno del servidor");

  TableFixture broken;
  write_file(broken.root() / "web" / "countries.json", "[{\"code\": ");
  write_file(broken.root() / "web" / "player-flags.css", ".player-flag {}");
  write_file(broken.root() / "web" / "flags" / "ar.svg", "<svg/>");
  EXPECT_EQ(broken.send({.target = "/flags/ar.svg"}).status, 500);
  // The rest of the server does not depend on the country file.
  EXPECT_EQ(broken.send({.target = "/player-flags.css"}).status, 200);
  EXPECT_EQ(broken.send({.target = "/api/v1/health", .headers = broken.bearer()}).status, 200);
}

}  // namespace
}  // namespace zivora::testing
