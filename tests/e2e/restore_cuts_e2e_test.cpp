// A venue's bad day on a nearly full program volume: an update cut off
// once its last file was in place (the program folder holds the new
// version whole, the program the table runs among it, and the journal
// still says "replacing"), so the next start of the desktop puts the old
// version back from the very program file it replaces, whose room stays
// taken while it runs. The program folder lies on a volume of its own (a
// RAM disk in a mount namespace of the test's own; mounting needs root)
// with less room left than the old program takes (20 MB beside the
// shipped one) or 512 KB, the state folder elsewhere or on the same
// volume. The start is cut at each unlink and rename it makes until its
// restore is done, then the venue starts the table once more. With room
// for the old version the table then runs it, exactly; without, every
// start says in one Spanish line which volume to free and how much, and
// the version on disk stays whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "platform/process.h"
#include "support/sanitized_build.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"
#include "venue_table.h"

namespace zivora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's file of the package as it ships, debugging sections and
// all: the old version's, and with a page more the new one's.
const fs::path kShipped = fs::path(ZIVORA_PACKAGE_DIR) / "KorvaneZivoraZ9Q";
// A file only the new version has.
constexpr const char* kAddedFile = "web/solo-en-la-nueva.txt";

// Each file below a folder by its relative name, with its mode bits and
// digest.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    files[entry.path().lexically_relative(folder).string()] =
        std::to_string(info.st_mode & 07777) + ":" + file_sha256_hex(entry.path());
  }
  return files;
}

