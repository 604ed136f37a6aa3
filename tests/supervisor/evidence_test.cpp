// The evidence journal on a temporary folder, with a clock the tests move
// and a reversible stand-in for the account's sealing.
#include "shared/supervisor/evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "supervisor/mirror_seal.h"
#include "support/json_keys.h"
#include "support/temp_dir.h"

namespace zivora::supervisor {
namespace {
namespace fs = std::filesystem;
using json::Value;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class EvidenceTest : public ::testing::Test {
 protected:
  EvidenceOptions options(std::optional<double> uptime = std::nullopt) {
    return {.protector = mirror, .clock = [this] { return now_; }, .uptime = uptime};
  }

  Evidence open(std::optional<double> uptime = std::nullopt) {
    return Evidence(root_, options(uptime));
  }

  // The opened document of a sealed file, null when it does not open.
  Value opened(const fs::path& path) {
    const Value sealed = Value::parse(read_file(path));
    return Value::parse(mirror(sealed.at("encrypted").get<std::string>(), true));
  }

  std::vector<std::string> batch_files(const Evidence& evidence) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / *evidence.run())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("batch-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A run folder with an execution record, as an earlier run left it.
  void earlier_run(const std::string& name, bool closed, Value boot = nullptr) {
    fs::create_directories(root_ / name);
    const Value record = {{"schema", "zivora.hp-diagnostics.execution.v1"},
                          {"run", name},
                          {"started", 1},
                          {"bootEpoch", boot},
                          {"closed", closed},
                          {"prior", Value::array()}};
    write_file(root_ / name / "execution.protected",
               Value{{"encrypted", mirror(compact(record), false)}}.dump());
  }

  static std::string run_id(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
  }

  TempDir dir_;
  fs::path root_ = dir_ / "support-pilot/evidence";
  double now_ = 1'700'000'000;
};

TEST_F(EvidenceTest, ARunOpensWithItsRecordAndClosesWithItsLastRows) {
  Evidence evidence = open(100.5);
  ASSERT_TRUE(evidence.run());
  EXPECT_TRUE(run_name(*evidence.run()));
  const fs::path record = root_ / *evidence.run() / "execution.protected";
  const std::string text = read_file(record);
  EXPECT_TRUE(text.starts_with("{\"encrypted\":\"")) << text;
  Value first = opened(record);
  EXPECT_EQ(testing::key_order(first),
            (std::vector<std::string>{"schema", "run", "started", "bootEpoch", "closed", "prior"}));
  EXPECT_EQ(first["bootEpoch"], now_ - 100.5);
  EXPECT_EQ(first["closed"], false);
  EXPECT_EQ(first["prior"], Value::array());

  // Four rows within 10 s write nothing; the fifth writes batch 0 with all.
  for (int i = 0; i < 4; ++i) evidence.append({{"at", now_ += 2}, {"n", i}});
  EXPECT_TRUE(batch_files(evidence).empty());
  evidence.append({{"at", now_}, {"n", 4}});
  EXPECT_EQ(batch_files(evidence), std::vector<std::string>{"batch-00000000.protected"});
  // One row 10 s after the last flush gets a batch of its own.
  now_ += 10;
  evidence.append({{"at", now_}, {"n", 5}});
  EXPECT_EQ(batch_files(evidence).size(), 2u);
  evidence.append({{"at", now_}, {"n", 6}});
  evidence.close();
  const Value closed = opened(record);
  EXPECT_EQ(closed["closed"], true);
  EXPECT_EQ(testing::key_order(closed).back(), "finished");
  const Value rows = evidence.samples();
  ASSERT_EQ(rows.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rows[i]["n"], i);
}

TEST_F(EvidenceTest, UnclosedEarlierRunsAreListedWithTheirBootComparison) {
  const std::string a = run_id(1), b = run_id(2), c = run_id(3), d = run_id(4);
  earlier_run(a, false, now_ - 1000 - 30);    // 30 s apart: same boot
  earlier_run(b, false, now_ - 1000 - 30.5);  // 30.5 s apart: another boot
  earlier_run(c, false);                      // no boot epoch
  earlier_run(d, true, now_ - 1000);          // closed: not listed
  fs::create_directories(root_ / run_id(5));  // no record: skipped
  earlier_run(run_id(6), false);
  write_file(root_ / run_id(6) / "execution.protected", "{\"encrypted\":\"damaged\"}");

  const Evidence evidence = open(1000);
  std::map<std::string, Value> changed;
  for (const Value& entry : evidence.prior()) {
    EXPECT_EQ(testing::key_order(entry),
              (std::vector<std::string>{"run", "code", "bootChanged", "windowsFreezeProven"}));
    EXPECT_EQ(entry["code"], "previous_execution_unclean");
    EXPECT_EQ(entry["windowsFreezeProven"], false);
    changed[entry["run"]] = entry["bootChanged"];
  }
  EXPECT_EQ(changed, (std::map<std::string, Value>{{a, false}, {b, true}, {c, nullptr}}));
  EXPECT_EQ(opened(root_ / *evidence.run() / "execution.protected")["prior"].size(), 3u);

  // Without uptime every comparison is unknown; the unclosed new run is
  // listed by the next opening.
  const Evidence next = open();
  changed.clear();
  for (const Value& entry : next.prior()) changed[entry["run"]] = entry["bootChanged"];
  EXPECT_EQ(changed.size(), 4u);
  EXPECT_TRUE(changed.contains(*evidence.run()));
  for (const auto& [run, value] : changed) EXPECT_EQ(value, nullptr) << run;
}

TEST_F(EvidenceTest, OnlyTheNewestRunsStayAndTheRecordListsTheLastTwenty) {
  fs::create_directories(root_);
  for (int i = 0; i < 25; ++i) {
    earlier_run(run_id(100 + i), false);
    fs::last_write_time(root_ / run_id(100 + i),
                        fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  // A run holding folders goes as a whole; files and folders of other
  // names stay.
  earlier_run(run_id(99), true);
  write_file(root_ / run_id(99) / "inner" / "deeper" / "note.txt", "x");
  fs::last_write_time(root_ / run_id(99),
                      fs::file_time_type::clock::now() - std::chrono::hours(200));
  fs::create_directories(root_ / "foreign");
  write_file(root_ / "foreign" / "kept.txt", "x");
  write_file(dir_ / "outside.txt", "outside");

  const Evidence evidence = open();
  EXPECT_EQ(evidence.prior().size(), 25u);
  EXPECT_EQ(opened(root_ / *evidence.run() / "execution.protected")["prior"].size(), 20u);
  std::vector<std::string> runs;
  for (const auto& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    if (run_name(name) && name != *evidence.run()) runs.push_back(name);
  }
  std::sort(runs.begin(), runs.end());
  std::vector<std::string> expected;
  for (int i = 6; i < 25; ++i) expected.push_back(run_id(100 + i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(runs, expected);
  EXPECT_FALSE(fs::exists(root_ / run_id(99)));
  EXPECT_TRUE(fs::exists(root_ / "foreign" / "kept.txt"));
  EXPECT_EQ(read_file(dir_ / "outside.txt"), "outside");
}

TEST_F(EvidenceTest, OldBatchesArePrunedAndFailedWritesKeepTheNewestRows) {
  Evidence evidence = open();
  for (int i = 0; i < 5; ++i) evidence.append({{"at", now_}, {"n", i}});
  now_ += 300;
  evidence.append({{"at", now_}, {"n", 5}});
  // Exactly 300 s old stays.
  EXPECT_EQ(batch_files(evidence).size(), 2u);
  now_ += 10.5;
  evidence.append({{"at", now_}, {"n", 6}});
  EXPECT_EQ(batch_files(evidence),
            (std::vector<std::string>{"batch-00000001.protected", "batch-00000002.protected"}));

  // While writes fail the 151st pending row pushes out the oldest; the
  // first write that succeeds holds the newest 150 under the failed number.
  fs::create_symlink(dir_.path(), root_ / "link");
  int refused = 0;
  for (int i = 0; i < 151; ++i) {
    try {
      evidence.append({{"at", now_}, {"n", 1000 + i}});
    } catch (const InvalidValue& error) {
      EXPECT_STREQ(error.what(), kLinkedEvidence);
      ++refused;
    }
  }
  // Every append from the fifth pending row on tries a flush.
  EXPECT_EQ(refused, 147);
  fs::remove(root_ / "link");
  evidence.flush();
  const Value batch = opened(root_ / *evidence.run() / "batch-00000003.protected");
  ASSERT_EQ(batch["samples"].size(), 150u);
  EXPECT_EQ(batch["samples"][0]["n"], 1001);
  EXPECT_EQ(batch["schema"], "zivora.hp-diagnostics.samples.v1");
  // A flush with nothing pending deletes nothing, however old.
  const std::vector<std::string> before = batch_files(evidence);
  now_ += 10000;
  evidence.flush();
  EXPECT_EQ(batch_files(evidence), before);
}

TEST_F(EvidenceTest, TheQuotaAndTheDocumentSizeAreHardLimits) {
  EvidenceOptions limited = options();
  limited.quota = 100000;
  Evidence writer(root_, limited);
  const Value document = {{"text", std::string(100, 'a')}};
  const std::uintmax_t sealed = compact(document).size();
  // used - old + sealed + 128 equal to the quota is accepted.
  write_file(root_ / "filler", std::string(100000 - writer.used() - sealed - 128, 'f'));
  const fs::path fits = root_ / "fits.protected";
  writer.write(fits, document);
  EXPECT_EQ(opened(fits), document);
  // A rewrite discounts the file's own bytes.
  writer.write(fits, document);
  // One byte more is refused and leaves the old file in place.
  const Value longer = {{"text", std::string(101, 'a')}};
  try {
    writer.write(fits, longer);
    ADD_FAILURE() << "the quota let a write pass";
  } catch (const OsError& error) {
    EXPECT_STREQ(error.what(), kQuotaReached);
  }
  EXPECT_EQ(opened(fits), document);

  Evidence unlimited = open();
  const fs::path block = root_ / "block.protected";
  unlimited.write(block, {{"t", std::string(kMaxDocument - 8, 'b')}});
  try {
    unlimited.write(block, {{"t", std::string(kMaxDocument - 7, 'b')}});
    ADD_FAILURE() << "an oversized block was written";
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), kBlockTooLarge);
  }
  // NaN fails and leaves neither a changed file nor a temporary one.
  EXPECT_THROW(atomic(block, {{"t", std::nan("")}}), InvalidValue);
  EXPECT_EQ(opened(block)["t"].get<std::string>().size(), kMaxDocument - 8);
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(EvidenceTest, LinksAreRefusedWhereverTheJournalWrites) {
  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "linked");
  try {
    Evidence(dir_ / "linked" / "evidence", options());
    ADD_FAILURE() << "a linked parent was accepted";
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), kLinkedPaths);
  }
  EXPECT_FALSE(fs::exists(dir_ / "real" / "evidence"));

  // A link named like a run fails the opening before anything is written.
  fs::create_directories(root_);
  fs::create_symlink(dir_ / "real", root_ / run_id(7));
  try {
    open();
    ADD_FAILURE() << "a linked run was accepted";
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), kLinkedExecution);
  }
  fs::remove(root_ / run_id(7));
  // Any other link below the folder fails every write, the record's too.
  fs::create_symlink(dir_ / "real", root_ / "other");
  try {
    open();
    ADD_FAILURE() << "a link below the folder was accepted";
  } catch (const InvalidValue& error) {
    EXPECT_STREQ(error.what(), kLinkedEvidence);
  }
}

