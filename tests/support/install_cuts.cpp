/*
 * Turns a point such as "copy:2" into hooks that call `cut`, or fill a volume, when an install
 * gets there. The point is split once into a name and a number, and the hooks compare these with
 * the phase or copy they are told of. The copy hook still makes the durable copy itself, unless
 * `cut` ends the process before it.
 */
#include "support/install_cuts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace zivora::testing {

namespace fs = std::filesystem;

void fill_volume(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string block(1 << 16, '\0');
  // Ever smaller blocks, down to the last byte that fits.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    // A short or failed write ends the loop for this size and the next is half as big: 65536,
    // 32768, and so on to 1.
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::fsync(fd);
  ::close(fd);
}

void power_cut() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

install::JobHooks cut_hooks(const std::string& at, std::function<void()> cut) {
  const auto colon = at.find(':');
  const std::string point = at.substr(0, colon);
  const std::size_t count = colon == std::string::npos ? 0 : std::stoul(at.substr(colon + 1));
  // Shared, because the lambdas capture by value: copies of the hook must go on counting in one
  // tally.
  const auto copies = std::make_shared<std::size_t>(0);
  install::JobHooks hooks;
  hooks.watch = [=](std::string_view phase, std::size_t written) {
    if (phase == point && (point != "replacing" || written == count)) cut();
  };
  hooks.copy_file = [=](const fs::path& from, const fs::path& to) {
    // Counts from 1, and only for the named point, so "fill:1" acts before the first copy.
    if (point == "fill" && ++*copies == count) {
      if (const char* filler = std::getenv("ZIVORA_FILL_FILE")) fill_volume(filler);
    }
    if (point == "copy" && ++*copies == count) {
      // Half the bytes reach the partial file, then the power goes.
      std::ifstream in(from, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      fs::path partial = to;
      partial += ".native-partial";
      std::ofstream(partial, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
      cut();
    }
    program_install::durable_copy(from, to);
    if (point == "copied" && ++*copies == count) cut();
  };
  hooks.restored_file = [=](std::size_t files) {
    if (point == "restoring" && files == count) cut();
  };
  return hooks;
}

}  // namespace zivora::testing
