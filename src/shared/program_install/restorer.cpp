#include "shared/program_install/restorer.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/file_bytes.h"
#include "common/json_members.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "shared/program_install/preconditions.h"
#include "shared/program_install/program_files.h"
#include "shared/program_install/restore_program.h"
#include "shared/program_install/volume_room.h"

namespace zivora::program_install {

namespace fs = std::filesystem;

namespace {

// Left free beside the restorer on its volume: the journal's writes, the
// state a start writes there.
constexpr std::uintmax_t kRestorerSpare = 16 << 20;
// What the entry point reads beside the program before anything runs: a
// laboratory edition's certificate authority.
constexpr const char* kBesideTheProgram = "qa-ca.pem";

// This process replaced by `program_file`, with the arguments it was
// started with.
[[noreturn]] void become(const fs::path& program_file) {
  std::vector<std::string> argv = platform::process_arguments(::getpid());
  if (argv.empty()) throw OsError("No se pudieron leer los argumentos de este proceso.");
  argv.front() = program_file.string();
  std::cout.flush();
  std::cerr.flush();
  platform::replace_process(argv);
}

}  // namespace

fs::path restorer_folder(const fs::path& recovery) { return recovery / "restorer"; }

void finish_handed_over_restore(const fs::path& program, const fs::path& config_path) {
  // The recovery folder as the journals' listing names it.
  const fs::path recovery = recovery_base(config_path) / program.parent_path().filename();
  std::error_code error;
  if (program.filename() != restorer_folder(recovery).filename() ||
      resolved(program.parent_path()) != resolved(recovery) ||
      !fs::is_regular_file(recovery / "transaction.json", error))
    return;
  // Its copy goes at once: its room comes back as it becomes the start
  // again, and a restorer cut off leaves none.
  fs::remove_all(program);
  const fs::path destination = json::text_member(
      json::parse_strict(read_file_bytes(recovery / "transaction.json")), "destination");
  restore_program(recovery, config_path);
  become(fs::path(destination) / kProgramFile);
}

void hand_over_restore(const RecoveryJournal& journal, const fs::path& program) {
  const fs::path running = program / kProgramFile;
  if (!platform::is_own_executable(running)) return;
  const json::Value* hashes = json::find_member(journal.record, "programHashes");
  const std::string old =
      hashes != nullptr && hashes->is_object() ? json::text_member(*hashes, kProgramFile) : "";
  // Put back already: nothing is renamed over it.
  if (old.empty() || file_digest(running) == old) return;
  // On the program's own volume a copy takes the room it would free.
  const std::uintmax_t room = fs::file_size(running) + kRestorerSpare;
  if (volume_id(journal.folder) == volume_id(program) || free_room(journal.folder) < room) return;
  const fs::path restorer = restorer_folder(journal.folder);
  on_volumes({{journal.folder, room}}, "recuperar la versión anterior", [&] {
    fs::remove_all(restorer);
    fs::create_directory(restorer);
    copy_with_times(running, restorer / kProgramFile);
    std::error_code error;
    if (fs::is_regular_file(program / kBesideTheProgram, error))
      copy_with_times(program / kBesideTheProgram, restorer / kBesideTheProgram);
  });
  become(restorer / kProgramFile);
}

}  // namespace zivora::program_install
