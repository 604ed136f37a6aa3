#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace zivora::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// What a reader may find in a file's place, and what reading it gives: the
// text, nothing, or the refusal's message. A FIFO without a writer would
// hold a blocking open for good; a sparse file announces a size it never
// costs on disk.
TEST(RegularFileTest, ReadsOnlyRegularFilesWithinTheirBoundAndNeverWaits) {
  TempDir dir;
  const fs::path file = dir.path() / "recoveries.json";
  const auto sparse = [&](std::uintmax_t size) {
    testing::write_file(file, "");
    fs::resize_file(file, size);
  };
  const struct {
    const char* name;
    std::function<void()> make;
    Links links;
    std::optional<std::string> text;
    std::string refusal;
    fs::path read;  // the file itself when empty
  } cases[] = {
      {"a regular file", [&] { testing::write_file(file, "[]"); }, Links::refuse, "[]", ""},
      {"an empty file", [&] { testing::write_file(file, ""); }, Links::refuse, "", ""},
      {"a file of exactly the bound", [&] { testing::write_file(file, "12345678"); }, Links::refuse,
       "12345678", ""},
      {"a file one byte past the bound", [&] { testing::write_file(file, "123456789"); },
       Links::refuse, std::nullopt, "recoveries.json supera los 8 bytes"},
      {"a sparse file of 40 GiB", [&] { sparse(40ull << 30); }, Links::follow, std::nullopt,
       "recoveries.json supera los 8 bytes"},
      {"a link to a regular file, followed",
       [&] {
         testing::write_file(dir.path() / "real", "x");
         fs::create_symlink(dir.path() / "real", file);
       },
       Links::follow, "x", ""},
      {"a link to a regular file, refused",
       [&] {
         testing::write_file(dir.path() / "real", "x");
         fs::create_symlink(dir.path() / "real", file);
       },
       Links::refuse, std::nullopt, "recoveries.json no es un archivo"},
      {"nothing", [] {}, Links::refuse, std::nullopt, ""},
      {"below a file, not a folder", [&] { testing::write_file(dir.path() / "plain", ""); },
       Links::refuse, std::nullopt, "", dir.path() / "plain" / "recoveries.json"},
      {"a folder", [&] { fs::create_directory(file); }, Links::follow, std::nullopt,
       "recoveries.json no es un archivo"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, Links::follow, std::nullopt,
       "recoveries.json no es un archivo"},
      {"a link to nowhere, followed", [&] { fs::create_symlink(dir.path() / "gone", file); },
       Links::follow, std::nullopt, ""},
      {"a link to nowhere, refused", [&] { fs::create_symlink(dir.path() / "gone", file); },
       Links::refuse, std::nullopt, "recoveries.json no es un archivo"},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    fs::remove_all(dir.path() / "real");
    fs::remove_all(dir.path() / "plain");
    c.make();
    try {
      EXPECT_EQ(read_regular_file(c.read.empty() ? file : c.read, 8, c.links), c.text) << c.name;
      EXPECT_EQ(c.refusal, "") << c.name;
    } catch (const OsError& error) {
      EXPECT_EQ(error.what(), c.refusal) << c.name;
    }
  }
}

// What a program we start reads by the descriptor's path is the file that
// was opened, even once its name points elsewhere.
TEST(RegularFileTest, AChildReadsTheOpenedFileWhateverItsNameNowNames) {
  TempDir dir;
  const fs::path file = dir.path() / "part-000000.mp4";
  testing::write_file(file, "checked");
  const std::optional<RegularFile> opened = RegularFile::open(file, Links::refuse);
  ASSERT_TRUE(opened);
  testing::write_file(dir.path() / "secret", "token");
  fs::remove(file);
  fs::create_symlink(dir.path() / "secret", file);
  const RunResult read = run({"cat", opened->path_for_children()}, std::chrono::seconds(30));
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.stdout_text, "checked");
}

}  // namespace
}  // namespace zivora::platform
