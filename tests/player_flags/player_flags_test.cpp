// The country list and the flag assets it allows, over a program folder of
// the test's own and over the shipped `web` folder.
#include "shared/player_flags/player_flags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/api_error.h"
#include "platform/errors.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using player_flags::PlayerFlags;

// "ar", "es" and "gb-eng" can have a flag. "Pe" and "UY" are listed in another case than flag
// files use, and "eu-union" and "zz-abcd" are too long for the flag form. Most entries have no
// name, as the code is all these tests need.
constexpr const char* kCountries =
    R"([{"code": "ar", "name": "Argentina"}, {"code": "es"}, {"code": "gb-eng"},
        {"code": "Pe"}, {"code": "eu-union"}, {"code": "zz-abcd"}, {"code": "UY"}])";

class PlayerFlagsTest : public ::testing::Test {
 protected:
  // Runs after `flags` has been built over a folder still without a country file. That works
  // because the list is read at its first use, not in the constructor.
  PlayerFlagsTest() { write_file(dir / "web" / "countries.json", kCountries); }
  fs::path web() const { return dir.path() / "web"; }

  TempDir dir;
  PlayerFlags flags{dir.path()};
};

// No flag, script or style file is written here, yet the allowed paths are answered: flag_asset()
// decides by the path and the country list and does not look for the file.
TEST_F(PlayerFlagsTest, FlagAssetAllowsOnlyItsOwnFiles) {
  struct Case {
    std::string path;
    fs::path file;  // empty: refused
    const char* type;
  };
  // Paths must match to the letter, with no decoding, folding of case or tidying of slashes, so
  // "%61r" is not "ar". The length 14 in the case with a zero byte keeps that byte and the ".svg"
  // behind it; without it the text would end at "/flags/ar".
  const std::vector<Case> cases = {
      {"/countries.js", web() / "countries.js", "text/javascript"},
      {"/player-flags.js", web() / "player-flags.js", "text/javascript"},
      {"/player-flags.css", web() / "player-flags.css", "text/css"},
      {"/flags/ar.svg", web() / "flags" / "ar.svg", "image/svg+xml"},
      {"/flags/gb-eng.svg", web() / "flags" / "gb-eng.svg", "image/svg+xml"},
      // Not listed, or listed only in another case.
      {"/flags/uy.svg", {}, ""},
      {"/flags/UY.svg", {}, ""},
      {"/flags/pe.svg", {}, ""},
      {"/flags/Pe.svg", {}, ""},
      // Listed, but not of flag form.
      {"/flags/eu-union.svg", {}, ""},
      {"/flags/zz-abcd.svg", {}, ""},
      // The country file and everything around the allowed names.
      {"/countries.json", {}, ""},
      {"/web/countries.js", {}, ""},
      {"/x/player-flags.css", {}, ""},
      {"//player-flags.js", {}, ""},
      {"/countries.js/", {}, ""},
      {"/flags/ar.SVG", {}, ""},
      {"/flags/ar.svg?v=2", {}, ""},
      {"/flags/ar.svg/", {}, ""},
      {"/flags/ar.svgz", {}, ""},
      {"/flags//ar.svg", {}, ""},
      {"//flags/ar.svg", {}, ""},
      {"/Flags/ar.svg", {}, ""},
      {"/flags/ar", {}, ""},
      {"/flags/.svg", {}, ""},
      {"/flags/a.svg", {}, ""},
      {"/flags/arg.svg", {}, ""},
      {"/flags/gb-en.svg", {}, ""},
      {"/flags/gb_eng.svg", {}, ""},
      {"/flags/../countries.json", {}, ""},
      {"/flags/../flags/ar.svg", {}, ""},
      {"/flags/%2e%2e/ar.svg", {}, ""},
      {"/flags/%61r.svg", {}, ""},
      {"/flags/ar%2esvg", {}, ""},
      {"/flags/ár.svg", {}, ""},
      {"/flags/ar.svg\n", {}, ""},
      {std::string("/flags/ar\0.svg", 14), {}, ""},
      {"/flags/" + std::string(5000, 'a') + ".svg", {}, ""},
      {"", {}, ""},
      {"/", {}, ""},
  };
  for (const Case& c : cases) {
    auto asset = flags.flag_asset(c.path);
    // A refusal is an empty result and not an exception.
    if (c.file.empty()) {
      EXPECT_FALSE(asset) << c.path;
      continue;
    }
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->file, c.file) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
  }
}