TEST_F(EvidenceTest, ReadingAndSamplesSurviveWhatTheyCannotOpen) {
  Evidence writer = open();
  const Evidence reader = Evidence::reader(root_, mirror);
  EXPECT_FALSE(reader.run());
  const fs::path big = root_ / "big.protected";
  write_file(big, "{\"encrypted\":\"" + std::string(kMaxReadBytes - 16, ' ') + "\"}");
  EXPECT_FALSE(reader.read(big));
  write_file(root_ / "array.protected", Value{{"encrypted", mirror("[1]", false)}}.dump());
  EXPECT_FALSE(reader.read(root_ / "array.protected"));
  EXPECT_FALSE(reader.read(root_ / "missing.protected"));
  EXPECT_FALSE(reader.read(root_));
  fs::create_symlink(root_ / *writer.run() / "execution.protected", dir_ / "link.protected");
  EXPECT_FALSE(reader.read(dir_ / "link.protected"));

  // Rows come back in batch order whatever order the folder lists them in.
  for (int i = 0; i < 25; ++i) writer.append({{"at", now_}, {"n", i}});
  const Value rows = reader.samples(*writer.run());
  ASSERT_EQ(rows.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(rows[i]["n"], i);
  EXPECT_EQ(reader.samples(run_id(8)), Value::array());
  std::string upper = *writer.run();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  if (upper == *writer.run()) upper[0] = 'G';
  for (const std::string& bad : {upper, std::string("../x"), std::string()}) {
    try {
      reader.samples(bad);
      ADD_FAILURE() << bad;
    } catch (const InvalidValue& error) {
      EXPECT_STREQ(error.what(), kInvalidExecution);
    }
  }
}

}  // namespace
}  // namespace zivora::supervisor
