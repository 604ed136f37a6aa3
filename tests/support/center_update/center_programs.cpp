/*
 * Turns a built test binary into runnable Center folders and writes the shell scripts that act as
 * their installers. A script first sets shell variables from its own arguments, and its body, such
 * as the text from copies_program(), works with those variables. Stripped binaries are shared by
 * the whole process, so a flavour is stripped once however many folders are made from it.
 */
#include "support/center_update/center_programs.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "shared/updates/installer_package.h"
#include "support/temp_dir.h"

namespace zivora::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One stripped copy per flavour and test binary.
fs::path stripped(const std::string& built) {
  // The lock is held while objcopy runs, so a second caller waits for the finished copy instead of
  // making its own.
  static std::mutex mutex;
  static TempDir folder;
  static std::map<std::string, fs::path> made;
  std::lock_guard guard(mutex);
  if (const auto found = made.find(built); found != made.end()) return found->second;
  // The leading number keeps flavours with the same file name apart, as in 0-name and 1-name.
  const fs::path path =
      folder / (std::to_string(made.size()) + "-" + fs::path(built).filename().string());
  const auto result = platform::run({"objcopy", "--strip-debug", built, path.string()}, 300s);
  // If objcopy reports a failure, the full binary takes its place, overwriting whatever was left
  // half written.
  if (result.exit_code != 0) fs::copy_file(built, path, fs::copy_options::overwrite_existing);
  made[built] = path;
  return path;
}

}  // namespace

void center_program(const fs::path& folder, const std::string& built, const std::string& marker) {
  fs::create_directories(folder);
  fs::copy_file(stripped(built), folder / "KorvaneZivoraCenter",
                fs::copy_options::overwrite_existing);
  fs::permissions(folder / "KorvaneZivoraCenter", fs::perms::owner_all, fs::perm_options::add);
  fs::copy(fs::path(ZIVORA_TEST_SOURCE_DIR) / "web", folder / "web",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (!marker.empty()) write_file(folder / "install-owner-center.ini", marker);
}

std::string center_marker(const fs::path& data, int port, const std::string& extra) {
  return "[Owner]\nProduct=KorvaneZivoraCenter\nDataDir=" + data.string() +
         "\nPort=" + std::to_string(port) + "\n" + extra;
}

std::string copies_program(const fs::path& from) {
  // The trailing "/." copies the folder's contents rather than the folder itself. A marker that
  // came with them is kept, since one is written only where none exists.
  return "cp -R '" + from.string() +
         "/.' \"$target/\" || exit 3\n"
         "[ -e \"$target/install-owner-center.ini\" ] || printf "
         "'[Owner]\\nProduct=KorvaneZivoraCenter\\nDataDir=%s\\nPort=%s\\n' \"$datadir\" "
         "\"$port\" > \"$target/install-owner-center.ini\"";
}

fs::path center_installer(const fs::path& file, const std::string& version,
                          const fs::path& arguments, const std::string& body) {
  // The stamp follows "exit 0", so the shell ends before reaching it. The first logged line is the
  // script's own path, with the arguments after it.
  write_file(file,
             "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + arguments.string() +
                 "'\nfor item; do case \"$item\" in /D=*) target=\"${item#/D=}\" ;; /DATADIR=*) "
                 "datadir=\"${item#/DATADIR=}\" ;; /CENTERPORT=*) port=\"${item#/CENTERPORT=}\" ;; "
                 "esac; done\n" +
                 body + "\nexit 0\n" + updates::version_stamp(version));
  return file;
}

}  // namespace zivora::testing
