#include "platform/append_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace zivora::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Writers that do not wait for each other, while the file is rotated away
// under them: every line lands whole, once, in one of the files its name
// led to.
TEST(AppendFileTest, ConcurrentLinesLandWholeAndOnceWhileTheFileIsRotated) {
  constexpr int kWriters = 8;
  constexpr int kLines = 2000;
  TempDir dir;
  const fs::path path = dir.path() / "access.log";
  AppendFile file(path);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Long enough that a line torn in two would show.
      const std::string padding(200, char('a' + w));
      for (int i = 0; i < kLines; ++i) {
        const std::string line = std::to_string(w) + ":" + std::to_string(i) + ":" + padding + "\n";
        EXPECT_FALSE(file.append(line)) << line;
      }
      --writing;
    });
  }
  // Rotated again and again while they write.
  int rotations = 0;
  while (writing > 0) {
    std::error_code ignored;
    fs::rename(path, dir.path() / ("access.log." + std::to_string(++rotations)), ignored);
    std::this_thread::yield();
  }
  for (std::thread& writer : writers) writer.join();

  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      ASSERT_NE(second, std::string::npos) << "torn line in " << entry.path() << ": " << line;
      const int writer = std::stoi(line.substr(0, first));
      ASSERT_TRUE(writer >= 0 && writer < kWriters) << line;
      EXPECT_EQ(line.substr(second + 1), std::string(200, char('a' + writer)))
          << "torn line in " << entry.path();
      EXPECT_TRUE(seen.insert(line.substr(0, second)).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), std::size_t(kWriters) * kLines);
}

}  // namespace
}  // namespace zivora::platform