void append(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

struct RestoreCut {
  std::string name;  // the row's test name
  // Left on the program volume, by the size of the old program (a
  // sanitized build's is several times the shipped one's).
  std::function<std::uintmax_t(std::uintmax_t program)> free;
  // The new version brings a file of its own bigger than the old program,
  // whose removal is what makes the room.
  bool big_added_file = false;
  // The state folder, the recovery folders among it, on the program's
  // volume too, as on a computer with one disk.
  bool one_volume = false;
  bool restores = false;  // the old version fits back
};

void PrintTo(const RestoreCut& cut, std::ostream* out) { *out << cut.name; }

class RestoreCutE2ETest : public ::testing::TestWithParam<RestoreCut> {
 protected:
  RestoreCutE2ETest() { ::unsetenv("DISPLAY"); }

  // The old package as it ships, and the new one: its program a page
  // longer, its till connector and three pages changed, a file of its own.
  void make_packages(bool big_added_file) {
    fs::copy(ZIVORA_PACKAGE_DIR, old_package_, fs::copy_options::recursive);
    fs::copy(ZIVORA_PACKAGE_DIR, new_package_, fs::copy_options::recursive);
    append(new_package_ / "KorvaneZivoraZ9Q", std::string(4096, '\0'));
    append(new_package_ / "korvane-bridge", std::string(1, '\0'));
    for (const char* page : {"web/app.js", "web/style.css", "web/updates.js"})
      append(new_package_ / page, "\n/* nueva */\n");
    write_file(new_package_ / kAddedFile, "nueva");
    if (big_added_file) {
      std::ofstream big(new_package_ / "web" / "solo-en-la-nueva.bin", std::ios::binary);
      big << std::string(fs::file_size(kShipped) + (4u << 20), 'x');
    }
  }

  std::vector<std::string> script(const fs::path& package) const {
    return {ZIVORA_INSTALL_SCRIPT,    "--program",  table_.program().string(), "--config",
            table_.config().string(), "--no-start", package.string()};
  }

  std::vector<std::string> start_command() const {
    return {(table_.program() / "KorvaneZivoraZ9Q").string(), "--service", "desktop", "--config",
            table_.config().string()};
  }

  platform::RunResult traced_start(const std::vector<std::string>& options) const {
    std::vector<std::string> argv = {"strace", "-qq"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const std::string& argument : start_command()) argv.push_back(argument);
    return table_.run(under_strace(argv));
  }

  fs::path recovery_base() const { return table_.updates() / "native-recovery"; }

  // The entries below the recovery base.
  std::set<fs::path> recovery_entries() const {
    std::set<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(recovery_base()))
      entries.insert(entry.path());
    return entries;
  }

  // The update cut off as it was: the program folder, the journals and the
  // recovery folders, what the start and its restore left removed.
  void cut_update_again() {
    fs::remove_all(table_.program());
    fs::copy(cut_program_, table_.program(), fs::copy_options::recursive);
    std::vector<fs::path> left;
    for (const fs::path& entry : recovery_entries())
      if (!cut_entries_.contains(entry)) left.push_back(entry);
    for (const fs::path& entry : left) fs::remove_all(entry);
    for (const auto& [file, text] : cut_journals_) write_file(file, text);
  }

  // Where the program folder stands after a start: empty when right.
  std::string after_start(const RestoreCut& cut, const platform::RunResult& start) const {
    std::ostringstream wrong;
    std::map<std::string, std::string> now = listing(table_.program());
    if (cut.restores) {
      if (start.exit_code != 0)
        wrong << "the table did not start: " << start.stderr_tail;
      else if (table_.answering_version().empty())
        wrong << "no table answers; ";
      now.erase("install-owner.ini");
      if (now != old_files_) wrong << "the program folder is not the old version exactly; ";
    } else {
      if (start.exit_code == 0) wrong << "a start ran without room for the old version; ";
      std::string line = start.stderr_tail;
      while (!line.empty() && line.back() == '\n') line.pop_back();
      const std::string expected = "Falta espacio en el disco " + volume_->folder().string() +
                                   " para recuperar la versión anterior: libera ";
      if (line.find('\n') != std::string::npos || !line.starts_with(expected) ||
          !std::regex_search(line, std::regex(R"(libera \d+ MB en ese disco)")))
        wrong << "not one Spanish line saying what to free: " << start.stderr_tail << "; ";
      if (now != cut_files_) wrong << "a file of the version on disk changed or went; ";
    }
    for (const auto& entry : fs::recursive_directory_iterator(table_.home())) {
      if (entry.path().filename() == "launcher-error.log")
        wrong << "a report was written: " << read_file(entry.path()) << "; ";
    }
    if (!table_.temporaries().empty()) wrong << "temporaries stayed; ";
    return wrong.str();
  }

  TempDir packages_;
  fs::path old_package_ = packages_ / "anterior";
  fs::path new_package_ = packages_ / "nueva";
  // The volume holds the program folder, or the whole state folder
  // ("local") with the program folder in it.
  const std::string volume_folder_ = GetParam().one_volume ? "local" : "volumen";
  VenueTable table_{volume_folder_ + "/P"};
  std::optional<SmallVolume> volume_;
  std::map<std::string, std::string> old_files_;  // the old version's files
  std::map<std::string, std::string> cut_files_;  // the program folder as the cut left it
  fs::path cut_program_ = table_.home() / "P-cortado";
  std::set<fs::path> cut_entries_;
  std::map<fs::path, std::string> cut_journals_;
};

