// The one reading of a session's recovery list.
#include "shared/media/recovery_list.h"

#include <gtest/gtest.h>

namespace zivora::media {
namespace {

// Runs come back in list order, with offsets and index paths as written: 100.5 stays a fraction,
// -3 is not raised to zero and the a/ prefix is kept.
TEST(RecoveryList, RunsKeepTheirOrderAndOffsets) {
  const auto runs = recovery_runs(
      R"([{"index": "rec-1.csv", "offset": 100.5, "startedAt": 1}, {"index": "a/rec-2.csv", "offset": -3}])");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].index, "rec-1.csv");
  EXPECT_EQ(runs[0].offset, 100.5);
  EXPECT_EQ(runs[1].index, "a/rec-2.csv");
  EXPECT_EQ(runs[1].offset, -3);
  EXPECT_TRUE(recovery_runs("[]").empty());
  // The list keeps members the runs do not use, for the Store that extends it.
  EXPECT_EQ(parse_recovery_list(R"([{"index": "r.csv", "offset": 1, "startedAt": 7}])")[0].at(
                "startedAt"),
            7);
}

// The text must be JSON, then a list, then hold objects, each with a text index and a numeric
// offset. An offset of "1" in quotes is refused as if it were absent. In the last case a valid
// entry precedes null, so one bad entry refuses the whole list.
TEST(RecoveryList, EachFaultIsNamed) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "recoveries.json no es JSON válido"},
      {"[{\"index\": \"r.csv\", \"offset\": 1}", "recoveries.json no es JSON válido"},
      {"{\"index\": \"r.csv\", \"offset\": 1}", "recoveries.json no es una lista"},
      {"[\"r.csv\"]", "recoveries.json: registro inválido"},
      {"[{\"index\": 3, \"offset\": 1}]", "recoveries.json: registro sin index u offset"},
      {"[{\"index\": \"r.csv\"}]", "recoveries.json: registro sin index u offset"},
      {"[{\"index\": \"r.csv\", \"offset\": \"1\"}]",
       "recoveries.json: registro sin index u offset"},
      {"[{\"index\": \"r.csv\", \"offset\": 1}, null]", "recoveries.json: registro inválido"},
  };
  for (const auto& c : cases) {
    try {
      recovery_runs(c.text);
      // Reached when recovery_runs returns, which would otherwise let the case pass without
      // checking a message.
      ADD_FAILURE() << c.text;
    } catch (const InvalidValue& error) {
      EXPECT_STREQ(error.what(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace zivora::media