TEST_F(PlayerFlagsTest, CountryListAcceptsListedCodesAndNoFlag) {
  struct Case {
    json::Value value;
    std::size_t count;
  };
  // The list comes back unchanged, and an empty text stands for a player without a flag. "Pe" and
  // "eu-union" pass here although flag_asset() refuses their images.
  const Case accepted[] = {
      {{"", ""}, 2},
      {{"ar", "gb-eng"}, 2},
      {{"es", "", "Pe"}, 3},
      // Listed codes need no flag form to be a player's country.
      {{"eu-union", "UY"}, 2},
      {json::Value::array(), 0},
  };
  for (const Case& c : accepted)
    EXPECT_EQ(flags.country_list(c.value, c.count), c.value) << c.value;

  // These fail by count, by kind or by code. Some match in size so that just the kind is wrong:
  // null with a count of 0, or the object {"code": "ar"} with a count of 1. Codes are neither
  // trimmed nor folded, so " ar" and "AR" are unknown.
  const Case refused[] = {
      {{"ar", "es", ""}, 2},
      {json::Value::array(), 2},
      {{"ar"}, 2},
      {{{"code", "ar"}}, 1},
      {"ar", 1},
      {nullptr, 0},
      {5, 1},
      {{5, ""}, 2},
      {{"", nullptr}, 2},
      {{true, ""}, 2},
      {{json::Value::array({"ar"}), ""}, 2},
      {{json::Value::object({{"code", "ar"}}), ""}, 2},
      {{"AR", ""}, 2},
      {{"uy", ""}, 2},
      {{" ar", ""}, 2},
      {{"ar ", ""}, 2},
      {{"zz", ""}, 2},
      {{"", "../ar"}, 2},
  };
  for (const Case& c : refused) {
    // Written out instead of EXPECT_THROW because status and message are checked too. The message
    // is compared word for word, so a change of wording has to be made here as well.
    try {
      flags.country_list(c.value, c.count);
      ADD_FAILURE() << "accepted " << c.value << " for " << c.count;
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 422);
      EXPECT_EQ(error.message(), "Elige un país disponible o Sin bandera para cada jugador");
    }
  }
}

TEST_F(PlayerFlagsTest, CountryFileIsReadOnceAndKept) {
  // This first use loads the list. Without it the file written next would be the first one read,
  // and the test would show nothing.
  ASSERT_TRUE(flags.flag_asset("/flags/ar.svg"));
  write_file(web() / "countries.json", R"([{"code": "uy"}])");
  EXPECT_TRUE(flags.flag_asset("/flags/ar.svg"));
  EXPECT_FALSE(flags.flag_asset("/flags/uy.svg"));
  // country_list() still refuses "uy" too, so both methods go by the list loaded first.
  EXPECT_THROW(flags.country_list({"uy"}, 1), ApiError);
  // A new process (here: a new object) sees the new file.
  PlayerFlags restarted(dir.path());
  EXPECT_TRUE(restarted.flag_asset("/flags/uy.svg"));
  EXPECT_FALSE(restarted.flag_asset("/flags/ar.svg"));
}

// Nothing has read the list when the eight threads start, so their first calls meet in the load.
TEST_F(PlayerFlagsTest, RequestThreadsShareTheFirstLoad) {
  std::vector<std::thread> threads;
  std::vector<int> served(8, 0);
  // Each thread adds to its own element, so the counts need no lock. The capture refers to the
  // element itself, which stays in place because `served` does not grow.
  for (int& count : served) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Each round adds one for the flag and one for the list, so 50 rounds make 100. An
        // exception here would leave the thread and end the whole test process.
        count += flags.flag_asset("/flags/gb-eng.svg").has_value();
        count += flags.country_list({"ar", ""}, 2).size() == 2;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : served) EXPECT_EQ(count, 100);
}

