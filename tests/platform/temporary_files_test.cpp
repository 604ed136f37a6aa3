/*
 * Checks how temporaries are named beside their target, how such names are recognised, and which
 * leftovers a sweep deletes. The sweep test fills one folder with near misses, each differing from
 * a removable file in one respect, and compares the names left behind. Age is set through the
 * modification time, so nothing has to wait.
 */
#include "platform/temporary_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zivora::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A set, because directory iteration has no fixed order. Subfolders appear by name and are not
// entered.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(TemporaryFilesTest, TemporariesAreHiddenBesideTheirTargetAndRecognised) {
  const fs::path temporary = temporary_beside("/data/identity/business-display.protected");
  EXPECT_EQ(temporary.parent_path(), "/data/identity");
  const std::string name = temporary.filename().string();
  EXPECT_TRUE(name.starts_with(".business-display.protected.")) << name;
  // Naming and recognising have to agree, or a sweep would pass over what interrupted writers
  // leave.
  EXPECT_TRUE(temporary_name(name)) << name;
  // Two calls for one target differ, so two writers at work together do not share a temporary.
  EXPECT_NE(temporary_beside("/data/center.json"), temporary_beside("/data/center.json"));

  struct Case {
    const char* name;
    bool temporary;
  };
  // The accepted form is a dot, a name of at least one character, a dot, 16 lower-case hex digits
  // and ".tmp", with nothing after it.
  const std::vector<Case> cases = {
      {".status.json.0123456789abcdef.tmp", true},
      {".x.0123456789abcdef.tmp", true},
      {"status.json.0123456789abcdef.tmp", false},   // no leading "."
      {"..0123456789abcdef.tmp", false},             // no name
      {".status.json.0123456789ABCDEF.tmp", false},  // upper-case digits
      {".status.json.0123456789abcde.tmp", false},   // 15 digits
      {".status.json-0123456789abcdef.tmp", false},
      {".status.json.0123456789abcdef.tmp2", false},
      {".status.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_name(c.name), c.temporary) << c.name;
}

TEST(TemporaryFilesTest, ASweepRemovesOnlyStaleTemporariesOfTheFolderItself) {
  TempDir dir;
  // The time is set after the write, which would otherwise make the file young again.
  const auto write = [&](const fs::path& path, bool stale) {
    testing::write_file(path, "{}");
    if (stale) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  const std::string hex = ".0123456789abcdef.tmp";
  write(dir / (".center.json" + hex), true);
  write(dir / ("status.json" + hex), true);   // as earlier builds named them
  write(dir / (".young.json" + hex), false);  // a write still under way
  write(dir / "center.json", true);
  write(dir / (".other.json.0123.tmp"), true);
  write(dir / "run" / (".status.json" + hex), true);  // another folder's own
  fs::create_directory(dir / (".folder" + hex));
  fs::last_write_time(dir / (".folder" + hex),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The link's target is itself an hour old and lies outside the folder, so a sweep that followed
  // links would take the link for a stale file.
  write(dir.path().parent_path() / (dir.path().filename().string() + "-target"), true);
  fs::create_symlink(dir.path().parent_path() / (dir.path().filename().string() + "-target"),
                     dir / (".link.json" + hex));

  // The two are ".center.json" and "status.json" with the hex ending. temporary_name() refuses the
  // second for its missing dot, yet the sweep still removes it.
  EXPECT_EQ(sweep_temporaries(dir.path()), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{".young.json" + hex, "center.json", ".other.json.0123.tmp",
                                   "run", ".folder" + hex, ".link.json" + hex}));
  EXPECT_EQ(names_in(dir / "run").size(), 1u);
  EXPECT_EQ(sweep_temporaries(dir / "missing"), 0u);

  // A writer's own leftovers go by the same rules, when named.
  write(dir / "download.partial", true);
  write(dir / "fresh.partial", false);
  const auto partial = [](std::string_view name) { return name.ends_with(".partial"); };
  // The given test replaces the name rule but not the age rule: "fresh.partial" matches and stays,
  // while "center.json" is old and does not match.
  EXPECT_EQ(sweep_temporaries(dir.path(), kStaleTemporary, partial), 1u);
  EXPECT_FALSE(fs::exists(dir / "download.partial"));
  EXPECT_TRUE(fs::exists(dir / "fresh.partial"));
  EXPECT_TRUE(fs::exists(dir / "center.json"));
  // The link's target lies beside the test folder, not in it, so it is removed by name.
  fs::remove(dir.path().parent_path() / (dir.path().filename().string() + "-target"));
}

}  // namespace
}  // namespace zivora::platform
