// A venue's bad day with the outside installer: scripts/install-table.sh cut
// off at each of its steps, as a first installation and as an update (at
// the marker's rename, and inside install-native at each state of its
// journal and at renames spread through its copy), then exactly what a
// venue does next: the script once more for a first installation, one
// ordinary start of the desktop after an update. The table must then record
// on the old program or a whole new one, with no temporary left in the
// program folder and every part recorded before still listed and decoding.
// The cuts come from the test flavour of the next release, which ends its
// install-native and the script together there (ZIVORA_CUT_AT), and from
// strace for the script's own rename.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "platform/process.h"
#include "support/sanitized_build.h"
#include "support/temp_dir.h"
#include "venue_table.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScript = ZIVORA_INSTALL_SCRIPT;

// The packages the rows install, made once: the package folder with the
// next release's test flavour as its program, "k1" and "k2" told apart by
// their own files.
const fs::path& packages() {
  static TempDir folder;
  static const bool made = [] {
    const fs::path image = folder / "program";
    const auto stripped =
        platform::run({"objcopy", "--strip-debug", ZIVORA_QA_UPDATES_NEXT, image.string()}, 300s);
    if (stripped.exit_code != 0) fs::copy_file(ZIVORA_QA_UPDATES_NEXT, image);
    for (const auto& [name, own] : std::vector<std::pair<std::string, std::string>>{
             {"k1", "solo-k1.txt"}, {"k2", "solo-k2.txt"}}) {
      fs::copy(ZIVORA_PACKAGE_DIR, folder / name, fs::copy_options::recursive);
      fs::remove(folder / name / "KorvaneZivoraZ9Q");
      fs::create_hard_link(image, folder / name / "KorvaneZivoraZ9Q");
      write_file(folder / name / own, name);
      write_file(folder / name / "lib" / "data.txt", name);
    }
    return true;
  }();
  (void)made;
  return folder.path();
}

std::size_t copies_of(const fs::path& package) {
  std::size_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(package))
    count += entry.is_regular_file();
  return count;
}

// Whether every file of the package is in the program folder as it is in
// the package.
bool holds_package(const fs::path& program, const fs::path& package) {
  for (const auto& entry : fs::recursive_directory_iterator(package)) {
    if (!entry.is_regular_file()) continue;
    const fs::path installed = program / entry.path().lexically_relative(package);
    if (!fs::is_regular_file(installed) ||
        file_sha256_hex(installed) != file_sha256_hex(entry.path()))
      return false;
  }
  return true;
}

// "copy:middle" and "copy:last" as the package's copies count them.
std::string cut_point(const std::string& at, const fs::path& package) {
  const std::size_t copies = copies_of(package);
  if (at == "copy:middle") return "copy:" + std::to_string(copies / 2);
  if (at == "copy:last") return "copy:" + std::to_string(copies);
  return at;
}

struct ScriptCut {
  std::string step;  // what the row is named by
  bool update;       // over a first installation that ran and recorded
  std::string at;    // ZIVORA_CUT_AT, or "marker" for the script's own rename
};

void PrintTo(const ScriptCut& cut, std::ostream* out) {
  *out << (cut.update ? "update " : "first installation ") << cut.step;
}

std::string row_name(const ::testing::TestParamInfo<ScriptCut>& info) {
  std::string name = (info.param.update ? "update_" : "first_") + info.param.step;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class InstallCutE2ETest : public ::testing::TestWithParam<ScriptCut> {
 protected:
  InstallCutE2ETest() { ::unsetenv("DISPLAY"); }

  std::vector<std::string> script(const std::string& package) const {
    return {kScript,
            "--program",
            table_.program().string(),
            "--config",
            table_.config().string(),
            "--no-start",
            (packages() / package).string()};
  }

  VenueTable table_;
};

// The table's first start writes a configuration on the first-run ports,
// which the rows running side by side would share: each row writes its own
// before the desktop's first start, which is otherwise the one the script
// makes (the script runs with --no-start).
TEST_P(InstallCutE2ETest, TheNextOrdinaryStartBringsTheTableBack) {
  const ScriptCut& cut = GetParam();
  std::optional<RecordedSession> before;
  if (cut.update) {
    const platform::RunResult first = table_.run(script("k1"));
    ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
    table_.configure();
    ASSERT_EQ(table_.service("desktop").exit_code, 0);
    before = table_.record("antes", 2);
    ASSERT_TRUE(before) << "the test camera never reached the recorder";
    ASSERT_EQ(table_.service("stop").exit_code, 0);
  }
  const std::string package = cut.update ? "k2" : "k1";
  platform::RunResult cut_run;
  if (cut.at == "marker") {
    std::vector<std::string> traced = {"strace",
                                       "-f",
                                       "-qq",
                                       "-o",
                                       "/dev/null",
                                       "-P",
                                       (table_.program() / "install-owner.ini").string(),
                                       "-e",
                                       "trace=rename,renameat,renameat2",
                                       "-e",
                                       "inject=rename,renameat,renameat2:signal=SIGKILL:when=1"};
    for (const std::string& argument : script(package)) traced.push_back(argument);
    cut_run = table_.run(under_strace(traced));
  } else {
    cut_run =
        table_.run(script(package), {{"ZIVORA_CUT_AT", cut_point(cut.at, packages() / package)}});
  }
  ASSERT_NE(cut_run.exit_code, 0) << "the cut never came: " << cut_run.stdout_text;

  // What the venue does next: the script once more for a first
  // installation, the desktop after an update.
  if (cut.update) {
    const platform::RunResult start = table_.service("desktop");
    ASSERT_EQ(start.exit_code, 0) << start.stderr_tail;
  } else {
    const platform::RunResult again = table_.run(script(package));
    ASSERT_EQ(again.exit_code, 0) << again.stderr_tail;
    table_.configure();
    ASSERT_EQ(table_.service("desktop").exit_code, 0);
  }
  EXPECT_TRUE(table_.record("despues", 1, 120s)) << "the table does not record after the start";
  // An update whose installer got as far as "program-ready" is whole and
  // kept; one cut before is put back whole.
  const bool kept = cut.update && cut.at == "program-ready";
  const bool old = holds_package(table_.program(), packages() / "k1") &&
                   !fs::exists(table_.program() / "solo-k2.txt");
  EXPECT_TRUE(kept ? holds_package(table_.program(), packages() / "k2") : old)
      << "the program folder holds a mix of two versions";
  EXPECT_EQ(table_.temporaries(), std::vector<std::string>{});
  if (before) EXPECT_EQ(table_.check(*before), "");
  table_.service("stop");
}

std::vector<ScriptCut> script_cuts() {
  std::vector<ScriptCut> cuts = {{"at_the_marker_rename", false, "marker"}};
  for (const bool update : {false, true}) {
    for (const auto& [step, at] : std::vector<std::pair<std::string, std::string>>{
             {"at_journal_preparing", "preparing"},
             {"at_journal_backed_up", "backed-up"},
             {"at_the_first_replacing", "replacing:1"},
             {"at_the_first_copy_rename", "copy:1"},
             {"at_a_copy_rename_in_the_middle", "copy:middle"},
             {"at_the_last_copy_rename", "copy:last"},
             {"at_journal_program_ready", "program-ready"}}) {
      cuts.push_back({step, update, at});
    }
  }
  return cuts;
}

INSTANTIATE_TEST_SUITE_P(ScriptSteps, InstallCutE2ETest, ::testing::ValuesIn(script_cuts()),
                         row_name);

}  // namespace
}  // namespace zivora::testing