TEST(PlayerFlagsCountryFile, ABrokenFileFailsOnlyTheUsesThatNeedIt) {
  // Most of these hold a good "ar" entry, so a reader that kept the good part would wrongly serve
  // the flag: one bad entry spoils the list. The text with \xF1 is split in two because the "a"
  // after it would otherwise be read as another hex digit.
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"missing", ""},
      {"empty", ""},
      {"not JSON", "[{\"code\": \"ar\"},"},
      {"byte-order mark", "\xEF\xBB\xBF[{\"code\": \"ar\"}]"},
      {"invalid UTF-8",
       "[{\"code\": \"ar\", \"name\": \"Espa\xF1"
       "a\"}]"},
      {"not an array", R"({"code": "ar"})"},
      {"element not an object", R"([{"code": "ar"}, "es"])"},
      {"element without code", R"([{"code": "ar"}, {"name": "España"}])"},
      {"code not a text", R"([{"code": "ar"}, {"code": 34}])"},
  };
  for (const auto& [what, content] : broken) {
    TempDir dir;
    // "missing" and "empty" have the same content; only the first leaves the file out altogether.
    if (std::string(what) != "missing") write_file(dir / "web" / "countries.json", content);
    PlayerFlags flags(dir.path());
    // An unreadable list is an OsError, unlike the ApiError for a wrong choice, so a broken
    // installation is not blamed on the request.
    EXPECT_THROW(flags.flag_asset("/flags/ar.svg"), OsError) << what;
    EXPECT_THROW(flags.country_list({"ar", ""}, 2), OsError) << what;
    // Neither the scripts and style nor players without a flag need it.
    EXPECT_TRUE(flags.flag_asset("/player-flags.css")) << what;
    // A path that can be no asset is refused without the list, so it does not throw even now.
    EXPECT_FALSE(flags.flag_asset("/admin")) << what;
    EXPECT_EQ(flags.country_list({"", ""}, 2), json::Value({"", ""})) << what;
    // A failed read is not kept: the repaired file is read at the next use.
    write_file(dir / "web" / "countries.json", R"([{"code": "ar"}])");
    EXPECT_TRUE(flags.flag_asset("/flags/ar.svg")) << what;
  }
}

// The shipped list, its script twin and its images agree, and every image
// is a plain picture that may be served from the servers' own origins.
TEST(ShippedPlayerFlags, CountriesNamesAndImagesAgree) {
  const fs::path web = fs::path(ZIVORA_TEST_SOURCE_DIR) / "web";
  const json::Value countries = json::parse_strict(read_file(web / "countries.json"));
  ASSERT_TRUE(countries.is_array());
  // A floor and not an exact count, so the list may change while one cut short is still noticed.
  EXPECT_GT(countries.size(), 240u);

  const std::string script = read_file(web / "countries.js");
  // `open` and `close` stand on the line breaks before the two brackets. With 10 and 50, the text
  // cut out below starts at 11 and is 41 long, so it ends at 51, the closing bracket.
  const auto open = script.find("\n[\n"), close = script.rfind("\n]");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(json::parse_strict(script.substr(open + 1, close - open + 1)), countries);

  // The source folder serves as program folder, since the class looks for `web` beneath it.
  PlayerFlags flags(fs::path(ZIVORA_TEST_SOURCE_DIR));
  std::set<std::string> codes;
  for (const json::Value& country : countries) {
    const auto code = country.at("code").get<std::string>();
    // insert() reports false for a code already seen, which finds duplicates.
    EXPECT_TRUE(codes.insert(code).second) << "twice: " << code;
    EXPECT_FALSE(country.at("name").get<std::string>().empty()) << code;
    auto asset = flags.flag_asset("/flags/" + code + ".svg");
    // This shows that the code has the flag form; that the image exists is shown by reading it
    // below.
    ASSERT_TRUE(asset) << code << " is listed without a flag";
    const std::string image = read_file(asset->file);
    EXPECT_NE(image.find("<svg"), std::string::npos) << code;
    // Links within the picture, such as href="#a", are allowed; just those that run something or
    // lead elsewhere are looked for.
    for (const char* active : {"<script", "<foreignObject", "javascript:", "href=\"http"}) {
      EXPECT_EQ(image.find(active), std::string::npos) << code << " holds " << active;
    }
  }
  // The other direction: an image left behind without a list entry fails here.
  for (const auto& entry : fs::directory_iterator(web / "flags")) {
    EXPECT_TRUE(codes.contains(entry.path().stem().string())) << entry.path() << " is not listed";
    EXPECT_EQ(entry.path().extension(), ".svg") << entry.path();
  }
  for (const char* asset : {"/countries.js", "/player-flags.js", "/player-flags.css"}) {
    // flag_asset() does not look at the disk, so the file itself is checked.
    EXPECT_TRUE(fs::is_regular_file(flags.flag_asset(asset)->file)) << asset;
  }
  for (const char* country : {"es", "ar", "gb-eng", "kr"}) {
    EXPECT_NO_THROW(flags.country_list({country, ""}, 2)) << country;
  }
}

}  // namespace
}  // namespace zivora::testing