TEST_P(RestoreCutE2ETest, EveryCutStartIsFinishedByTheNextOrdinaryStart) {
  const RestoreCut& cut = GetParam();
  make_packages(cut.big_added_file);
  {
    // Room for both versions, and on one volume for the old one's backup
    // and the margins an installation asks beside it.
    const std::uintmax_t versions = ram_disk_pages(old_package_) + ram_disk_pages(new_package_);
    std::string why;
    volume_ = SmallVolume::mount(
        table_.home() / volume_folder_,
        cut.one_volume ? 2 * versions + (192u << 20) : versions + (32u << 20), why);
    if (!volume_) GTEST_SKIP() << why;
  }
  // The old version installed, started once and stopped.
  const platform::RunResult installed = table_.run(script(old_package_));
  ASSERT_EQ(installed.exit_code, 0) << installed.stderr_tail;
  table_.configure();
  const platform::RunResult first = table_.service("desktop");
  ASSERT_EQ(first.exit_code, 0) << first.stderr_tail;
  ASSERT_EQ(table_.service("stop").exit_code, 0);
  old_files_ = listing(table_.program());
  old_files_.erase("install-owner.ini");

  // The update cut off as its last file went in.
  std::size_t copies = 0;
  for (const auto& entry : fs::recursive_directory_iterator(new_package_))
    copies += entry.is_regular_file();
  const platform::RunResult update =
      table_.run({ZIVORA_CRASH_TOOL, "--at", "copied:" + std::to_string(copies), "--stage",
                  new_package_.string(), "--install-dir", table_.program().string(), "--config",
                  table_.config().string()});
  ASSERT_EQ(update.exit_code, -SIGKILL) << update.stderr_tail;
  ASSERT_EQ(file_sha256_hex(table_.program() / "KorvaneZivoraZ9Q"),
            file_sha256_hex(new_package_ / "KorvaneZivoraZ9Q"));
  // Another writer leaves the volume `free` bytes.
  {
    const int fd = ::open((volume_->folder() / "relleno").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const auto room = static_cast<off_t>(fs::space(volume_->folder()).available) -
                      static_cast<off_t>(cut.free(fs::file_size(kShipped)));
    ASSERT_EQ(::posix_fallocate(fd, 0, room), 0);
    ::close(fd);
  }
  cut_files_ = listing(table_.program());
  fs::copy(table_.program(), cut_program_, fs::copy_options::recursive);
  cut_entries_ = recovery_entries();
  for (const fs::path& entry : cut_entries_)
    if (entry.filename() == "transaction.json") cut_journals_[entry] = read_file(entry);

  // Once through, uncut, to learn its calls: the start as the venue sees it.
  const std::string calls = "unlink,unlinkat,rename,renameat,renameat2";
  const fs::path trace = packages_ / "llamadas";
  const platform::RunResult whole = traced_start({"-o", trace.string(), "-e", "trace=" + calls});
  EXPECT_EQ(after_start(cut, whole), "") << "uncut";
  table_.service("stop");
  // The cut points: each call that changed something, by its name and its
  // count among the calls of that name, until the restore's journal says
  // it is done (its last write).
  std::vector<std::pair<std::string, int>> points;
  {
    std::map<std::string, int> counts;
    std::vector<std::pair<std::string, int>> seen;
    std::size_t done = 0;
    std::istringstream lines(read_file(trace));
    const std::regex call(R"(^(\w+)\()");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_search(line, match, call)) continue;
      const int at = ++counts[match[1].str()];
      if (!line.ends_with("= 0")) continue;
      seen.emplace_back(match[1].str(), at);
      if (line.find("/transaction.json\")") != std::string::npos) done = seen.size();
    }
    points.assign(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(done));
  }
  ASSERT_FALSE(points.empty()) << read_file(trace);

  for (const auto& [name, at] : points) {
    const std::string point = name + " #" + std::to_string(at);
    SCOPED_TRACE(point);
    cut_update_again();
    const platform::RunResult cut_start =
        traced_start({"-o", "/dev/null", "-e", "trace=" + name, "-e",
                      "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(at)});
    EXPECT_NE(cut_start.exit_code, 0) << "the cut never came";
    // What the venue does next.
    const platform::RunResult next = table_.run(start_command());
    EXPECT_EQ(after_start(cut, next), "");
    table_.service("stop");
    std::cout << "[ cut      ] " << point << ": " << (next.exit_code == 0 ? "started" : "refused")
              << "\n"
              << std::flush;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ProgramVolumes, RestoreCutE2ETest,
    ::testing::Values(
        // 20 MB beside the shipped 23 MB program: it fits back beside the
        // new one only once the till connector goes, and only if the
        // running program's room comes back.
        RestoreCut{"LessRoomThanTheOldProgramLeft",
                   [](std::uintmax_t program) { return program - (7u << 19); }, false, false, true},
        RestoreCut{"TwentyMegabytesLeftOnTheOneVolume",
                   [](std::uintmax_t) -> std::uintmax_t { return 20u << 20; }, false, true, true},
        RestoreCut{"HalfAMegabyteLeftAndTheNewVersionsBigFile",
                   [](std::uintmax_t) -> std::uintmax_t { return 512u << 10; }, true, false, true},
        RestoreCut{"HalfAMegabyteLeft", [](std::uintmax_t) -> std::uintmax_t { return 512u << 10; },
                   false, false, false}),
    [](const ::testing::TestParamInfo<RestoreCut>& info) { return info.param.name; });

}  // namespace
}  // namespace zivora::testing
