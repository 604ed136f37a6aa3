// The scene collection as OBS Studio reads it: the members in their order,
// floats written with their fraction where OBS writes them so, and the two
// identifiers tied together.
#include "services/replay/obs/scene_collection.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/json_keys.h"

namespace zivora::obs {
namespace {

// The lines of the written text that hold `member`, trimmed.
std::vector<std::string> written(const std::string& text, const std::string& member) {
  // Returns the matches in text order, so callers can compare a whole list. A line counts only if
  // a newline ends it: whatever follows the last newline is not looked at.
  std::vector<std::string> found;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    // For a line that is empty or all blanks the search gives npos, and the erase then clears the
    // line, which matches nothing.
    line.erase(0, line.find_first_not_of(' '));
    // The opening quote, closing quote and colon make the name match whole: "x" does not pick up
    // "scaling_off_x". The trailing comma stays on the line, so the expected strings below carry
    // it too.
    if (line.starts_with("\"" + member + "\": ")) found.push_back(line);
  }
  return found;
}

TEST(SceneCollectionTest, MembersComeInOrder) {
  const json::Value document = collection("http://192.168.1.20:8766/salida#token");
  // Both entries of "sources" begin with these eleven members. Each expected list below is this
  // one plus the entry's own members, so a change here shifts both.
  const std::vector<std::string> common = {
      "prev_ver", "mixers",           "sync",           "flags",
      "volume",   "balance",          "enabled",        "muted",
      "hotkeys",  "private_settings", "monitoring_type"};
  EXPECT_EQ(testing::key_order(document), (std::vector<std::string>{"name",
                                                                    "sources",
                                                                    "groups",
                                                                    "scene_order",
                                                                    "current_scene",
                                                                    "current_program_scene",
                                                                    "canvases",
                                                                    "current_transition",
                                                                    "transition_duration",
                                                                    "transitions",
                                                                    "quick_transitions",
                                                                    "saved_projectors",
                                                                    "preview_locked",
                                                                    "scaling_enabled",
                                                                    "scaling_level",
                                                                    "scaling_off_x",
                                                                    "scaling_off_y",
                                                                    "modules",
                                                                    "resolution",
                                                                    "migration_resolution",
                                                                    "version"}));
  std::vector<std::string> source = common;
  for (const char* key : {"name", "uuid", "id", "versioned_id", "settings"}) source.push_back(key);
  EXPECT_EQ(testing::key_order(document["sources"][0]), source);
  std::vector<std::string> scene = common;
  // The scene differs from the plain source in one place: "canvas_uuid" stands between
  // "versioned_id" and "settings".
  for (const char* key : {"name", "uuid", "id", "versioned_id", "canvas_uuid", "settings"})
    scene.push_back(key);
  EXPECT_EQ(testing::key_order(document["sources"][1]), scene);
  EXPECT_EQ(testing::key_order(document["sources"][0]["settings"]),
            (std::vector<std::string>{"url", "width", "height", "fps_custom", "fps", "shutdown",
                                      "restart_when_active", "reroute_audio", "css"}));
  const json::Value& item = document["sources"][1]["settings"]["items"][0];
  // The item is pinned by its number of members and by its first and last one, rather than by a
  // full list.
  EXPECT_EQ(testing::key_order(item).size(), 28u);
  EXPECT_EQ(testing::key_order(item).front(), "name");
  EXPECT_EQ(testing::key_order(item).back(), "private_settings");
  EXPECT_EQ(document["scene_order"],
            json::Value::parse(R"([{"name": "Zivora Z9Q - Vivo y repetición"}])"));
}

TEST(SceneCollectionTest, TheSourceLoadsTheGivenAddressUnderFreshIdentifiers) {
  const std::string url = "http://192.168.1.20:8766/salida#abc-_DEF";
  const json::Value one = collection(url);
  const json::Value two = collection(url);
  // The form of a random (version 4) UUID in lower case: the third group starts with 4, the fourth
  // with 8, 9, a or b. regex_match needs the whole string to fit, so no anchors are written.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const json::Value* document : {&one, &two}) {
    const json::Value& source = (*document)["sources"][0];
    const json::Value& scene = (*document)["sources"][1];
    // The address must come through whole, including the part after the '#'.
    EXPECT_EQ(source["settings"]["url"], url);
    EXPECT_TRUE(std::regex_match(source["uuid"].get<std::string>(), uuid));
    EXPECT_TRUE(std::regex_match(scene["uuid"].get<std::string>(), uuid));
    // The scene's item finds its source by this identifier. Two separately drawn values would each
    // pass the pattern above, yet the item would point at nothing.
    EXPECT_EQ(scene["settings"]["items"][0]["source_uuid"], source["uuid"]);
    // Unlike the drawn identifiers, this one is a constant and is the same in both documents.
    EXPECT_EQ(scene["canvas_uuid"], "6c69626f-6273-4c00-9d88-c5136d61696e");
  }
  // Two calls with the same address must still draw new identifiers, for the source and for the
  // scene.
  EXPECT_NE(one["sources"][0]["uuid"], two["sources"][0]["uuid"]);
  EXPECT_NE(one["sources"][1]["uuid"], two["sources"][1]["uuid"]);
}

TEST(SceneCollectionTest, NumbersAreWrittenAsOBSStudioWritesThem) {
  const std::string text = collection_text(collection("http://h:8766/salida#t"));
  EXPECT_TRUE(text.starts_with("{\n  \"name\": \"Korvane Zivora Z9Q\",\n  \"sources\": [\n"));
  // The list follows the order in the text, so it checks place as well as form. 1920.0 and 1920
  // are equal as numbers but not as text: the first seven values are written as floats, the last
  // two as integers. The long fractions are -16/9 and 32/9 in the digits needed to read the same
  // double back.
  EXPECT_EQ(written(text, "x"), (std::vector<std::string>{
                                    "\"x\": 0.0,", "\"x\": -1.7777777777777777,", "\"x\": 1.0,",
                                    "\"x\": 1.0,", "\"x\": 1920.0,", "\"x\": 1920.0,",
                                    "\"x\": 3.5555555555555554,", "\"x\": 1920,", "\"x\": 1920,"}));
  // One line from the source and one from the scene; a whole-numbered float keeps its ".0".
  EXPECT_EQ(written(text, "volume"), (std::vector<std::string>(2, "\"volume\": 1.0,")));
  EXPECT_EQ(written(text, "scaling_off_x"), (std::vector<std::string>{"\"scaling_off_x\": 0.0,"}));
  // Empty objects and arrays stay on their member's line instead of being opened over two.
  EXPECT_EQ(written(text, "hotkeys"), (std::vector<std::string>(2, "\"hotkeys\": {},")));
  EXPECT_EQ(written(text, "groups"), (std::vector<std::string>{"\"groups\": [],"}));
  EXPECT_EQ(written(text, "current_scene"),
            (std::vector<std::string>{"\"current_scene\": \"Zivora Z9Q - Vivo y repetición\","}));
  // The version is an integer without a fraction, and no newline follows the closing brace.
  EXPECT_TRUE(text.ends_with("\"version\": 2\n}"));
}

}  // namespace
}  // namespace zivora::obs
