#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/errors.h"
#include "support/temp_dir.h"

namespace zivora::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// What a reader may find in a file's place, and what reading it gives: the
// text, nothing, or the refusal's message. A FIFO without a writer would
// hold a blocking open for good.
TEST(RegularFileTest, ReadsOnlyRegularFilesAndNeverWaits) {
  TempDir dir;
  const fs::path file = dir.path() / "recoveries.json";
  const struct {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> text;
    std::string refusal;
    fs::path read;  // the file itself when empty
  } cases[] = {
      {"a regular file", [&] { testing::write_file(file, "[]"); }, "[]", ""},
      {"an empty file", [&] { testing::write_file(file, ""); }, "", ""},
      {"a link to a regular file",
       [&] {
         testing::write_file(dir.path() / "real", "x");
         fs::create_symlink(dir.path() / "real", file);
       },
       "x", ""},
      {"nothing", [] {}, std::nullopt, ""},
      {"below a file, not a folder", [&] { testing::write_file(dir.path() / "plain", ""); },
       std::nullopt, "", dir.path() / "plain" / "recoveries.json"},
      {"a folder", [&] { fs::create_directory(file); }, std::nullopt,
       "recoveries.json no es un archivo"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::nullopt,
       "recoveries.json no es un archivo"},
      {"a link to nowhere", [&] { fs::create_symlink(dir.path() / "gone", file); }, std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    fs::remove_all(dir.path() / "real");
    fs::remove_all(dir.path() / "plain");
    c.make();
    try {
      EXPECT_EQ(read_regular_file(c.read.empty() ? file : c.read), c.text) << c.name;
      EXPECT_EQ(c.refusal, "") << c.name;
    } catch (const OsError& error) {
      EXPECT_EQ(error.what(), c.refusal) << c.name;
    }
  }
}

}  // namespace
}  // namespace zivora::platform
