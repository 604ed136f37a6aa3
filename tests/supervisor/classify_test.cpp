// The suspicion rules over hand-made rows.
#include "shared/supervisor/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivora::supervisor {
namespace {
using json::Value;
using Codes = std::vector<std::string>;

// Reduces the records of classify to their codes, in the order they come, so a test can compare
// plain lists. On the way it checks that each record has exactly three fields and claims no more
// than a suspicion. These are EXPECT checks, so a failure is reported and the list is still
// returned.
Codes codes(const Value& row, const std::deque<Value>& previous = {}) {
  Codes found;
  for (const Value& record : classify(row, previous)) {
    EXPECT_EQ(record["certainty"], "suspected");
    EXPECT_EQ(record.size(), 3u);
    found.push_back(record["code"]);
  }
  return found;
}

// A row with fresh signals, a healthy backend and a visible page.
Value watched(Value ui = {{"visible", true}}, Value signals = Value::object()) {
  // The ui argument is written last and replaces any "ui" inside signals. Passing {} for it drops
  // the visible page, which the capture cases use to show that their rule does not need one.
  signals["ui"] = std::move(ui);
  return {{"signals", std::move(signals)},
          {"signalAgeSeconds", 2},
          {"backendResponding", true},
          {"applicationRunning", true}};
}

TEST(ClassifyTest, EachRuleAtItsThresholds) {
  // Meets every condition of the playback rule, with progress one second past the limit of 15. The
  // cases below change one field at a time to show that each condition is needed.
  const Value stalled = {
      {"visible", true}, {"expectPlayback", true}, {"paused", false}, {"progressAgeSeconds", 16}};
  struct Case {
    const char* name;
    Value row;
    Codes expected;
  };
  // Takes the row by value, so stalled stays intact for the next case.
  auto with = [](Value row, const char* key, Value value) {
    row[key] = std::move(value);
    return row;
  };
  // The numeric limits are strict: a heartbeat of 31 fires and 30 does not, and signals aged 15
  // still count while 15.5 is stale. Storage fires below 500 * 1048576 = 524288000 bytes, so
  // 524287999 is low. Types matter too: 1 is not true, and true is not an age. An unresponsive
  // backend is reported even with signals aged 99, and then playback is not.
  const std::vector<Case> cases = {
      {"empty", Value::object(), {}},
      {"heartbeat 31",
       watched({{"visible", true}}, {{"uiHeartbeatAgeSeconds", 31}}),
       {"interface_unresponsive"}},
      {"heartbeat 31 beats playback",
       watched(stalled, {{"uiHeartbeatAgeSeconds", 31}}),
       {"interface_unresponsive"}},
      {"heartbeat 30 tests playback",
       watched(stalled, {{"uiHeartbeatAgeSeconds", 30}}),
       {"playback_stalled"}},
      {"progress 15", watched(with(stalled, "progressAgeSeconds", 15)), {}},
      {"paused missing",
       watched([&] {
         // Erases from a copy because stalled is const. A missing "paused" must not be read as
         // false.
         Value ui = stalled;
         ui.erase("paused");
         return ui;
       }()),
       {}},
      {"visible 1", watched(with(stalled, "visible", 1)), {}},
      {"visible false", watched(with(stalled, "visible", false)), {}},
      {"stale 15.5", with(watched(stalled), "signalAgeSeconds", 15.5), {}},
      {"fresh 15", with(watched(stalled), "signalAgeSeconds", 15), {"playback_stalled"}},
      {"backend null", with(watched(stalled), "backendResponding", nullptr), {}},
      {"backend false",
       with(with(watched(stalled), "backendResponding", false), "signalAgeSeconds", 99),
       {"backend_unresponsive"}},
      {"backend false, no application",
       with(with(watched(), "backendResponding", false), "applicationRunning", false),
       {}},
      {"capture 16",
       watched({}, {{"capture", {{"running", true}, {"byteAgeSeconds", 16}}}}),
       {"capture_stalled_unknown_origin"}},
      {"capture 15", watched({}, {{"capture", {{"running", true}, {"byteAgeSeconds", 15}}}}), {}},
      {"capture boolean age",
       watched({}, {{"capture", {{"running", true}, {"byteAgeSeconds", true}}}}),
       {}},
      {"capture not running", watched({}, {{"capture", {{"byteAgeSeconds", 99}}}}), {}},
      {"storage below", {{"freeBytes", 524287999}}, {"low_storage_space"}},
      {"storage zero", {{"freeBytes", 0}}, {"low_storage_space"}},
      {"storage at", {{"freeBytes", 524288000}}, {}},
      {"storage unknown", {{"freeBytes", nullptr}}, {}},
  };
  for (const Case& test : cases) EXPECT_EQ(codes(test.row), test.expected) << test.name;
}

TEST(ClassifyTest, PressureNeedsThreeConsecutiveRowsAndRulesKeepTheirOrder) {
  // Either reading is enough for a row to count as pressure: cpu has only the processor figure,
  // memory has a null processor figure and 92 for memory.
  const Value cpu = {{"cpuPercent", 95}};
  const Value memory = {{"cpuPercent", nullptr}, {"memoryLoadPercent", 92}};
  const Value low = {{"cpuPercent", 50}, {"memoryLoadPercent", 50}};
  const Value unknown = {{"cpuPercent", nullptr}, {"memoryLoadPercent", nullptr}};
  const Value at90 = {{"cpuPercent", 90}};
  // The current row counts as the third, so two earlier ones are needed, and exactly 90 is enough.
  // The newest earlier row is at the back: in the last call the two low rows at the front are too
  // old to matter. A low or unknown row among the last two breaks the streak.
  EXPECT_EQ(codes(at90, {cpu, memory}), Codes{"sustained_resource_pressure"});
  EXPECT_EQ(codes(at90, {memory}), Codes{});
  EXPECT_EQ(codes(at90, {cpu, low}), Codes{});
  EXPECT_EQ(codes(at90, {unknown, cpu}), Codes{});
  EXPECT_EQ(codes(at90, {low, low, cpu, memory}), Codes{"sustained_resource_pressure"});

  Value row = watched({}, {{"capture", {{"running", true}, {"byteAgeSeconds", 20}}}});
  // Null yields no backend code and does not hold back the capture rule, though it does stop the
  // playback rule in the table above.
  row["backendResponding"] = nullptr;
  row["cpuPercent"] = 99;
  row["freeBytes"] = 100 * 1048576;
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(codes(row, {cpu, cpu}), (Codes{"capture_stalled_unknown_origin",
                                           "sustained_resource_pressure", "low_storage_space"}));
  const Value records = classify(row, {cpu, cpu});
  EXPECT_EQ(records[0],
            (Value{{"code", "capture_stalled_unknown_origin"},
                   {"basis", "capture silent; camera transport not independently checked"},
                   {"certainty", "suspected"}}));
}

}  // namespace
}  // namespace zivora::supervisor
