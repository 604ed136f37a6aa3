/*
 * Pins down how atomic_json replaces a JSON file: the exact bytes it writes, what stays in the
 * folder after success or failure, and what a concurrent reader or a killed writer can leave to be
 * seen. Each test works in its own TempDir and judges the outcome from the file system, through
 * read_file, names_in or an inotify watch. The last two tests share version(), whose two large
 * values make a half-written file recognisable, and compare whole contents with canonical text
 * computed beforehand.
 */
#include "contract/identity/atomic_json.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "identity/forked_child.h"
#include "platform/errors.h"
#include "support/temp_dir.h"

namespace zivora::identity {
namespace {

using json::Value;
using testing::ChildChannel;
using testing::ForkedChild;
using testing::TempDir;

// Directory order is unspecified, so the names are sorted before being compared with a literal
// list. Names that start with a dot are listed too, which is how a leftover temporary file would
// show.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicJsonTest, WritesTheCompactCanonicalBytes) {
  struct Case {
    Value value;
    std::string bytes;
  };
  // Keys come out sorted whatever order they were given in, non-ASCII text is escaped, a slash is
  // not, and 100 and 100.0 stay distinct.
  const std::vector<Case> cases = {
      {Value{{"b", 1}, {"a", "ñ"}}, R"({"a":"\u00f1","b":1})"},
      {Value{{"z", Value::array({1, 2.5, nullptr, true})}, {"m", Value::object()}},
       R"({"m":{},"z":[1,2.5,null,true]})"},
      {Value::array({"x", 100, 100.0}), R"(["x",100,100.0])"},
      {Value("tab\tand/slash"), R"("tab\tand/slash")"},
  };
  TempDir dir;
  // Every case goes to the same file, so later ones also test replacement: the third writes 15
  // bytes over the second's 30, and a leftover tail would fail the comparison.
  for (const auto& c : cases) {
    atomic_json(dir / "state.json", c.value);
    EXPECT_EQ(testing::read_file(dir / "state.json"), c.bytes);
  }
}

TEST(AtomicJsonTest, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  TempDir dir;
  const auto target = dir / "new/deeper/config.json";
  atomic_json(target, Value{{"b", 1}, {"a", "ñ"}});
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(testing::read_file(target), R"({"a":"\u00f1","b":1})");
}

TEST(AtomicJsonTest, FailuresKeepTheOldContentAndLeaveNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "config.json";
  atomic_json(target, Value{{"old", true}});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();

  // The NaN sits in an object inside an array inside an object, so a check of the top level alone
  // would miss it.
  EXPECT_THROW(atomic_json(target, Value{{"deep", Value::array({1, Value{{"x", nan}}})}}),
               InvalidValue);
  EXPECT_THROW(atomic_json(target, Value::array({-infinity})), InvalidValue);
  EXPECT_EQ(testing::read_file(target), R"({"old":true})");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});

  // A replacement the file system refuses: the target is a non-empty folder.
  const auto blocked = dir / "blocked.json";
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_THROW(atomic_json(blocked, Value{{"new", 1}}), OsError);
  // The temporary file is made in the target's own folder, so one left by the refused replacement
  // would appear in this listing.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocked.json", "config.json"}));

  // A folder that cannot be made.
  testing::write_file(dir / "plain", "x");
  EXPECT_THROW(atomic_json(dir / "plain/sub/state.json", Value::object()), OsError);
}

TEST(AtomicJsonTest, TemporaryFileIsNamedAfterTheTargetInItsFolder) {
  TempDir dir;
  // Non-blocking, so that the read below returns at once instead of hanging if nothing was
  // created. The watch must exist before the write, because inotify reports only later events.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  atomic_json(dir / "config.json", Value{{"a", 1}});

  alignas(inotify_event) char buffer[4096];
  ssize_t length = read(watch, buffer, sizeof buffer);
  close(watch);
  std::vector<std::string> created;
  // Events vary in length, since the name follows the fixed part, so each step adds both sizes. A
  // failed read gives -1, the loop is skipped and the size check below fails.
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    if (event->len > 0) created.emplace_back(event->name);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  // A rename into place is not an IN_CREATE event, so the temporary file is the one name expected;
  // writing the target directly would report config.json instead.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(std::regex_match(created[0], std::regex(R"(\.config\.json\.[0-9a-f]{16}\.tmp)")))
      << created[0];
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

// Two large versions whose every byte differs, so any mixture shows.
Value version(char fill) {
  // The fill is 1,048,576 letters, and the tag sorts after it, so the letter appears at both ends.
  // Both versions have equal length, which means only their content can tell them apart.
  return Value{{"fill", std::string(1 << 20, fill)}, {"tag", std::string(1, fill)}};
}

TEST(AtomicJsonTest, ReadersOnlyEverSeeAWholeVersion) {
  TempDir dir;
  const auto target = dir / "shared.json";
  const std::string a = json::compact_canonical(version('a'));
  const std::string b = json::compact_canonical(version('b'));
  atomic_json(target, version('a'));

  std::atomic<bool> done = false;
  std::atomic<int> bad_reads = 0;
  std::atomic<int> reads = 0;
  std::thread reader([&] {
    while (!done) {
      std::string seen = testing::read_file(target);
      if (seen != a && seen != b) ++bad_reads;
      ++reads;
    }
  });
  // Starts with 'b' because the file already holds 'a'; each of the 30 writes therefore changes
  // the content.
  for (int i = 0; i < 30; ++i) atomic_json(target, version(i % 2 ? 'a' : 'b'));
  done = true;
  reader.join();
  // Without at least one read, the zero bad reads below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
}

TEST(AtomicJsonTest, KilledWriterLeavesTheOldOrTheNewContent) {
  TempDir dir;
  const auto target = dir / "state.json";
  const std::string a = json::compact_canonical(version('a'));
  const std::string b = json::compact_canonical(version('b'));
  for (int round = 0; round < 5; ++round) {
    atomic_json(target, version('a'));
    ForkedChild writer([&](const ChildChannel& channel) {
      channel.report("writing");
      for (int i = 0;; ++i) atomic_json(target, version(i % 2 ? 'a' : 'b'));
      return 0;
    });
    ASSERT_EQ(writer.read_line(), "writing");
    // The delays run 20, 35, 50, 65 and 80 ms, so the kill lands at different points of the
    // endless writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    writer.kill();
    // kill() only sends the signal; waiting makes sure that the writer has ended before the file
    // is read.
    writer.wait();
    const std::string seen = testing::read_file(target);
    EXPECT_TRUE(seen == a || seen == b) << "round " << round << ": " << seen.size() << " bytes";
  }
}

}  // namespace
}  // namespace zivora::identity
