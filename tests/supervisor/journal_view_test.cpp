// The support report's view of the evidence journal, over a folder laid out
// by hand with dated runs and archives.
#include "shared/supervisor/journal_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/errors.h"
#include "supervisor/mirror_seal.h"
#include "support/json_keys.h"
#include "support/temp_dir.h"

namespace zivora::supervisor {
namespace {
namespace fs = std::filesystem;
using json::Value;

// Each test lays out its folder by hand and then takes one snapshot. Files are sealed with the
// same mirror that the reader opens them with, so a record is unreadable only where a test writes
// a broken envelope itself.
class JournalViewTest : public ::testing::Test {
 protected:
  // Parent folders are made here, so a caller can name a file inside a run that does not exist
  // yet.
  void sealed(const fs::path& path, const Value& document) {
    fs::create_directories(path.parent_path());
    testing::write_file(path, Value{{"encrypted", mirror(compact(document), false)}}.dump());
  }

  // The default form pads to 32 lower-case hex digits. Other forms vary the width or the letter
  // case, or number the batch files; the longest result, 33 digits, still fits the buffer.
  static std::string id(int n, const char* form = "%032x") {
    char text[40];
    std::snprintf(text, sizeof text, form, n);
    return text;
  }

  // A run folder with a record and `rows` rows in batches of 50, dated
  // `age` hours back.
  void run(const std::string& name, int age, int rows = 0, bool readable = true) {
    if (readable) {
      sealed(root_ / name / "execution.protected", {{"run", name}, {"closed", true}});
    } else {
      fs::create_directories(root_ / name);
      // The envelope is valid JSON, but "x" does not open to text beginning with a brace, so the
      // mirror throws.
      testing::write_file(root_ / name / "execution.protected", "{\"encrypted\":\"x\"}");
    }
    // Row numbers run on across batches: 400 rows give batches 0 to 7, the last holding 350 to
    // 399. With no rows there is no batch file.
    for (int batch = 0; batch * 50 < rows; ++batch) {
      Value samples = Value::array();
      for (int i = batch * 50; i < std::min(rows, batch * 50 + 50); ++i)
        samples.push_back({{"at", i}});
      sealed(root_ / name / id(batch, "batch-%08d.protected"), {{"samples", samples}});
    }
    // This comes last because adding files to a folder sets its modification time to the present.
    dated(root_ / name, age);
  }

  void dated(const fs::path& path, int age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(age));
  }

  Value snapshot() {
    const Evidence reader = Evidence::reader(root_, mirror);
    return JournalView(reader).snapshot();
  }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "evidence";
};

TEST_F(JournalViewTest, AnEmptyFolderGivesTheFixedStatements) {
  fs::create_directories(root_);
  // Neither file is a run folder or an archive of previous signals, so both lists must stay empty.
  testing::write_file(root_ / "status.json", "{}");
  sealed(root_ / "signals.protected", {{"at", 1}});
  const Value view = snapshot();
  EXPECT_EQ(testing::key_order(view),
            (std::vector<std::string>{"schema", "intervalSeconds", "windowSeconds", "executions",
                                      "previousSignals", "automaticUpload", "temperaturesAvailable",
                                      "windowsFreezeCannotBeProvenFromHeartbeatAlone"}));
  EXPECT_EQ(view["schema"], "zivora.hp-pilot.journal-view.v1");
  EXPECT_EQ(view["intervalSeconds"], 2);
  EXPECT_EQ(view["windowSeconds"], 300);
  EXPECT_EQ(view["executions"], Value::array());
  EXPECT_EQ(view["previousSignals"], Value::array());
  EXPECT_EQ(view["automaticUpload"], false);
  EXPECT_EQ(view["temperaturesAvailable"], false);
  EXPECT_EQ(view["windowsFreezeCannotBeProvenFromHeartbeatAlone"], true);
}

TEST_F(JournalViewTest, TheThreeNewestRunsAndArchivesNewestFirst) {
  run(id(1), 4, 10);
  run(id(2), 3, 400);
  run(id(3), 2, 0, false);  // unreadable: not replaced by the fourth
  run(id(4), 1, 5);
  // Names of 31 and 33 digits are dated newest of all, so they would push out valid runs if they
  // were counted.
  run(id(5, "%031x"), 0);
  run(id(6, "%033x"), 0);
  for (int i = 0; i < 4; ++i) {
    const fs::path archive = root_ / ("previous-signals-" + id(i) + ".protected");
    if (i == 1) {
      testing::write_file(archive, "{\"encrypted\":\"x\"}");
    } else {
      sealed(archive, {{"at", i}});
    }
    // The ages are 10, 9, 8 and 7 hours. The three newest are 3, 2 and 1; 1 cannot be opened and 0
    // does not take its place.
    dated(archive, 10 - i);
  }
  const Value view = snapshot();
  ASSERT_EQ(view["executions"].size(), 2u);
  EXPECT_EQ(view["executions"][0]["execution"]["run"], id(4));
  EXPECT_EQ(view["executions"][0]["samples"].size(), 5u);
  const Value rows = view["executions"][1]["samples"];
  // 150 rows are 300 seconds at one row every 2 seconds: the last three batches, 250 to 399.
  ASSERT_EQ(rows.size(), 150u);
  EXPECT_EQ(rows.front()["at"], 250);
  EXPECT_EQ(rows.back()["at"], 399);
  EXPECT_EQ(view["previousSignals"], (Value{{{"at", 3}}, {{"at", 2}}}));
}

TEST_F(JournalViewTest, AnUpperCaseRunNameAmongTheNewestFails) {
  run(id(1), 2);
  // The name has the right length and differs only in its letters, and it throws where names of a
  // wrong length are passed over.
  run(id(0xABC, "%032X"), 1);
  try {
    snapshot();
    ADD_FAILURE() << "an upper-case run was read";
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), kInvalidExecution);
  }
}

}  // namespace
}  // namespace zivora::supervisor
