#include "platform/launch_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace zivora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zivora::testing::read_file;
using zivora::testing::TempDir;

fs::path page_path(const LaunchPage& page) {
  const std::string url = page.url();
  EXPECT_TRUE(url.starts_with("file:///")) << url;
  return url.substr(std::string("file://").size());
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Characters that would end the script's string, the script or the page.
const std::string kPageAddress =
    "http://127.0.0.1:8765/mesa#desktop=ab-c_9&windowControl=%7B%22key%22%7D\"</script><\\x";

TEST(LaunchPageTest, APrivatePageSendsTheBrowserOnAndGoesOnceRead) {
  TempDir dir;
  const fs::path folder = dir / "lanzamiento";
  fs::path path;
  {
    LaunchPage page(folder, kPageAddress);
    path = page_path(page);
    EXPECT_EQ(path.parent_path(), folder);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("location.replace(\"http://127.0.0.1:8765/mesa#desktop=ab-c_9"
                        "\\u0026windowControl=%7B%22key%22%7D\\u0022\\u003c/script\\u003e"
                        "\\u003c\\u005cx\")"),
              std::string::npos)
        << text;
    // Read above: the wait is over at once.
    EXPECT_TRUE(page.wait_until_read(0ms));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(LaunchPageTest, AReadingProgramEndsTheWaitAndALookAloneDoesNot) {
  TempDir dir;
  LaunchPage page(dir / "paginas", kPageAddress);
  const fs::path path = page_path(page);
  EXPECT_FALSE(page.wait_until_read(100ms));
  // Opened and closed without reading, as a check that it exists does.
  run({"/bin/sh", "-c", "exec 4<\"$0\"", path.string()}, 10s);
  EXPECT_FALSE(page.wait_until_read(100ms));
  std::thread reader([&] {
    std::this_thread::sleep_for(200ms);
    run({"/bin/cat", path.string()}, 10s);
  });
  EXPECT_TRUE(page.wait_until_read(30s));
  reader.join();
  EXPECT_TRUE(fs::exists(path));
}

TEST(LaunchPageTest, AFolderOthersCouldReadIsMadePrivateAndAnOldPageGoes) {
  TempDir dir;
  const fs::path folder = dir / "paginas";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  zivora::testing::write_file(folder / "launch-0123456789abcdef0123456789abcdef.html", "vieja");
  zivora::testing::write_file(folder / "notas.txt", "queda");
  fs::last_write_time(folder / "launch-0123456789abcdef0123456789abcdef.html",
                      fs::file_time_type::clock::now() - 1h);
  LaunchPage page(folder, kPageAddress);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_FALSE(fs::exists(folder / "launch-0123456789abcdef0123456789abcdef.html"));
  EXPECT_TRUE(fs::exists(folder / "notas.txt"));
  EXPECT_TRUE(fs::exists(page_path(page)));

  // A link in the folder's place is refused.
  fs::create_directory_symlink(folder, dir / "enlace");
  EXPECT_THROW(LaunchPage(dir / "enlace", kPageAddress), OsError);
}

}  // namespace
}  // namespace zivora::platform
