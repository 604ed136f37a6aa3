// The resource figures read from a procfs tree: a made-up one for the exact
// shapes and the unreadable cases, the real one for a live process.
#include "platform/resource_samples.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/process.h"
#include "support/json_keys.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace {
namespace fs = std::filesystem;
using platform::process_sample;
using platform::system_sample;

std::uint64_t hundred_ns(std::uint64_t ticks) {
  return ticks * 10'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
}

class FakeProc : public ::testing::Test {
 protected:
  void meminfo(const std::string& text) { write_file(temp / "meminfo", text); }
  void stat(const std::string& text) { write_file(temp / "stat", text); }
  fs::path process(int pid) {
    fs::create_directories(temp / std::to_string(pid));
    return temp / std::to_string(pid);
  }
  TempDir temp;
};

TEST_F(FakeProc, SystemFiguresInOrderWithIdleInsideTheTotal) {
  meminfo("MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     255 kB\n");
  // user nice system idle iowait irq softirq steal guest guest_nice
  stat("cpu  100 20 30 400 50 6 7 8 90 9\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  const json::Value figures = system_sample(temp.path());
  EXPECT_EQ(key_order(figures),
            (std::vector<std::string>{"available", "memoryLoadPercent", "totalMemoryBytes",
                                      "availableMemoryBytes", "cpuTimes"}));
  EXPECT_EQ(figures["available"], true);
  EXPECT_EQ(figures["memoryLoadPercent"], 75);  // 74.5 rounds up
  EXPECT_EQ(figures["totalMemoryBytes"], 1024000u);
  EXPECT_EQ(figures["availableMemoryBytes"], 261120u);
  // Guest time is already counted in user and nice.
  EXPECT_EQ(figures["cpuTimes"], json::Value::array({hundred_ns(450), hundred_ns(621)}));
}

TEST_F(FakeProc, UnreadableFiguresKeepTheirShapes) {
  // No meminfo at all, then one without MemAvailable: nothing but the flag.
  EXPECT_EQ(system_sample(temp.path()).dump(), R"({"available":false})");
  meminfo("MemTotal: 1000 kB\n");
  EXPECT_EQ(system_sample(temp.path()).dump(), R"({"available":false})");
  // Memory without CPU times.
  meminfo("MemTotal: 1000 kB\nMemAvailable: 1000 kB\n");
  for (const char* broken : {"", "intr 1 2 3\n", "cpu  1 2 x 4 5\n"}) {
    stat(broken);
    const json::Value figures = system_sample(temp.path());
    EXPECT_TRUE(figures["cpuTimes"].is_null()) << broken;
    EXPECT_EQ(figures["memoryLoadPercent"], 0);
  }
}

TEST_F(FakeProc, ProcessFiguresLeaveOutWhatCannotBeRead) {
  const fs::path folder = process(4242);
  // A command name with a space and a ")" of its own.
  write_file(folder / "stat",
             "4242 (ffm peg) x) S 1 2 3 4 5 6 7 8 9 10 250 150 0 0 20 0 1 0 100 0 0\n");
  write_file(folder / "status",
             "Name:\tffmpeg\nVmRSS:\t  2048 kB\nRssAnon:\t 1000 kB\nVmSwap:\t 24 kB\n");
  write_file(folder / "io", "rchar: 12345\nwchar: 678\nsyscr: 1\n");
  json::Value figures = *process_sample(4242, temp.path());
  EXPECT_EQ(key_order(figures),
            (std::vector<std::string>{"pid", "cpuSeconds", "workingSetBytes", "privateBytes",
                                      "readBytes", "writeBytes"}));
  EXPECT_DOUBLE_EQ(figures["cpuSeconds"].get<double>(),
                   400.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(figures["workingSetBytes"], 2048u * 1024);
  EXPECT_EQ(figures["privateBytes"], 1024u * 1024);
  EXPECT_EQ(figures["readBytes"], 12345u);
  EXPECT_EQ(figures["writeBytes"], 678u);

  // Memory unreadable, times broken: the times null, the I/O kept.
  fs::remove(folder / "status");
  write_file(folder / "stat", "4242 (ffmpeg) S 1 2\n");
  figures = *process_sample(4242, temp.path());
  EXPECT_EQ(key_order(figures),
            (std::vector<std::string>{"pid", "cpuSeconds", "readBytes", "writeBytes"}));
  EXPECT_TRUE(figures["cpuSeconds"].is_null());

  fs::remove(folder / "io");
  EXPECT_EQ(process_sample(4242, temp.path())->dump(), R"({"pid":4242,"cpuSeconds":null})");
  // No such process.
  EXPECT_FALSE(process_sample(4343, temp.path()));
  EXPECT_FALSE(process_sample(0, temp.path()));
}

TEST(ResourceSamples, ReadsTheLiveSystemAndAProcessUntilItEnds) {
  const json::Value system = system_sample();
  ASSERT_EQ(system["available"], true);
  EXPECT_GT(system["totalMemoryBytes"].get<std::uint64_t>(), 0u);
  const json::Value times = system["cpuTimes"];
  ASSERT_TRUE(times.is_array());
  EXPECT_LE(times[0].get<std::uint64_t>(), times[1].get<std::uint64_t>());

  const auto own = process_sample(::getpid());
  ASSERT_TRUE(own);
  EXPECT_GT((*own)["workingSetBytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE((*own)["cpuSeconds"].is_number());
  EXPECT_TRUE(own->contains("readBytes"));

  platform::Process child = platform::Process::spawn({"sleep", "30"}, {});
  const int pid = child.pid();
  EXPECT_TRUE(process_sample(pid));
  child.kill();
  child.wait_for(std::chrono::seconds(10));
  EXPECT_FALSE(process_sample(pid));
}

}  // namespace
}  // namespace zivora::testing
