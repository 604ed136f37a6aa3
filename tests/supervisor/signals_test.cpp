// Cleaning of the signals document and its sealed publication.
#include "shared/supervisor/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/errors.h"
#include "supervisor/mirror_seal.h"
#include "support/temp_dir.h"

namespace zivora::supervisor {
namespace {
using json::Value;

// The key order of the cleaned document is free.
nlohmann::json unordered(const Value& value) { return nlohmann::json::parse(value.dump()); }

TEST(CleanSignalsTest, KeepsOnlyListedKeysOfTheRightTypeAndRange) {
  // Even an empty input gives all four groups. The cases below start from this document and state
  // only their differences from it.
  EXPECT_EQ(clean_signals(Value::object()), (Value{{"ui", Value::object()},
                                                   {"capture", Value::object()},
                                                   {"roles", Value::object()},
                                                   {"transitions", Value::array()}}));
  struct Case {
    Value input;
    Value expected;  // the cleaned document's entries that differ from empty
  };
  const Value nan = std::numeric_limits<double>::quiet_NaN();
  const Value empty = Value::object();
  // Null in `expected` means that the group is missing from the result. That differs from an empty
  // one: a ui that is an array is left out, while a ui object without a single valid member stays
  // as an empty object.
  const Value gone = nullptr;
  // The upper limits are exclusive: `at` is kept at 999999999999.5 and dropped at 1e12, and ui
  // figures are dropped from 1e9 on. Zero is a valid time, -1 is not, and true never passes for a
  // number. Process ids must be integers from 1 to 4294967295, so 0, 4294967296 and the floating
  // 1234.0 all go, as does the unlisted role browser. An invalid entry is dropped alone and its
  // valid neighbours stay.
  const std::vector<Case> cases = {
      {Value{{"at", 0}}, Value{{"at", 0}}},
      {Value{{"at", 999999999999.5}}, Value{{"at", 999999999999.5}}},
      {Value{{"at", 1e12}}, empty},
      {Value{{"at", -1}}, empty},
      {Value{{"at", true}}, empty},
      {Value{{"at", nan}}, empty},
      {Value{{"uiHeartbeatAgeSeconds", 3}, {"videoWidth", 5}}, Value{{"uiHeartbeatAgeSeconds", 3}}},
      {Value{{"ui", {{"visible", true}, {"progressAgeSeconds", 999999999.9}, {"videoWidth", 3}}}},
       Value{{"ui", {{"visible", true}, {"progressAgeSeconds", 999999999.9}}}}},
      {Value{{"ui", {{"currentTime", 1e9}, {"paused", "yes"}, {"droppedFrames", nullptr}}}},
       Value{{"ui", empty}}},
      {Value{{"ui", {{"transition", "seek"}}}}, Value{{"ui", {{"transition", "seek"}}}}},
      {Value{{"ui", {{"transition", "Seek"}}}}, Value{{"ui", empty}}},
      {Value{{"ui", {{"transition", true}}}}, Value{{"ui", empty}}},
      {Value{{"ui", Value::array()}}, Value{{"ui", gone}}},
      {Value{{"capture", "running"}}, Value{{"capture", gone}}},
      {Value{{"capture", {{"running", true}, {"byteAgeSeconds", 16}}}},
       Value{{"capture", {{"running", true}, {"byteAgeSeconds", 16}}}}},
      {Value{{"roles",
              {{"application", 1},
               {"capture", 4294967295LL},
               {"recorder", 0},
               {"replay", 4294967296LL},
               {"gateway", 1234.0},
               {"browser", 5}}}},
       Value{{"roles", {{"application", 1}, {"capture", 4294967295LL}}}}},
      {Value{{"roles", {{"application", true}}}}, Value{{"roles", empty}}},
      {Value{{"roles", 3}}, Value{{"roles", gone}}},
      {Value{{"transitions", "x"}}, Value{{"transitions", gone}}},
      {Value{{"transitions", Value::array({Value{{"kind", "pause"}, {"at", 1}, {"extra", 2}},
                                           Value{{"kind", "play"}, {"at", "1"}}, Value(7)})}},
       Value{{"transitions", Value::array({Value{{"kind", "pause"}, {"at", 1}}})}}},
  };
  for (const Case& test : cases) {
    Value expected = clean_signals(Value::object());
    for (const auto& [key, value] : test.expected.items()) {
      if (value.is_null()) {
        expected.erase(key);
      } else {
        expected[key] = value;
      }
    }
    const Value cleaned = clean_signals(test.input);
    // Both sides are compared as plain nlohmann::json, which sorts its keys, so the order in which
    // the differences were laid over does not matter.
    EXPECT_EQ(unordered(cleaned), unordered(expected)) << test.input.dump();
    // Cleaning a cleaned document changes nothing but a left-out group.
    EXPECT_EQ(unordered(clean_signals(cleaned)), unordered(clean_signals(expected)))
        << test.input.dump();
  }
}

TEST(CleanSignalsTest, TheLastTwentyTransitionsAreCutBeforeTheFilter) {
  Value valid = Value::array(), tail_invalid = Value::array();
  // In `tail_invalid` entries 0 to 19 are valid and 20 to 24 are not.
  for (int i = 0; i < 25; ++i) {
    valid.push_back({{"kind", "seek"}, {"at", i}});
    tail_invalid.push_back(i < 20 ? Value{{"kind", "seek"}, {"at", i}} : Value{{"kind", "stop"}});
  }
  const Value kept = clean_signals({{"transitions", valid}})["transitions"];
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept[0]["at"], 5);
  // Cutting first leaves entries 5 to 24, of which the filter drops the last five, giving 15.
  // Filtering first would have given 20.
  EXPECT_EQ(clean_signals({{"transitions", tail_invalid}})["transitions"].size(), 15u);
}

TEST(PublishTest, StampsTheTimeAndKeepsTheOldFileWhenSealingFails) {
  testing::TempDir dir;
  const auto path = dir / "signals.protected";
  publish(path, {{"at", 5}, {"ui", {{"visible", true}}}, {"other", 1}}, mirror);
  const std::string file = testing::read_file(path);
  const Value sealed = Value::parse(file);
  // The envelope is compared byte for byte, so it has no space after its colon, unlike the sealed
  // text inside, which the search below expects to have one.
  EXPECT_EQ(file, "{\"encrypted\":" + sealed["encrypted"].dump() + "}");
  const std::string text = mirror(sealed["encrypted"].get<std::string>(), true);
  EXPECT_NE(text.find("\"ui\": {\"visible\": true}"), std::string::npos) << text;
  const Value document = Value::parse(text);
  // The input said 5. A value above 1.6e9 seconds, a moment in 2020, shows that publish() put the
  // current time in its place.
  EXPECT_GT(document["at"].get<double>(), 1.6e9);
  EXPECT_FALSE(document.contains("other"));

  // The sealing throws before there is anything to write, so the earlier file must remain
  // unchanged to the byte.
  const auto failing = [](std::string_view, bool) -> std::string { throw OsError("refused"); };
  EXPECT_THROW(publish(path, Value::object(), failing), OsError);
  EXPECT_EQ(testing::read_file(path), file);
}

}  // namespace
}  // namespace zivora::supervisor
